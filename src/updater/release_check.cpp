#include "updater/release_check.h"

namespace orvanta {

Result<Manifest> check_release(std::string_view /*releases_path*/,
                               const std::optional<std::string>& /*installed_version*/, const Settings& /*s*/,
                               const TransportOptions& /*o*/) {
  // Placeholder until the release client lands: no release is ever offered.
  return fail("release checks are not available in this build");
}

}  // namespace orvanta
