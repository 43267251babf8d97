#include "support/x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <chrono>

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

namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

// A child window that goes away takes its damage report with it; asking the
// server about that report afterwards is an error the watch expects, which
// must not end the test program as Xlib's default handler would.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A window's children are watched too: under wine the OpenGL surface is a
// child of the window that carries the title.
void watch_tree(Display* d, Window w, std::vector<unsigned long>& damages) {
  // Every drawing operation is reported (a frame is presented in one), not
  // only the first after the report was emptied: emptying it races with the
  // next frame, which would then go unseen.
  damages.push_back(XDamageCreate(d, w, XDamageReportRawRectangles));
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) return;
  for (unsigned i = 0; i < count; ++i) watch_tree(d, children[i], damages);
  if (children != nullptr) XFree(children);
}

constexpr std::chrono::milliseconds kFrameWait{2000};

}  // namespace

WindowInput::WindowInput(const std::string& display_name, unsigned long window) : window_(window) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return;
  int damage_error = 0, xtest_event = 0, xtest_error = 0, major = 0, minor = 0;
  if (XDamageQueryExtension(d, &damage_event_, &damage_error) == 0 ||
      XTestQueryExtension(d, &xtest_event, &xtest_error, &major, &minor) == 0) {
    XCloseDisplay(d);
    return;
  }
  display_ = d;
  XSetErrorHandler(ignore_x_error);
  XSelectInput(d, window, StructureNotifyMask);
  watch_tree(d, window, damages_);
  XSync(d, False);
}

WindowInput::~WindowInput() {
  if (display_ == nullptr) return;
  Display* d = as_display(display_);
  if (!gone_) {
    for (unsigned long damage : damages_) XDamageDestroy(d, damage);
  }
  XCloseDisplay(d);
}

void WindowInput::move_pointer(int x, int y) {
  if (display_ == nullptr) return;
  Display* d = as_display(display_);
  Window child = 0, root = 0;
  int root_x = 0, root_y = 0, now_x = 0, now_y = 0, in_x = 0, in_y = 0;
  unsigned mask = 0;
  XTranslateCoordinates(d, window_, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  // A move to where the pointer already is makes no event, and no frame.
  if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &now_x, &now_y, &in_x, &in_y, &mask) != 0 &&
      now_x == root_x && now_y == root_y) {
    return;
  }
  XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
  await_frames();
}

void WindowInput::button(unsigned button, bool down) {
  if (display_ == nullptr) return;
  XTestFakeButtonEvent(as_display(display_), button, down ? True : False, CurrentTime);
  await_frames();
}

void WindowInput::key(const std::string& keysym, bool down) {
  if (display_ == nullptr) return;
  Display* d = as_display(display_);
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  await_frames();
}

void WindowInput::drain() {
  Display* d = as_display(display_);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == DestroyNotify || ev.type == UnmapNotify) gone_ = true;
  }
}

void WindowInput::await_frames() {
  Display* d = as_display(display_);
  // When XSync returns, the server has taken the input and queued it for
  // the program; whatever it presented before is forgotten here.
  XSync(d, False);
  drain();
  if (gone_) return;

  const auto deadline = std::chrono::steady_clock::now() + kFrameWait;
  int frames = 0;
  while (frames < 2 && !gone_) {
    while (XPending(d) > 0 && frames < 2 && !gone_) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == DestroyNotify || ev.type == UnmapNotify) {
        gone_ = true;
      } else if (ev.type == damage_event_ + XDamageNotify) {
        // One operation may report several rectangles; the last says so.
        if (!reinterpret_cast<XDamageNotifyEvent&>(ev).more) ++frames;
      }
    }
    if (frames >= 2 || gone_) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left.count()));
  }
}

}  // namespace orvanta::test
