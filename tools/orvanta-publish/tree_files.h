#pragma once
// Files of the server tree. A web server may hand out any file the moment it
// has its name, so content is written under a name nobody asks for, flushed
// to the disk, and only then renamed into place.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// The file in `tree` at `server_path` when it is what a listing of it says:
// a regular file of `size` bytes whose SHA-256 is `sha256`. Fails with the
// texts of tree_path, "{server_path}: {system error}", "{server_path}: not a
// regular file", "{server_path}: size mismatch (expected {size} bytes, got
// {n})" or "{server_path}: hash mismatch (expected {sha256}, got {digest})"
// (the listed digest escaped: it is the manifest's text). The content is read
// only when the size matches.
[[nodiscard]] Result<std::filesystem::path> listed_tree_file(const std::filesystem::path& tree,
                                                             const std::string& server_path, std::uint64_t size,
                                                             std::string_view sha256);

// Creates `path`, which must not exist, with mode 0644 (readable by the web
// server whatever the umask) and writes `bytes`. Fails with "{path}: {system
// error}"; a half-written file is removed. Nothing is flushed to the disk
// yet: see flush_file_system.
[[nodiscard]] Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// A file made as write_new_file makes it, written in pieces (one too large to
// hold in memory). Dropped without finish(), or after a failure, it is removed.
class NewFile {
 public:
  // Fails with "{path}: {system error}".
  [[nodiscard]] static Result<NewFile> create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Fails with "{path}: {system error}".
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // Closes the file and keeps it. Fails with "{path}: {system error}".
  [[nodiscard]] Result<void> finish();

 private:
  NewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// A plain file opened for reading, closed when it goes away.
class PlainFile {
 public:
  // Opens `path` without following a link there and without waiting: a pipe
  // swapped in for a file would otherwise hold the open until a writer came.
  // Fails with "{path}: {system error}", or "{path}: not a regular file" for
  // anything but a plain file.
  [[nodiscard]] static Result<PlainFile> open(const std::filesystem::path& path);

  PlainFile(PlainFile&& other) noexcept;
  PlainFile& operator=(PlainFile&&) = delete;
  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;
  ~PlainFile();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

  // The SHA-256 of the whole content as 64 lower-case hex digits. Fails with
  // "{path}: {system error}".
  [[nodiscard]] Result<std::string> digest_hex();

  // Copies the whole content to the new file `to` as write_new_file does and
  // returns the number of bytes copied. Fails with "{path}: {system error}"
  // for the path that failed; a half-written `to` is removed.
  [[nodiscard]] Result<std::uint64_t> copy_to_new_file(const std::filesystem::path& to);

  // The whole content. Fails with "{path}: {system error}".
  [[nodiscard]] Result<std::string> read_all();

 private:
  PlainFile(int fd, std::filesystem::path path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::filesystem::path path_;
  std::uint64_t size_;
};

// Gives the file `existing` the further name `to` (a hard link), which must
// not exist yet. Fails with "{to}: {system error}"; the caller copies instead
// where the file system has no hard links.
[[nodiscard]] Result<void> link_new_file(const std::filesystem::path& existing, const std::filesystem::path& to);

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

// The lock that lets one release at a time work in a releases folder, on the
// folder itself (nothing is left behind), held while the object lives and
// dropped by the system when the process ends.
class FolderLock {
 public:
  // Fails with "another release is running in {folder} - wait for it to
  // finish", or "{folder}: {system error}".
  [[nodiscard]] static Result<FolderLock> take(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes what a release stopped half-way (killed, say) left in
// `releases_dir`: every entry whose name begins with WORK_PREFIX. Hold the
// folder's lock while calling it, or another release's work may go. Returns
// the names removed.
std::vector<std::string> remove_leftovers(const std::filesystem::path& releases_dir);

// Removes a file or a folder with its content; silent, as cleaning up after a
// failure must not hide the failure.
void remove_quietly(const std::filesystem::path& path);

}  // namespace orvanta::publish
