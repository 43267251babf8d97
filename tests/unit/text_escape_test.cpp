#include "updater/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(EscapeControlCharacters, WritesOutEveryControlCharacterAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"\x1b[2J", "\\u{1b}[2J"},
      {"line\ndone: ok 9.9.9", "line\\u{a}done: ok 9.9.9"},
      {"cr\r tab\t bell\a", "cr\\u{d} tab\\u{9} bell\\u{7}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      // C1 controls as UTF-8: a terminal may take U+009B for ESC [.
      {"csi\xc2\x9b"
       "2J",
       "csi\\u{9b}2J"},
      {"nel\xc2\x85", "nel\\u{85}"},
      // Other characters stay, also U+00A0 right after the C1 range.
      {"\xc3\xa9t\xc3\xa9 \xc2\xa0 \\u{1b}", "\xc3\xa9t\xc3\xa9 \xc2\xa0 \\u{1b}"},
      // A lone lead byte at the end is not read past.
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escape_control_characters(c.text), c.escaped);
    EXPECT_EQ(has_control_characters(c.text), c.text != c.escaped);
  }
}

}  // namespace
}  // namespace orvanta
