#include "updater/text_escape.h"

#include <cstdio>

namespace orvanta {
namespace {

// The length (1 or 2 bytes) of a control character at `i`, or 0.
std::size_t control_at(std::string_view text, std::size_t i, unsigned* code) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) {
    *code = c;
    return 1;
  }
  // C1 controls: a terminal may take U+009B as the start of a sequence.
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) {
      *code = next;
      return 2;
    }
  }
  return 0;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned code = 0;
    if (std::size_t n = control_at(text, i, &code); n > 0) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", code);
      out += buf;
      i += n;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

bool has_control_characters(std::string_view text) {
  unsigned code = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text, i, &code) > 0) return true;
  }
  return false;
}

}  // namespace orvanta
