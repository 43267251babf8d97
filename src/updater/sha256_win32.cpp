// SHA-256 through CNG. The algorithm provider is opened once per process and
// never closed: detached workers may still be hashing while the process ends.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <limits>

#include "updater/sha256.h"

namespace orvanta {
namespace {

BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

Sha256::Sha256() {
  BCRYPT_ALG_HANDLE alg = provider();
  if (alg == nullptr) return;
  // The hash object's memory is kept by CNG when none is passed (Windows 7+).
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) state_ = hash;
}

Sha256::~Sha256() {
  if (state_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::update(const void* data, std::size_t size) {
  if (state_ == nullptr) return;
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG n =
        size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max() : static_cast<ULONG>(size);
    BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), p, n, 0);
    p += n;
    size -= n;
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  if (state_ != nullptr) {
    BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), digest.data(), static_cast<ULONG>(digest.size()), 0);
  }
  return digest;
}

}  // namespace orvanta
