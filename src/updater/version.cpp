/*
 * Reads dotted version text as three numbers compared left to right, and uses that order to refuse
 * a release older than the installed one.
 */
#include "updater/version.h"

namespace orvanta {
namespace {

// A malformed piece counts as 0 as a whole: "3-beta" gives 0, not 3, while "+3" gives 3.
std::uint32_t piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;  // stops before a long piece can wrap
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

VersionTriple version_triple(std::string_view text) {
  VersionTriple triple{0, 0, 0};
  for (std::size_t i = 0; i < triple.size(); ++i) {
    const std::size_t dot = text.find('.');
    triple[i] = piece_value(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return triple;
}

bool is_downgrade(std::string_view server, std::string_view installed) {
  return version_triple(server) < version_triple(installed);
}

// Succeeds when no version is installed or both triples are equal.
Result<void> refuse_downgrade(std::string_view server, const std::optional<std::string>& installed) {
  if (installed && is_downgrade(server, *installed)) {
    return fail("server offers " + std::string(server) + " but " + *installed + " is installed - refusing downgrade");
  }
  return {};
}

}  // namespace orvanta
