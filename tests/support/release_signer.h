#pragma once
// A publisher's release-signing key for tests: signs descriptor bytes and lays
// signed descriptors (FILE and FILE.sig) into a server's document root.
#include <filesystem>
#include <string>
#include <string_view>

#include "publish/signing.h"

namespace orvanta::test {

class ReleaseSigner {
 public:
  ReleaseSigner();  // a fresh key pair
  explicit ReleaseSigner(const SecretKey& key);

  // The value for the launcher's release public key setting.
  const std::string& public_key_hex() const { return public_key_hex_; }
  const SecretKey& secret_key() const { return key_; }

  // The 64 raw signature bytes over exactly `body`.
  std::string sign(std::string_view body) const;

  // Writes `body` to root + server_path and its signature to the same path
  // with ".sig" appended; server_path begins with "/" (e.g. "/releases/latest.json").
  void write_signed(const std::filesystem::path& root, std::string_view server_path, std::string_view body) const;

 private:
  SecretKey key_;
  std::string public_key_hex_;
};

}  // namespace orvanta::test
