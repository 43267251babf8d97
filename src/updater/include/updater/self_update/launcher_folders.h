#pragma once
// The installed launcher's folders. The shortcuts start the starter at the
// top of the install folder, a small program that the launcher's own update
// never replaces; the window program lives in a folder of its own version
// below it, and one small file names the folder that is current:
//
//   {root}/Orvanta Launcher.exe              the starter (Setup's)
//   {root}/versions/current                  "1.2.0": the folder to start
//   {root}/versions/1.2.0/Orvanta Launcher.exe
//
// An update fills a new version folder while the running one stays as it is,
// and switches by renaming a new "current" over the old one: one rename, so
// at every instant "current" names a complete folder, the old one or the new.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta {

inline constexpr std::string_view LAUNCHER_VERSIONS_FOLDER = "versions";
// In the versions folder: the name of the current version folder, as text
// without a line end; the switch writes CURRENT_NEW_FILE and renames it.
inline constexpr std::string_view LAUNCHER_CURRENT_FILE = "current";
inline constexpr std::string_view LAUNCHER_CURRENT_NEW_FILE = "current.new";

// Whether a plain file (not a folder, pipe or device) stands at `path`, a
// link followed; false when nothing can be looked at there.
bool is_plain_file(const std::filesystem::path& path);

// {root}/versions.
std::filesystem::path launcher_versions_folder(const std::filesystem::path& root);

// Whether `name` may name a version folder: 1 to 64 characters of 0-9, A-Z,
// a-z and "._+-", beginning with a digit (never "current", "." or "..", nor
// a name that Windows reserves, such as CON).
bool is_version_folder_name(std::string_view name);

// The version folder's name for a release's version: the version text when
// it is a version folder name, else its three numbers ("1.2.0").
std::string version_folder_name(std::string_view version);

// The install folder whose launcher `folder` belongs to: the root when
// `folder` is one of its version folders ({root}/versions/{name}), `folder`
// itself when it holds a versions folder; none otherwise (a launcher copied
// somewhere by hand, or the Linux build's folder).
std::optional<std::filesystem::path> launcher_root_of(const std::filesystem::path& folder);

// The folder name that {root}/versions/current holds, or none when it is
// missing, cannot be read or is not a version folder name.
std::optional<std::string> read_current_version(const std::filesystem::path& root);

// The window program that a start of the launcher at `root` runs, `program`
// being its file name: the one in the folder that "current" names; when that
// is not there (the file damaged or removed by hand), the one in the version
// folder with the highest version. Fails with "no {program} in
// {root}/versions - run Orvanta Launcher Setup again to repair the launcher"
// when there is none.
[[nodiscard]] Result<std::filesystem::path> program_to_start(const std::filesystem::path& root,
                                                             std::string_view program);

}  // namespace orvanta
