#pragma once
// Hexadecimal digits, as key and digest texts are written.
#include <cstddef>
#include <string>

namespace orvanta {

// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

// `count` bytes as 2 * count lower-case hex digits.
std::string encode_hex(const unsigned char* bytes, std::size_t count);

}  // namespace orvanta
