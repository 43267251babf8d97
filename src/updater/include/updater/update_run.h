#pragma once
// The whole body of a game's worker thread: release check, verification,
// downloads, replacement, clean-up and markers, reported as UpdateEvents.
#include <filesystem>
#include <optional>
#include <string>

#include "updater/download.h"
#include "updater/events.h"

namespace orvanta {

// What tests control; the defaults are the production behaviour.
struct UpdateOptions {
  const Settings* settings = nullptr;  // nullptr: settings()
  TransportOptions transport{};
  SleepFunction sleep;  // empty: really sleep between download attempts
};

// Sends any number of Status, Progress and Log events and, last, exactly one
// Done. Never throws; a send whose receiver is gone is ignored.
void run_update(EventSender events, std::filesystem::path install_dir,
                std::optional<std::string> installed_version, std::string releases_path,
                const UpdateOptions& options = {});

}  // namespace orvanta
