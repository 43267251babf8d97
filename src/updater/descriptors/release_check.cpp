#include "updater/descriptors/release_check.h"

#include "updater/descriptors/signature.h"
#include "updater/version.h"

namespace orvanta {

// Dot segments, backslashes and percent escapes are refused as well: a server
// resolves "/releases/../releases-ovb/..." (or its "%2e%2e" form) to the other
// game's folder, so a plain prefix test alone would not hold.
bool is_below_releases_path(std::string_view manifest, std::string_view releases_path) {
  if (manifest.size() <= releases_path.size() + 1 || !manifest.starts_with(releases_path) ||
      manifest[releases_path.size()] != '/') {
    return false;
  }
  if (manifest.find_first_of("\\%?#") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = manifest.find('/', start);
    std::string_view segment = manifest.substr(start, end == std::string_view::npos ? end : end - start);
    if (segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string not_below_releases_path(std::string_view manifest, std::string_view releases_path) {
  return "latest.json names " + std::string(manifest) + ", which is not below " + std::string(releases_path) +
         "/ - refusing";
}

namespace {

unexpected<DescriptorError> request_failed(TransportError e) {
  return unexpected(DescriptorError{e.kind, e.status, std::move(e.text)});
}

}  // namespace

expected<std::string, DescriptorError> fetch_verified(std::string_view path, const Settings& s,
                                                      const TransportOptions& o) {
  TransportOptions small = o;
  small.total_timeout = o.descriptor_timeout;
  auto body = fetch_bytes(path, s, small, MAX_DESCRIPTOR_BYTES);
  if (!body) return request_failed(std::move(body).error());
  auto signature = fetch_bytes(std::string(path) + ".sig", s, small, MAX_SIGNATURE_BYTES);
  if (!signature) return request_failed(std::move(signature).error());
  if (auto ok = verify_descriptor(path, *body, *signature, s.release_public_key); !ok) {
    return unexpected(DescriptorError{std::nullopt, 0, std::move(ok).error()});
  }
  return std::move(*body);
}

namespace {
// Only a refused release check means "not released yet"; a 404 for a game
// file later in the run is an ordinary error.
template <class T>
Result<T> refused(DescriptorError e, bool* not_released) {
  if (not_released != nullptr) *not_released = e.request == TransportError::Kind::Status && e.status == 404;
  return fail(std::move(e.text));
}
}  // namespace

Result<Latest> check_latest(std::string_view releases_path, const std::optional<std::string>& installed_version,
                            const Settings& s, const TransportOptions& o, bool* not_released) {
  if (not_released != nullptr) *not_released = false;
  auto pointer = fetch_verified(std::string(releases_path) + "/latest.json", s, o);
  if (!pointer) return refused<Latest>(std::move(pointer).error(), not_released);
  auto latest = parse_latest(*pointer);
  if (!latest) return fail(std::move(latest).error());
  if (auto allowed = refuse_downgrade(latest->version, installed_version); !allowed) {
    return fail(std::move(allowed).error());
  }
  return latest;
}

Result<Manifest> fetch_manifest(const Latest& latest, std::string_view releases_path, const Settings& s,
                                const TransportOptions& o, bool* not_released) {
  if (not_released != nullptr) *not_released = false;
  // Both games are signed with one key: a pointer of the other game, served
  // under this game's path, verifies too.
  if (!is_below_releases_path(latest.manifest, releases_path)) {
    return fail(not_below_releases_path(latest.manifest, releases_path));
  }
  auto manifest_bytes = fetch_verified(latest.manifest, s, o);
  if (!manifest_bytes) return refused<Manifest>(std::move(manifest_bytes).error(), not_released);
  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return manifest;
  if (manifest->version != latest.version) return fail("manifest version does not match latest.json");
  // The file URLs are the base URL followed by this: anything but a server
  // path would make the base URL's host a user name.
  if (!manifest->base_url.starts_with('/')) {
    return fail("manifest base_url " + manifest->base_url + " does not begin with \"/\" - refusing");
  }
  return manifest;
}

Result<Manifest> check_release(std::string_view releases_path, const std::optional<std::string>& installed_version,
                               const Settings& s, const TransportOptions& o, bool* not_released) {
  auto latest = check_latest(releases_path, installed_version, s, o, not_released);
  if (!latest) return fail(std::move(latest).error());
  return fetch_manifest(*latest, releases_path, s, o, not_released);
}

}  // namespace orvanta
