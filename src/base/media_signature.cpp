/*
 * Matches the opening bytes of a file against fixed signatures at fixed offsets, checking the
 * length first, so a short or empty head simply matches nothing. ISO media counts as both video
 * and audio, since its box type does not tell them apart.
 */
#include "base/media_signature.h"

namespace orvane {

namespace {

bool at(std::string_view head, size_t pos, std::string_view sig) {
  return head.size() >= pos + sig.size() && head.compare(pos, sig.size(), sig) == 0;
}

// The form name follows the four-byte tag and a four-byte size.
bool riff(std::string_view head, std::string_view form) { return at(head, 0, "RIFF") && at(head, 8, form); }

// ISO media opens with a box whose type lies at offset 4.
bool iso_media(std::string_view h) {
  for (std::string_view box : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"})
    if (at(h, 4, box)) return true;
  return false;
}

}  // namespace

bool image_signature(std::string_view h) {
  return at(h, 0, "\x89PNG\r\n\x1a\n") || at(h, 0, "\xff\xd8\xff") || at(h, 0, "GIF87a") || at(h, 0, "GIF89a") ||
         at(h, 0, "BM") || riff(h, "WEBP");
}

bool video_signature(std::string_view h) { return iso_media(h) || riff(h, "AVI ") || at(h, 0, "\x1a\x45\xdf\xa3"); }

bool audio_signature(std::string_view h) {
  // A frame opens with eleven set bits: ff fb passes, while a JPEG's ff d8 fails because d8 & e0
  // is c0.
  const bool mpeg_frame = h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xff &&
                          (static_cast<unsigned char>(h[1]) & 0xe0) == 0xe0;
  return mpeg_frame || at(h, 0, "ID3") || riff(h, "WAVE") || at(h, 0, "fLaC") || at(h, 0, "OggS") || iso_media(h);
}

}  // namespace orvane
