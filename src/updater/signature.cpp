#include "updater/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/utf8.h"

namespace orvanta {
namespace {

// ---------------------------------------------------------------------------
// Point decoding. libsodium offers no call that says only "these 32 bytes
// decode to a curve point": crypto_core_ed25519_is_valid_point also refuses
// small-order and mixed-order points, which must reach verification (and its
// refusal text) instead of being called undecodable. So the decoding test of
// RFC 8032 (5.1.3) is done here: y below p, x^2 = (y^2 - 1) / (d y^2 + 1)
// solvable, and no sign bit on x = 0. Only public data passes through, so the
// arithmetic need not run in constant time.

// An element of GF(2^255 - 19): eight 32-bit limbs, least significant first,
// always fully reduced.
struct Fe {
  std::uint32_t v[8];
};

constexpr std::uint64_t kMask32 = 0xFFFFFFFF;
constexpr Fe kP = {{0xFFFFFFED, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF}};
constexpr Fe kPMinus2 = {
    {0xFFFFFFEB, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF}};
constexpr Fe kZero = {{0, 0, 0, 0, 0, 0, 0, 0}};
constexpr Fe kOne = {{1, 0, 0, 0, 0, 0, 0, 0}};

bool equal(const Fe& a, const Fe& b) {
  for (int i = 0; i < 8; ++i) {
    if (a.v[i] != b.v[i]) return false;
  }
  return true;
}

// a >= p, for a value below 2^256.
bool at_least_p(const Fe& a) {
  for (int i = 7; i >= 0; --i) {
    if (a.v[i] != kP.v[i]) return a.v[i] > kP.v[i];
  }
  return true;
}

void subtract_p(Fe& a) {
  std::int64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    std::int64_t d = std::int64_t{a.v[i]} - std::int64_t{kP.v[i]} + borrow;
    a.v[i] = static_cast<std::uint32_t>(d & static_cast<std::int64_t>(kMask32));
    borrow = d < 0 ? -1 : 0;
  }
}

// Reduces limbs r (each below 2^32) plus carry * 2^256 to a field element.
Fe fold(std::uint64_t r[8], std::uint64_t carry) {
  while (carry != 0) {  // 2^256 = 38 (mod p)
    std::uint64_t c = carry * 38;
    for (int i = 0; i < 8; ++i) {
      c += r[i];
      r[i] = c & kMask32;
      c >>= 32;
    }
    carry = c;
  }
  // Now below 2^256; 2^255 = 19 (mod p) leaves less than 2^255 + 19 < 2p.
  std::uint64_t c = 19 * (r[7] >> 31);
  r[7] &= 0x7FFFFFFF;
  Fe out;
  for (int i = 0; i < 8; ++i) {
    c += r[i];
    out.v[i] = static_cast<std::uint32_t>(c & kMask32);
    c >>= 32;
  }
  if (at_least_p(out)) subtract_p(out);
  return out;
}

Fe add(const Fe& a, const Fe& b) {
  std::uint64_t r[8];
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += std::uint64_t{a.v[i]} + b.v[i];
    r[i] = c & kMask32;
    c >>= 32;
  }
  return fold(r, c);
}

Fe sub(const Fe& a, const Fe& b) {
  Fe out;
  std::int64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    std::int64_t d = std::int64_t{a.v[i]} - std::int64_t{b.v[i]} + borrow;
    out.v[i] = static_cast<std::uint32_t>(d & static_cast<std::int64_t>(kMask32));
    borrow = d < 0 ? -1 : 0;
  }
  if (borrow != 0) {  // wrapped below zero: add p back (mod 2^256)
    std::uint64_t c = 0;
    for (int i = 0; i < 8; ++i) {
      c += std::uint64_t{out.v[i]} + kP.v[i];
      out.v[i] = static_cast<std::uint32_t>(c & kMask32);
      c >>= 32;
    }
  }
  return out;
}

Fe mul(const Fe& a, const Fe& b) {
  std::uint64_t t[16] = {};
  for (int i = 0; i < 8; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 8; ++j) {
      std::uint64_t m = std::uint64_t{a.v[i]} * b.v[j] + t[i + j] + carry;  // < 2^64
      t[i + j] = m & kMask32;
      carry = m >> 32;
    }
    t[i + 8] = carry;
  }
  std::uint64_t r[8];
  std::uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += t[i] + 38 * t[i + 8];
    r[i] = c & kMask32;
    c >>= 32;
  }
  return fold(r, c);
}

Fe power(const Fe& base, const Fe& exponent) {
  Fe acc = kOne;
  for (int bit = 254; bit >= 0; --bit) {
    acc = mul(acc, acc);
    if ((exponent.v[bit / 32] >> (bit % 32)) & 1) acc = mul(acc, base);
  }
  return acc;
}

Fe square_times(Fe a, int times) {
  for (int i = 0; i < times; ++i) a = mul(a, a);
  return a;
}

// z^((p - 1) / 2) = z^(2^254 - 10), Euler's criterion, by an addition chain
// through z^(2^250 - 1): about half the multiplications of plain
// square-and-multiply, as this exponent has nearly every bit set.
Fe euler_criterion(const Fe& z) {
  const Fe z2 = mul(z, z);
  const Fe z9 = mul(square_times(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z_5 = mul(mul(z11, z11), z9);  // z^(2^5 - 1)
  const Fe z_10 = mul(square_times(z_5, 5), z_5);
  const Fe z_20 = mul(square_times(z_10, 10), z_10);
  const Fe z_40 = mul(square_times(z_20, 20), z_20);
  const Fe z_50 = mul(square_times(z_40, 10), z_10);
  const Fe z_100 = mul(square_times(z_50, 50), z_50);
  const Fe z_200 = mul(square_times(z_100, 100), z_100);
  const Fe z_250 = mul(square_times(z_200, 50), z_50);
  const Fe z6 = mul(mul(z2, z2), z2);
  return mul(square_times(z_250, 4), z6);
}

Fe small(std::uint32_t n) {
  Fe out = kZero;
  out.v[0] = n;
  return out;
}

// The curve constant d = -121665 / 121666.
const Fe& curve_d() {
  static const Fe d = mul(sub(kZero, small(121665)), power(small(121666), kPMinus2));
  return d;
}

bool is_point_encoding(const PublicKey& bytes) {
  Fe y;
  for (int i = 0; i < 8; ++i) {
    y.v[i] = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
             std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
  }
  const bool x_negative = (y.v[7] >> 31) != 0;
  y.v[7] &= 0x7FFFFFFF;
  if (at_least_p(y)) return false;
  const Fe y2 = mul(y, y);
  const Fe u = sub(y2, kOne);
  const Fe v = add(mul(curve_d(), y2), kOne);  // never 0: -1/d is not a square
  if (equal(u, kZero)) return !x_negative;     // x = 0 has no negative
  // u/v is a square exactly when u*v is; Euler's criterion tells which.
  return equal(euler_criterion(mul(u, v)), kOne);
}

// ---------------------------------------------------------------------------

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The next character of `s` at `i`: its scalar value, or U+FFFD for a byte
// that begins no well-formed UTF-8 sequence (each such byte counts as one).
char32_t next_character(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const std::size_t len = lead < 0x80             ? 1
                          : (lead & 0xE0) == 0xC0 ? 2
                          : (lead & 0xF0) == 0xE0 ? 3
                          : (lead & 0xF8) == 0xF0 ? 4
                                                  : 0;
  if (len != 0 && s.size() - i >= len && is_valid_utf8(s.substr(i, len))) return next_scalar(s, i);
  ++i;
  return 0xFFFD;
}

// A character as a quoted literal: printable ASCII as itself, the usual
// escapes for quote, backslash, tab, CR, LF and NUL, anything else as \u{hex}
// so that an invisible or look-alike character is still told apart.
std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case U'\'':
      out += "\\'";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\0':
      out += "\\0";
      break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
      }
  }
  out += '\'';
  return out;
}

int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

}  // namespace

Result<std::vector<unsigned char>> decode_hex(std::string_view hex) {
  std::vector<char32_t> chars;
  chars.reserve(hex.size());
  for (std::size_t i = 0; i < hex.size();) chars.push_back(next_character(hex, i));
  if (chars.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<unsigned char> bytes(chars.size() / 2);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const int value = hex_value(chars[i]);
    if (value < 0) return fail("Invalid character " + char_literal(chars[i]) + " at position " + std::to_string(i));
    bytes[i / 2] = static_cast<unsigned char>(i % 2 == 0 ? value << 4 : bytes[i / 2] | value);
  }
  return bytes;
}

std::string encode_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Result<PublicKey> decode_public_key(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes) return fail(std::move(bytes).error());
  if (bytes->size() != PUBLIC_KEY_BYTES) return fail("bad pubkey length");
  PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!is_point_encoding(key)) return fail("signature error: Cannot decompress Edwards point");
  return key;
}

Result<void> verify_descriptor(std::string_view path, std::string_view body, std::string_view signature,
                               std::string_view public_key_hex) {
  if (signature.size() != SIGNATURE_BYTES) {
    return fail(std::string(path) + ".sig: expected 64 bytes, got " + std::to_string(signature.size()));
  }
  auto key = decode_public_key(public_key_hex);
  if (!key) return fail(std::move(key).error());
  // libsodium's verification (1.0.18) refuses S >= L, small-order R and A and
  // a non-canonical A, and compares the canonical encoding of [S]B - [k]A with
  // R's bytes; the key has passed the decoding test above, so what it refuses
  // is exactly what the strict check refuses.
  if (!sodium_ready() ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(body.data()), body.size(), key->data()) != 0) {
    return fail("SIGNATURE INVALID for " + std::string(path) + " - refusing to continue");
  }
  return {};
}

}  // namespace orvanta
