#pragma once
// Release versions as the download server and the version marker write them,
// compared as numbers: 1.10.0 is newer than 1.9.0.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvanta {

using VersionTriple = std::array<std::uint32_t, 3>;

// (major, minor, patch) of a version text split at every ".", without
// trimming; pieces after the third are ignored. A piece counts only as an
// optional "+" and one or more digits 0-9 with a value up to 4294967295;
// anything else (empty, a "-" sign, another character, too large) and a
// missing piece count as 0. Never fails.
VersionTriple version_triple(std::string_view text);

// True when the server's version is lower than the installed one.
bool is_downgrade(std::string_view server, std::string_view installed);

// Nothing installed, or a server version that is not lower, passes; a lower
// one fails with "server offers {server} but {installed} is installed -
// refusing downgrade", both as written.
[[nodiscard]] Result<void> refuse_downgrade(std::string_view server, const std::optional<std::string>& installed);

}  // namespace orvanta
