#pragma once
// Other programs the tool drives (rsync, rclone), run to their end.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace orvanta::publish {

// Runs argv[0], looked up on PATH, with the arguments as they are (no shell)
// and this process's environment, standard output and error (or, given
// `error_file`, its standard error into that file), and waits for it.
// Returns its exit status (128 + the signal for one killed by a signal).
// Fails with "{program}: {system error}" when it cannot be started, with a
// hint for a program that is not installed.
[[nodiscard]] Result<int> run_program(const std::vector<std::string>& argv,
                                      const std::filesystem::path* error_file = nullptr);

}  // namespace orvanta::publish
