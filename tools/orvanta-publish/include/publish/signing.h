#pragma once
// The publisher's half of the release signatures: key pairs and detached
// signatures of descriptor bytes. The launcher itself only verifies.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "updater/descriptors/signature.h"

namespace orvanta {

inline constexpr std::size_t SECRET_SEED_BYTES = 32;

using Signature = std::array<unsigned char, SIGNATURE_BYTES>;

// An Ed25519 secret key in memory, wiped when it goes away. It is never
// printed; the only way out is seed(), for the key file.
class SecretKey {
 public:
  // The key whose 32-byte seed is `seed` (RFC 8032's "secret key").
  explicit SecretKey(std::span<const unsigned char, SECRET_SEED_BYTES> seed);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  std::span<const unsigned char, SECRET_SEED_BYTES> seed() const;
  PublicKey public_key() const;

 private:
  friend Signature sign_bytes(const SecretKey& key, std::string_view bytes);

  // libsodium's layout: the seed followed by the public key.
  std::array<unsigned char, 64> bytes_;
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// A new key pair from the system's random source.
KeyPair generate_keypair();

// The detached signature (R then S, 64 raw bytes) of exactly `bytes`.
Signature sign_bytes(const SecretKey& key, std::string_view bytes);

// The key as the launcher's setting takes it: 64 lower-case hex digits.
std::string public_key_hex(const PublicKey& key);

}  // namespace orvanta
