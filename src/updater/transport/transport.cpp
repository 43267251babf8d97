#include "updater/transport/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <new>

#include "base/ascii.h"
#include "platform/platform.h"
#include "request_url.h"
#include "transfer.h"
#include "updater/transport/base64.h"
#include "updater/transport/tls_trust.h"

namespace orvanta {
namespace detail {

void TransferDeleter::operator()(Transfer* t) const { delete t; }

}  // namespace detail

namespace {

using detail::Clock;
using detail::parse_url;
using detail::read_error_text;
using detail::read_timeout_text;
using detail::same_origin;
using detail::time_limit_text;
using detail::Transfer;
using detail::transport_error;

constexpr int kMaxRedirects = 5;  // the fifth redirect response in a row fails

using Kind = TransportError::Kind;

unexpected<TransportError> failure(Kind kind, std::string text, int status = 0) {
  return unexpected(TransportError{kind, status, std::move(text)});
}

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
  // Body bytes before the caller has handed a sink over: curl 8 delivers
  // what came in the head's own read even though the header callback paused
  // the transfer (curl 7.88 holds them back). Pausing from here keeps them in
  // curl until read_body resumes it.
  if (t->sink == nullptr && t->head_done && !t->sink_stopped) return CURL_WRITEFUNC_PAUSE;
  if (t->sink == nullptr || t->sink_stopped) return CURL_WRITEFUNC_ERROR;
  t->window_bytes += len;
  return feed_sink(*t, std::span<const char>(data, len)) ? len : CURL_WRITEFUNC_ERROR;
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
    if (!t.connected && t.handover.handed != CURL_SOCKET_BAD) {
      // A connection opened ahead whose server accepted it and then said
      // nothing: the request goes on without it (see spare_failed).
      const auto due = t.handover.taken_at + t.handover.timeout;
      if (now >= due) {
        t.handover.gave_up = true;
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
    }
    t.timed_out = t.limit_reached(now, wait_ms);
    if (t.timed_out) return false;
    curl_multi_poll(t.multi, nullptr, 0, wait_ms, nullptr);
  }
}

// Whether the transfer ended before its TLS handshake was through on a
// connection opened ahead, or that connection was not ready in its short
// time. curl's own time-out is not retried: the connect time-out has passed
// already.
bool spare_failed(const Transfer& t) {
  if (t.head_done || t.connected || t.handover.handed == CURL_SOCKET_BAD) return false;
  return t.handover.gave_up || (t.finished && t.result != CURLE_OPERATION_TIMEDOUT);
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
TransportResult<detail::TransferPtr> start_transfer(const std::string& url, const std::string* authorization,
                                           const std::vector<std::pair<std::string, std::string>>& extra,
                                           const TransportOptions& options, detail::TrustContext& trust,
                                           bool take_spare = true) {
  detail::TransferPtr t(new Transfer);
  t->options = options;
  t->handover.opener = options.next_connection;
  t->handover.take = take_spare;
  t->handover.timeout = std::min(options.opened_ahead_timeout, options.connect_timeout);
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return failure(Kind::Network, url + ": Network Error: out of memory");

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
  if (rc != CURLE_OK) return failure(Kind::Network, url + ": Network Error: " + curl_easy_strerror(rc));
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    curl_multi_cleanup(t->multi);
    t->multi = nullptr;
    return failure(Kind::Network, url + ": Network Error: cannot start the request");
  }
  t->last_byte = Clock::now();
  return t;
}

}  // namespace

TransportResult<Response> Request::send() && {
  init_curl_once();
  auto trust = detail::trust_context(ca_file_);
  if (!trust) return failure(Kind::Tls, url_ + ": Connection Failed: " + trust.error());

  auto first = parse_url(nullptr, url_, url_);
  if (!first) return failure(Kind::BadUrl, first.error());
  if (!same_origin(*first, origin_)) {
    return failure(Kind::BadUrl, url_ + ": Bad URL: not on the download server " + origin_);
  }
  std::string current = url_;  // as the caller wrote it, for the texts
  std::string target = *first;
  // The total time-out spans every hop.
  const auto deadline =
      options_.total_timeout.count() > 0 ? Clock::now() + options_.total_timeout : Clock::time_point::max();
  for (int redirects = 0;;) {
    const std::string* authorization = redirects == 0 ? &authorization_ : nullptr;
    detail::TransferPtr t;
    bool in_time = false;
    // The next request begins where this one began, not where a redirect
    // took it: only the first hop opens its connection.
    bool next_started = redirects > 0;
    for (bool take_spare = true;; take_spare = false) {
      auto started = start_transfer(target, authorization, headers_, options_, **trust, take_spare);
      if (!started) return unexpected(std::move(started).error());
      t = std::move(*started);
      t->deadline = deadline;
      t->handover.next_started = next_started;
      in_time = pump(*t, [&] { return t->head_done; });
      // The server may have closed the connection opened ahead just as it
      // was taken, or left it without an answer: the hop starts again, once,
      // on a connection of its own.
      if (!take_spare || !in_time || !spare_failed(*t)) break;
      next_started = t->handover.next_started;
    }
    Transfer& tr = *t;
    if (!tr.head_done) {
      if (!in_time) {
        return failure(Kind::TimeLimit, current + ": Network Error: timed out reading response (" +
                                             time_limit_text(*tr.timed_out, tr.options) + ")");
      }
      if (tr.result == CURLE_OK) return failure(Kind::BadReply, current + ": Bad Status: no response");
      return unexpected(transport_error(current, tr));
    }
    long status = tr.status;
    if (status >= 300 && status <= 398) {
      if (auto location = find_header(tr.headers, "Location")) {
        if (++redirects == kMaxRedirects) {
          return failure(Kind::Redirects, current + ": Too Many Redirects: reached max redirects (" +
                                              std::to_string(kMaxRedirects) + ")");
        }
        auto next = parse_url(&target, *location, current);
        if (!next) return failure(Kind::BadUrl, next.error());
        target = *next;
        current = *next;
        continue;
      }
    }
    if (status >= 400) {
      std::string text = current + ": status code " + std::to_string(status);
      if (redirects > 0) text += " (redirected from " + url_ + ")";
      return failure(Kind::Status, std::move(text), static_cast<int>(status));
    }
    return Response(std::move(t), current);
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

TransportResult<std::string> Response::read_all(std::size_t max_bytes) && {
  try {
    // Kept only while within the limit, so a body that is too long never
    // grows the string past it.
    std::string body;
    bool too_long = false;
    auto read = std::move(*this).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
      if (piece.size() > max_bytes - body.size()) {
        too_long = true;
        return fail("response body larger than " + std::to_string(max_bytes) + " bytes");
      }
      body.append(piece.data(), piece.size());
      return SinkStep::More;
    });
    if (!read) return failure(too_long ? Kind::TooLong : Kind::Read, std::move(read).error().text);
    return body;
  } catch (const std::bad_alloc&) {
    return failure(Kind::Read, "out of memory");
  }
}

TransportResult<std::string> fetch_bytes(std::string_view path, const Settings& s, const TransportOptions& o,
                                         std::size_t max_bytes) {
  auto response = authorized_get(s.download_base_url + std::string(path), s, o).send();
  if (!response) {
    TransportError e = std::move(response).error();
    e.text = "GET " + std::string(path) + ": " + e.text;
    return unexpected(std::move(e));
  }
  auto body = std::move(*response).read_all(max_bytes);
  if (!body) {
    TransportError e = std::move(body).error();
    e.text = "read " + std::string(path) + ": " + e.text;
    return unexpected(std::move(e));
  }
  return body;
}

}  // namespace orvanta
