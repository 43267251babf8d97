#pragma once
#include <string>
#include <vector>

namespace orvanta::test {

// Asks a window to close the way a window manager's close button does
// (a WM_DELETE_WINDOW client message). False when the display or window is gone.
bool request_window_close(const std::string& display, unsigned long window);

// Input for one window through the X server's XTEST extension, each step
// followed by a wait for the window to present two frames: the first may
// have been under way when the input arrived, the second began after the
// server had delivered it. So a press and its release never reach the
// program between the same two frames (where the toolkit would see neither),
// however slow or fast the machine, and no step waits a fixed time. Each
// presented frame damages the window or a child window that a toolkit draws
// into (wine's OpenGL surface), which the server reports.
class WindowInput {
 public:
  WindowInput(const std::string& display, unsigned long window);
  ~WindowInput();
  WindowInput(const WindowInput&) = delete;
  WindowInput& operator=(const WindowInput&) = delete;

  // False when the display could not be opened or lacks XTEST or DAMAGE.
  bool active() const { return display_ != nullptr; }

  // The pointer to (x, y) in the window's own pixels.
  void move_pointer(int x, int y);
  // Button 1 is the primary one.
  void button(unsigned button, bool down);
  // `keysym` is an X keysym name such as "F2", "Right" or "space".
  void key(const std::string& keysym, bool down);

 private:
  // Two frames presented after the server took the input; gives up after a
  // while (the window went away, or it had nothing left to draw).
  void await_frames();
  void drain();

  void* display_ = nullptr;  // Display*, kept out of this header
  unsigned long window_ = 0;
  int damage_event_ = 0;
  std::vector<unsigned long> damages_;
  bool gone_ = false;
};

}  // namespace orvanta::test
