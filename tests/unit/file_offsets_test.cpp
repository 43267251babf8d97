// Reads at an offset and truncation of the platform's files: what the update
// of a file from its installed copy relies on, on Linux and on Windows alike.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

// The update builds a part file out of order reads of the installed copy,
// and cuts a part file back to the bytes it can keep.
TEST(PlatformFile, ReadAtAnyOffsetAndTruncateAnAppendedFile) {
  test::TempDir dir;
  auto p = dir / "f.bin";
  test::write_file(p, "0123456789");
  auto r = platform::File::open_read(p);
  ASSERT_TRUE(r.has_value()) << r.error();
  struct Case {
    std::uint64_t offset;
    std::size_t size;
    std::string expected;
  };
  const Case cases[] = {{7, 3, "789"}, {2, 4, "2345"}, {8, 10, "89"}, {10, 4, ""}, {1ull << 40, 4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.size, '\0');
    auto got = r->read_at(c.offset, buf.data(), buf.size());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(buf.substr(0, *got), c.expected);
  }
  auto a = platform::File::open_append(p);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(a->truncate(4).has_value());
  ASSERT_TRUE(a->write_all("xy").has_value());
  ASSERT_TRUE(a->truncate(0).has_value());
  ASSERT_TRUE(a->write_all("z").has_value());
  ASSERT_TRUE(a->close().has_value());
  EXPECT_EQ(test::read_file(p), "z") << "the next write goes at the new end";
}

}  // namespace
}  // namespace orvanta
