// Functions of the GTK sources (built only with ORVANE_HAVE_WEBKIT).
#pragma once

#include <string>

namespace orvane::platform {

// True when GTK could be started; shows a modal information dialog and returns after OK.
bool gtk_message_box(const std::string& title, const std::string& text);

}  // namespace orvane::platform
