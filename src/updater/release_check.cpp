#include "updater/release_check.h"

#include "updater/signature.h"
#include "updater/version.h"

namespace orvanta {

Result<std::string> fetch_verified(std::string_view path, const Settings& s, const TransportOptions& o) {
  auto body = fetch_bytes(path, s, o);
  if (!body) return body;
  auto signature = fetch_bytes(std::string(path) + ".sig", s, o);
  if (!signature) return signature;
  if (auto ok = verify_descriptor(path, *body, *signature, s.release_public_key); !ok) {
    return fail(std::move(ok).error());
  }
  return body;
}

Result<Manifest> check_release(std::string_view releases_path, const std::optional<std::string>& installed_version,
                               const Settings& s, const TransportOptions& o) {
  auto pointer = fetch_verified(std::string(releases_path) + "/latest.json", s, o);
  if (!pointer) return fail(std::move(pointer).error());
  auto latest = parse_latest(*pointer);
  if (!latest) return fail(std::move(latest).error());
  if (auto allowed = refuse_downgrade(latest->version, installed_version); !allowed) {
    return fail(std::move(allowed).error());
  }
  auto manifest_bytes = fetch_verified(latest->manifest, s, o);
  if (!manifest_bytes) return fail(std::move(manifest_bytes).error());
  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return manifest;
  if (manifest->version != latest->version) return fail("manifest version does not match latest.json");
  return manifest;
}

}  // namespace orvanta
