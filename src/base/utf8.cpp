/*
 * Checks, decodes, encodes and trims UTF-8 text. is_valid_utf8 holds the rules for well-formed
 * text, and well_formed_length applies them to a single character. next_scalar decodes without
 * checking, so text has to be validated before it goes there or to trim_unicode_space, which walks
 * through it.
 */
#include "base/utf8.h"

namespace orvanta {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(c);
    if (len < 2) return false;
    // The smallest value each length may carry: anything below is overlong.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    // Written as a subtraction because i is below n here, so it cannot wrap; a sequence cut off by
    // the end of the text is refused before its bytes are read.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      v = (v << 6) | (cc & 0x3F);
    }
    // C0 80 decodes to 0, below the 0x80 minimum for two bytes, and is refused as overlong.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::size_t well_formed_length(std::string_view s, std::size_t i) {
  const std::size_t len = utf8_sequence_length(static_cast<unsigned char>(s[i]));
  if (len == 0 || s.size() - i < len || !is_valid_utf8(s.substr(i, len))) return 0;
  return len;
}

char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  const std::size_t len = utf8_sequence_length(c);
  char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return v;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_scalar(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    // next_scalar has already moved i, so end lands just after the latest character that is not a
    // space. Inner spaces stay, and a text of spaces alone gives an empty view.
    if (!is_unicode_space(next_scalar(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace orvanta
