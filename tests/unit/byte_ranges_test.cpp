// Byte-range answers: Content-Range values, the boundary of a multipart
// answer, and the multipart body read in pieces of every size.
#include "updater/fetch/byte_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault_server.h"

namespace orvanta {
namespace {

TEST(ContentRange, SatisfiedRangesOnly) {
  struct Case {
    const char* value;
    // nullopt where the value must be refused; a range whose own size is nullopt is one given as
    // "*".
    std::optional<ContentRange> expected;
  };
  // Positions are inclusive, so for 10 bytes the highest last position is 9 and 0-10/10 is
  // refused. The large case sits at the 64-bit edge: a size of 2^64-1 with last position 2^64-2 is
  // read, while a position of 2^64 is refused instead of wrapping to 0.
  const Case cases[] = {
      {"bytes 0-9/10", ContentRange{0, 9, 10}},
      {"  bytes 5-5/*  ", ContentRange{5, 5, std::nullopt}},
      {"BYTES 1-2/3", ContentRange{1, 2, 3}},
      {"bytes 0-18446744073709551614/18446744073709551615",
       ContentRange{0, 18446744073709551614ull, 18446744073709551615ull}},
      {"bytes */10", std::nullopt},     // the form of a 416
      {"bytes 5-4/10", std::nullopt},   // last before first
      {"bytes 0-10/10", std::nullopt},  // past the end
      {"bytes 0-1/10x", std::nullopt},
      {"bytes=0-1/10", std::nullopt},
      {"items 0-1/10", std::nullopt},
      {"bytes -1/10", std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt},  // does not fit 64 bits
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_content_range(c.value), c.expected);
  }
}

TEST(ByteRangesBoundary, FromTheContentType) {
  struct Case {
    const char* content_type;
    std::optional<std::string> expected;
  };
  // The type and the parameter name match in any letter case. A quoted boundary may hold a
  // semicolon and a space, so splitting the header at each ";" would cut "a;b c" short.
  const Case cases[] = {
      {"multipart/byteranges; boundary=00000000000000000001", "00000000000000000001"},
      {"Multipart/ByteRanges;boundary=\"a;b c\"", "a;b c"},
      {"multipart/byteranges; charset=x; BOUNDARY=zz", "zz"},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"multipart/byteranges", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/byteranges; boundary=a\"b", std::nullopt},
      {"application/octet-stream", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(byteranges_boundary(c.content_type), c.expected);
  }
  // A multipart boundary has at most 70 characters, so 71 is the shortest length to refuse.
  EXPECT_EQ(byteranges_boundary("multipart/byteranges; boundary=" + std::string(71, 'b')), std::nullopt);
}

// What a parser saw: each part's range and bytes, or the error.
struct Seen {
  // Keeps what was delivered before an error, so a test can check how far the parser got.
  std::vector<std::pair<ContentRange, std::string>> parts;
  // Empty when every feed and the final finish succeeded.
  std::string error;
};

// `piece` must be above 0, or the loop below would not advance. A body of 5 bytes in pieces of 2
// is fed as 2, 2 and 1.
Seen parse_in_pieces(const std::string& body, std::size_t piece) {
  Seen seen;
  ByteRangesParser parser(
      "B0",
      [&](const ContentRange& r) -> Result<void> {
        // Opens an empty part that the second callback fills; that callback uses back(), so it
        // relies on a range being announced before its bytes.
        seen.parts.push_back({r, ""});
        return {};
      },
      [&](std::span<const char> b) -> Result<void> {
        // Appends because one part may arrive over several calls, as it must when the body is fed
        // a byte at a time.
        seen.parts.back().second.append(b.data(), b.size());
        return {};
      });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // The first error ends the run without calling finish, so the error reported is the one feed
    // gave.
    if (auto fed = parser.feed(std::span<const char>(body).subspan(at, std::min(piece, body.size() - at))); !fed) {
      seen.error = fed.error();
      return seen;
    }
  }
  // Only here can the parser learn that no more bytes will come, which is when a body cut short
  // becomes an error.
  if (auto done = parser.finish(); !done) seen.error = done.error();
  return seen;
}

TEST(ByteRangesParser, PartsInPiecesOfAnySize) {
  const std::string content = "0123456789abcdefghij";
  const std::string nginx = test::reply::multipart_body(content, {{0, 2}, {5, 9}, {19, 19}}, "B0");
  const std::vector<std::pair<ContentRange, std::string>> three = {
      {{0, 2, 20}, "012"}, {{5, 9, 20}, "56789"}, {{19, 19, 20}, "j"}};
  struct Case {
    const char* name;
    std::string body;
    // Parts expected even when `error` is set: the case cut inside a part still delivers "56" of
    // "56789".
    std::vector<std::pair<ContentRange, std::string>> parts;
    std::string error;
  };
  // The length in Content-Range, not a search for the boundary, ends a part. In the lookalike case
  // 0-9 covers 10 bytes: a line end (2), "--B0--" (6) and a line end (2), all delivered as
  // content. The runs of 5000 bytes must fail for their length, while the short body with another
  // boundary fails only for ending too soon.
  const Case cases[] = {
      {"as nginx writes it", nginx, three, ""},
      {"a preamble, bare line ends, padding and other headers",
       "ignored preamble\n--B0 \t\ncontent-range:bytes 0-2/20\nX-Other: 1\n\n012\n--B0\r\nContent-Range: bytes "
       "5-9/20\r\n\r\n"
       "56789\r\n--B0\r\nContent-Range: bytes 19-19/20\r\n\r\nj\r\n--B0--\r\nepilogue",
       three, ""},
      {"a part bytes that look like a delimiter",
       "--B0\r\nContent-Range: bytes 0-9/10\r\n\r\n\r\n--B0--\r\n\r\n--B0--\r\n",
       {{{0, 9, 10}, "\r\n--B0--\r\n"}},
       ""},
      {"no closing delimiter", nginx.substr(0, nginx.size() - 4), three,
       "malformed multipart body: the body ends before its closing delimiter"},
      {"cut inside a part",
       nginx.substr(0, nginx.find("56789") + 2),
       {{{0, 2, 20}, "012"}, {{5, 9, 20}, "56"}},
       "malformed multipart body: the body ends inside a part"},
      {"a part without a Content-Range",
       "--B0\r\nContent-Type: x\r\n\r\n012\r\n--B0--\r\n",
       {},
       "malformed multipart body: a part without a Content-Range"},
      {"a bad Content-Range",
       "--B0\r\nContent-Range: bytes 2-1/9\r\n\r\n",
       {},
       "malformed multipart body: a part with a bad Content-Range"},
      {"more bytes after a part than a line end",
       "--B0\r\nContent-Range: bytes 0-0/9\r\n\r\n0junk\r\n--B0--\r\n",
       {{{0, 0, 9}, "0"}},
       "malformed multipart body: no delimiter after a part"},
      {"no delimiter at all", std::string(5000, 'x'), {}, "malformed multipart body: no delimiter where one is due"},
      {"a head without end",
       "--B0\r\n" + std::string(5000, 'h'),
       {},
       "malformed multipart body: a part head that is too long"},
      {"another boundary",
       "--B1\r\nContent-Range: bytes 0-0/9\r\n\r\n0\r\n--B1--\r\n",
       {},
       "malformed multipart body: the body ends before its closing delimiter"},
  };
  for (const Case& c : cases) {
    // The first size feeds the whole body at once; size 1 splits every delimiter, line end and
    // header. The expected parts and error are the same for each size, so the result must not
    // depend on where reads happen to break.
    for (std::size_t piece : {c.body.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", pieces of " << piece);
      const Seen seen = parse_in_pieces(c.body, piece);
      EXPECT_EQ(seen.error, c.error);
      EXPECT_EQ(seen.parts, c.parts);
    }
  }
}

TEST(ByteRangesParser, TheCallersErrorStopsTheBody) {
  // The range callback refuses the first part it is given, and the byte callback accepts anything,
  // so the only error can come from the range.
  ByteRangesParser parser(
      "B0", [](const ContentRange&) -> Result<void> { return fail(std::string("not this range")); },
      [](std::span<const char>) -> Result<void> { return {}; });
  const std::string body = test::reply::multipart_body("abc", {{0, 0}, {2, 2}}, "B0");
  auto fed = parser.feed(body);
  // An ASSERT, because reading error() below needs a failed result.
  ASSERT_FALSE(fed.has_value());
  // The caller's message comes back unchanged, without the "malformed multipart body" prefix of
  // the parser's own errors.
  EXPECT_EQ(fed.error(), "not this range");
}

}  // namespace
}  // namespace orvanta
