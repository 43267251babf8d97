// Win32 side of the platform layer. Paths and environment values cross the
// API as UTF-16 and are UTF-8 everywhere else.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "win32_path.h"
#include "win32_text.h"

namespace orvanta::platform {
namespace {
std::optional<std::string> to_utf8(const wchar_t* w, int len) {
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0 && len != 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w, len, out.data(), n, nullptr, nullptr);
  return out;
}

using detail::win_path;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The errors a scanner, an indexer or a backup tool causes while it holds a
// file for a moment (SQLite's os_win.c retries the same three).
bool is_transient(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
}

// An access denied that no wait mends: a folder at `path`, or (when `write`)
// a read-only file.
bool denied_for_good(const std::wstring& path, bool write) {
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return false;
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 || (write && (a & FILE_ATTRIBUTE_READONLY) != 0);
}

constexpr int kTransientRetries = 10;
constexpr std::chrono::milliseconds kFirstTransientWait{25};

// Runs `attempt` (the Win32 error code it ends with, ERROR_SUCCESS when it
// worked) again after each transient error, with waits of 25 ms, 50 ms, ...
// up to ten of them; the last code. `checked` is the path whose attributes
// tell a lasting access denied from a passing one.
template <class Attempt>
DWORD retry_transient(const RetrySleep& sleep, const std::wstring& checked, bool write, Attempt attempt) {
  for (int tries = 0;; ++tries) {
    const DWORD err = attempt();
    if (err == ERROR_SUCCESS || !is_transient(err) || tries == kTransientRetries) return err;
    if (err == ERROR_ACCESS_DENIED && denied_for_good(checked, write)) return err;
    const auto wait = kFirstTransientWait * (tries + 1);
    if (sleep) {
      sleep(wait);
    } else {
      Sleep(static_cast<DWORD>(wait.count()));
    }
  }
}

// CreateFileW, waiting out a file held for a moment; the handle (empty on
// failure) and the error code.
std::pair<OwnedHandle, DWORD> open_file(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                        DWORD flags, const RetrySleep& sleep = {}) {
  OwnedHandle h;
  const bool write = (access & (GENERIC_WRITE | DELETE)) != 0;
  const DWORD err = retry_transient(sleep, path, write, [&] {
    h = OwnedHandle(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
    return h.valid() ? ERROR_SUCCESS : GetLastError();
  });
  return {std::move(h), err};
}

}  // namespace

bool CloseHandleCloser::close(void* handle) noexcept { return CloseHandle(handle) != 0; }
bool FindCloseCloser::close(void* handle) noexcept { return FindClose(handle) != 0; }

std::optional<std::string> env_var(const char* name) {
  std::wstring wname = detail::utf8_to_wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  return to_utf8(buf.data(), static_cast<int>(got));
}

std::optional<std::filesystem::path> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> user_data_folder() { return std::nullopt; }

Result<std::filesystem::path> running_program_path() {
  // The path can be longer than MAX_PATH; the buffer grows until it fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileNameW: " + last_os_error_text());
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return fail("GetModuleFileNameW: " + os_error_text(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

Result<void> check_system_version(std::string_view program) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") != nullptr) return {};
  // RtlGetVersion tells the real version; GetVersionExW answers what the
  // application manifest lets it.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  const FARPROC proc = GetProcAddress(ntdll, "RtlGetVersion");
  if (proc == nullptr) return {};
  const auto get_version = reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(proc));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (get_version(&v) != 0) return {};  // cannot tell: let it try
  return check_windows_version(program, {v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber});
}

void show_error_message(std::string_view title, std::string_view text) {
  const std::wstring wide_title = detail::utf8_to_wide(title);
  const std::wstring wide_text = detail::utf8_to_wide(text);
  MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR);
}

bool can_write_in(const std::filesystem::path& dir) {
  // Access rights come from ACLs that only the attempt itself judges: a probe
  // file is created and removed again when its handle is closed.
  const std::wstring probe = win_path(
      dir / (L".ovr_probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetCurrentThreadId())));
  const OwnedHandle h(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return h.valid();
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string* error) {
  const auto [h, err] = open_file(win_path(path), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!h.valid()) {
    if (error) *error = os_error_text(static_cast<int>(err));
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      if (error) *error = last_os_error_text();
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string os_error_text(int code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg != nullptr) {
    // System messages end with CR LF.
    while (n > 0 && (msg[n - 1] == L'\r' || msg[n - 1] == L'\n' || msg[n - 1] == L' ')) --n;
    text = to_utf8(msg, static_cast<int>(n)).value_or(std::string());
  }
  if (msg != nullptr) LocalFree(msg);
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

std::string last_os_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

namespace {

// Information classes and flags of Windows 10 1607 and later, which older
// SDK headers lack.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// FILE_RENAME_INFO as the Ex class reads it: a flags word where the plain
// class has its replace-if-exists byte.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // in bytes, without the terminating zero
  WCHAR file_name[1];
};

struct DispositionInfoEx {
  DWORD flags;
};

// The layout the system reads is FILE_RENAME_INFO's, whose first member is a
// union of that byte and the flags word.
static_assert(offsetof(RenameInfoEx, root_directory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, file_name_length) == offsetof(FILE_RENAME_INFO, FileNameLength));
static_assert(offsetof(RenameInfoEx, file_name) == offsetof(FILE_RENAME_INFO, FileName));
static_assert(sizeof(RenameInfoEx) == sizeof(FILE_RENAME_INFO));

// The rename information takes a path in the NT namespace: "\??\C:\..."
// for a drive path, "\??\UNC\server\..." for a share.
std::wstring nt_path(const std::filesystem::path& path) {
  const std::wstring& in = path.native();
  DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  std::wstring full;
  if (n == 0) {
    full = in;
  } else {
    full.resize(n);
    DWORD got = GetFullPathNameW(in.c_str(), n, full.data(), nullptr);
    full.resize(got < n ? got : 0);
    if (full.empty()) full = in;
  }
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

}  // namespace

bool is_link(const std::filesystem::path& path) {
  // The attributes of the name itself: a link or junction is not followed.
  const DWORD a = GetFileAttributesW(win_path(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Result<FileInfo> file_info(const std::filesystem::path& path) {
  // Opening (rather than asking for the attributes by name) follows links;
  // backup semantics let folders be opened too.
  const OwnedHandle h(CreateFileW(win_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(last_os_error_text());
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h.get(), &bhi)) return fail(last_os_error_text());
  FileInfo info;
  info.length = (static_cast<std::uint64_t>(bhi.nFileSizeHigh) << 32) | bhi.nFileSizeLow;
  info.is_directory = (bhi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_file = !info.is_directory;
  info.read_only = (bhi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  return info;
}

Result<File> File::open_read(const std::filesystem::path& path, const RetrySleep& sleep) {
  auto [h, err] = open_file(win_path(path), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, sleep);
  if (!h.valid()) return fail(os_error_text(static_cast<int>(err)));
  File f;
  f.handle_ = std::move(h);
  return f;
}

// Opens for writing what is a regular file at `path` itself: a reparse point
// there (a symbolic link or junction) is opened as itself and refused, and so
// is anything that is not a disk file. Truncation waits for that check.
Result<File> File::open_for_writing(const std::filesystem::path& path, bool create, const RetrySleep& sleep) {
  auto [h, err] = open_file(win_path(path), GENERIC_WRITE, kShareAll, create ? OPEN_ALWAYS : OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, sleep);
  if (!h.valid()) return fail(os_error_text(static_cast<int>(err)));
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h.get(), &bhi)) return fail(last_os_error_text());
  if (GetFileType(h.get()) != FILE_TYPE_DISK ||
      (bhi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(std::string("not a regular file"));
  }
  LARGE_INTEGER zero{};
  if (create ? !SetEndOfFile(h.get()) : !SetFilePointerEx(h.get(), zero, nullptr, FILE_END)) {
    return fail(last_os_error_text());
  }
  File f;
  f.handle_ = std::move(h);
  return f;
}

File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;
File::~File() = default;

bool File::is_open() const { return handle_.valid(); }

std::vector<std::pair<std::uint64_t, std::uint64_t>> File::data_ranges(std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::uint64_t end = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(INT64_MAX));
  FILE_ALLOCATED_RANGE_BUFFER query{};
  query.FileOffset.QuadPart = 0;
  query.Length.QuadPart = static_cast<LONGLONG>(end);
  FILE_ALLOCATED_RANGE_BUFFER ranges[64];
  while (query.Length.QuadPart > 0) {
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(handle_.get(), FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges,
                                    sizeof ranges, &bytes, nullptr);
    const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    // A file system without sparse files (FAT) cannot tell: all of it is data.
    if (!ok && err != ERROR_MORE_DATA) return {{static_cast<std::uint64_t>(query.FileOffset.QuadPart), end}};
    const DWORD count = bytes / sizeof ranges[0];
    for (DWORD i = 0; i < count; ++i) {
      const std::uint64_t start = static_cast<std::uint64_t>(ranges[i].FileOffset.QuadPart);
      const std::uint64_t stop = std::min(end, start + static_cast<std::uint64_t>(ranges[i].Length.QuadPart));
      if (start < stop) out.emplace_back(start, stop);
    }
    if (ok || count == 0) break;
    const std::uint64_t next = static_cast<std::uint64_t>(ranges[count - 1].FileOffset.QuadPart) +
                               static_cast<std::uint64_t>(ranges[count - 1].Length.QuadPart);
    if (next >= end) break;
    query.FileOffset.QuadPart = static_cast<LONGLONG>(next);
    query.Length.QuadPart = static_cast<LONGLONG>(end - next);
  }
  return out;
}

Result<std::size_t> File::read(void* buffer, std::size_t size) {
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
  DWORD got = 0;
  if (!ReadFile(handle_.get(), buffer, want, &got, nullptr)) return fail(last_os_error_text());
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
  DWORD got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (!ReadFile(handle_.get(), buffer, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(last_os_error_text());
  }
  return static_cast<std::size_t>(got);
}

// The file pointer stays at the new end, where the next write goes.
Result<void> File::truncate(std::uint64_t length) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  if (!SetFilePointerEx(handle_.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_.get())) {
    return fail(last_os_error_text());
  }
  return {};
}

Result<void> File::write_all(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(left, 0x40000000));
    DWORD wrote = 0;
    if (!WriteFile(handle_.get(), p, want, &wrote, nullptr)) return fail(last_os_error_text());
    p += wrote;
    left -= wrote;
  }
  return {};
}

Result<void> File::close() {
  if (!handle_.close()) return fail(last_os_error_text());
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept = default;

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

// The lock is let go before its handle closes: the system drops the locks of
// a closed handle only "when resources allow", and a run started right after
// this one ends could still find the folder locked.
void FileLock::unlock() {
  if (!handle_.valid()) return;
  OVERLAPPED ov{};
  (void)UnlockFileEx(handle_.get(), 0, 1, 0, &ov);
  (void)handle_.close();
}

Result<std::optional<FileLock>> try_lock_exclusive(const std::filesystem::path& lock_file) {
  auto [h, err] = open_file(win_path(lock_file), GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.valid()) return fail(os_error_text(static_cast<int>(err)));
  // A link planted at the lock file is opened as itself and refused, as the
  // POSIX side refuses it by O_NOFOLLOW.
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!GetFileInformationByHandle(h.get(), &bhi) ||
      (bhi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return fail(std::string("not a regular file"));
  }
  // A byte-range lock belongs to the handle: a second handle in this very
  // process conflicts too, and the system drops the lock with the process.
  OVERLAPPED ov{};
  if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    return std::optional<FileLock>(FileLock(std::move(h)));
  }
  err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
  return fail(os_error_text(static_cast<int>(err)));
}

Result<void> make_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  auto exists_as_folder = [&] {
    DWORD a = GetFileAttributesW(win_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  if (CreateDirectoryW(win_path(path).c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || exists_as_folder()) {
    if (exists_as_folder()) return {};
    return fail(os_error_text(static_cast<int>(err)));
  }
  auto parent = path.parent_path();
  if (err != ERROR_PATH_NOT_FOUND || parent.empty() || parent == path)
    return fail(os_error_text(static_cast<int>(err)));
  if (auto made = make_directories(parent); !made) return made;
  if (CreateDirectoryW(win_path(path).c_str(), nullptr)) return {};
  err = GetLastError();
  // Another process may have made it in the meantime.
  if (err == ERROR_ALREADY_EXISTS && exists_as_folder()) return {};
  return fail(os_error_text(static_cast<int>(err)));
}

namespace {

// One try at deleting: a plain delete, then, when access is denied (a
// read-only file, or one whose name is held open with delete sharing), the
// by-handle delete with POSIX semantics, which unlinks the name at once and
// ignores the read-only attribute. The plain delete's error when both fail.
DWORD delete_once(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  const DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED) return err;
  const OwnedHandle h(
      CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return err;
  DispositionInfoEx info{};
  info.flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  if (!SetFileInformationByHandle(h.get(), kFileDispositionInfoEx, &info, sizeof info)) return err;
  return ERROR_SUCCESS;
}

// One try at renaming: MoveFileExW, then, when access is denied (the
// destination is open with delete sharing, or otherwise in the way of a plain
// replace), the by-handle rename with POSIX semantics, which replaces it
// anyway. The plain rename's error when both fail, unless the second says
// the destination is a folder with something in it.
DWORD rename_once(const std::wstring& from, const std::wstring& to, const std::filesystem::path& to_path) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return ERROR_SUCCESS;
  const DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED) return err;
  const OwnedHandle h(CreateFileW(from.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return err;
  const std::wstring target = nt_path(to_path);
  const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::vector<unsigned char> buffer(sizeof(RenameInfoEx) + name_bytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->file_name_length = name_bytes;
  std::memcpy(info->file_name, target.c_str(), name_bytes + sizeof(WCHAR));
  if (SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) {
    return ERROR_SUCCESS;
  }
  return GetLastError() == ERROR_DIR_NOT_EMPTY ? ERROR_DIR_NOT_EMPTY : err;
}

}  // namespace

Result<void> delete_file(const std::filesystem::path& path, const RetrySleep& sleep) {
  const std::wstring name = win_path(path);
  const DWORD err = retry_transient(sleep, name, true, [&] { return delete_once(name); });
  if (err != ERROR_SUCCESS) return fail(os_error_text(static_cast<int>(err)));
  return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                         const RetrySleep& sleep) {
  const std::wstring source = win_path(from);
  const std::wstring target = win_path(to);
  const DWORD err = retry_transient(sleep, target, true, [&] { return rename_once(source, target, to); });
  if (err != ERROR_SUCCESS) return fail(os_error_text(static_cast<int>(err)));
  return {};
}

Result<void> clear_read_only_attribute(const std::filesystem::path& path) {
  DWORD a = GetFileAttributesW(win_path(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail(last_os_error_text());
  if ((a & FILE_ATTRIBUTE_READONLY) == 0) return {};
  a &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (!SetFileAttributesW(win_path(path).c_str(), a == 0 ? FILE_ATTRIBUTE_NORMAL : a))
    return fail(last_os_error_text());
  return {};
}

Result<void> set_file_mode(const std::filesystem::path&, unsigned) { return {}; }

void set_installed_file_mode(const std::filesystem::path&) {}

Result<void> list_directory(const std::filesystem::path& dir,
                            const std::function<void(const std::filesystem::path& name)>& visit) {
  std::wstring pattern = win_path(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW data{};
  // Closed on every way out, a `visit` that throws included.
  const OwnedFindHandle find(
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find.valid()) return fail(last_os_error_text());
  for (;;) {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") visit(std::filesystem::path(name));
    if (!FindNextFileW(find.get(), &data)) {
      DWORD err = GetLastError();
      if (err != ERROR_NO_MORE_FILES) return fail(os_error_text(static_cast<int>(err)));
      return {};
    }
  }
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  // The caller's share: disk quotas count, as they would for the writes.
  // A folder's name with its trailing separator, as a share's must have.
  std::wstring folder = win_path(path);
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return fail(last_os_error_text());
  return static_cast<std::uint64_t>(available.QuadPart);
}

Result<std::uint64_t> allocation_unit(const std::filesystem::path& path) {
  // GetDiskFreeSpaceW takes the volume's root, not any folder on it (a
  // mounted folder is a volume of its own, with its own root).
  const std::wstring name = win_path(path);
  std::wstring root(std::max<std::size_t>(MAX_PATH, name.size()) + 2, L'\0');
  if (!GetVolumePathNameW(name.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
    return fail(last_os_error_text());
  }
  root.resize(std::wcslen(root.c_str()));
  DWORD sectors_per_cluster = 0, bytes_per_sector = 0, free_clusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceW(root.c_str(), &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters)) {
    return fail(last_os_error_text());
  }
  const std::uint64_t unit = static_cast<std::uint64_t>(sectors_per_cluster) * bytes_per_sector;
  return unit != 0 ? unit : 1;
}

Result<void> sync_file(const std::filesystem::path& path) {
  auto [h, err] = open_file(win_path(path), GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!h.valid()) return fail(os_error_text(static_cast<int>(err)));
  if (!FlushFileBuffers(h.get())) return fail(last_os_error_text());
  return {};
}

Result<void> remove_folder(const std::filesystem::path& path) {
  // RemoveDirectoryW takes a junction or a folder link away as a name of
  // its own, without entering it.
  if (!RemoveDirectoryW(win_path(path).c_str())) return fail(last_os_error_text());
  return {};
}

}  // namespace orvanta::platform
