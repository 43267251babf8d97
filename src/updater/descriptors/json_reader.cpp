/*
 * Scans JSON text in memory with a single cursor, pos_, and either hands strings and numbers to
 * the caller or skips whole values without keeping them. A caller looks at the next byte, eats an
 * opening quote, a minus sign or the first letter of a literal, and then calls the function for
 * the rest. Failures store a message and an end offset and come back as false; error_text works
 * out line and column from that offset on request. Numbers pass along a chain of functions that
 * carry the leading digits and a power of ten until an integer or a double results.
 */
#include "updater/descriptors/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/hex.h"
#include "base/utf8.h"
#include "updater/descriptors/json_reader_texts.h"

namespace orvanta::json {
namespace {

// Index of the first byte at or after `i` that is a control character, a
// quote, a backslash or (with `stop_high`) above 0x7F. Eight bytes at a time:
// text runs are most of a manifest.
std::size_t plain_run_end(const unsigned char* p, std::size_t i, std::size_t n, bool stop_high) {
  // Multiplying ONES by a byte repeats it in all eight positions. HIGHS keeps the top bit of each
  // byte, where the tests below leave their marks.
  constexpr std::uint64_t ONES = 0x0101010101010101u;
  constexpr std::uint64_t HIGHS = 0x8080808080808080u;
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The XOR turns a byte equal to the wanted character into zero. Subtracting 1 from a zero byte
    // borrows and gives 0xFF, whose top bit survives the mask with the inverted byte.
    const std::uint64_t quote = w ^ (ONES * '"');
    const std::uint64_t backslash = w ^ (ONES * '\\');
    // Exact "some byte is zero / below 0x20" tests (no false alarms).
    std::uint64_t special = ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash) | ((w - ONES * 0x20) & ~w);
    special &= HIGHS;
    // The tests above mask out bytes that have their top bit set, so these need a mark of their
    // own.
    if (stop_high) special |= w & HIGHS;
    // A mark sits at bit 7 of its byte: for the third byte that is bit 23, and 23 / 8 gives the
    // offset 2.
    if (special) {
      // The lowest flagged byte is exact; higher ones may be false alarms.
      if constexpr (std::endian::native == std::endian::little) return i + std::countr_zero(special) / 8;
      // With the other byte order the lowest mark isn't the first in the text, so the byte loop
      // below finds the place.
      break;
    }
    i += 8;
  }
  // Also handles the last bytes, fewer than eight, which the word loop can't load without reading
  // past the end.
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c == '"' || c == '\\' || (stop_high && c >= 0x80)) break;
  }
  return i;
}

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Would significand * 10 + digit exceed `max`?
constexpr bool overflows(std::uint64_t value, unsigned digit, std::uint64_t max) {
  // Compares against max / 10 so that the test itself can't overflow. For 64 bits,
  // 1844674407370955161 may still take a digit up to 5, and anything larger takes none.
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The number of decimal digits of `value`, at least 1.
int decimal_digits(std::uint64_t value) {
  int count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

}  // namespace

// The result is false in every case, so a caller can record the error and return in one statement.
// A later error replaces an earlier one.
bool Reader::fail_at(std::string_view message, std::size_t end) {
  error_.assign(message);
  error_end_ = end;
  return false;
}

std::string Reader::error_text() const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (const unsigned char* q = p_; q < p_ + error_end_;) {
    const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(p_ + error_end_ - q));
    if (!nl) break;
    q = static_cast<const unsigned char*>(nl) + 1;
    ++line;
    line_start = static_cast<std::size_t>(q - p_);
  }
  // The column counts bytes, not characters, from the last newline before the error's end. An end
  // offset of 5 on the first line is column 5, and one just past a newline is column 0.
  return error_ + " at line " + std::to_string(line) + " column " + std::to_string(error_end_ - line_start);
}

// Only the letters in `rest` are compared. In "nullx" the x is left for whatever reads on from
// there.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= n_) return fail_here(EOF_VALUE);
    if (p_[pos_++] != static_cast<unsigned char>(expected)) return fail_here(EXPECTED_IDENT);
  }
  return true;
}

bool Reader::parse_colon() {
  const int c = peek_after_space();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? EOF_OBJECT : EXPECTED_COLON);
}

// Strings ------------------------------------------------------------------

bool Reader::parse_string(std::string& out) {
  out.clear();
  bool bad_utf8 = false;  // reported only once the string is complete
  // `start` marks the first byte not yet copied. Plain text is appended in one piece when an
  // escape or the closing quote ends it.
  std::size_t start = pos_;
  for (;;) {
    pos_ = plain_run_end(p_, pos_, n_, true);
    if (pos_ == n_) return fail_here(EOF_STRING);
    const unsigned char c = p_[pos_];
    if (c == '"') {
      out.append(reinterpret_cast<const char*>(p_) + start, pos_ - start);
      ++pos_;
      return bad_utf8 ? fail_here(INVALID_CODE_POINT) : true;
    }
    if (c == '\\') {
      out.append(reinterpret_cast<const char*>(p_) + start, pos_ - start);
      ++pos_;
      if (!parse_escape(out)) return false;
      start = pos_;
    } else if (c >= 0x80) {
      // A malformed byte is stepped over and remembered, so an unfinished string or a bad escape
      // further on is reported ahead of it.
      const std::size_t len = well_formed_length(std::string_view(reinterpret_cast<const char*>(p_), n_), pos_);
      bad_utf8 |= len == 0;
      pos_ += len == 0 ? 1 : len;
    } else {
      ++pos_;
      return fail_here(CONTROL_CHARACTER);
    }
  }
}

// With stop_high off, bytes above 0x7F are passed over unchecked: invalid UTF-8 is an error in a
// string that is read, but not in one that is skipped.
bool Reader::skip_string() {
  for (;;) {
    pos_ = plain_run_end(p_, pos_, n_, false);
    if (pos_ == n_) return fail_here(EOF_STRING);
    const unsigned char c = p_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here(CONTROL_CHARACTER);
    if (!skip_escape()) return false;
  }
}

bool Reader::decode_hex_escape(unsigned& value) {
  // Too few bytes for four digits counts as the end of the text, even if one of them isn't a hex
  // digit, and the error is placed there.
  if (n_ - pos_ < 4) {
    pos_ = n_;
    return fail_here(EOF_STRING);
  }
  value = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_digit_value(p_[pos_++]);
    if (v < 0) return fail_here(INVALID_ESCAPE);
    value = (value << 4) | static_cast<unsigned>(v);
  }
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (pos_ >= n_) return fail_here(EOF_STRING);
  switch (p_[pos_++]) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return fail_here(INVALID_ESCAPE);
  }
  unsigned first;
  if (!decode_hex_escape(first)) return false;
  // A trailing surrogate can't come first, since it has no scalar value without a leading one
  // before it.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(LONE_LEADING_SURROGATE);
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= n_) return fail_here(EOF_STRING);
    if (p_[pos_++] != static_cast<unsigned char>(expected)) return fail_here(UNEXPECTED_END_OF_HEX_ESCAPE);
  }
  unsigned second;
  if (!decode_hex_escape(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_here(LONE_LEADING_SURROGATE);
  append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
  return true;
}

bool Reader::skip_escape() {
  if (pos_ >= n_) return fail_here(EOF_STRING);
  switch (p_[pos_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      // Any four hex digits: a skipped text is never decoded.
      unsigned ignored;
      return decode_hex_escape(ignored);
    }
    default:
      return fail_here(INVALID_ESCAPE);
  }
}

// Numbers ------------------------------------------------------------------
//
// The value of a number with a fraction, an exponent or more than 64 bits is
// only ever shown in an error text. std::from_chars converts the number's
// text, correctly rounded, so that the text is the same on every platform; the
// scan keeps only the leading 19-20 digits and a power of ten, which tell a
// number too large for a double from one too small.

bool Reader::parse_integer(bool positive, Number& out) {
  // This lies after any minus sign, which the caller has eaten. f64_from_parts converts the text
  // from here on and applies the sign itself.
  number_start_ = pos_;
  if (pos_ >= n_) return fail_here(EOF_VALUE);
  const unsigned char first = p_[pos_++];
  if (first == '0') {
    if (is_digit(peek_or_null())) return fail_peek(INVALID_NUMBER);  // one leading zero only
    return parse_number(positive, 0, out);
  }
  if (!is_digit(first)) return fail_here(INVALID_NUMBER);
  std::uint64_t significand = first - '0';
  for (;;) {
    const int c = peek_or_null();
    if (!is_digit(c)) return parse_number(positive, significand, out);
    const unsigned digit = static_cast<unsigned>(c - '0');
    // The digit that doesn't fit is left unread, so that parse_long_integer counts it in the
    // exponent.
    if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      out.kind = Number::Kind::Float;
      return parse_long_integer(positive, significand, out.float_value);
    }
    ++pos_;
    significand = significand * 10 + digit;
  }
}

bool Reader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  const int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    out.kind = Number::Kind::Float;
    return c == '.' ? parse_decimal(positive, significand, 0, out.float_value)
                    : parse_exponent(positive, significand, 0, out.float_value);
  }
  if (positive) {
    out.kind = Number::Kind::Unsigned;
    out.unsigned_value = significand;
    return true;
  }
  // Negating as unsigned is defined for every value: 5 becomes 2^64 - 5, which reads as -5. Zero
  // stays zero and 2^63 + 1 turns positive, so the sign test below catches both.
  const auto negated = static_cast<std::int64_t>(0 - significand);
  if (negated >= 0) {  // -0, or below the smallest 64-bit integer
    out.kind = Number::Kind::Float;
    out.float_value = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::Negative;
    out.negative_value = negated;
  }
  return true;
}

// Digits beyond the significand are dropped, each raising the exponent by one:
// 18446744073709551616 goes on as 1844674407370955161 with exponent 1.
bool Reader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
  std::int64_t exponent = 0;
  for (;;) {
    const int c = peek_or_null();
    if (is_digit(c)) {
      ++pos_;
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

// Each digit taken into the significand lowers the exponent by one, so 1.25 becomes 125 with
// exponent -2. The exponent passed in counts the integer digits dropped earlier.
bool Reader::parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent, double& out) {
  ++pos_;  // '.'
  std::int64_t fraction_digits = 0;
  for (int c = peek_or_null(); is_digit(c); c = peek_or_null()) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return parse_decimal_overflow(positive, significand, exponent - fraction_digits, out);
    }
    ++pos_;
    significand = significand * 10 + digit;
    ++fraction_digits;
  }
  // At least one digit must follow the point: "12." and "12.e3" both fail.
  if (fraction_digits == 0) return fail_peek(pos_ < n_ ? INVALID_NUMBER : EOF_VALUE);
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent - fraction_digits, out);
  return f64_from_parts(positive, significand, exponent - fraction_digits, out);
}

// The fraction digits left over stand below those already kept, so they are passed over without
// changing the exponent.
bool Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int64_t exponent, double& out) {
  while (is_digit(peek_or_null())) ++pos_;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t significand, std::int64_t exponent, double& out) {
  ++pos_;  // 'e' or 'E'
  bool positive_exponent = true;
  if (peek_or_null() == '+') {
    ++pos_;
  } else if (peek_or_null() == '-') {
    ++pos_;
    positive_exponent = false;
  }
  if (pos_ >= n_) return fail_here(EOF_VALUE);
  const unsigned char first = p_[pos_++];
  if (!is_digit(first)) return fail_here(INVALID_NUMBER);
  std::int64_t value = first - '0';
  constexpr std::int64_t MAX = std::numeric_limits<std::int32_t>::max();
  for (int c = peek_or_null(); is_digit(c); c = peek_or_null()) {
    ++pos_;
    const int digit = c - '0';
    // Tested before the multiplication, so `value` stays within 32 bits: 2147483647 is accepted,
    // and 2147483648 stops at its last digit.
    if (value >= MAX / 10 && (value > MAX / 10 || digit > MAX % 10)) {
      // An exponent beyond 32 bits: infinity is an error, zero is zero.
      if (significand != 0 && positive_exponent) return fail_here(NUMBER_OUT_OF_RANGE);
      while (is_digit(peek_or_null())) ++pos_;
      // Reached by both 0e9999999999 and 1e-9999999999. The sign is kept, so a negative number
      // gives -0.0.
      out = positive ? 0.0 : -0.0;
      return true;
    }
    value = value * 10 + digit;
  }
  std::int64_t final_exponent = positive_exponent ? exponent + value : exponent - value;
  // Digits dropped or taken in earlier can move the sum past 32 bits even when the written
  // exponent fits.
  final_exponent = std::clamp<std::int64_t>(final_exponent, std::numeric_limits<std::int32_t>::min(), MAX);
  return f64_from_parts(positive, significand, final_exponent, out);
}

bool Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent, double& out) {
  const auto* first = reinterpret_cast<const char*>(p_ + number_start_);
  const auto* last = reinterpret_cast<const char*>(p_ + pos_);
  double value = 0.0;
  // std::from_chars gives the same code for too large and too small, and leaves `value` alone. For
  // 1e400 the estimate is 1 - 1 + 400, above zero, so it is an error; for 1e-400 it is negative,
  // and the result is zero.
  if (std::from_chars(first, last, value).ec == std::errc::result_out_of_range) {
    // Beyond a double one way or the other; the leading digits tell which.
    if (significand != 0 && decimal_digits(significand) - 1 + exponent > 0) return fail_here(NUMBER_OUT_OF_RANGE);
    value = 0.0;
  }
  out = positive ? value : -value;
  return true;
}

// Checks the form of a number without working out its value, so 1e400 can be skipped although
// reading it fails.
bool Reader::skip_number() {
  const int first = peek_or_null();
  if (first == '0') {
    ++pos_;
    if (is_digit(peek_or_null())) return fail_peek(INVALID_NUMBER);
  } else if (first >= '1' && first <= '9') {
    ++pos_;
    while (is_digit(peek_or_null())) ++pos_;
  } else {
    // Takes in the offending byte, as parse_integer does, unless the text has ended.
    if (pos_ < n_) ++pos_;
    return fail_here(INVALID_NUMBER);
  }
  const int c = peek_or_null();
  if (c == '.') return skip_decimal();
  if (c == 'e' || c == 'E') return skip_exponent();
  return true;
}

bool Reader::skip_decimal() {
  ++pos_;  // '.'
  if (!is_digit(peek_or_null())) return fail_peek(INVALID_NUMBER);
  while (is_digit(peek_or_null())) ++pos_;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return skip_exponent();
  return true;
}

bool Reader::skip_exponent() {
  ++pos_;  // 'e' or 'E'
  const int sign = peek_or_null();
  if (sign == '+' || sign == '-') ++pos_;
  if (!is_digit(peek_or_null())) {
    if (pos_ < n_) ++pos_;
    return fail_here(INVALID_NUMBER);
  }
  while (is_digit(peek_or_null())) ++pos_;
  return true;
}

// Values -------------------------------------------------------------------

bool Reader::skip_value() {
  // Open brackets live in frames_ (one byte each), never on the call stack,
  // so a skipped value may nest as deep as the input allows.
  frames_.clear();
  // Each round takes one value, closes the containers that end after it and, inside an object,
  // reads the next key. In {"a":[1,2]} the rounds start at the brace, the bracket, the 1 and the
  // 2; after the 2 both containers close and the function returns.
  for (;;) {
    const int c = peek_after_space();
    bool opened = false;
    switch (c) {
      case -1:
        return fail_peek(EOF_VALUE);
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!skip_number()) return false;
        break;
      case '"':
        eat();
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        eat();
        frames_ += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (!is_digit(c)) return fail_peek(EXPECTED_VALUE);
        if (!skip_number()) return false;
        break;
    }
    // After a value (or an opening bracket): close brackets until a comma
    // asks for the next value.
    bool accept_comma = !opened;
    // No container is open, so the value just read was the whole of what had to be skipped.
    if (frames_.empty()) return true;
    for (;;) {
      const char frame = frames_.back();
      const int d = peek_after_space();
      // A comma counts only after a value. In "[," it is left in place, and the next round refuses
      // it because no value starts with one.
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        frames_.pop_back();
        if (frames_.empty()) return true;
        // The closed container was itself a value of the one around it, so a comma may follow.
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_peek(frame == '[' ? EOF_LIST : EOF_OBJECT);
      if (accept_comma) return fail_peek(frame == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END);
      break;  // the first value of a new container
    }
    // Both a newly opened object and a comma inside one lead here, so a key and its colon are read
    // before the next value. After a comma, a closing brace fails as a key that isn't a string.
    if (frames_.back() == '{') {
      const int k = peek_after_space();
      if (k != '"') return fail_peek(k < 0 ? EOF_OBJECT : KEY_MUST_BE_A_STRING);
      eat();
      if (!skip_string()) return false;
      if (!parse_colon()) return false;
    }
  }
}

// Scalars are read in full to describe them, so a malformed one is reported as a syntax error
// instead of a wrong type. Arrays and objects are named from their bracket alone. The caller must
// have skipped white space already, as only the byte under the cursor is looked at.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek_or_null()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"':
      eat();
      if (!parse_string(scratch_)) return false;
      found = "string " + quoted_literal(scratch_);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      const int c = peek_or_null();
      // The byte starts no JSON value at all, so there is no type to name.
      if (c != '-' && !is_digit(c)) return fail_peek(EXPECTED_VALUE);
      if (c == '-') eat();
      Number n;
      if (!parse_integer(c != '-', n)) return false;
      found = describe_number(n);
    }
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_here(message);
}

}  // namespace orvanta::json
