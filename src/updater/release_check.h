#pragma once
// Which release the download server offers a game now, and whether it may be
// installed over what is on disk.
#include <optional>
#include <string>
#include <string_view>

#include "updater/descriptors.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "updater/transport.h"

namespace orvanta {

// The current release's verified manifest, or the error text of the first
// step that failed (a fetch, a signature, a parse, a refused downgrade).
// Blocking.
[[nodiscard]] Result<Manifest> check_release(std::string_view releases_path,
                                             const std::optional<std::string>& installed_version,
                                             const Settings& s = settings(), const TransportOptions& o = {});

}  // namespace orvanta
