#pragma once
// The launcher's own update of an installed launcher: a new version folder,
// then one rename that makes it current. Private to the updater; the whole
// behaviour is told at run_self_update (updater/self_update/self_update.h).
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/platform.h"
#include "updater/events.h"
#include "updater/install/update_run.h"
#include "updater/self_update/self_update.h"
#include "updater/settings.h"

namespace orvanta {

// The options of an update run of the launcher's own files: `options` with
// `s` as its settings, no marker files, "the launcher" as the subject of its
// texts and LAUNCHER_PROGRAM as the program path.
UpdateOptions launcher_run_options(const UpdateOptions& options, const Settings& s);

// The update lock of the launcher's folder `folder`, held until it is
// dropped. Fails with the system's text, or with "another update of the
// launcher is running ({folder}) - wait for it to finish" while another
// holds it.
[[nodiscard]] Result<platform::FileLock> lock_launcher_update(const std::filesystem::path& folder);

// The run of run_self_update for the install folder `root`, from the program
// in `running` (a version folder of `root`, or none when the run does not
// start from one: the headless tool at the root). Sends the run's events,
// the last one exactly one Done. Exceptions other than the run's own reach
// the caller, and then no Done has been sent.
void run_version_switch(EventSender& events, const std::filesystem::path& root,
                        const std::optional<std::filesystem::path>& running, const std::string& version,
                        const UpdateOptions& options, const SwitchHooks& hooks);

}  // namespace orvanta
