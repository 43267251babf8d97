#include <windows.h>
// After windows.h, which it needs.
#include <shobjidl.h>

#include "platform/app_identity.h"
#include "win32_text.h"

namespace orvanta::platform {

// Apart from the window's properties (window_app_identity_win32.cpp), so that
// the starter, which opens no window, loads no COM.
bool claim_launcher_app_id() {
  return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(detail::utf8_to_wide(LAUNCHER_APP_ID).c_str()));
}

}  // namespace orvanta::platform
