/*
 * Signs bytes with one secret key and lays a body and its signature side by side under a root
 * folder. The public key's hex form is derived in the constructor from the same key that sign
 * uses.
 */
#include "support/release_signer.h"

#include <stdexcept>

#include "support/temp_dir.h"

namespace orvanta::test {

ReleaseSigner::ReleaseSigner() : ReleaseSigner(generate_keypair().secret_key) {}

ReleaseSigner::ReleaseSigner(const SecretKey& key)
    : key_(key), public_key_hex_(orvanta::public_key_hex(key.public_key())) {}

std::string ReleaseSigner::sign(std::string_view body) const {
  const Signature signature = sign_bytes(key_, body);
  return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
}

void ReleaseSigner::write_signed(const std::filesystem::path& root, std::string_view server_path,
                                 std::string_view body) const {
  if (!server_path.starts_with('/')) throw std::invalid_argument("server path must begin with /");
  // Joining an absolute path would discard root, so the slash goes first.
  const auto path = root / std::filesystem::path(server_path.substr(1));
  write_file(path, body);
  auto sig_path = path;
  sig_path += ".sig";
  write_file(sig_path, sign(body));
}

}  // namespace orvanta::test
