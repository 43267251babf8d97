#include "cache_headers.h"

#include <curl/curl.h>

#include <charconv>
#include <ctime>

#include "base/ascii.h"

namespace orvanta::publish {
namespace {

struct Directive {
  std::string name;
  std::optional<std::string> value;
};

// The directives of a Cache-Control value: "no-cache, max-age=60,
// s-maxage=\"30\"" and the like. Names are compared without case.
std::optional<Directive> find_directive(std::string_view cache_control, std::string_view name) {
  std::size_t start = 0;
  while (start <= cache_control.size()) {
    const std::size_t comma = std::min(cache_control.find(',', start), cache_control.size());
    const std::string item = trim(cache_control.substr(start, comma - start));
    start = comma + 1;
    const std::size_t equals = item.find('=');
    if (!iequals(trim(item.substr(0, equals)), name)) continue;
    Directive d{std::string(name), std::nullopt};
    if (equals != std::string::npos) {
      std::string value = trim(item.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      d.value = std::move(value);
    }
    return d;
  }
  return std::nullopt;
}

// A delta-seconds value; one that cannot be read counts as 0, which leaves
// the response stale at once.
long long seconds_of(const Directive& d) {
  long long n = 0;
  const std::string& v = d.value.value_or("");
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return 1LL << 31;  // what a cache takes for "very long"
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return 0;
  return n;
}

std::string too_long(std::string_view path, long long seconds, std::string_view because) {
  return std::string(path) + " may be kept by caches for " + std::to_string(seconds) + " seconds (" +
         std::string(because) + ") - players get a new release that much later; serve it with " +
         "\"Cache-Control: no-cache\"";
}

// A hit as caches word it: "HIT", "Hit from cloudfront", "TCP_HIT", "STALE"
// (a kept copy handed out past its time).
bool reads_as_hit(std::string_view value) {
  std::string lower;
  for (const char c : value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower.starts_with("hit") || lower.find("_hit") != std::string::npos || lower.starts_with("stale");
}

}  // namespace

std::optional<std::string> kept_copy_warning(std::string_view path, const CopyMarks& marks) {
  std::optional<std::string> mark;
  if (marks.age) {
    long long seconds = 0;
    const std::string age = trim(*marks.age);
    const auto [end, ec] = std::from_chars(age.data(), age.data() + age.size(), seconds);
    if ((ec == std::errc() && end == age.data() + age.size() && seconds > 0) || ec == std::errc::result_out_of_range) {
      mark = "Age: " + age;
    }
  }
  if (!mark && marks.x_varnish && trim(*marks.x_varnish).find(' ') != std::string::npos) {
    mark = "X-Varnish: " + trim(*marks.x_varnish);
  }
  if (!mark && marks.x_cache && reads_as_hit(trim(*marks.x_cache))) mark = "X-Cache: " + trim(*marks.x_cache);
  if (!mark && marks.cache_status && reads_as_hit(trim(*marks.cache_status))) {
    mark = "cache status " + trim(*marks.cache_status);
  }
  if (!mark) return std::nullopt;
  return std::string(path) + " came from a cache's copy (" + *mark +
         ") - players get a new release only once the cache asks the server again; have it pass every request for " +
         "latest.json, manifest.json and their .sig to the server (as server/cache/orvanta.vcl does)";
}

std::optional<std::string> cache_warning(std::string_view path, const CachingHeaders& headers) {
  if (headers.cache_control) {
    const std::string_view cc = *headers.cache_control;
    // Not kept by a shared cache at all, or asked for again every time.
    if (find_directive(cc, "no-store") || find_directive(cc, "private")) return std::nullopt;
    if (auto no_cache = find_directive(cc, "no-cache"); no_cache && !no_cache->value) return std::nullopt;
    // s-maxage is the shared caches' own and wins over max-age.
    for (const std::string_view name : {"s-maxage", "max-age"}) {
      if (auto d = find_directive(cc, name)) {
        const long long seconds = seconds_of(*d);
        if (seconds <= MAX_DESCRIPTOR_CACHE_SECONDS) return std::nullopt;
        return too_long(path, seconds, "Cache-Control: " + std::string(cc));
      }
    }
  }
  if (headers.expires) {
    const std::time_t expires = curl_getdate(headers.expires->c_str(), nullptr);
    const std::time_t date = headers.date ? curl_getdate(headers.date->c_str(), nullptr) : std::time(nullptr);
    // An Expires that cannot be read means "already expired".
    if (expires < 0 || date < 0 || expires - date <= MAX_DESCRIPTOR_CACHE_SECONDS) return std::nullopt;
    return too_long(path, static_cast<long long>(expires - date), "Expires: " + *headers.expires);
  }
  if (headers.last_modified) {
    return std::string(path) +
           " has neither Cache-Control nor Expires, so caches may keep it as long as they guess fit (commonly a "
           "tenth of its age) - serve it with \"Cache-Control: no-cache\"";
  }
  return std::nullopt;
}

}  // namespace orvanta::publish
