#pragma once
// The launcher's update of its own files: the games' update run, pointed at
// the folder that holds the running program and at the launcher's releases.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/events.h"
#include "updater/install/update_run.h"

namespace orvanta {

// The launcher's program file, at the top of its folder and of its releases.
inline constexpr std::string_view LAUNCHER_PROGRAM_WINDOWS = "Orvanta Launcher.exe";
inline constexpr std::string_view LAUNCHER_PROGRAM_LINUX = "orvanta-launcher";
#if defined(_WIN32)
inline constexpr std::string_view LAUNCHER_PROGRAM = LAUNCHER_PROGRAM_WINDOWS;
inline constexpr std::string_view LAUNCHER_LOG = "Orvanta Launcher.log";
#else
inline constexpr std::string_view LAUNCHER_PROGRAM = LAUNCHER_PROGRAM_LINUX;
inline constexpr std::string_view LAUNCHER_LOG = "orvanta-launcher.log";
#endif
// The log file keeps this many bytes of its end.
inline constexpr std::uint64_t LAUNCHER_LOG_MAX_BYTES = 256 * 1024;

// The steps of an update into a version folder (see launcher_folders.h), in
// their order; a hook hears of each one when it is done.
enum class SwitchStep {
  SeedCopied,      // a file of the current folder copied into the new one
  FilePlaced,      // a file of the release put in place in the new folder
  Staged,          // the new folder holds the whole release
  Flushed,         // its files are on the disk
  CurrentWritten,  // "current.new" names the new folder
  Switched,        // renamed over "current": the next start runs the new folder
  EntryFollowed,   // Apps & features shows the new version
  Cleaned,         // the folders of no use any more removed
};

// What tests watch; the default hears nothing. `what` is the file of the
// step, where it has one. A hook that throws stops the update there, as a
// crash or a kill would.
struct SwitchHooks {
  std::function<void(SwitchStep step, std::string_view what)> after;
};

// The folder of the running program, or the system's error text.
[[nodiscard]] Result<std::filesystem::path> running_program_folder();

// Updates the launcher's files in `folder` to the release at the settings'
// launcher_releases_path, with `version` (the built-in one) as the installed
// version: run_update with no marker files, LAUNCHER_PROGRAM as the program
// path (the release must list it, and it goes in after every other file),
// and "the launcher" in the message about a second run. A release of
// `version` itself is verified and what is missing or damaged installed.
// Before anything else:
// - a folder without LAUNCHER_PROGRAM at its top is not the launcher's and
//   fails with "{folder}: no {program} in this folder - not a launcher's
//   folder, nothing was updated", unless the program's old-update or part
//   file lies there (an update cut short between its renames);
// - a folder that cannot be written (a system-wide install) sends the one Log
//   "{folder}: the folder cannot be written - the launcher's own update is
//   skipped" and a successful Done with `version`;
// - in a folder of an update cut short, the old-update file goes back to the
//   program's name (Log "{program} was missing (an update was cut short) -
//   restored from {old-update name}"), under the folder's update lock: a
//   lock held elsewhere fails with "another update of the launcher is
//   running ({folder}) - wait for it to finish", a failed rename with
//   "{program}: {error}". The run then puts a part file that passes the
//   release's size and SHA-256 in place without downloading it.
// The last event is exactly one Done. Never throws.
//
// A folder of the installed launcher (launcher_root_of finds its root: the
// folder is a version folder, or the root itself) is never changed while its
// program may run. The release is checked against the folder that "current"
// names; when that holds it, the run ends there as a game's does ("All files
// up to date."). Otherwise the release goes into a version folder of its
// own (version_folder_name of the release's version, with "_2" appended when
// that is the current or the running folder), seeded with copies of the
// current folder's files of the same paths, by run_update as above; when it
// is complete, its files are synced to the disk, "current.new" is written
// with its name and renamed over "current", Apps & features gets the new
// version, and the version folders other than the current and the running
// one are removed. The whole run holds the root's update lock ("another
// update of the launcher is running ({root}) - wait for it to finish"). A run
// that fails leaves "current" as it was; its new folder stays for the next
// run to complete. A failed switch ends with "{file}: {error}".
void run_self_update(EventSender events, std::filesystem::path folder, std::string version,
                     const UpdateOptions& options = {}, const SwitchHooks& hooks = {});

// Runs run_self_update for `folder` (the running program's folder when
// empty) with `version` and writes a line per event, "{UTC time} self-update
// {event_line}", to LAUNCHER_LOG in the folder (an installed launcher's: at
// its root) (a CappedLog of LAUNCHER_LOG_MAX_BYTES) and to standard error,
// each as its event comes.
// Returns when the run has ended. Never throws.
void self_update_and_log(std::filesystem::path folder, std::string version, const UpdateOptions& options = {});

// The line that stands for an event in the launcher's log and in
// orvanta-update's output: "status: {}", "log: {}", "done: ok {}" or
// "done: error {}", control characters escaped; none for Progress.
std::optional<std::string> event_line(const UpdateEvent& event);

// A log file that keeps only its last `max_bytes`: appending a line that
// would make it longer first drops whole lines from its beginning. Every
// failure is ignored (a folder that cannot be written gets no log).
class CappedLog {
 public:
  CappedLog(std::filesystem::path path, std::uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}
  // Appends `line` and a line end.
  void append(std::string_view line);

 private:
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
};

}  // namespace orvanta
