#pragma once
// UTF-8 helpers shared by every layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta {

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
