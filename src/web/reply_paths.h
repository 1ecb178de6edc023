#pragma once
// Replies that name the files of a folder by their paths inside it, never by where the folder
// lies on this machine.

#include <filesystem>

#include "web/router.h"

namespace orvane::web {

// In a JSON reply and in each piece of an event stream: every "<folder>/x" (in a text, or quoted
// in a page address) becomes "x".
void name_inside(Reply& reply, const std::filesystem::path& folder);
// The same on a JSON text (a streamed piece).
std::string named_inside(std::string text, const std::filesystem::path& folder);

}  // namespace orvane::web
