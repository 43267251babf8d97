#pragma once
// Putting a downloaded file in place, also while the old one is in use: a file
// that cannot be replaced (a running game's executable on Windows) can still be
// renamed aside, and the leftover is deleted by a later clean-up.
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace orvanta {

// Where a destination in use is renamed aside: the text after the last dot of
// the file name becomes "old-update" (Game.exe -> Game.old-update), by the rule
// of part_path (updater/fetch/download.h).
std::filesystem::path old_update_path(const std::filesystem::path& path);

// The file operations of a replacement; the defaults are the system's.
struct ReplaceOptions {
  // Renames `from` to `to`, replacing `to`; empty: platform::rename_file.
  std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// Moves `part` onto `dest`; afterwards `dest` holds the part's content and the
// part file is gone. On POSIX the file gets mode 0755 when it begins like a
// program ("\177ELF" or "#!") and 0644 otherwise. When `dest` cannot be
// replaced it is renamed to old_update_path(dest) first. Fails with
// "{entry_path}: {error} (close the game and any running copy, then retry)"
// (the first rename's error) when `dest` cannot be renamed aside either, and
// with "{entry_path}: {error}" when the part cannot be moved in after that, in
// which case `dest` is restored. The part file stays on failure. Between
// renaming `dest` aside and moving the part in, `dest` does not exist: the
// whole replacement holds the process's replacement lock, so that
// exit_after_replacements never ends the process in that moment.
[[nodiscard]] Result<void> replace_file(std::string_view entry_path, const std::filesystem::path& part,
                                        const std::filesystem::path& dest, const ReplaceOptions& options = {});

// Ends the process at once with `status` after flushing the standard streams
// (std::_Exit: no static destructors, no join of worker threads, whose
// downloads stay in their part files), but never in the middle of a
// replace_file: one in flight is waited for, and none starts after.
[[noreturn]] void exit_after_replacements(int status);

// Clears the read-only attribute of a file, keeping its other attributes.
// Failures are ignored.
void clear_read_only(const std::filesystem::path& path);

// Deletes the old-update leftovers lying directly in `install_dir` (entries
// whose name has a dot after its first character and ends, after the last dot,
// in exactly "old-update"). Subfolders are not entered; failures are ignored,
// so a leftover still in use stays for the next run. A name in `keep` (file
// names directly in the folder that the release lists) is never deleted.
void remove_old_updates(const std::filesystem::path& install_dir, std::span<const std::filesystem::path> keep = {});

}  // namespace orvanta
