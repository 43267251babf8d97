#pragma once
// A strict, single-pass JSON reader that callers pull values from straight into
// their own records: no document tree and no copy of the input. Its messages
// and positions are the descriptor reader's public wording, so every error is
// recorded once, where it is detected, with the byte offset it refers to.
//
// Positions: an error "at" offset k covers the bytes [0, k); the text reports
// the line of that point and the number of bytes of that line before it. An
// error about the byte under the cursor therefore includes that byte, and an
// input that ends before any byte of a line reports column 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::json {

// The reader's syntax messages.
inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_A_STRING = "key must be a string";
inline constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";

// A JSON number as read: a non-negative integer that fits 64 bits, a negative
// one that fits 64 bits signed, or anything else as a double.
struct Number {
  enum class Kind { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), n_(bytes.size()) {}

  // The byte under the cursor, or -1 at the end of the input.
  int peek() const { return pos_ < n_ ? p_[pos_] : -1; }
  // Skips JSON white space and returns the byte then under the cursor (or -1).
  int peek_after_space() {
    while (pos_ < n_) {
      const unsigned char c = p_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return -1;
  }
  void eat() { ++pos_; }

  // Each of these returns false after recording the error.
  // The rest of a string whose opening quote has been eaten, unescaped.
  [[nodiscard]] bool parse_string(std::string& out);
  // The rest of a literal such as null after its first byte, e.g. "ull".
  [[nodiscard]] bool parse_ident(std::string_view rest);
  // A number whose sign (if any) has been eaten; the cursor is on its first digit.
  [[nodiscard]] bool parse_integer(bool positive, Number& out);
  // White space and the ':' between a key and its value.
  [[nodiscard]] bool parse_colon();
  // One value of any type, nested to any depth, without recursion.
  [[nodiscard]] bool skip_value();

  // Reads the value under the cursor to name it, then records
  // "invalid type: {found}, expected {expected}" after it.
  [[nodiscard]] bool fail_invalid_type(std::string_view expected);
  // An error about the byte under the cursor: that byte is included.
  [[nodiscard]] bool fail_peek(std::string_view message) { return fail_at(message, pos_ < n_ ? pos_ + 1 : n_); }
  // An error after the bytes consumed so far.
  [[nodiscard]] bool fail_here(std::string_view message) { return fail_at(message, pos_); }

  // The recorded error with " at line {} column {}".
  std::string error_text() const;

 private:
  [[nodiscard]] bool fail_at(std::string_view message, std::size_t end);
  int peek_or_null() const { return pos_ < n_ ? p_[pos_] : 0; }
  [[nodiscard]] bool parse_escape(std::string& out);
  [[nodiscard]] bool skip_escape();
  [[nodiscard]] bool decode_hex_escape(unsigned& value);
  [[nodiscard]] bool skip_string();
  [[nodiscard]] bool skip_number();
  [[nodiscard]] bool skip_decimal();
  [[nodiscard]] bool skip_exponent();
  [[nodiscard]] bool parse_number(bool positive, std::uint64_t significand, Number& out);
  [[nodiscard]] bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
  [[nodiscard]] bool parse_decimal(bool positive, std::uint64_t significand, std::int64_t exponent, double& out);
  [[nodiscard]] bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int64_t exponent,
                                            double& out);
  [[nodiscard]] bool parse_exponent(bool positive, std::uint64_t significand, std::int64_t exponent, double& out);
  // The number from number_start_ to the cursor as a double, whose leading
  // digits are `significand` * 10^`exponent`.
  [[nodiscard]] bool f64_from_parts(bool positive, std::uint64_t significand, std::int64_t exponent, double& out);

  const unsigned char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  std::size_t number_start_ = 0;  // the first digit of the number being read
  std::string error_;
  std::size_t error_end_ = 0;
  std::string scratch_;  // a string read only to be named in an error
  std::string frames_;   // open brackets of a value being skipped
};

}  // namespace orvanta::json
