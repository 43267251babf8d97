// What File does the same way on every system, over each system's open.
#include "platform/platform.h"

namespace orvanta::platform {

Result<File> File::open_read(const std::filesystem::path& path) { return open_read(path, {}); }

Result<File> File::create(const std::filesystem::path& path) { return open_for_writing(path, true, {}); }

Result<File> File::open_append(const std::filesystem::path& path) { return open_for_writing(path, false, {}); }

Result<File> File::create(const std::filesystem::path& path, const RetrySleep& sleep) {
  return open_for_writing(path, true, sleep);
}

Result<File> File::open_append(const std::filesystem::path& path, const RetrySleep& sleep) {
  return open_for_writing(path, false, sleep);
}

}  // namespace orvanta::platform
