/*
 * Makes Ed25519 key pairs and detached signatures with libsodium. A SecretKey holds libsodium's
 * 64-byte form, the 32-byte seed followed by the public key, so seed() and public_key() merely cut
 * it apart. Key making and signing both run ensure_sodium first.
 */
#include "updater/signing.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace orvanta {

static_assert(SECRET_SEED_BYTES == crypto_sign_SEEDBYTES);
static_assert(std::tuple_size_v<Signature> == crypto_sign_BYTES);

namespace {

void ensure_sodium() {
  // sodium_init returns 1 if the library was already initialised, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  // Without a working random source no key may be made at all.
  if (!ready) {
    std::fputs("libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

}  // namespace

SecretKey::SecretKey(std::span<const unsigned char, SECRET_SEED_BYTES> seed) {
  static_assert(std::tuple_size_v<decltype(bytes_)> == crypto_sign_SECRETKEYBYTES);
  ensure_sodium();
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  // The call demands a separate public key output; it can be dropped because bytes_ carries the
  // same key.
  crypto_sign_seed_keypair(public_key, bytes_.data(), seed.data());
}

SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

// Unlike a plain memset, sodium_memzero is not optimised away just before the memory dies.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// The span points into bytes_ and must not outlive the key.
std::span<const unsigned char, SECRET_SEED_BYTES> SecretKey::seed() const {
  return std::span<const unsigned char, SECRET_SEED_BYTES>(bytes_.data(), SECRET_SEED_BYTES);
}

PublicKey SecretKey::public_key() const {
  PublicKey key;
  std::copy(bytes_.begin() + SECRET_SEED_BYTES, bytes_.end(), key.begin());
  return key;
}

KeyPair generate_keypair() {
  ensure_sodium();
  std::array<unsigned char, SECRET_SEED_BYTES> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey secret(seed);
  sodium_memzero(seed.data(), seed.size());
  // The pair gets a copy; the local key is wiped by its destructor.
  return KeyPair{secret.public_key(), secret};
}

Signature sign_bytes(const SecretKey& key, std::string_view bytes) {
  ensure_sodium();
  Signature signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       key.bytes_.data());
  return signature;
}

std::string public_key_hex(const PublicKey& key) { return encode_hex(key.data(), key.size()); }

}  // namespace orvanta
