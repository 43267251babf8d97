#include "updater/transport/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

TEST(Base64, BasicAuthorizationJoinsUserAndPasswordWithAColon) {
  struct Case {
    std::string user;
    std::string password;
    const char* header;
  };
  const Case cases[] = {
      // RFC 7617, section 2.
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"ovr", "Ab3dE5gH7jK9mN1pQ3sT", "Basic b3ZyOkFiM2RFNWdIN2pLOW1OMXBRM3NU"},
      // An empty password still carries the colon; a colon inside the password is kept.
      {"ovr", "", "Basic b3ZyOg=="},
      {"ovr", "a:b", "Basic b3ZyOmE6Yg=="},
      // Empty credentials are the colon alone, and each length modulo 3 pads
      // as RFC 4648 says: two "=", one, none.
      {"", "", "Basic Og=="},
      {"a", "", "Basic YTo="},
      {"a", "b", "Basic YTpi"},
      // The standard alphabet's last two letters ('+' and '/', not the
      // URL-safe '-' and '_'), bytes above 0x7f and NUL bytes.
      {"\xfb\xff", "", "Basic +/86"},
      {"\xff", "", "Basic /zo="},
      {std::string(1, '\0'), std::string(1, '\0'), "Basic ADoA"},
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
