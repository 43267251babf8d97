#pragma once
#include <string>

namespace orvanta::test {

// Asks a window to close the way a window manager's close button does
// (a WM_DELETE_WINDOW client message). False when the display or window is gone.
bool request_window_close(const std::string& display, unsigned long window);

}  // namespace orvanta::test
