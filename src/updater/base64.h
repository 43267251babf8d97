#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#include <string>
#include <string_view>

namespace orvanta {

// The encoding of `bytes`; never fails.
std::string base64_encode(std::string_view bytes);

// The value of an HTTP Basic Authorization header (RFC 7617): "Basic " and the
// Base64 of `user` ":" `password`. The result carries the password: it must
// never reach a log line or an error text.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace orvanta
