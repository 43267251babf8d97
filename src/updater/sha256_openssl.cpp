/*
 * SHA-256 through OpenSSL's EVP interface: the constructor starts a digest, update feeds it and
 * finish closes it. A null state_ marks a failed setup, and update and finish then make no OpenSSL
 * call.
 */
#include <openssl/evp.h>

#include "updater/sha256.h"

namespace orvanta {
namespace {
// Looked up once: OpenSSL 3 would otherwise search its provider tables at
// every digest start.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}
EVP_MD_CTX* ctx(void* state) { return static_cast<EVP_MD_CTX*>(state); }
}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c != nullptr && EVP_DigestInit_ex(c, sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
  }
  state_ = c;
}

// EVP_MD_CTX_free accepts null, so a failed setup needs no check.
Sha256::~Sha256() { EVP_MD_CTX_free(ctx(state_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (state_ != nullptr) EVP_DigestUpdate(ctx(state_), data, size);
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (state_ != nullptr) EVP_DigestFinal_ex(ctx(state_), digest.data(), &length);
  return digest;
}

}  // namespace orvanta
