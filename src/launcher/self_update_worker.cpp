/*
 * Starts the launcher's own update on a detached thread, and reports to standard error when that
 * thread cannot be started.
 */
#include "launcher/self_update_worker.h"

#include <cstdio>
#include <string>
#include <thread>

#include "updater/self_update/self_update.h"
#include "updater/settings.h"

namespace orvanta {

void start_self_update() {
  try {
    std::thread([] { self_update_and_log({}, std::string(LAUNCHER_VERSION)); }).detach();
  } catch (...) {
    std::fputs("self-update done: error no thread for the launcher's own update\n", stderr);
  }
}

}  // namespace orvanta
