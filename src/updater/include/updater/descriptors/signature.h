#pragma once
// Ed25519 signatures of the release descriptors. A descriptor is trusted only
// when its detached 64-byte signature verifies under the release-signing key;
// nothing reads a descriptor's bytes before that.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/result.h"

namespace orvanta {

inline constexpr std::size_t PUBLIC_KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;

using PublicKey = std::array<unsigned char, PUBLIC_KEY_BYTES>;

// Hexadecimal text (either case, two digits per byte, high digit first) to
// bytes. Positions and the count of digits are in characters (Unicode scalar
// values), so a stray non-ASCII letter is reported once, where it stands.
// Fails with "Odd number of digits" (checked before any character), then
// "Invalid character {c} at position {i}" for the first character that is not
// a digit, {c} written as a quoted character literal such as 'g', '\'', '\\',
// '\n' or '\u{e9}'.
[[nodiscard]] Result<std::vector<unsigned char>> decode_hex(std::string_view hex);

// The release-signing key text as a 32-byte point encoding. Fails with the
// texts of decode_hex, then "bad pubkey length" when it does not give 32 bytes,
// then "signature error: Cannot decompress Edwards point" when those bytes do
// not encode a curve point (a y coordinate of p or more, no x for y, or x = 0
// with its sign bit set). Points of small or mixed order are valid encodings
// here; verification refuses the small-order ones.
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view hex);

// Strict Ed25519 verification of `signature` over the exact `body`, the
// descriptor served at `path`, with the key text `public_key_hex`. In order:
// "{path}.sig: expected 64 bytes, got {n}" for a signature of another length,
// the texts of decode_public_key, and "SIGNATURE INVALID for {path} - refusing
// to continue" for every signature that does not verify: S not below the group
// order, R not a point or of small order, a key of small order, or an encoding
// of [S]B - [k]A that differs from R's bytes (cofactorless).
[[nodiscard]] Result<void> verify_descriptor(std::string_view path, std::string_view body, std::string_view signature,
                                             std::string_view public_key_hex);

}  // namespace orvanta
