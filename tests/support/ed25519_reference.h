#pragma once
// A slow, plain Ed25519 written with OpenSSL's big numbers in affine
// coordinates, straight from RFC 8032's definitions and the strict checks the
// launcher applies. Tests hold the real verification (libsodium plus our own
// point decoding) to it; it shares no code with either.
#include <openssl/bn.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace orvanta::test {

class Ed25519Reference {
 public:
  using Bytes32 = std::array<unsigned char, 32>;

  enum class Verdict {
    Valid,
    KeyNotAPoint,  // the key fails point decoding
    Invalid,       // any failure of the strict signature check
  };

  Ed25519Reference();
  ~Ed25519Reference();
  Ed25519Reference(const Ed25519Reference&) = delete;
  Ed25519Reference& operator=(const Ed25519Reference&) = delete;

  // RFC 8032 5.1.3: y below p, x from y, and no sign bit on x = 0.
  bool decodes(const Bytes32& encoding) const;
  // Whether the point has small order ([8]P is the neutral element).
  bool small_order(const Bytes32& encoding) const;
  // S canonical, R decodes, R and A not of small order, and the encoding of
  // [S]B - [k]A equal to R's 32 bytes.
  Verdict verify(std::string_view signature64, std::string_view body, const Bytes32& key) const;

 private:
  struct Point;
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  Bn bn() const;
  std::optional<Point> decode(const Bytes32& encoding) const;
  Bytes32 encode(const Point& point) const;
  Point add(const Point& a, const Point& b) const;
  Point multiply(const Point& point, const BIGNUM* scalar) const;

  BN_CTX* ctx_;
  Bn p_;
  Bn d_;
  Bn l_;
};

}  // namespace orvanta::test
