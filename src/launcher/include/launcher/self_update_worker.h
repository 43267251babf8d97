#pragma once
// The window's third worker: the launcher's update of its own files, with
// nothing on the screen. It shares nothing with the games' workers and the UI
// thread; its lines go to LAUNCHER_LOG in the launcher's folder and to
// standard error.
namespace orvanta {

// self_update_and_log of the running program with LAUNCHER_VERSION on a
// detached thread of its own. A thread that cannot be started means no
// update this time, never an end of the program.
void start_self_update();

}  // namespace orvanta
