// Whether the first bytes of a file can begin an image, a video or an audio file of the
// formats the program takes (by their signatures, not by the file name).
#pragma once

#include <string_view>

namespace orvane {

// PNG, JPEG, GIF, BMP, WebP.
bool image_signature(std::string_view head);
// MP4 / MOV (ISO media), AVI, Matroska / WebM.
bool video_signature(std::string_view head);
// MP3 (ID3 or a frame), AAC (ADTS), WAV, FLAC, Ogg, M4A (ISO media).
bool audio_signature(std::string_view head);

}  // namespace orvane
