#include "updater/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/platform.h"
#include "updater/base64.h"
#include "updater/tls_trust.h"

namespace orvanta {
namespace detail {

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  TransportOptions options;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The response head, filled by on_header.
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  long status = 0;

  // Body bytes go straight into the reader's buffer (`target`); what does not
  // fit waits in `overflow`. curl is only driven while `overflow` is empty,
  // and once it holds kOverflowLimit the transfer is paused (curl keeps the
  // piece it offered), so a highly compressed body cannot balloon in memory.
  char* target = nullptr;
  std::size_t target_size = 0;
  std::size_t filled = 0;
  std::string overflow;
  std::size_t overflow_pos = 0;
  bool paused = false;

  bool finished = false;
  CURLcode result = CURLE_OK;
  bool connected = false;
  Clock::time_point last_byte;
  std::optional<std::string> read_error;  // sticky once a read has failed

  ~Transfer() {
    if (multi != nullptr) {
      if (easy != nullptr) curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

void TransferDeleter::operator()(Transfer* t) const { delete t; }

}  // namespace detail

namespace {

using detail::Clock;
using detail::Transfer;

constexpr int kMaxRedirects = 5;  // the fifth redirect response in a row fails
constexpr std::size_t kOverflowLimit = 256 * 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (iequals(it->first, name)) return it->second;
  }
  return std::nullopt;
}

// "300 ms", or "120 s" for whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->last_byte = Clock::now();
  if (t->head_done) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new head (after an interim 1xx response)
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 0) {
      t->status = code;
      t->head_done = true;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->last_byte = Clock::now();
  size_t take = std::min(len, t->target_size - t->filled);
  if (take == 0 && t->overflow.size() - t->overflow_pos >= kOverflowLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (take > 0) {
    std::memcpy(t->target + t->filled, data, take);
    t->filled += take;
  }
  if (take < len) t->overflow.append(data + take, len - take);
  return len;
}

// Drives the transfer until `ready()` holds or it has ended. Returns false
// when nothing arrived for the read time-out once the connection was up.
template <class Ready>
bool pump(Transfer& t, Ready ready) {
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        t.finished = true;
        t.result = msg->data.result;
      }
    }
    if (mc != CURLM_OK && !t.finished) {
      t.finished = true;
      t.result = CURLE_OUT_OF_MEMORY;
      std::snprintf(t.errbuf, sizeof t.errbuf, "%s", curl_multi_strerror(mc));
    }
    if (ready() || t.finished) return true;
    auto now = Clock::now();
    if (!t.connected) {
      // The read time-out starts once the connection (TLS included) is up;
      // before that the connect time-out, enforced by curl, applies.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) {
        t.connected = true;
        t.last_byte = std::max(t.last_byte, now);
      }
    }
    int wait_ms = 1000;
    if (t.connected) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_byte);
      if (idle >= t.options.read_timeout) return false;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, (t.options.read_timeout - idle).count() + 1));
    }
    curl_multi_poll(t.multi, nullptr, 0, wait_ms, nullptr);
  }
}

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

std::string read_timeout_text(const Transfer& t) {
  return "timed out reading response body (no data for " + duration_text(t.options.read_timeout) + ")";
}

// Parses (and, against `base`, resolves) a URL the way the request will use it.
Result<std::string> parse_url(const std::string* base, const std::string& text, const std::string& known_url) {
  CURLU* u = curl_url();
  CURLUcode rc = CURLUE_OK;
  if (base != nullptr) rc = curl_url_set(u, CURLUPART_URL, base->c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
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

// The Authorization header goes with the first request only, so that request
// must reach the configured server: a server path that turns the base URL
// into user information ("@other-host/...") would send it elsewhere.
bool same_origin(const std::string& url, const std::string& base) {
  auto a = origin_of(url);
  auto b = origin_of(base);
  return a && b && !a->has_user_info && !b->has_user_info && a->scheme == b->scheme && a->host == b->host &&
         a->port == b->port;
}

}  // namespace

// ---- Request ----

Request::Request(std::string url, std::string origin, std::string authorization, std::optional<std::string> ca_file,
                 TransportOptions options)
    : url_(std::move(url)),
      origin_(std::move(origin)),
      authorization_(std::move(authorization)),
      ca_file_(std::move(ca_file)),
      options_(options) {}

Request& Request::add_header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request authorized_get(std::string url, const Settings& s, const TransportOptions& o) {
  return Request(std::move(url), s.download_base_url, basic_authorization(s.download_user, s.download_password),
                 s.ca_file, o);
}

namespace {

// A configured transfer for one hop, already started on its own multi handle.
Result<detail::TransferPtr> start_transfer(const std::string& url, const std::string* authorization,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           const TransportOptions& options, detail::TrustContext& trust) {
  detail::TransferPtr t(new Transfer);
  t->options = options;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return fail(url + ": Network Error: out of memory");

  bool has_range = false;
  bool has_encoding = false;
  for (const auto& [name, value] : extra) {
    has_range = has_range || iequals(name, "Range");
    has_encoding = has_encoding || iequals(name, "Accept-Encoding");
    t->header_list = curl_slist_append(t->header_list, (name + ": " + value).c_str());
  }
  if (authorization != nullptr) {
    t->header_list = curl_slist_append(t->header_list, ("Authorization: " + *authorization).c_str());
  }
  // A resumed download must receive the file's own bytes, so a ranged request
  // does not ask for gzip; a gzip body is still decoded whenever one comes.
  if (has_range && !has_encoding) t->header_list = curl_slist_append(t->header_list, "Accept-Encoding:");

  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, without the Authorization header
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTPHEADER, t->header_list);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, t.get());
  if (rc == CURLE_OK) rc = detail::apply_trust(e, trust);
  if (rc != CURLE_OK) return fail(url + ": Network Error: " + curl_easy_strerror(rc));
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    curl_multi_cleanup(t->multi);
    t->multi = nullptr;
    return fail(url + ": Network Error: cannot start the request");
  }
  t->last_byte = Clock::now();
  return t;
}

}  // namespace

Result<Response> Request::send(int* failed_status) && {
  if (failed_status != nullptr) *failed_status = 0;
  init_curl_once();
  auto trust = detail::trust_context(ca_file_);
  if (!trust) return fail(url_ + ": Connection Failed: " + trust.error());

  auto first = parse_url(nullptr, url_, url_);
  if (!first) return fail(first.error());
  if (!same_origin(*first, origin_)) return fail(url_ + ": Bad URL: not on the download server " + origin_);
  std::string current = url_;  // as the caller wrote it, for the texts
  std::string target = *first;
  for (int redirects = 0;;) {
    auto t = start_transfer(target, redirects == 0 ? &authorization_ : nullptr, headers_, options_, **trust);
    if (!t) return fail(t.error());
    Transfer& tr = **t;
    bool in_time = pump(tr, [&] { return tr.head_done; });
    if (!tr.head_done) {
      if (!in_time) {
        return fail(current + ": Network Error: timed out reading response (no data for " +
                    duration_text(options_.read_timeout) + ")");
      }
      if (tr.result == CURLE_OK) return fail(current + ": Bad Status: no response");
      return fail(transport_error(current, tr));
    }
    long status = tr.status;
    if (status >= 300 && status <= 398) {
      if (auto location = find_header(tr.headers, "Location")) {
        if (++redirects == kMaxRedirects) {
          return fail(current + ": Too Many Redirects: reached max redirects (" + std::to_string(kMaxRedirects) + ")");
        }
        auto next = parse_url(&target, *location, current);
        if (!next) return fail(next.error());
        target = *next;
        current = *next;
        continue;
      }
    }
    if (status >= 400) {
      if (failed_status != nullptr) *failed_status = static_cast<int>(status);
      std::string text = current + ": status code " + std::to_string(status);
      if (redirects > 0) text += " (redirected from " + url_ + ")";
      return fail(text);
    }
    return Response(std::move(*t), current);
  }
}

// ---- Response ----

Response::Response(detail::TransferPtr transfer, std::string url)
    : transfer_(std::move(transfer)), url_(std::move(url)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return static_cast<int>(transfer_->status); }

const std::string& Response::url() const { return url_; }

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(transfer_->headers, name);
}

namespace {

// Bytes that did not fit the previous reader's buffer are handed out first.
std::size_t take_overflow(Transfer& t, std::span<char> buffer) {
  std::size_t n = std::min(buffer.size(), t.overflow.size() - t.overflow_pos);
  std::memcpy(buffer.data(), t.overflow.data() + t.overflow_pos, n);
  t.overflow_pos += n;
  if (t.overflow_pos == t.overflow.size()) {
    t.overflow.clear();
    t.overflow_pos = 0;
  }
  return n;
}

// A read that failed fails every later read with the same text.
Result<std::size_t> fail_read(Transfer& t, std::string text) {
  t.read_error = std::move(text);
  return fail(*t.read_error);
}

// A transfer that has ended: 0 after the whole body, otherwise its read error.
Result<std::size_t> end_of_body(Transfer& t) {
  if (t.result == CURLE_OK) return std::size_t{0};
  return fail_read(t, read_error_text(t));
}

// Points the body callback at `buffer` until detach_target().
void attach_target(Transfer& t, std::span<char> buffer) {
  t.target = buffer.data();
  t.target_size = buffer.size();
  t.filled = 0;
}

// The number of bytes the body callback put into the reader's buffer.
std::size_t detach_target(Transfer& t) {
  std::size_t n = t.filled;
  t.target = nullptr;
  t.target_size = 0;
  t.filled = 0;
  return n;
}

// Drives the transfer until bytes arrive in `buffer`, the transfer ends or
// the connection stays silent for the read time-out.
Result<std::size_t> receive_into(Transfer& t, std::span<char> buffer) {
  attach_target(t, buffer);
  // The time-out counts the wait inside this read, not the caller's time
  // between reads (writing the previous piece to disk, say).
  t.last_byte = std::max(t.last_byte, Clock::now());
  if (t.paused) {
    t.paused = false;
    // Hands over the piece curl kept back, then lets it read on.
    if (CURLcode rc = curl_easy_pause(t.easy, CURLPAUSE_CONT); rc != CURLE_OK && t.filled == 0) {
      (void)detach_target(t);
      return fail_read(t, curl_easy_strerror(rc));
    }
  }
  bool in_time = true;
  if (t.filled == 0) in_time = pump(t, [&] { return t.filled > 0; });
  const std::size_t n = detach_target(t);
  if (n > 0) return n;  // a failure that came with these bytes is reported by the next read
  if (!in_time) return fail_read(t, read_timeout_text(t));
  return end_of_body(t);
}

}  // namespace

Result<std::size_t> Response::read(std::span<char> buffer) {
  Transfer& t = *transfer_;
  if (buffer.empty()) return std::size_t{0};
  if (t.overflow_pos < t.overflow.size()) return take_overflow(t, buffer);
  if (t.read_error) return fail(*t.read_error);
  if (t.finished) return end_of_body(t);
  return receive_into(t, buffer);
}

expected<void, BodyError> Response::read_body(const std::function<Result<void>(std::span<const char>)>& sink) && {
  constexpr std::size_t kBuffer = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[kBuffer]);
  for (;;) {
    auto n = read(std::span<char>(buffer.get(), kBuffer));
    if (!n) return unexpected(BodyError{BodyError::Source::Read, std::move(n).error()});
    if (*n == 0) return {};
    if (auto written = sink(std::span<const char>(buffer.get(), *n)); !written) {
      return unexpected(BodyError{BodyError::Source::Sink, std::move(written).error()});
    }
  }
}

Result<std::string> Response::read_all(std::size_t max_bytes) && {
  constexpr std::size_t kStep = 64 * 1024;
  try {
    // Read in pieces and kept only while within the limit, so a body that is
    // too long never grows the buffer past it.
    std::unique_ptr<char[]> piece(new char[kStep]);
    std::string body;
    for (;;) {
      auto n = read(std::span<char>(piece.get(), kStep));
      if (!n) return fail(std::move(n).error());
      if (*n == 0) return body;
      if (*n > max_bytes - body.size()) {
        return fail("response body larger than " + std::to_string(max_bytes) + " bytes");
      }
      body.append(piece.get(), *n);
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

Result<std::string> fetch_bytes(std::string_view path, const Settings& s, const TransportOptions& o,
                                std::size_t max_bytes, int* failed_status) {
  auto response = authorized_get(s.download_base_url + std::string(path), s, o).send(failed_status);
  if (!response) return fail("GET " + std::string(path) + ": " + response.error());
  auto body = std::move(*response).read_all(max_bytes);
  if (!body) return fail("read " + std::string(path) + ": " + body.error());
  return body;
}

}  // namespace orvanta
