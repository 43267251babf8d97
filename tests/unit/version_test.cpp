/*
 * Checks how a version text becomes three numbers, and how those numbers decide whether the
 * server's version may replace the installed one. Unreadable text counts as 0 instead of failing,
 * so the comparison has an answer for any pair in the tables. The last test covers the refusal,
 * whose message quotes the texts and not the numbers.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvanta {
namespace {

// The text is split at the dots and the first three pieces count. A piece must be digits
// throughout, with at most one "+" in front, or it becomes 0 without affecting the others:
// "1.2.3-beta" gives 1, 2, 0. Values above 4294967295 also become 0 rather than wrap, while
// leading zeros do no harm.
TEST(VersionTriple, ReadsNumbersAndCountsEverythingElseAsZero) {
  struct Case {
    std::string text;
    VersionTriple expected;
  };
  const Case cases[] = {
      {"1.4.2", {1, 4, 2}},
      {"2", {2, 0, 0}},
      {"1.10", {1, 10, 0}},
      {"1.2.3.9", {1, 2, 3}},
      {"1.2.3-beta", {1, 2, 0}},
      {"rel-1.2.3", {0, 2, 3}},
      {"+1.0.0", {1, 0, 0}},
      {"", {0, 0, 0}},
      {"4294967295.4294967295.4294967295", {4294967295u, 4294967295u, 4294967295u}},
      {"4294967296.1.1", {0, 1, 1}},
      {"99999999999999999999999.7", {0, 7, 0}},
      {"1.00000000000000000000000000002.3", {1, 2, 3}},
      {"+", {0, 0, 0}},
      {"++1.2", {0, 2, 0}},
      {"+-1.2", {0, 2, 0}},
      {"-1.2.3", {0, 2, 3}},
      {"-0.1", {0, 1, 0}},
      {"1.+2.+3", {1, 2, 3}},
      {" 1.2.3", {0, 2, 3}},
      {"1 .2", {0, 2, 0}},
      {"1.2.3\n", {1, 2, 0}},
      {"1..3", {1, 0, 3}},
      {"1.2.", {1, 2, 0}},
      {".", {0, 0, 0}},
      {"007.010.0", {7, 10, 0}},
      {"0x10.1", {0, 1, 0}},
      {"1e3.1", {0, 1, 0}},
      {"\xEF\xBC\x91.2.3", {0, 2, 3}},  // a fullwidth digit is not 0-9
      {"abc", {0, 0, 0}},
      {"beta", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(version_triple(c.text), c.expected);
  }
}

TEST(VersionTriple, DowngradeComparesTriplesInOrder) {
  struct Case {
    const char* server;
    const char* installed;
    bool downgrade;
  };
  // Equal triples are no downgrade, so "1.2.0" may follow "1.2". An installed "abc" reads as
  // 0.0.0, and nothing is lower than that.
  const Case cases[] = {
      {"1.9.0", "1.10.0", true},  // numbers, not text
      {"1.10.0", "1.9.0", false},        {"1.2.0", "1.2", false},    {"1.2.3.0", "1.2.3.4", false},
      {"1.0.0", "abc", false},           {"beta", "1.0.0", true},    {"1.0.0", "1.0.0", false},
      {"1.2.4", "1.2.3", false},         {"1.2.3", "1.2.4", true},   {"1.3.0", "1.2.99", false},
      {"2.0.0", "1.99.99", false},       {"1.99.99", "2.0.0", true}, {"0.0.0", "", false},
      {"4294967296.0.0", "1.0.0", true},  // an overflowing piece counts as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " over " + c.installed);
    EXPECT_EQ(is_downgrade(c.server, c.installed), c.downgrade);
  }
}

TEST(VersionTriple, RefuseDowngradeNamesBothVersionsAsWritten) {
  auto refused = refuse_downgrade("1.9.0", std::string("1.10.0"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "server offers 1.9.0 but 1.10.0 is installed - refusing downgrade");

  // "1.0 " reads as 1.0.0, as its second piece is no number. The message keeps the trailing space,
  // hence the two spaces before "is".
  auto written_as_is = refuse_downgrade("beta", std::string("1.0 "));
  ASSERT_FALSE(written_as_is.has_value());
  EXPECT_EQ(written_as_is.error(), "server offers beta but 1.0  is installed - refusing downgrade");

  EXPECT_TRUE(refuse_downgrade("0.0.1", std::nullopt).has_value()) << "nothing installed: no comparison";
  EXPECT_TRUE(refuse_downgrade("1.2.0", std::string("1.2")).has_value());
}

}  // namespace
}  // namespace orvanta
