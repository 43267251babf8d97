#pragma once
// The HTTP Basic credentials of the download server.
#include <string>
#include <string_view>

namespace orvanta {

// The value of an HTTP Basic Authorization header (RFC 7617): "Basic " and the
// Base64 (standard alphabet, "=" padding) of `user` ":" `password`. The result
// carries the password: it must never reach a log line or an error text.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace orvanta
