#include "updater/descriptors/signature.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "base/hex.h"
#include "base/utf8.h"
#include "updater/text_escape.h"

namespace orvanta {

static_assert(PUBLIC_KEY_BYTES == crypto_sign_PUBLICKEYBYTES);
static_assert(PUBLIC_KEY_BYTES == crypto_core_ed25519_BYTES);
static_assert(SIGNATURE_BYTES == crypto_sign_BYTES);

namespace {

// ---------------------------------------------------------------------------
// Point decoding, as RFC 8032 (5.1.3) defines it: y below p, an x for that y,
// and no sign bit on x = 0. crypto_core_ed25519_is_valid_point will not do:
// it also refuses points of small and mixed order, which must reach
// verification (and its refusal text) instead of being called undecodable.
// crypto_core_ed25519_add fails exactly when an operand has no x for its y,
// but it reduces y modulo p and lets a sign bit on x = 0 pass; those two are
// plain byte tests in front of it.

// y >= p = 2^255 - 19 only for the 19 values up to 2^255 - 1: every byte 0xff
// but the lowest (0xed or more) and the highest (0x7f without the sign bit).
bool y_at_least_p(const PublicKey& bytes) {
  return bytes[0] >= 0xED &&
         std::all_of(bytes.begin() + 1, bytes.end() - 1, [](unsigned char b) { return b == 0xFF; }) &&
         (bytes[31] & 0x7F) == 0x7F;
}

// x = 0 exactly where y^2 = 1, at y = 1 and y = p - 1.
bool x_is_zero(const PublicKey& bytes) {
  constexpr PublicKey kOne = {1};
  constexpr PublicKey kPMinus1 = {0xEC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  PublicKey y = bytes;
  y[31] &= 0x7F;
  return y == kOne || y == kPMinus1;
}

bool is_point_encoding(const PublicKey& bytes) {
  if (y_at_least_p(bytes)) return false;
  if ((bytes[31] & 0x80) != 0 && x_is_zero(bytes)) return false;
  unsigned char sum[crypto_core_ed25519_BYTES];
  return crypto_core_ed25519_add(sum, bytes.data(), bytes.data()) == 0;
}

// ---------------------------------------------------------------------------

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The next character of `s` at `i`: its scalar value, or U+FFFD for a byte
// that begins no well-formed UTF-8 sequence (each such byte counts as one).
char32_t next_character(std::string_view s, std::size_t& i) {
  if (well_formed_length(s, i) != 0) return next_scalar(s, i);
  ++i;
  return 0xFFFD;
}

// A character as a quoted literal: printable ASCII as itself, the usual
// escapes for quote, backslash, tab, CR, LF and NUL, anything else as \u{hex}
// so that an invisible or look-alike character is still told apart. Stricter
// than the exits' escaper (text_escape.h), in its notation: it names one
// character of a hex digit string, where anything but ASCII is the fault, and
// a byte that is no UTF-8 counts as one character, U+FFFD, as the position
// after it counts characters.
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
        append_unicode_escape(out, c);
      }
  }
  out += '\'';
  return out;
}

}  // namespace

Result<std::vector<unsigned char>> decode_hex(std::string_view hex) {
  std::vector<char32_t> chars;
  chars.reserve(hex.size());
  for (std::size_t i = 0; i < hex.size();) chars.push_back(next_character(hex, i));
  if (chars.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<unsigned char> bytes(chars.size() / 2);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const int value = hex_digit_value(chars[i]);
    if (value < 0) return fail("Invalid character " + char_literal(chars[i]) + " at position " + std::to_string(i));
    bytes[i / 2] = static_cast<unsigned char>(i % 2 == 0 ? value << 4 : bytes[i / 2] | value);
  }
  return bytes;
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
