#pragma once
// UTF-8 helpers shared by every layer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

// The length of the UTF-8 sequence that a byte with these high bits begins: 1
// for ASCII, 2 to 4 for a lead byte, 0 for a continuation byte or a byte that
// begins nothing (0xF8 and above). It says nothing about whether the sequence
// that follows is well-formed.
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
}

// The length of the well-formed UTF-8 character that starts at s[i] (i < s.size()),
// or 0 when the bytes there begin none (a stray continuation byte, a cut or
// overlong sequence, a surrogate or a value above U+10FFFF).
std::size_t well_formed_length(std::string_view s, std::size_t i);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes the scalar value starting at s[i] of a valid UTF-8 text and advances
// i past it. Precondition: s is valid UTF-8 and i < s.size().
char32_t next_scalar(std::string_view s, std::size_t& i);

// Appends the UTF-8 encoding of a scalar value.
void append_utf8(std::string& out, char32_t c);

// True for every character with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// `s` without leading and trailing Unicode white space. `s` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace orvanta
