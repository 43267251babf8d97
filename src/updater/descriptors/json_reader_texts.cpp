#include "updater/descriptors/json_reader_texts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "updater/text_escape.h"

namespace orvanta::json {
namespace {

// The escaped characters of a quoted literal besides the backslash forms:
// those that are not printable (controls, format characters, surrogates,
// private use, unassigned, separators other than the blank) and those that
// extend the grapheme before them. Sorted, inclusive ranges.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange ESCAPED[] = {
#include "escaped_ranges.inc"
};

bool needs_unicode_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  const auto* it = std::upper_bound(std::begin(ESCAPED), std::end(ESCAPED), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ESCAPED) && c <= (it - 1)->last;
}

// A literal writes out more than the exits of the program do, for two
// reasons. It is shown between double quotes, so a quote or backslash inside
// must be told from its end, and a line end reads best as \n in a one-line
// text. And it names a value the publisher has to find and mend in a file:
// every character that cannot be seen (format characters, separators,
// unassigned ones) or that would merge with the quote or the character before
// it (combining marks) is written out, so that two literals that look alike
// can be told apart. A terminal line only has to be safe, and there a
// player's accented or combined text stays readable. The escaped set holds
// every character the exits escape, so a literal passes them unchanged.
bool write_literal_character(std::string& out, char32_t c) {
  switch (c) {
    case U'"':
      out += "\\\"";
      return true;
    case U'\\':
      out += "\\\\";
      return true;
    case U'\n':
      out += "\\n";
      return true;
    case U'\r':
      out += "\\r";
      return true;
    case U'\t':
      out += "\\t";
      return true;
    case U'\0':
      out += "\\0";
      return true;
    default:
      break;
  }
  if (!needs_unicode_escape(c)) return false;
  append_unicode_escape(out, c);
  return true;
}

}  // namespace

std::string plain_decimal(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  if (!std::isfinite(value)) return out + std::string(sci);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Number::Kind::Negative:
      return "integer `" + std::to_string(n.negative_value) + "`";
    case Number::Kind::Float:
      break;
  }
  return "floating point `" + plain_decimal(n.float_value) + "`";
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, write_literal_character);
  out += '"';
  return out;
}

}  // namespace orvanta::json
