#include "platform/platform.h"
#include "transfer.h"

namespace orvanta::detail {

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string time_limit_text(TimeLimit limit, const TransportOptions& o) {
  switch (limit) {
    case TimeLimit::Total:
      return "not complete within " + duration_text(o.total_timeout);
    case TimeLimit::Silence:
      return "no data for " + duration_text(o.read_timeout);
    case TimeLimit::SpeedFloor:
      return "less than " + std::to_string(o.min_bytes_per_second) + " bytes/s for " +
             duration_text(o.min_speed_window);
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
TransportError transport_error(const std::string& url, const Transfer& t) {
  using Kind = TransportError::Kind;
  auto error = [](Kind kind, std::string text) { return TransportError{kind, 0, std::move(text)}; };
  switch (t.result) {
    case CURLE_URL_MALFORMAT:
      return error(Kind::BadUrl, url + ": Bad URL: " + curl_detail(t));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return error(Kind::Dns, url + ": Dns Failed: " + curl_detail(t));
    case CURLE_COULDNT_CONNECT: {
      std::string os = os_error_of(t);
      return error(Kind::Connect, url + ": Connection Failed: Connect error" + (os.empty() ? ": " + curl_detail(t) : os));
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (!t.connected) {
        return error(Kind::Connect, url + ": Connection Failed: Connect error: timed out after " +
                                        duration_text(t.options.connect_timeout));
      }
      return error(Kind::Network, url + ": Network Error: " + curl_detail(t));
    case CURLE_ABORTED_BY_CALLBACK: {
      if (t.tls.failure.empty()) return error(Kind::Network, url + ": Network Error: " + curl_detail(t));
      TransportError e = error(Kind::Tls, url + ": Connection Failed: TLS error: " + t.tls.failure);
      e.unknown_authority = unknown_authority(t.easy, t.tls);
      return e;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: {
      TransportError e = error(Kind::Tls, url + ": Connection Failed: TLS error: " + curl_detail(t));
      e.unknown_authority = t.result == CURLE_PEER_FAILED_VERIFICATION && unknown_authority(t.easy, t.tls);
      return e;
    }
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: this is the reply's HTTP version
    case CURLE_WEIRD_SERVER_REPLY: {
      // Once the status line has been understood, what follows is a header.
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      return error(Kind::BadReply, url + (code > 0 ? ": Bad Header: " : ": Bad Status: ") + curl_detail(t));
    }
    default:
      return error(Kind::Network, url + ": Network Error: " + curl_detail(t));
  }
}

// The read error of a body whose transfer has ended with `t.result`.
std::string read_error_text(const Transfer& t) {
  if (t.result == CURLE_PARTIAL_FILE) return "response body closed before all bytes were read";
  return curl_detail(t);
}

std::string read_timeout_text(const Transfer& t) {
  return "timed out reading response body (" + time_limit_text(t.timed_out.value_or(TimeLimit::Silence), t.options) +
         ")";
}

}  // namespace orvanta::detail
