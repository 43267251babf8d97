/*
 * Works modulo the prime p_ with OpenSSL numbers and passes points between steps as affine pairs.
 * The constructor fixes p_, d_ and l_, and every later step reads them. A check decodes the key
 * and R, rejects bad encodings and small orders, hashes R, key and body into k, then compares the
 * encoding of [S]B - [k]A with R byte for byte. All arithmetic shares the scratch context ctx_,
 * even in const methods, so one object must not be used by two threads at once.
 */
#include "support/ed25519_reference.h"

#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvanta::test {

// Both coordinates are kept in 0..p-1. encode depends on that: it reads the parity of x directly
// and needs y to fit in 255 bits.
struct Ed25519Reference::Point {
  Bn x;
  Bn y;
};

namespace {
// Takes OpenSSL's convention of 1 for success. Calls that return a pointer or a length are first
// mapped to 1 or 0 by the caller.
void check(int ok) {
  if (ok != 1) throw std::runtime_error("big-number operation failed");
}
}  // namespace

// A new BIGNUM starts at zero, which decode relies on when it returns x without ever assigning it.
Ed25519Reference::Bn Ed25519Reference::bn() const {
  Bn out(BN_new(), BN_free);
  if (!out) throw std::runtime_error("BN_new failed");
  return out;
}

Ed25519Reference::Ed25519Reference()
    : ctx_(BN_CTX_new()), p_(nullptr, BN_free), d_(nullptr, BN_free), l_(nullptr, BN_free) {
  BIGNUM* raw = nullptr;
  BN_hex2bn(&raw, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
  p_.reset(raw);
  // With a null pointer the parser allocates a new number. Without this reset it would write the
  // second constant into the number p_ already owns.
  raw = nullptr;
  BN_dec2bn(&raw, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
  l_.reset(raw);
  // d = -121665 / 121666
  Bn num = bn(), den = bn();
  d_ = bn();
  check(BN_set_word(num.get(), 121665));
  // p - 121665 is the non-negative residue of -121665, so the product below stays in 0..p-1.
  check(BN_sub(num.get(), p_.get(), num.get()));
  check(BN_set_word(den.get(), 121666));
  if (BN_mod_inverse(den.get(), den.get(), p_.get(), ctx_) == nullptr) throw std::runtime_error("inverse");
  check(BN_mod_mul(d_.get(), num.get(), den.get(), p_.get(), ctx_));
}

Ed25519Reference::~Ed25519Reference() { BN_CTX_free(ctx_); }

// Solves the curve equation for x: x^2 = (y^2 - 1) / (d y^2 + 1). Returns none when y is out of
// range, no root exists, or the sign bit cannot apply.
std::optional<Ed25519Reference::Point> Ed25519Reference::decode(const Bytes32& encoding) const {
  Bytes32 bytes = encoding;
  const bool sign = (bytes[31] & 0x80) != 0;
  // The top bit of the last byte holds the parity of x, not part of y. A last byte of 0x81 gives
  // sign = true and leaves 0x01 for y.
  bytes[31] &= 0x7F;
  Bn y(BN_lebin2bn(bytes.data(), 32, nullptr), BN_free);
  // Without this bound y and y + p would be two encodings of the same point.
  if (BN_cmp(y.get(), p_.get()) >= 0) return std::nullopt;
  Bn y2 = bn(), u = bn(), v = bn(), x2 = bn(), x = bn(), sq = bn(), one = bn();
  check(BN_one(one.get()));
  check(BN_mod_sqr(y2.get(), y.get(), p_.get(), ctx_));
  check(BN_mod_sub(u.get(), y2.get(), one.get(), p_.get(), ctx_));
  check(BN_mod_mul(v.get(), y2.get(), d_.get(), p_.get(), ctx_));
  check(BN_mod_add(v.get(), v.get(), one.get(), p_.get(), ctx_));
  if (BN_mod_inverse(v.get(), v.get(), p_.get(), ctx_) == nullptr) return std::nullopt;
  check(BN_mod_mul(x2.get(), u.get(), v.get(), p_.get(), ctx_));
  // Zero has a single root, and p - 0 would leave the range, so a set sign bit cannot be honoured.
  // For example y = 1 gives u = 0 and ends here.
  if (BN_is_zero(x2.get())) {
    if (sign) return std::nullopt;
    return Point{std::move(x), std::move(y)};  // x = 0
  }
  if (BN_mod_sqrt(x.get(), x2.get(), p_.get(), ctx_) == nullptr) return std::nullopt;
  check(BN_mod_sqr(sq.get(), x.get(), p_.get(), ctx_));
  // Squaring the root again confirms that x2 really was a square before x is used.
  if (BN_cmp(sq.get(), x2.get()) != 0) return std::nullopt;
  // The square root may be either x or p - x. Since p is odd the two differ in parity, so exactly
  // one matches the sign bit.
  if ((BN_is_odd(x.get()) != 0) != sign) check(BN_sub(x.get(), p_.get(), x.get()));
  return Point{std::move(x), std::move(y)};
}

Ed25519Reference::Bytes32 Ed25519Reference::encode(const Point& point) const {
  Bytes32 out{};
  // The call returns the number of bytes written, here 32 with zero padding. As y is below p, the
  // top bit of the last byte stays free for the parity of x.
  check(BN_bn2lebinpad(point.y.get(), out.data(), 32) == 32 ? 1 : 0);
  if (BN_is_odd(point.x.get())) out[31] |= 0x80;
  return out;
}

// x3 = (x1 y2 + y1 x2) / (1 + d x1 x2 y1 y2), y3 = (y1 y2 + x1 x2) / (1 - d x1 x2 y1 y2):
// complete for this curve, so it also doubles.
Ed25519Reference::Point Ed25519Reference::add(const Point& a, const Point& b) const {
  Bn t = bn(), x1y2 = bn(), y1x2 = bn(), y1y2 = bn(), x1x2 = bn(), one = bn(), den_x = bn(), den_y = bn();
  check(BN_one(one.get()));
  check(BN_mod_mul(x1y2.get(), a.x.get(), b.y.get(), p_.get(), ctx_));
  check(BN_mod_mul(y1x2.get(), a.y.get(), b.x.get(), p_.get(), ctx_));
  check(BN_mod_mul(y1y2.get(), a.y.get(), b.y.get(), p_.get(), ctx_));
  check(BN_mod_mul(x1x2.get(), a.x.get(), b.x.get(), p_.get(), ctx_));
  // t becomes d x1 x2 y1 y2, the term both denominators share with opposite signs.
  check(BN_mod_mul(t.get(), x1x2.get(), y1y2.get(), p_.get(), ctx_));
  check(BN_mod_mul(t.get(), t.get(), d_.get(), p_.get(), ctx_));
  check(BN_mod_add(den_x.get(), one.get(), t.get(), p_.get(), ctx_));
  check(BN_mod_sub(den_y.get(), one.get(), t.get(), p_.get(), ctx_));
  if (BN_mod_inverse(den_x.get(), den_x.get(), p_.get(), ctx_) == nullptr ||
      BN_mod_inverse(den_y.get(), den_y.get(), p_.get(), ctx_) == nullptr) {
    throw std::runtime_error("incomplete addition");
  }
  // The sum goes into new numbers, so a and b may be the same point, as in small_order.
  Point r{bn(), bn()};
  check(BN_mod_add(r.x.get(), x1y2.get(), y1x2.get(), p_.get(), ctx_));
  check(BN_mod_mul(r.x.get(), r.x.get(), den_x.get(), p_.get(), ctx_));
  check(BN_mod_add(r.y.get(), y1y2.get(), x1x2.get(), p_.get(), ctx_));
  check(BN_mod_mul(r.y.get(), r.y.get(), den_y.get(), p_.get(), ctx_));
  return r;
}

// Double-and-add in projective coordinates (X : Y : Z), one inversion at the
// end: A = Z1 Z2, B = A^2, C = X1 X2, D = Y1 Y2, E = d C D, F = B - E,
// G = B + E, X3 = A F ((X1 + Y1)(X2 + Y2) - C - D), Y3 = A G (D + C),
// Z3 = F G (complete for a = -1 and a non-square d).
Ed25519Reference::Point Ed25519Reference::multiply(const Point& point, const BIGNUM* scalar) const {
  // Stands for the affine point (x/z, y/z), which lets the loop below put off division until the
  // end.
  struct Projective {
    Bn x, y, z;
  };
  const auto mul = [&](BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { check(BN_mod_mul(r, a, b, p_.get(), ctx_)); };
  const auto padd = [&](const Projective& P, const Projective& Q) {
    Bn a = bn(), b = bn(), c = bn(), d = bn(), e = bn(), f = bn(), g = bn(), t = bn(), u = bn();
    mul(a.get(), P.z.get(), Q.z.get());
    mul(b.get(), a.get(), a.get());
    mul(c.get(), P.x.get(), Q.x.get());
    mul(d.get(), P.y.get(), Q.y.get());
    mul(e.get(), c.get(), d.get());
    mul(e.get(), e.get(), d_.get());
    check(BN_mod_sub(f.get(), b.get(), e.get(), p_.get(), ctx_));
    check(BN_mod_add(g.get(), b.get(), e.get(), p_.get(), ctx_));
    check(BN_mod_add(t.get(), P.x.get(), P.y.get(), p_.get(), ctx_));
    check(BN_mod_add(u.get(), Q.x.get(), Q.y.get(), p_.get(), ctx_));
    mul(t.get(), t.get(), u.get());
    // Removing C and D from (X1 + Y1)(X2 + Y2) leaves X1 Y2 + Y1 X2 at the cost of one
    // multiplication instead of two.
    check(BN_mod_sub(t.get(), t.get(), c.get(), p_.get(), ctx_));
    check(BN_mod_sub(t.get(), t.get(), d.get(), p_.get(), ctx_));
    Projective R{bn(), bn(), bn()};
    mul(R.x.get(), a.get(), f.get());
    mul(R.x.get(), R.x.get(), t.get());
    check(BN_mod_add(u.get(), d.get(), c.get(), p_.get(), ctx_));
    mul(R.y.get(), a.get(), g.get());
    mul(R.y.get(), R.y.get(), u.get());
    mul(R.z.get(), f.get(), g.get());
    return R;
  };
  Projective base{bn(), bn(), bn()};
  check(BN_copy(base.x.get(), point.x.get()) != nullptr ? 1 : 0);
  check(BN_copy(base.y.get(), point.y.get()) != nullptr ? 1 : 0);
  check(BN_one(base.z.get()));
  // The accumulator starts as the neutral element (0 : 1 : 1). A zero scalar has no bits, skips
  // the loop and yields (0, 1).
  Projective acc{bn(), bn(), bn()};
  BN_zero(acc.x.get());
  check(BN_one(acc.y.get()));
  check(BN_one(acc.z.get()));
  // Goes from the highest bit down. For scalar 5, binary 101, acc becomes P, then 2P, then 4P + P
  // = 5P.
  for (int bit = BN_num_bits(scalar) - 1; bit >= 0; --bit) {
    acc = padd(acc, acc);
    if (BN_is_bit_set(scalar, bit)) acc = padd(acc, base);
  }
  Bn inverse = bn();
  if (BN_mod_inverse(inverse.get(), acc.z.get(), p_.get(), ctx_) == nullptr) throw std::runtime_error("Z = 0");
  Point out{bn(), bn()};
  mul(out.x.get(), acc.x.get(), inverse.get());
  mul(out.y.get(), acc.y.get(), inverse.get());
  return out;
}

bool Ed25519Reference::decodes(const Bytes32& encoding) const { return decode(encoding).has_value(); }

// Three doublings give [8]P, compared with the neutral element (0, 1). Throws on bytes that do not
// decode, so callers decode first.
bool Ed25519Reference::small_order(const Bytes32& encoding) const {
  auto point = decode(encoding);
  if (!point) throw std::invalid_argument("not a point");
  Point p8 = add(*point, *point);
  p8 = add(p8, p8);
  p8 = add(p8, p8);
  return BN_is_zero(p8.x.get()) && BN_is_one(p8.y.get());
}

// A bad key is reported before anything in the signature is looked at, so KeyNotAPoint wins over
// Invalid.
Ed25519Reference::Verdict Ed25519Reference::verify(std::string_view signature64, std::string_view body,
                                                   const Bytes32& key) const {
  if (signature64.size() != 64) throw std::invalid_argument("signature of 64 bytes expected");
  auto A = decode(key);
  if (!A) return Verdict::KeyNotAPoint;
  Bytes32 r_bytes, s_bytes;
  std::copy_n(signature64.begin(), 32, reinterpret_cast<char*>(r_bytes.data()));
  std::copy_n(signature64.begin() + 32, 32, reinterpret_cast<char*>(s_bytes.data()));
  Bn S(BN_lebin2bn(s_bytes.data(), 32, nullptr), BN_free);
  // S and S + l_ give the same [S]B, so without this bound one signature could be written in
  // several ways.
  if (BN_cmp(S.get(), l_.get()) >= 0) return Verdict::Invalid;  // also covers the top bit
  auto R = decode(r_bytes);
  if (!R) return Verdict::Invalid;
  if (small_order(r_bytes) || small_order(key)) return Verdict::Invalid;

  // The hash covers the received bytes of R and the key, not re-encoded points, followed by the
  // body.
  std::string hashed(reinterpret_cast<const char*>(r_bytes.data()), 32);
  hashed.append(reinterpret_cast<const char*>(key.data()), 32);
  hashed.append(body);
  unsigned char digest[64];
  SHA512(reinterpret_cast<const unsigned char*>(hashed.data()), hashed.size(), digest);
  Bn k(BN_lebin2bn(digest, 64, nullptr), BN_free);
  check(BN_nnmod(k.get(), k.get(), l_.get(), ctx_));

  Bytes32 base_encoding{};
  base_encoding[0] = 0x58;
  // The last byte 0x66 has its top bit clear, so decode picks the even root for x.
  std::fill(base_encoding.begin() + 1, base_encoding.end(), 0x66);
  const auto B = decode(base_encoding);
  Point kA = multiply(*A, k.get());
  // Negating a point only flips x to p - x. For x = 0 that gives p itself, which the next line
  // brings back to 0 to stay in range.
  check(BN_sub(kA.x.get(), p_.get(), kA.x.get()));  // -[k]A
  if (BN_cmp(kA.x.get(), p_.get()) == 0) BN_zero(kA.x.get());
  const Point r_check = add(multiply(*B, S.get()), kA);
  return encode(r_check) == r_bytes ? Verdict::Valid : Verdict::Invalid;
}

}  // namespace orvanta::test
