#pragma once
// The whole body of a game's worker thread: release check, verification,
// downloads, replacement, clean-up and markers, reported as UpdateEvents.
#include <filesystem>
#include <optional>
#include <string>

#include "updater/events.h"

namespace orvanta {

// Sends any number of Status, Progress and Log events and, last, exactly one
// Done. Never throws; a send whose receiver is gone is ignored.
void run_update(EventSender events, std::filesystem::path install_dir,
                std::optional<std::string> installed_version, std::string releases_path);

}  // namespace orvanta
