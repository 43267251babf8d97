#include "request_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

namespace orvanta::detail {

Result<std::string> parse_url(const std::string* base, const std::string& text, const std::string& known_url) {
  CURLU* u = curl_url();
  CURLUcode rc = CURLUE_OK;
  if (base != nullptr) rc = curl_url_set(u, CURLUPART_URL, base->c_str(), 0);
  // A game file's name may hold a space ("Orvanta Racing.exe"): it is sent
  // encoded. curl 7.88 encodes before it looks for spaces; curl 8 refuses the
  // whole URL unless spaces are allowed, and then encodes them alike.
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME);
  }
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    if (base != nullptr) {
      return fail(known_url + ": Bad Header: invalid Location \"" + text + "\": " + curl_url_strerror(rc));
    }
    return fail(std::string("Bad URL: ") + curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* full = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  rc = curl_url_get(u, CURLUPART_URL, &full, 0);
  std::string scheme_text = scheme != nullptr ? scheme : "";
  std::string full_text = full != nullptr ? full : "";
  curl_free(scheme);
  curl_free(full);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(std::string("Bad URL: ") + curl_url_strerror(rc));
  // Only TLS: the request carries the download password, and a redirect to a
  // plain connection would hand the file to anyone on the way.
  if (scheme_text != "https") return fail(full_text + ": Unknown Scheme: " + scheme_text);
  return full_text;
}

namespace {

// Scheme, host and port of a URL as the request would use them, and whether
// it names a user or password; none when it does not parse.
struct Origin {
  std::string scheme, host, port;
  bool has_user_info = false;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    Origin o;
    auto part = [&](CURLUPart which, unsigned flags, std::string& to) {
      char* text = nullptr;
      if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text != nullptr) to = text;
      curl_free(text);
      return !to.empty();
    };
    std::string user, password;
    part(CURLUPART_SCHEME, 0, o.scheme);
    part(CURLUPART_HOST, 0, o.host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, o.port);
    o.has_user_info = part(CURLUPART_USER, 0, user) || part(CURLUPART_PASSWORD, 0, password);
    std::transform(o.host.begin(), o.host.end(), o.host.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    out = std::move(o);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// The Authorization header goes with the first request only, so that request
// must reach the configured server: a server path that turns the base URL
// into user information ("@other-host/...") would send it elsewhere.
bool same_origin(const std::string& url, const std::string& base) {
  auto a = origin_of(url);
  auto b = origin_of(base);
  return a && b && !a->has_user_info && !b->has_user_info && a->scheme == b->scheme && a->host == b->host &&
         a->port == b->port;
}

}  // namespace orvanta::detail
