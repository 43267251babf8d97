#pragma once
// Files of the server tree. A web server may hand out any file the moment it
// has its name, so content is written under a name nobody asks for, flushed
// to the disk, and only then renamed into place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta::publish {

// Names the tool gives to work in progress inside the tree; the server
// configuration hides everything that begins with it.
inline constexpr std::string_view WORK_PREFIX = ".orvanta-publish-";

// Checks a releases path such as /releases: a leading "/", no final "/", no
// empty, "." or ".." parts, valid UTF-8 and none of ? # % \ or control
// characters (they would change the URL or leave the tree). Fails with
// "{path}: not a releases path - write it like /releases ...".
[[nodiscard]] Result<void> check_releases_path(std::string_view releases_path);

// The file in `tree` that the server path `server_path` (beginning with "/")
// names. Fails with "{server_path}: not a plain server path (...)" for one
// without the leading "/" or with an empty, "." or ".." part, which a static
// server would not map to that file or which would leave the tree.
[[nodiscard]] Result<std::filesystem::path> tree_path(const std::filesystem::path& tree, std::string_view server_path);

// Creates `path`, which must not exist, with mode 0644 (readable by the web
// server whatever the umask) and writes `bytes`. Fails with "{path}: {system
// error}"; a half-written file is removed. Nothing is flushed to the disk
// yet: see flush_file_system.
[[nodiscard]] Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Copies the plain file `from` to the new file `to` as write_new_file does and
// returns the number of bytes copied. Refuses to follow a link at `from`.
// Fails with "{path}: {system error}" for the path that failed.
[[nodiscard]] Result<std::uint64_t> copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates one folder with mode 0755; fails with "{path}: {system error}",
// also when it exists.
[[nodiscard]] Result<void> make_new_directory(const std::filesystem::path& path);

// Flushes everything written to the file system that holds a folder (file
// content, new names, renames) to the disk, so that whatever is renamed into
// place afterwards survives a crash complete. One flush for a whole release:
// one per file would cost a disk round trip per file. Open it before writing,
// so that a failed write-back of anything written since then fails flush().
class FileSystemFlush {
 public:
  // Fails with "{folder}: {system error}".
  [[nodiscard]] static Result<FileSystemFlush> open(const std::filesystem::path& folder);

  FileSystemFlush(FileSystemFlush&& other) noexcept;
  FileSystemFlush& operator=(FileSystemFlush&&) = delete;
  FileSystemFlush(const FileSystemFlush&) = delete;
  FileSystemFlush& operator=(const FileSystemFlush&) = delete;
  ~FileSystemFlush();

  // Fails with "{folder}: {system error}".
  [[nodiscard]] Result<void> flush() const;

 private:
  FileSystemFlush(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_;
  std::filesystem::path folder_;
};

// Renames `from` to `to` when nothing is at `to`; fails with
// "{to}: {system error}" (File exists for an existing target).
[[nodiscard]] Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` over `to`; fails with "{to}: {system error}".
[[nodiscard]] Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or a folder with its content; silent, as cleaning up after a
// failure must not hide the failure.
void remove_quietly(const std::filesystem::path& path);

}  // namespace orvanta::publish
