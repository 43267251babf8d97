#include "fetch/delta_fetch.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "updater/fetch/byte_ranges.h"
#include "updater/transport/transport.h"

namespace orvanta {
namespace {

constexpr std::string_view kOtherRanges = "the server answered other byte ranges than were asked for";

// One fill's requests.
class Fetcher {
 public:
  Fetcher(const DeltaJob& job, Plan& plan, Assembler& assembly, const std::string& url, std::uint64_t request_bytes)
      : job_(job), plan_(plan), assembly_(assembly), url_(url), request_bytes_(request_bytes), policy_(job.options) {}

  FillResult<void> run() {
    const std::size_t n = plan_.sources.size();
    for (;;) {
      if (assembly_.next_chunk() == n) return {};
      const auto pieces = server_pieces(plan_, assembly_.fetch_position());
      if (pieces.empty()) {
        auto copied = assembly_.advance_to(plan_.fetched_size());
        if (!copied && copied.error().kind != FillError::Kind::Replan) return copied;
        continue;
      }
      std::size_t asked = 0;
      std::uint64_t asked_bytes = 0;
      std::uint64_t first_bytes = 0;
      const std::string header =
          range_header(pieces, single_ ? 1 : MAX_RANGES_PER_REQUEST, &asked, &asked_bytes, &first_bytes);
      const std::uint64_t before = assembly_.fetched();
      one_part_ = false;
      auto answer = exchange(header, asked);
      if (!answer) {
        if (answer.error().kind != FillError::Kind::Replan) return unexpected(std::move(answer).error());
        continue;  // a seed chunk failed: asked for again with the next request
      }
      if (*answer == Answer::AskAgain) continue;
      const std::uint64_t brought = assembly_.fetched() - before;
      // A server that answers one range a request owes the first one only.
      const std::uint64_t owed = std::min(RANGE_BYTE_FLOOR, one_part_ ? first_bytes : asked_bytes);
      if (*answer == Answer::Received && brought >= owed) continue;
      if (*answer == Answer::Received) {
        last_error_ = "the server's answer to a range request brought " + std::to_string(brought) + " of " +
                      std::to_string(one_part_ ? first_bytes : asked_bytes) + " bytes";
      }
      if (++failures_ == MAX_ATTEMPTS) return unexpected(whole_file(last_error_));
      policy_.back_off(failures_ - 1);
    }
  }

 private:
  enum class Answer {
    Received,  // its bytes went to the assembly
    AskAgain,  // at once: the request is to be made in another form
    TryLater,  // it failed (last_error_ says how): after a pause
  };

  // "bytes=a-b,c-d,..." for the runs still to come, the first from where the
  // fill stands, at most `limit` of them.
  std::string range_header(const std::vector<Piece>& pieces, std::size_t limit, std::size_t* asked,
                           std::uint64_t* bytes, std::uint64_t* first_bytes) const {
    std::string header = "bytes=";
    std::size_t count = 0;
    *bytes = 0;
    for (const Piece& p : pieces) {
      if (count == limit) break;
      const std::uint64_t start = p.start;
      const std::uint64_t end = p.end;
      if (count++ > 0) header += ',';
      header += std::to_string(start) + "-" + std::to_string(end - 1);
      if (count == 1) *first_bytes = end - start;
      *bytes += end - start;
    }
    *asked = count;
    return header;
  }

  // The start of a range of the server's answer: the seed's chunks fill the
  // gap up to it.
  FillResult<void> begin_part(const ContentRange& r) {
    const std::uint64_t size = plan_.fetched_size();
    if (r.complete_length && *r.complete_length != size) {
      return unexpected(whole_file(std::string(plan_.use_pack ? "the server's pack is " : "the server's file is ") +
                                   std::to_string(*r.complete_length) + " bytes, " +
                                   (plan_.use_pack ? "the index lists " : "the manifest lists ") +
                                   std::to_string(size)));
    }
    if (r.last >= size) return unexpected(whole_file(std::string(kOtherRanges)));
    if (auto copied = assembly_.advance_to(r.first); !copied) return copied;
    part_end_ = r.last + 1;
    return {};
  }

  FillResult<void> take(std::span<const char> piece) {
    if (piece.size() > part_end_ - assembly_.fetch_position()) {
      return unexpected(whole_file("the server sent more bytes than the range holds"));
    }
    return assembly_.take({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
  }

  // One request for `header` (`asked` ranges).
  FillResult<Answer> exchange(const std::string& header, std::size_t asked) {
    Request request = authorized_get(url_, job_.settings, job_.options.transport);
    request.add_header("Range", header);
    auto response = std::move(request).send();
    if (!response) {
      std::string text = "GET " + job_.entry.path + ": " + response.error().text;
      if (response.error().kind != TransportError::Kind::Status) {
        last_error_ = std::move(text);
        return Answer::TryLater;
      }
      // Some servers and caches refuse several ranges at once but serve one.
      if (asked > 1 && !single_) {
        go_single();
        return Answer::AskAgain;
      }
      return unexpected(whole_file(std::move(text)));
    }
    if (response->status() == 200) {
      // nginx's max_ranges and Apache's MaxRanges answer more ranges than
      // they allow with the whole file: its body is left unread, and one
      // range is asked a request.
      if (asked > 1 && !single_) {
        go_single();
        return Answer::AskAgain;
      }
      return unexpected(whole_file("the server answers range requests with the whole file"));
    }
    if (response->status() != 206) {
      return unexpected(
          whole_file("the server answers range requests with status " + std::to_string(response->status())));
    }
    // The sink's own failure, kept whole (its kind decides what follows).
    std::optional<FillError> stopped;
    auto keep = [&](FillResult<void> r) -> Result<void> {
      if (r) return {};
      stopped = std::move(r).error();
      return fail(stopped->text.empty() ? std::string("stopped") : stopped->text);
    };
    auto on_part = [&](const ContentRange& r) { return keep(begin_part(r)); };
    auto on_bytes = [&](std::span<const char> b) { return keep(take(b)); };
    std::optional<ByteRangesParser> parser;
    if (auto boundary = byteranges_boundary(response->header("Content-Type").value_or(""))) {
      parser.emplace(std::move(*boundary), on_part, on_bytes);
    } else {
      const auto range = parse_content_range(response->header("Content-Range").value_or(""));
      if (!range) return unexpected(whole_file("the server's 206 answer has no usable Content-Range"));
      if (auto begun = begin_part(*range); !begun) return unexpected(std::move(begun).error());
      one_part_ = true;
      // It answers one range at a time: from now on it is asked for one.
      if (asked > 1) go_single();
    }
    auto body = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
      auto taken = piece.empty() ? keep(assembly_.flush()) : parser ? parser->feed(piece) : keep(take(piece));
      if (!taken) return fail(std::move(taken).error());
      return SinkStep::More;
    });
    // What came before a broken connection is the file's, and kept.
    if (auto flushed = assembly_.flush(); !flushed) return unexpected(std::move(flushed).error());
    if (stopped) return unexpected(std::move(*stopped));
    if (!body) {
      if (body.error().source == BodyError::Source::Sink) return unexpected(whole_file(std::move(body).error().text));
      assembly_.drop_partial();
      last_error_ = job_.entry.path + ": " + body.error().text;
      return Answer::TryLater;
    }
    if (parser) {
      if (auto finished = parser->finish(); !finished) return unexpected(whole_file(std::move(finished).error()));
    } else if (assembly_.fetch_position() < part_end_) {
      assembly_.drop_partial();
      last_error_ = job_.entry.path + ": short read (" + std::to_string(assembly_.fetch_position()) + " of " +
                    std::to_string(part_end_) + " bytes)";
      return Answer::TryLater;
    }
    return Answer::Received;
  }

  void go_single() {
    single_ = true;
    merge_gaps(plan_, assembly_.fetch_position(), request_bytes_);
    bound_pieces(plan_, assembly_.fetch_position(), MAX_SINGLE_RANGE_REQUESTS);
  }

  const DeltaJob& job_;
  Plan& plan_;
  Assembler& assembly_;
  const std::string& url_;
  std::uint64_t request_bytes_;
  AttemptPolicy policy_;
  std::uint64_t part_end_ = 0;  // the end of the range being received
  bool single_ = false;         // one range per request
  bool one_part_ = false;       // the answer being read has a single range
  int failures_ = 0;
  std::string last_error_;
};

}  // namespace

FillResult<void> fetch_chunks(const DeltaJob& job, Plan& plan, Assembler& assembly, const std::string& url,
                              std::uint64_t request_bytes) {
  return Fetcher(job, plan, assembly, url, request_bytes).run();
}

}  // namespace orvanta
