#pragma once
// The launcher's own update of an installed launcher: a new version folder,
// then one rename that makes it current. Private to the updater; the whole
// behaviour is told at run_self_update (updater/self_update/self_update.h).
#include <filesystem>
#include <optional>
#include <string>

#include "updater/events.h"
#include "updater/install/update_run.h"
#include "updater/self_update/self_update.h"

namespace orvanta {

// The run of run_self_update for the install folder `root`, from the program
// in `running` (a version folder of `root`, or none when the run does not
// start from one: the headless tool at the root). Sends the run's events,
// the last one exactly one Done. Exceptions other than the run's own reach
// the caller, and then no Done has been sent.
void run_version_switch(EventSender& events, const std::filesystem::path& root,
                        const std::optional<std::filesystem::path>& running, const std::string& version,
                        const UpdateOptions& options, const SwitchHooks& hooks);

}  // namespace orvanta
