#pragma once
// Operating-system services used by the updater and the launcher. One header,
// a POSIX source and a Win32 source. Paths are std::filesystem::path; texts are
// UTF-8. Error texts read "{message} (os error {code})".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#if defined(_WIN32)
#include "platform/owned_handle.h"
#endif

namespace orvanta::platform {

// The value of an environment variable, or none when it is unset or is not
// valid Unicode.
std::optional<std::string> env_var(const char* name);

// Paths cross this program as UTF-8 text; these convert without the ANSI code
// page that std::filesystem::path(std::string) would use on Windows.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The process's current working directory, or none when it cannot be read.
std::optional<std::filesystem::path> current_dir();

// Where the system keeps a user's application data when LOCALAPPDATA does not
// say: on Linux, where that variable is normally unset, $XDG_DATA_HOME when it
// is an absolute path, else $HOME/.local/share. None on Windows (LOCALAPPDATA is
// the place there) and when neither variable gives one.
std::optional<std::filesystem::path> user_data_folder();

// A Windows version as RtlGetVersion gives it.
struct WindowsVersion {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long build = 0;
};

// Whether Windows `version` can run the programs: 10 version 1809 (build
// 17763) or later, whose by-handle rename and delete (POSIX semantics, and
// the delete that ignores the read-only attribute) replace files in use.
// Fails with "{program} needs Windows 10 version 1809 or later; this
// computer runs Windows {major}.{minor} (build {build})".
[[nodiscard]] Result<void> check_windows_version(std::string_view program, const WindowsVersion& version);

// check_windows_version of the running system. Success on POSIX, and under
// wine: a wine prefix reports whatever version it is set to (a new one says
// Windows 7) and answers the calls wine has whatever that is.
[[nodiscard]] Result<void> check_system_version(std::string_view program);

// Shows a failure the player must read before the program ends: a message
// box on Windows (a windowed program has no console), standard error on POSIX.
void show_error_message(std::string_view title, std::string_view text);

// The full path of the running program's file (Linux: /proc/self/exe,
// Windows: GetModuleFileNameW), or the system's error text.
[[nodiscard]] Result<std::filesystem::path> running_program_path();

// Whether this process may create, rename and delete files directly inside
// the folder `dir` (POSIX: write and search permission for the effective user
// and a writable file system; Windows: a probe file can be created there).
// False also when the folder cannot be looked at.
[[nodiscard]] bool can_write_in(const std::filesystem::path& dir);

// The whole content of a file, or the system's error text.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string* error = nullptr);

// "{system message} (os error {code})" for an errno (POSIX) or a Win32 error code.
std::string os_error_text(int code);

// os_error_text of the calling thread's last error (errno or GetLastError()).
std::string last_os_error_text();

// On Windows a virus scanner, a search indexer or a backup tool opens a new or
// changed file for a moment, and a rename, a delete or an open of it then
// fails with a sharing, lock or access-denied error. Those calls try again
// after waits of 25, 50, ... 250 ms (1.375 s in all) before they report the
// error, as SQLite does with its database files; an access denied by a
// read-only attribute or by a folder at the path is reported at once. The
// waits go through a RetrySleep (empty: the system's sleep). POSIX has no
// such errors and never waits.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// Whether `path` itself is a symbolic link (Windows: any reparse point, a
// junction too), not followed. False when nothing is there.
[[nodiscard]] bool is_link(const std::filesystem::path& path);

// What the installer needs to know about a path. Symbolic links are followed.
struct FileInfo {
  std::uint64_t length = 0;
  bool is_directory = false;
  // A plain file: not a folder, pipe, socket or device.
  bool is_file = false;
  // The read-only attribute on Windows; a missing owner write bit on POSIX.
  bool read_only = false;
};

// The metadata of the file a path names, or the system's error text (also when
// nothing is there).
[[nodiscard]] Result<FileInfo> file_info(const std::filesystem::path& path);

// An open file. Every open shares read, write and delete access with other
// openers, so that a game or another copy of the launcher can still rename or
// delete the file meanwhile. Closed when destroyed (errors then go unseen; call
// close() to see them).
class File {
 public:
  // Reading only; the file must exist. Each open waits out a file held for a
  // moment (see RetrySleep).
  [[nodiscard]] static Result<File> open_read(const std::filesystem::path& path);
  [[nodiscard]] static Result<File> open_read(const std::filesystem::path& path, const RetrySleep& sleep);
  // Writing; created when missing, truncated to zero length when present.
  // Only a regular file is opened: a symbolic link (Windows: a reparse point)
  // at `path` itself is never followed, and a pipe, socket or device there is
  // refused without waiting for a reader. Folders on the way may be links.
  [[nodiscard]] static Result<File> create(const std::filesystem::path& path);
  [[nodiscard]] static Result<File> create(const std::filesystem::path& path, const RetrySleep& sleep);
  // Writing at the end; the file must exist and keeps its content. Refuses
  // links and anything but a regular file like create().
  [[nodiscard]] static Result<File> open_append(const std::filesystem::path& path);
  [[nodiscard]] static Result<File> open_append(const std::filesystem::path& path, const RetrySleep& sleep);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // Up to `size` bytes; 0 at the end of the file. The system's error text on failure.
  [[nodiscard]] Result<std::size_t> read(void* buffer, std::size_t size);
  // Up to `size` bytes from `offset` on, whatever was read before; 0 at or
  // past the end of the file. The system's error text on failure. Where
  // read() goes on afterwards differs by system (Windows moves it, POSIX
  // does not): a File is read one way or the other.
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset, void* buffer, std::size_t size);
  // All of `bytes`, or the system's error text.
  [[nodiscard]] Result<void> write_all(std::string_view bytes);
  // Cuts a file opened by open_append() to `length` bytes (not longer than
  // it is); the next write goes at the new end. The system's error text on
  // failure.
  [[nodiscard]] Result<void> truncate(std::uint64_t length);
  // Closes the file; the system's error text when that fails (it is closed anyway).
  [[nodiscard]] Result<void> close();
  // The ranges [start, end) of the first `size` bytes that hold data, in
  // order: the holes of a sparse file are left out (they read as zeros), as
  // SEEK_DATA and SEEK_HOLE (POSIX) or the allocated ranges (Windows) tell.
  // Where the system cannot tell, the whole file as one range.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data_ranges(std::uint64_t size);

 private:
  // Each system's open of a regular file for writing: truncated when `create`,
  // else at its end (the rules of create() and open_append()).
  [[nodiscard]] static Result<File> open_for_writing(const std::filesystem::path& path, bool create,
                                                     const RetrySleep& sleep);
#if defined(_WIN32)
  OwnedHandle handle_;
#else
  int fd_ = -1;
#endif
};

// An exclusive lock on a lock file, held until this object is destroyed or
// the process ends (the system releases it then, so a killed process leaves
// no stale lock). Locks of two openers conflict also within one process.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<std::optional<FileLock>> try_lock_exclusive(const std::filesystem::path& lock_file);
#if defined(_WIN32)
  explicit FileLock(OwnedHandle handle) : handle_(std::move(handle)) {}
  void unlock();
  OwnedHandle handle_;
#else
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
#endif
};

// Takes the exclusive lock of `lock_file` without waiting, creating the file
// when it is missing (its folder must exist). An empty optional when another
// holder has the lock; the system's error text when the file cannot be opened
// or created.
[[nodiscard]] Result<std::optional<FileLock>> try_lock_exclusive(const std::filesystem::path& lock_file);

// Creates a folder with every missing ancestor. Success when it already exists;
// the system's error text otherwise (for instance a file stands in the way).
[[nodiscard]] Result<void> make_directories(const std::filesystem::path& path);

// Deletes a file (not a folder). On Windows a file that is read-only or open
// with delete sharing is deleted too, and one held for a moment is waited
// for (see RetrySleep). The system's error text on failure.
[[nodiscard]] Result<void> delete_file(const std::filesystem::path& path, const RetrySleep& sleep = {});

// Renames `from` to `to`, replacing a file at `to`. On Windows a second try by
// handle replaces a destination that is in use with delete sharing, and files
// held for a moment are waited for (see RetrySleep). The system's error text
// on failure.
[[nodiscard]] Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                       const RetrySleep& sleep = {});

// Clears the read-only attribute (POSIX: adds the owner write bit) and keeps
// every other attribute. The system's error text when the attributes cannot
// be read or set; success when the file was not read-only.
[[nodiscard]] Result<void> clear_read_only_attribute(const std::filesystem::path& path);

// Sets the permission bits of a file (POSIX). Windows has no such bits: there
// it does nothing and succeeds.
[[nodiscard]] Result<void> set_file_mode(const std::filesystem::path& path, unsigned mode);

// Gives a file about to be installed the permissions its content calls for,
// since a release carries none yet a game's executable must run: on POSIX mode
// 0755 when it begins like a program ("\177ELF" or "#!") and 0644 otherwise.
// Windows has no such bits and leaves the file as it is. Failures are ignored.
void set_installed_file_mode(const std::filesystem::path& path);

// Calls `visit` with the name (not the full path) of each entry directly inside
// `dir`, "." and ".." left out, in the order the system lists them. The
// system's error text when the folder cannot be listed or the listing breaks
// off; entries visited before that stay visited.
[[nodiscard]] Result<void> list_directory(const std::filesystem::path& dir,
                                          const std::function<void(const std::filesystem::path& name)>& visit);

// Starts `exe` as a separate process with no arguments, `working_dir` as its
// working directory, and this process's standard handles and environment.
// Does not wait for it. Returns the system's error text when it cannot start.
// On Windows a folder (or program path) too long for a new process's working
// folder is handed over by its short (8.3) name; where there is none short
// enough, fails with "the folder {folder} is too long for Windows to start a
// program in ({n} characters, at most 258) - move it to a shorter path".
[[nodiscard]] Result<void> start_process(const std::filesystem::path& exe, const std::filesystem::path& working_dir);

// The bytes that this process may still write on the volume that holds `path`
// (an existing file or folder): what is free for an unprivileged user, not the
// reserve kept for the system. The system's error text when it cannot be
// asked.
[[nodiscard]] Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The allocation unit of the volume that holds `path` (an existing file or
// folder): every file takes a whole number of them, a file of 100 bytes one
// of 4,096 on most volumes (POSIX: the file system's fragment size, f_frsize;
// Windows: the cluster size, GetDiskFreeSpaceW's sectors per cluster times
// bytes per sector). The system's error text when it cannot be asked.
[[nodiscard]] Result<std::uint64_t> allocation_unit(const std::filesystem::path& path);

// Writes what the system holds of the file (or, on POSIX, folder) at `path`
// to the disk before it returns (fsync; Windows: FlushFileBuffers, files
// only), so that a rename that follows never outlives the bytes it names
// across a power cut. The system's error text on failure.
[[nodiscard]] Result<void> sync_file(const std::filesystem::path& path);

// Removes an empty folder, or a link to a folder (the link itself, never
// what it points at). The system's error text on failure.
[[nodiscard]] Result<void> remove_folder(const std::filesystem::path& path);

}  // namespace orvanta::platform
