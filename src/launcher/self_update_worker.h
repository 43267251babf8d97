#pragma once
// The window's third worker: the launcher's update of its own files, with
// nothing on the screen. It shares nothing with the games' workers and the UI
// thread; its lines go to LAUNCHER_LOG in the launcher's folder and to
// standard error.
#include <filesystem>
#include <string>

#include "updater/update_run.h"

namespace orvanta {

// Runs run_self_update for `folder` (the running program's folder when
// empty) with `version` on this thread and writes a line per event,
// "{UTC time} self-update {event_line}", to the folder's log and standard
// error. Never throws.
void self_update_and_log(std::filesystem::path folder, std::string version, const UpdateOptions& options = {});

// self_update_and_log of the running program with LAUNCHER_VERSION on a
// detached thread of its own. A thread that cannot be started means no
// update this time, never an end of the program.
void start_self_update();

}  // namespace orvanta
