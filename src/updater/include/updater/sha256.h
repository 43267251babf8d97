#pragma once
// SHA-256 (FIPS 180-4) over a stream of bytes: the one digest every check of
// a game file goes through. OpenSSL's on Linux; on Windows the system's own
// (CNG), so that the program carries no crypto library for it.
#include <array>
#include <cstddef>

namespace orvanta {

class Sha256 {
 public:
  static constexpr std::size_t DIGEST_SIZE = 32;
  using Digest = std::array<unsigned char, DIGEST_SIZE>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the system could not set the digest up; update() and
  // finish() then do nothing and give all zeros.
  bool ok() const { return state_ != nullptr; }
  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; the object is spent afterwards.
  Digest finish();

 private:
  void* state_ = nullptr;
};

}  // namespace orvanta
