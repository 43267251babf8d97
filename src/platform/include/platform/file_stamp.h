#pragma once
// What makes a file that file, as far as the system can tell without reading
// it: its length, its modification and change times, and its identity on
// its volume. Two looks at a path that give equal stamps saw the same file
// with no write in between, unless the write fell within the file system's
// time granularity of the last one (see the verified-state record's rule on
// racy times). One header, a POSIX source and a Win32 source.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace orvanta::platform {

struct FileStamp {
  std::uint64_t length = 0;
  // A plain file: not a folder, pipe, socket or device.
  bool is_file = false;
  // Nanoseconds since 1970-01-01 UTC. POSIX: st_mtim and st_ctim (the change
  // time moves with every write and every change of the file's metadata, and
  // nobody can set it back). Windows: LastWriteTime and ChangeTime of
  // FILE_BASIC_INFO.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // POSIX: st_dev, and st_ino in id_low. Windows: the volume serial number
  // and the 128-bit file id of FILE_ID_INFO (on a volume without one, the
  // 64-bit file index of BY_HANDLE_FILE_INFORMATION in id_low).
  std::uint64_t volume = 0;
  std::uint64_t id_high = 0;
  std::uint64_t id_low = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file that `path` names, links followed: one metadata
// query (POSIX stat; Windows one open for attributes only, full sharing).
// The system's error text when nothing is there or it cannot be looked at.
[[nodiscard]] Result<FileStamp> file_stamp(const std::filesystem::path& path);

// Now, on the clock that file times are taken from, in the stamps' unit.
[[nodiscard]] std::int64_t file_time_now();

// The whole content of the plain file at `path` itself: a link there is not
// followed and neither it nor a folder, pipe, socket or device is read (no
// wait for a pipe's writer either), and a file longer than `max_bytes` is
// not read at all. Fails with the system's error text, "not a plain file" or
// "longer than {max_bytes} bytes".
[[nodiscard]] Result<std::string> read_plain_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orvanta::platform
