#include "updater/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Bytes above 0x7f and the two last alphabet letters ('+' and '/', not
      // the URL-safe '-' and '_').
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
      {std::string("\xff", 1), "/w=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(base64_encode(c.in), c.out);
  }
}

TEST(Base64, BasicAuthorizationJoinsUserAndPasswordWithAColon) {
  struct Case {
    const char* user;
    const char* password;
    const char* header;
  };
  const Case cases[] = {
      // RFC 7617, section 2.
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"ovr", "Ab3dE5gH7jK9mN1pQ3sT", "Basic b3ZyOkFiM2RFNWdIN2pLOW1OMXBRM3NU"},
      // An empty password still carries the colon; a colon inside the password is kept.
      {"ovr", "", "Basic b3ZyOg=="},
      {"ovr", "a:b", "Basic b3ZyOmE6Yg=="},
      // UTF-8 is encoded as its bytes.
      {"\xc3\xa9", "x", "Basic w6k6eA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(basic_authorization(c.user, c.password), c.header);
  }
}

}  // namespace
}  // namespace orvanta
