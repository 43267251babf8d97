#include "updater/text_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "updater/descriptors/json_reader_texts.h"

namespace orvanta {
namespace {

struct Case {
  std::string text;
  std::string escaped;
  bool control;  // has_control_characters
};

const Case kCases[] = {
    {"plain text", "plain text", false},
    {"", "", false},
    {"\x1b[2J", "\\u{1b}[2J", true},
    {"line\ndone: ok 9.9.9", "line\\u{a}done: ok 9.9.9", true},
    {"cr\r tab\t bell\a", "cr\\u{d} tab\\u{9} bell\\u{7}", true},
    {std::string("nul\0end", 7), "nul\\u{0}end", true},
    {"del\x7f", "del\\u{7f}", true},
    // C1 controls as UTF-8: a terminal may take U+009B for ESC [.
    {"csi\xc2\x9b"
     "2J",
     "csi\\u{9b}2J", true},
    {"nel\xc2\x85", "nel\\u{85}", true},
    {"\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}", true},
    // Lone C1 bytes, the 8-bit CSI among them, are no character: written as
    // the bytes they are.
    {"\x9b"
     "2J\x9b"
     "31mFORGED",
     "\\x9b2J\\x9b31mFORGED", true},
    {"\x80 \x85 \x9f", "\\x80 \\x85 \\x9f", true},
    {"\xa0\xbf", "\\xa0\\xbf", false},  // continuation bytes above C1
    // Bytes that begin no well-formed character, one at a time.
    {"\xff\xfe", "\\xff\\xfe", false},
    {"\xc0\xaf", "\\xc0\\xaf", false},                   // "/" in two bytes (overlong)
    {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", true},           // in three
    {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf", true},  // in four
    {"\xc1\xbf", "\\xc1\\xbf", false},
    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", true},  // above U+10FFFF
    {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80", true},
    // Cut sequences: at the end, before ASCII, before another lead byte. A
    // lead byte at the end is not read past.
    {"end\xc2", "end\\xc2", false},
    {"\xe2\x82", "\\xe2\\x82", true},
    {"\xe2\x82"
     "A",
     "\\xe2\\x82A", true},
    {"\xf0\x9f\x8f", "\\xf0\\x9f\\x8f", true},
    {"\xc3\xc3\xa9", "\\xc3\xc3\xa9", false},
    // A byte 0x80 to 0x9F left of a cut or bad sequence counts as a control.
    {"\xe2\x9b", "\\xe2\\x9b", true},
    // Surrogates encoded in UTF-8 (CESU-8 halves of U+1F3C1).
    {"\xed\xa0\x80", "\\xed\\xa0\\x80", true},
    {"\xed\xa0\xbc\xed\xbf\x81", "\\xed\\xa0\\xbc\\xed\\xbf\\x81", true},
    // The bidirectional embeddings, overrides and isolates.
    {"a\xe2\x80\xaa"
     "b\xe2\x80\xab"
     "c\xe2\x80\xac"
     "d\xe2\x80\xad"
     "e\xe2\x80\xae"
     "f",
     "a\\u{202a}b\\u{202b}c\\u{202c}d\\u{202d}e\\u{202e}f", false},
    {"exe.\xe2\x80\xaetxt", "exe.\\u{202e}txt", false},
    {"\xe2\x81\xa6"
     "1\xe2\x81\xa7"
     "2\xe2\x81\xa8"
     "3\xe2\x81\xa9",
     "\\u{2066}1\\u{2067}2\\u{2068}3\\u{2069}", false},
    // Their neighbours stay: U+2029, U+202F, U+2065, U+206A, and the marks.
    {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8e\xe2\x80\x8f",
     "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8e\xe2\x80\x8f", false},
    // Other characters stay, also U+00A0 right after the C1 range.
    {"\xc3\xa9t\xc3\xa9 \xc2\xa0 \\u{1b}", "\xc3\xa9t\xc3\xa9 \xc2\xa0 \\u{1b}", false},
    // The shortest and longest of each length, a combining mark, U+FFFD.
    {"\xc2\xa1\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
     "\xc2\xa1\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", false},
    {"\xe2\x82\xac \xf0\x9f\x8f\x81 e\xcc\x81 \xef\xbf\xbd", "\xe2\x82\xac \xf0\x9f\x8f\x81 e\xcc\x81 \xef\xbf\xbd",
     false},
};

TEST(EscapeControlCharacters, WritesOutControlsBidiControlsAndBytesThatAreNoCharacter) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_control_characters(c.text), c.escaped);
    EXPECT_EQ(has_control_characters(c.text), c.control);
    std::string storage;
    EXPECT_EQ(escaped_view(c.text, storage), c.escaped);
  }
}

// The exits escape every text, also one escaped where it was made: what the
// escaper writes must come through it again as it is.
TEST(EscapeControlCharacters, AnEscapedTextPassesAgainUnchanged) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_control_characters(c.escaped), c.escaped);
    EXPECT_FALSE(has_control_characters(c.escaped));
  }
}

TEST(EscapeControlCharacters, TheViewIsTheTextItselfWhenNothingNeedsEscaping) {
  const std::string text = "Up to date - version Season 4 \xc3\xa9";
  std::string storage;
  const std::string_view view = escaped_view(text, storage);
  EXPECT_EQ(view.data(), text.data());
  EXPECT_EQ(view.size(), text.size());
  EXPECT_TRUE(storage.empty());
}

// A quoted literal of the descriptor reader escapes more than the exits do
// (other separators, format characters, combining marks); every character
// that the exits write out it writes out as well, so a text quoting one is
// never escaped a second time on its way out.
TEST(EscapeControlCharacters, QuotedLiteralsEscapeEverythingTheExitsDo) {
  int escaped_by_exits = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, c);
    if (escape_control_characters(text) == text) continue;
    ++escaped_by_exits;
    const std::string literal = json::quoted_literal(text);
    SCOPED_TRACE(literal);
    EXPECT_NE(literal, "\"" + text + "\"");
    EXPECT_EQ(escape_control_characters(literal), literal);
  }
  EXPECT_EQ(escaped_by_exits, 0x20 + 0x21 + 5 + 4);  // C0, DEL and C1, the bidi controls
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.escaped);
    const std::string literal = json::quoted_literal(c.text);
    EXPECT_EQ(escape_control_characters(literal), literal);
  }
  EXPECT_EQ(json::quoted_literal("a\x9b\xff\"b"), "\"a\\x9b\\xff\\\"b\"");
}

}  // namespace
}  // namespace orvanta
