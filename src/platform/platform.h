#pragma once
// Operating-system services used by the updater and the launcher. One header,
// a POSIX source and a Win32 source. Paths are std::filesystem::path; texts are
// UTF-8. Error texts read "{message} (os error {code})".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The whole content of a file, or the system's error text.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::string* error = nullptr);

// "{system message} (os error {code})" for an errno (POSIX) or a Win32 error code.
std::string os_error_text(int code);

// os_error_text of the calling thread's last error (errno or GetLastError()).
std::string last_os_error_text();

// Starts `exe` as a separate process with no arguments, `working_dir` as its
// working directory, and this process's standard handles and environment.
// Does not wait for it. Returns the system's error text when it cannot start.
std::optional<std::string> start_process(const std::filesystem::path& exe, const std::filesystem::path& working_dir);

}  // namespace orvanta::platform
