#pragma once
// Which release the download server offers for one game, and whether it may be
// installed over what is on disk.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/descriptors/descriptors.h"
#include "updater/settings.h"
#include "updater/transport/transport.h"

namespace orvanta {

// Why a signed descriptor could not be had, beside the text the player reads:
// the failure of one of its two requests (its kind, and the status of a
// refused one), or none when the bytes came but do not verify.
struct DescriptorError {
  std::optional<TransportError::Kind> request;
  int status = 0;
  std::string text;
};

// The bytes of the descriptor at server path `path`, returned only after its
// ".sig" has been checked with the release key. Fails with the fetch texts of
// the transport, "{path}.sig: expected 64 bytes, got {n}", the key's texts, or
// "SIGNATURE INVALID for {path} - refusing to continue". The descriptor may
// hold MAX_DESCRIPTOR_BYTES, its signature MAX_SIGNATURE_BYTES (one more than
// a signature has, so that the length test names what arrived). Each of the
// two requests may take at most the options' descriptor_timeout in all.
[[nodiscard]] expected<std::string, DescriptorError> fetch_verified(std::string_view path,
                                                                   const Settings& s = settings(),
                                                                   const TransportOptions& o = {});

inline constexpr std::size_t MAX_SIGNATURE_BYTES = 65;

// The first half of check_release: the signed pointer document of
// `releases_path` and the downgrade test. Two requests when it succeeds.
[[nodiscard]] Result<Latest> check_latest(std::string_view releases_path,
                                          const std::optional<std::string>& installed_version,
                                          const Settings& s = settings(), const TransportOptions& o = {},
                                          bool* not_released = nullptr);

// The second half: the signed manifest that `latest` names, checked against
// it. Two requests when it succeeds.
[[nodiscard]] Result<Manifest> fetch_manifest(const Latest& latest, std::string_view releases_path,
                                              const Settings& s = settings(), const TransportOptions& o = {},
                                              bool* not_released = nullptr);

// Whether the server path `manifest` lies below `releases_path` + "/" as a
// server resolves it: a release belongs to the game that asked. The refusal's
// text is not_below_releases_path's: "latest.json names {manifest}, which is
// not below {releases_path}/ - refusing".
bool is_below_releases_path(std::string_view manifest, std::string_view releases_path);
std::string not_below_releases_path(std::string_view manifest, std::string_view releases_path);

// The current release's manifest: the signed pointer document, the downgrade
// test, the signed manifest it names and the version agreement, in that order.
// Four requests when it succeeds; the first failure's text otherwise.
// A release belongs to the game that asked: a pointer whose manifest path does
// not lie below "{releases_path}/" fails before the manifest is requested with
// "latest.json names {manifest}, which is not below {releases_path}/ -
// refusing", and a manifest whose base_url does not begin with "/" fails with
// "manifest base_url {base_url} does not begin with \"/\" - refusing".
// `not_released`, when given, is set when a request of the check was answered
// with status 404: the game has no release on the server yet.
[[nodiscard]] Result<Manifest> check_release(std::string_view releases_path,
                                             const std::optional<std::string>& installed_version,
                                             const Settings& s = settings(), const TransportOptions& o = {},
                                             bool* not_released = nullptr);

}  // namespace orvanta
