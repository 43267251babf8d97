#include <string>

#include "platform/platform.h"

namespace orvanta::platform {

// The first release with every by-handle call that the replacement of files
// in use makes: the delete's flag that ignores the read-only attribute came
// last (the rename and delete with POSIX semantics came with 1607 and 1709).
constexpr unsigned long kNeededBuild = 17763;

Result<void> check_windows_version(std::string_view program, const WindowsVersion& v) {
  if (v.major > 10 || (v.major == 10 && v.build >= kNeededBuild)) return {};
  return fail(std::string(program) + " needs Windows 10 version 1809 or later; this computer runs Windows " +
              std::to_string(v.major) + "." + std::to_string(v.minor) + " (build " + std::to_string(v.build) + ")");
}

}  // namespace orvanta::platform
