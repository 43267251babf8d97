#pragma once
// The launcher's entry in Apps & features, written by the installer, and the
// version it shows: the launcher's own update replaces the program without
// the installer, so the program brings the entry's version along itself.
#include <filesystem>
#include <string_view>

namespace orvanta::platform {

// The installer's key under HKEY_CURRENT_USER.
inline constexpr std::string_view LAUNCHER_UNINSTALL_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvantaLauncher";

#if defined(_WIN32)
// Sets DisplayVersion of HKEY_CURRENT_USER\{key} to `version` when the key
// exists, its InstallLocation names `program_folder` (as Windows compares
// paths: case and a trailing separator aside) and its DisplayVersion differs.
// Creates nothing and changes nothing else: a copy of the launcher run from
// another folder leaves the installed one's entry alone. True when it wrote.
bool follow_uninstall_entry_version(std::string_view key, const std::filesystem::path& program_folder,
                                    std::string_view version);
#else
// Linux has no such entry.
inline bool follow_uninstall_entry_version(std::string_view, const std::filesystem::path&, std::string_view) {
  return false;
}
#endif

}  // namespace orvanta::platform
