#include <algorithm>

#include "platform/platform.h"
#include "transfer.h"

namespace orvanta::detail {

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string time_limit_reached(Transfer& t, Clock::time_point now, int& wait_ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const TransportOptions& o = t.options;
  auto until = [&](Clock::time_point when) {
    auto left = duration_cast<milliseconds>(when - now).count() + 1;
    wait_ms = static_cast<int>(std::clamp<long long>(left, 0, wait_ms));
  };
  if (now >= t.deadline) return "not complete within " + duration_text(o.total_timeout);
  if (t.deadline != Clock::time_point::max()) until(t.deadline);
  if (!t.connected) return {};
  if (now - t.last_byte >= o.read_timeout) return "no data for " + duration_text(o.read_timeout);
  until(t.last_byte + o.read_timeout);
  if (o.min_bytes_per_second > 0 && o.min_speed_window.count() > 0) {
    if (now - t.window_start >= o.min_speed_window) {
      const auto floor = static_cast<std::uint64_t>(o.min_bytes_per_second) *
                         static_cast<std::uint64_t>(o.min_speed_window.count()) / 1000;
      // A span in which nothing came at all is left to the read time-out.
      if (t.window_bytes > 0 && t.window_bytes < floor) {
        return "less than " + std::to_string(o.min_bytes_per_second) + " bytes/s for " +
               duration_text(o.min_speed_window);
      }
      t.window_start = now;
      t.window_bytes = 0;
    }
    until(t.window_start + o.min_speed_window);
  }
  return {};
}

namespace {

std::string curl_detail(const Transfer& t) {
  if (t.errbuf[0] != '\0') return t.errbuf;
  return curl_easy_strerror(t.result);
}

// The system's text for a failed connect. curl records errno for connect
// failures only (and keeps it after a failed first address), so it is read
// for nothing else.
std::string os_error_of(const Transfer& t) {
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno == 0) return {};
  return ": " + platform::os_error_text(static_cast<int>(os_errno));
}

}  // namespace

// The transport error of a request that ended before its response head.
std::string transport_error(const std::string& url, const Transfer& t) {
  switch (t.result) {
    case CURLE_URL_MALFORMAT:
      return url + ": Bad URL: " + curl_detail(t);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return url + ": Dns Failed: " + curl_detail(t);
    case CURLE_COULDNT_CONNECT: {
      std::string os = os_error_of(t);
      return url + ": Connection Failed: Connect error" + (os.empty() ? ": " + curl_detail(t) : os);
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected) {
        return url + ": Connection Failed: Connect error: timed out after " + duration_text(t.options.connect_timeout);
      }
      return url + ": Network Error: " + curl_detail(t);
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.tls.failure.empty()) return url + ": Network Error: " + curl_detail(t);
      return url + ": Connection Failed: TLS error: " + t.tls.failure;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return url + ": Connection Failed: TLS error: " + curl_detail(t);
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: this is the reply's HTTP version
    case CURLE_WEIRD_SERVER_REPLY: {
      // Once the status line has been understood, what follows is a header.
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      return url + (code > 0 ? ": Bad Header: " : ": Bad Status: ") + curl_detail(t);
    }
    default:
      return url + ": Network Error: " + curl_detail(t);
  }
}

// The read error of a body whose transfer has ended with `t.result`.
std::string read_error_text(const Transfer& t) {
  if (t.result == CURLE_PARTIAL_FILE) return "response body closed before all bytes were read";
  return curl_detail(t);
}

std::string read_timeout_text(const Transfer& t) { return "timed out reading response body (" + t.timed_out + ")"; }

}  // namespace orvanta::detail
