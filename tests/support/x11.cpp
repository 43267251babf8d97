/*
 * Sends a window one close request over a display connection opened just for that call.
 */
#include "support/x11.h"

#include <X11/Xlib.h>

namespace orvanta::test {

bool request_window_close(const std::string& display_name, unsigned long window) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", True);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask, the server delivers the event to the client that created the window.
  Status ok = XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return ok != 0;
}

}  // namespace orvanta::test
