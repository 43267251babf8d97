#pragma once
// Which file names a release may hold. The launcher runs on Windows and
// fetches each file by URL, so a name must survive both: accepted by
// local_path, creatable on Windows, and unchanged as the last part of a URL.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/windows_names.h"

namespace orvanta::publish {

// Checks one "/"-separated path relative to the install folder. Fails with
// "{path}: {reason}" (the path through escape_control_characters), or with
// local_path's own text for what the launcher itself refuses.
[[nodiscard]] Result<void> check_release_path(std::string_view path);

// One text per pair of paths that name the same file on Windows (a file and
// a folder of another's path count too; the rule is the launcher's,
// same_files_on_windows), "{a} and {b}: the same file on Windows, which
// ignores case in names", "{a} and {b}: the same file on Windows, which drops
// trailing dots and blanks from names" (or "{a}: listed twice"), in the order
// of `paths`.
std::vector<std::string> case_collisions(std::span<const std::string> paths);

// The names the launcher's update run gives files of its own, next to each
// file it installs: the part file it downloads into and the old-update name it
// moves a file in use to, whose leftovers it deletes; and its lock file in the
// install folder. One text per release path that is one of them (compared as
// Windows compares names): "{path}: a name ending in .old-update - the
// launcher deletes such files as leftovers of its updates", "{path}: the part
// file of {other} - the launcher downloads {other} into it", "{path}: the
// name of the launcher's update lock file". Two files that share one part
// file (Game.exe and Game.dll) are only a warning, added to `warnings`:
// "{a} and {b}: one part file ({part}) for both - ...".
std::vector<std::string> update_name_clashes(std::span<const std::string> paths, std::vector<std::string>& warnings);

}  // namespace orvanta::publish
