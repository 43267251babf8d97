#pragma once
// Where a request may go: the URL rules of the transport, on curl's own URL
// parser so that what is checked is what curl will connect to. Private to the
// updater.
#include <string>

#include "base/result.h"

namespace orvanta::detail {

// The URL `text` as the request will use it, resolved against `base` when one
// is given (a redirect's Location), with blanks and non-ASCII percent-encoded.
// Fails with "Bad URL: {reason}" for a URL that does not parse, "{known_url}:
// Bad Header: invalid Location \"{text}\": {reason}" for a Location that does
// not, or "{url}: Unknown Scheme: {scheme}" for anything but https.
[[nodiscard]] Result<std::string> parse_url(const std::string* base, const std::string& text,
                                            const std::string& known_url);

// Whether `url` has the scheme, host and port of `base` and neither names a
// user or password; false when either does not parse.
bool same_origin(const std::string& url, const std::string& base);

}  // namespace orvanta::detail
