#include "updater/update_run.h"

namespace orvanta {

void run_update(EventSender events, std::filesystem::path /*install_dir*/,
                std::optional<std::string> /*installed_version*/, std::string /*releases_path*/) {
  // Placeholder until the release client lands: the game reports an error
  // instead of pretending to be up to date.
  events.send(event::Done{fail("updates are not available in this build")});
}

}  // namespace orvanta
