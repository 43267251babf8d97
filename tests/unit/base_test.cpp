// The helpers every layer shares. well_formed_length is what the JSON reader,
// the key decoder and the tile titles' spacing all step through text with, so
// each way a sequence can be malformed has its row.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace orvanta {
namespace {

// Each row asks for the length of the sequence that starts at byte `at`, with 0 when no
// well-formed one does. C3 A9 gives 2 at byte 0 but 0 at byte 1, inside the pair.
TEST(WellFormedLength, CountsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t at;
    std::size_t length;
  };
  // Limits stand on both sides: ED 9F BF is U+D7FF and passes, ED A0 80 would be the surrogate
  // U+D800; F4 8F BF BF is U+10FFFF, F4 90 80 80 one more. Overlong forms spend too many bytes, as
  // C0 AF does for 0x2F. The NUL row gives its length, since a view of the bare literal would be
  // empty.
  constexpr Case kCases[] = {
      {"ascii", "A", 0, 1},
      {"nul", std::string_view("\0", 1), 0, 1},
      {"two bytes", "\xC3\xA9", 0, 2},
      {"three bytes", "\xE2\x82\xAC", 0, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0, 4},
      {"highest scalar", "\xF4\x8F\xBF\xBF", 0, 4},
      {"after ascii", "a\xC3\xA9", 1, 2},
      {"continuation byte", "\x80", 0, 0},
      {"second byte of a pair", "\xC3\xA9", 1, 0},
      {"overlong two", "\xC0\xAF", 0, 0},
      {"overlong C1", "\xC1\xBF", 0, 0},
      {"overlong three", "\xE0\x80\xAF", 0, 0},
      {"overlong four", "\xF0\x80\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"last before surrogates", "\xED\x9F\xBF", 0, 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 0},
      {"F8 lead", "\xF8\x88\x80\x80\x80", 0, 0},
      {"FF", "\xFF", 0, 0},
      {"cut at the end", "\xE2\x82", 0, 0},
      {"ascii where a continuation belongs", "\xE2\x82Z", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(well_formed_length(c.text, c.at), c.length);
  }
}

// This function sees only the lead byte and is looser than well_formed_length: 0xC0 gives 2 here,
// though C0 AF is malformed there.
TEST(Utf8SequenceLength, ReadsOnlyTheHighBits) {
  struct Case {
    unsigned char lead;
    std::size_t length;
  };
  // The rows are the first and last byte of each range, such as 0xC0 to 0xDF for two bytes.
  constexpr Case kCases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 0}, {0xBF, 0}, {0xC0, 2}, {0xDF, 2},
                             {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xF8, 0}, {0xFF, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.lead));
    EXPECT_EQ(utf8_sequence_length(c.lead), c.length);
  }
}

TEST(Ascii, IequalsFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // The unequal pairs of equal length differ only by 0x20, as 0x89 and 0xA9 do in the last row, so
  // folding that bit without a letter check would fail here.
  constexpr Case kCases[] = {
      {"Content-Length", "content-length", true},
      {"RANGE", "range", true},
      {"", "", true},
      {"Range", "Rang", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(iequals(c.a, c.b), c.equal);
    // The swapped call catches folding, or a length check, that works for one side only.
    EXPECT_EQ(iequals(c.b, c.a), c.equal);
  }
}

TEST(Ascii, TrimTakesBlanksAndLineEndsOffTheEdges) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  // The edges differ: a line end goes from the back but stays at the front. The last row holds
  // U+00A0, a no-break space, which is kept.
  constexpr Case kCases[] = {
      {"  bytes=0-\r\n", "bytes=0-"},
      {"\tgzip\t", "gzip"},
      {"a b", "a b"},
      {" \r\n", ""},
      {"", ""},
      {"\nvalue", "\nvalue"},  // a line end leads nothing in a header field
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

TEST(Hex, EncodesLowerCaseAndReadsEitherCase) {
  // 0x00 and 0x0F show that each byte keeps its leading zero.
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(encode_hex(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(encode_hex(bytes, 0), "");
  struct Case {
    char32_t c;
    int value;
  };
  // The -1 rows are neighbours of the valid ranges, such as '/' and ':' around the digits, and
  // U+0660, a digit in Unicode but not in hex.
  constexpr Case kCases[] = {{U'0', 0},  {U'9', 9},  {U'a', 10}, {U'f', 15}, {U'A', 10}, {U'F', 15},
                             {U'g', -1}, {U'G', -1}, {U'/', -1}, {U':', -1}, {U'`', -1}, {U'\u0660', -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(hex_digit_value(c.c), c.value);
  }
}

}  // namespace
}  // namespace orvanta
