#include "updater/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>

#include "base/ascii.h"
#include "connection_handover.h"
#include "platform/platform.h"
#include "request_url.h"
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

  // The caller's sink while read_body runs; curl hands it every piece of the
  // body as it arrives. What the sink said stops the transfer.
  const BodySink* sink = nullptr;
  bool sink_stopped = false;  // the sink had enough, or failed with `sink_error`
  bool sink_fed = false;      // pieces came since the sink last heard "nothing more for now"
  std::optional<std::string> sink_error;
  std::exception_ptr sink_threw;  // carried past curl's C frames, rethrown by read_body

  TlsCheck tls;  // what refused the server, where our own code checks it

  bool finished = false;
  CURLcode result = CURLE_OK;
  bool connected = false;
  Clock::time_point last_byte;
  // The speed floor's current span: bytes of head and body since it began.
  Clock::time_point window_start;
  std::uint64_t window_bytes = 0;
  Clock::time_point head_at;  // when the head was complete (and the body paused)
  Clock::time_point deadline = Clock::time_point::max();
  // Which time limit ended the wait ("no data for 120 s"), once one has.
  std::string timed_out;
  // The connection opened ahead for this request, and the next one's.
  SocketHandover handover;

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
using detail::parse_url;
using detail::same_origin;
using detail::Transfer;

constexpr int kMaxRedirects = 5;  // the fifth redirect response in a row fails

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
  t->window_bytes += len;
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
      t->head_at = Clock::now();
      // The body waits in curl until the caller, having seen the head, hands
      // it a sink (or drops the response).
      curl_easy_pause(t->easy, CURLPAUSE_RECV);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return len;
}

// Hands `piece` to the sink (an empty one: nothing more has come for now) and
// keeps its answer. Returns false once the sink wants no more.
bool feed_sink(Transfer& t, std::span<const char> piece) {
  const auto begun = Clock::now();
  try {
    auto step = (*t.sink)(piece);
    if (!step) t.sink_error = std::move(step).error();
    t.sink_stopped = !step || *step == SinkStep::Enough;
  } catch (...) {
    t.sink_threw = std::current_exception();
    t.sink_stopped = true;
  }
  t.sink_fed = !piece.empty();
  // Silence is counted from here: the time the sink spent (writing to disk,
  // say) is not the connection's.
  t.last_byte = Clock::now();
  t.window_start += t.last_byte - begun;
  return !t.sink_stopped;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  // Without a sink (a pause at the head that did not hold) the piece has no
  // place to go: the transfer fails rather than losing it.
  if (t->sink == nullptr || t->sink_stopped) return CURL_WRITEFUNC_ERROR;
  t->window_bytes += len;
  return feed_sink(*t, std::span<const char>(data, len)) ? len : CURL_WRITEFUNC_ERROR;
}

// Which time limit, if any, ends the wait at `now`: its text for the
// parentheses of the read time-out ("no data for 120 s"), else empty. Also
// moves the speed floor on to its next span. Sets `wait_ms` to the time until
// the next limit could fall due.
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

// Once this request's TCP connection is up, the next request's is started,
// so that it is ready by the time this exchange is over.
void open_next_when_connected(Transfer& t) {
  curl_off_t connect_time = 0;
  curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_time);
  if (connect_time > 0 || t.head_done) t.handover.open_next(t.easy);
}

// Drives the transfer until `ready()` holds or it has ended. Returns false
// when a time limit of the read ended it first (named in `t.timed_out`).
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
    if (t.handover.opener != nullptr && !t.handover.next_started) open_next_when_connected(t);
    if (ready() || t.finished) return true;
    // Before waiting, the sink may write out what it has gathered.
    if (t.sink_fed && !feed_sink(t, {})) return true;
    auto now = Clock::now();
    if (!t.connected) {
      // The read time-out starts once the connection (TLS included) is up;
      // before that the connect time-out, enforced by curl, applies.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) {
        t.connected = true;
        t.last_byte = std::max(t.last_byte, now);
        t.window_start = now;
        t.window_bytes = 0;
      }
    }
    int wait_ms = 1000;
    t.timed_out = time_limit_reached(t, now, wait_ms);
    if (!t.timed_out.empty()) return false;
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

// Whether the transfer ended before its TLS handshake was through on a
// connection opened ahead. A time-out is not retried: the connect time-out
// has passed already.
bool spare_failed(const Transfer& t) {
  return !t.head_done && !t.connected && t.handover.handed != CURL_SOCKET_BAD && t.result != CURLE_OPERATION_TIMEDOUT;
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
// `take_spare`: whether it may take the connection opened ahead for it.
Result<detail::TransferPtr> start_transfer(const std::string& url, const std::string* authorization,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           const TransportOptions& options, detail::TrustContext& trust,
                                           bool take_spare = true) {
  detail::TransferPtr t(new Transfer);
  t->options = options;
  t->handover.opener = options.next_connection;
  t->handover.take = take_spare;
  t->handover.connect_timeout = options.connect_timeout;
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
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTPHEADER, t->header_list);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, t.get());
  if (rc == CURLE_OK) rc = detail::apply_trust(e, trust, t->tls);
  if (rc == CURLE_OK) rc = t->handover.attach(e);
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
  // The total time-out spans every hop.
  const auto deadline =
      options_.total_timeout.count() > 0 ? Clock::now() + options_.total_timeout : Clock::time_point::max();
  for (int redirects = 0;;) {
    const std::string* authorization = redirects == 0 ? &authorization_ : nullptr;
    auto t = start_transfer(target, authorization, headers_, options_, **trust);
    if (!t) return fail(t.error());
    (*t)->deadline = deadline;
    // The next request begins where this one began, not where a redirect
    // took it: only the first hop opens its connection.
    if (redirects > 0) (*t)->handover.next_started = true;
    bool in_time = pump(**t, [&] { return (*t)->head_done; });
    if (in_time && spare_failed(**t)) {
      // The server may have closed the connection opened ahead just as it
      // was taken: the hop starts again on a connection of its own.
      const bool next_started = (*t)->handover.next_started;
      t = start_transfer(target, authorization, headers_, options_, **trust, false);
      if (!t) return fail(t.error());
      (*t)->deadline = deadline;
      (*t)->handover.next_started = next_started;
      in_time = pump(**t, [&] { return (*t)->head_done; });
    }
    Transfer& tr = **t;
    if (!tr.head_done) {
      if (!in_time) {
        return fail(current + ": Network Error: timed out reading response (" + tr.timed_out + ")");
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

expected<void, BodyError> Response::read_body(const BodySink& sink) && {
  Transfer& t = *transfer_;
  t.sink = &sink;
  // The caller's time between send() and this call is not silence either,
  // nor slowness.
  const auto now = Clock::now();
  if (t.head_done) t.window_start += now - std::max(t.head_at, t.window_start);
  t.last_byte = std::max(t.last_byte, now);
  // Resuming hands over what arrived with the head; the sink may stop there.
  // A body that broke in the head's own read has ended already.
  CURLcode resumed = t.finished ? CURLE_OK : curl_easy_pause(t.easy, CURLPAUSE_CONT);
  bool in_time = true;
  if (resumed == CURLE_OK && !t.sink_stopped) in_time = pump(t, [] { return false; });
  t.sink = nullptr;
  if (t.sink_threw) std::rethrow_exception(t.sink_threw);
  if (t.sink_error) return unexpected(BodyError{BodyError::Source::Sink, std::move(*t.sink_error)});
  if (t.sink_stopped) return {};
  if (resumed != CURLE_OK) return unexpected(BodyError{BodyError::Source::Read, curl_easy_strerror(resumed)});
  if (!in_time) return unexpected(BodyError{BodyError::Source::Read, read_timeout_text(t)});
  if (t.result != CURLE_OK) return unexpected(BodyError{BodyError::Source::Read, read_error_text(t)});
  return {};
}

Result<std::string> Response::read_all(std::size_t max_bytes) && {
  try {
    // Kept only while within the limit, so a body that is too long never
    // grows the string past it.
    std::string body;
    auto read = std::move(*this).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
      if (piece.size() > max_bytes - body.size()) {
        return fail("response body larger than " + std::to_string(max_bytes) + " bytes");
      }
      body.append(piece.data(), piece.size());
      return SinkStep::More;
    });
    if (!read) return fail(std::move(read).error().text);
    return body;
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
