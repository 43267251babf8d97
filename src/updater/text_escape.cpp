#include "updater/text_escape.h"

#include "base/utf8.h"

namespace orvanta {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// What a terminal or the screen acts on rather than shows: C0, DEL and C1 (a
// terminal may take U+009B as ESC [), and the controls of the bidirectional
// algorithm, which make a text read in another order than it is stored.
constexpr bool is_exit_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool write_exit_control(std::string& out, char32_t c) {
  if (!is_exit_control(c)) return false;
  append_unicode_escape(out, c);
  return true;
}

// The length of the character at text[i] and its value in `c`; 0 for a byte
// that begins no well-formed character.
std::size_t character_at(std::string_view text, std::size_t i, char32_t& c) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x80) {
    c = byte;
    return 1;
  }
  const std::size_t len = well_formed_length(text, i);
  if (len != 0) c = next_scalar(text, i);
  return len;
}

// The offset of the first byte that escape_control_characters rewrites, or
// the size of `text`.
std::size_t first_escaped(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = character_at(text, i, c);
    if (len == 0 || is_exit_control(c)) return i;
    i += len;
  }
  return text.size();
}

}  // namespace

void append_unicode_escape(std::string& out, char32_t c) {
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = HEX_DIGITS[c & 0xf];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += digits[--n];
  out += '}';
}

void append_escaped(std::string& out, std::string_view text, CharacterWriter write) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = character_at(text, i, c);
    if (len == 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += HEX_DIGITS[byte >> 4];
      out += HEX_DIGITS[byte & 0xf];
      ++i;
      continue;
    }
    if (!write(out, c)) out.append(text.substr(i, len));
    i += len;
  }
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, write_exit_control);
  return out;
}

std::string_view escaped_view(std::string_view text, std::string& storage) {
  const std::size_t first = first_escaped(text);
  if (first == text.size()) return text;
  storage.assign(text.substr(0, first));
  append_escaped(storage, text.substr(first), write_exit_control);
  return storage;
}

bool has_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = character_at(text, i, c);
    if (len == 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x80 && byte <= 0x9f) return true;
      ++i;
      continue;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
    i += len;
  }
  return false;
}

}  // namespace orvanta
