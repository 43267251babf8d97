#pragma once
// One request's transfer, shared by the transport and the texts it makes of
// how a transfer ended: its curl handles, what arrived and the time limits
// (transfer.cpp keeps them).
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection_handover.h"
#include "updater/transport/tls_trust.h"
#include "updater/transport/transport.h"

namespace orvanta::detail {

using Clock = std::chrono::steady_clock;

// The time limits of a read, once connected (the connect time-out is
// curl's): the whole exchange, the silence, the speed floor.
enum class TimeLimit { Total, Silence, SpeedFloor };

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
  // Which time limit ended the wait, once one has.
  std::optional<TimeLimit> timed_out;
  // The connection opened ahead for this request, and the next one's.
  SocketHandover handover;

  // Which time limit, if any, ends the wait at `now`. Also moves the speed
  // floor on to its next span. Sets `wait_ms` to the time until the next
  // limit could fall due (it never lengthens it).
  std::optional<TimeLimit> limit_reached(Clock::time_point now, int& wait_ms);

  ~Transfer() {
    if (multi != nullptr) {
      if (easy != nullptr) curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

// "300 ms", or "120 s" for whole seconds.
std::string duration_text(std::chrono::milliseconds d);

// A time limit as the parentheses of a read time-out name it ("no data for
// 120 s").
std::string time_limit_text(TimeLimit limit, const TransportOptions& o);

// The transport error of a request that ended before its response head.
TransportError transport_error(const std::string& url, const Transfer& t);

// The read error of a body whose transfer has ended with `t.result`.
std::string read_error_text(const Transfer& t);

// The read time-out of a body, naming the limit that ended it.
std::string read_timeout_text(const Transfer& t);

}  // namespace orvanta::detail
