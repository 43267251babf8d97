#pragma once
// Which release the download server offers for one game, and whether it may be
// installed over what is on disk.
#include <optional>
#include <string>
#include <string_view>

#include "updater/descriptors.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "updater/transport.h"

namespace orvanta {

// The bytes of the descriptor at server path `path`, returned only after its
// ".sig" has been checked with the release key. Fails with the fetch texts of
// the transport, "{path}.sig: expected 64 bytes, got {n}", the key's texts, or
// "SIGNATURE INVALID for {path} - refusing to continue".
[[nodiscard]] Result<std::string> fetch_verified(std::string_view path, const Settings& s = settings(),
                                                 const TransportOptions& o = {});

// The current release's manifest: the signed pointer document, the downgrade
// test, the signed manifest it names and the version agreement, in that order.
// Four requests when it succeeds; the first failure's text otherwise.
[[nodiscard]] Result<Manifest> check_release(std::string_view releases_path,
                                             const std::optional<std::string>& installed_version,
                                             const Settings& s = settings(), const TransportOptions& o = {});

}  // namespace orvanta
