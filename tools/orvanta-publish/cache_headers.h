#pragma once
// How long a cache between the server and the players (a CDN, a proxy) may
// hand out a response without asking the server again, read from the
// response's headers as a shared cache reads them.
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::publish {

// The headers that decide it, as the server sent them (none when absent).
struct CachingHeaders {
  std::optional<std::string> cache_control;
  std::optional<std::string> expires;
  std::optional<std::string> date;
  std::optional<std::string> last_modified;
};

// Responses a cache keeps longer than this delay a release by as much.
inline constexpr long long MAX_DESCRIPTOR_CACHE_SECONDS = 60;

// A warning about the response for `path` when a shared cache may keep it
// for more than MAX_DESCRIPTOR_CACHE_SECONDS: an s-maxage or max-age above
// that, an Expires that far after Date, or no lifetime at all next to a
// Last-Modified (a cache may then guess one). None when the response may not
// be kept (no-store, private) or must be asked for again every time
// (no-cache, an Expires in the past or one that cannot be read).
std::optional<std::string> cache_warning(std::string_view path, const CachingHeaders& headers);

// The marks a cache leaves on an answer it gave from its own copy, as the
// server's answer carried them (none when absent).
struct CopyMarks {
  std::optional<std::string> age;           // Age: seconds the copy has been kept
  std::optional<std::string> x_varnish;     // X-Varnish: two request numbers on a hit
  std::optional<std::string> x_cache;       // X-Cache: "HIT", "Hit from ..." and the like
  std::optional<std::string> cache_status;  // X-Cache-Status or CF-Cache-Status: "HIT", "STALE"...
};

// A warning that the answer for `path` came from a cache's copy rather than
// from the server: an Age above 0, two numbers in X-Varnish, or an X-Cache
// or cache status that reads as a hit. Whatever the server's own headers
// say, such a cache hands out an old latest.json after a release. None when
// nothing marks the answer as a kept copy.
std::optional<std::string> kept_copy_warning(std::string_view path, const CopyMarks& marks);

}  // namespace orvanta::publish
