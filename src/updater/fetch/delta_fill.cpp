#include "delta_fill.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "megabytes.h"
#include "platform/platform.h"
#include "updater/fetch/byte_ranges.h"
#include "updater/fetch/chunk_index.h"
#include "updater/install/verify.h"
#include "updater/transport/transport.h"

namespace orvanta {
namespace {

// A chunk that no source on disk has: it comes from the server.
constexpr std::uint64_t kFromServer = UINT64_MAX;
// Ranges per request. Apache answers more than its MaxRanges (200 by
// default) with the whole file, and the header must stay well within the
// servers' line limits (8 KiB): 128 ranges of a 4 GiB file take under 3 KiB.
constexpr std::size_t kMaxRangesPerRequest = 128;
constexpr std::size_t kCopyBlock = 1 << 20;
// From this size on the seed is looked through on two threads.
constexpr std::uint64_t kTwoThreadScanFrom = 64 << 20;

// [start, end) of the file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Whether `have` bytes are less than half of `size`.
bool less_than_half(std::uint64_t have, std::uint64_t size) { return have < size - size / 2; }

// Reads exactly `size` bytes at `offset`: false when the file ends first.
Result<bool> read_exactly(platform::File& file, std::uint64_t offset, unsigned char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    auto n = file.read_at(offset + got, buffer + got, size - got);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

// The index, fetched and checked against what the signed manifest says of
// it. Fails with the reason to download the whole file.
Result<ChunkIndex> fetch_index(const DeltaJob& job) {
  const ChunkIndexRef& ref = *job.entry.chunk_index;
  const std::string what = "chunk index " + ref.path + ": ";
  // Like the manifest's path in latest.json it is appended to the base URL,
  // so it must begin a path there.
  if (!ref.path.starts_with('/')) return fail(what + "not a server path");
  if (ref.size > chunk_index_size(MAX_INDEX_CHUNKS)) {
    return fail(what + std::to_string(ref.size) + " bytes, more than an index may hold");
  }
  auto bytes = fetch_bytes(ref.path, job.settings, job.transport, static_cast<std::size_t>(ref.size));
  if (!bytes) return fail(std::move(bytes).error().text);
  if (bytes->size() != ref.size) {
    return fail(what + "size mismatch (expected " + std::to_string(ref.size) + " bytes, got " +
                std::to_string(bytes->size()) + ")");
  }
  const std::string hex = sha256_hex_of(*bytes);
  if (hex != ref.sha256) return fail(what + "hash mismatch (expected " + ref.sha256 + ", got " + hex + ")");
  auto index = parse_chunk_index(*bytes, job.entry.size);
  if (!index) return fail(what + index.error());
  return index;
}

// One file's fill: the plan (where each chunk comes from) and the part file
// as it grows, always in file order, so that it is a prefix of the file at
// every moment and a killed run leaves something the next one can check.
class Fill {
 public:
  Fill(const DeltaJob& job, ChunkIndex index) : job_(job), index_(std::move(index)) {
    offsets_.reserve(index_.chunks.size() + 1);
    std::uint64_t at = 0;
    for (const IndexedChunk& c : index_.chunks) {
      offsets_.push_back(at);
      at += c.length;
    }
    offsets_.push_back(at);
    sources_.assign(index_.chunks.size(), kFromServer);
    buffer_ =
        std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(kCopyBlock, index_.params.max_size));
  }

  // Fails with the reason to download the whole file.
  Result<DeltaEnd> run() {
    const std::uint64_t size = job_.entry.size;
    const std::uint64_t kept = kept_prefix();
    auto seed = platform::File::open_read(job_.seed);
    if (!seed) return fail(platform::path_to_utf8(job_.seed) + ": " + seed.error());
    seed_ = std::move(*seed);
    auto seed_info = platform::file_info(job_.seed);
    if (!seed_info) return fail(platform::path_to_utf8(job_.seed) + ": " + seed_info.error());
    if (auto scanned = scan_seed(seed_info->length); !scanned) return fail(std::move(scanned).error());

    std::uint64_t reusable = kept;
    for (std::size_t i = first_chunk_; i < sources_.size(); ++i) {
      if (sources_[i] != kFromServer) reusable += index_.chunks[i].length;
    }
    if (less_than_half(reusable, size)) {
      // The whole-file download resumes what the part file holds, and that
      // is the file's own bytes now.
      if (kept == 0) {
        (void)platform::delete_file(job_.part);
      } else {
        (void)cut_part_to(kept);
      }
      job_.events.send(event::Log{"  " + job_.entry.path + ": " + megabytes(reusable) + " MB of " + megabytes(size) +
                                  " MB reusable - downloading the whole file"});
      return DeltaEnd::WholeFile;
    }

    auto part = cut_part_to(kept);
    if (!part) return fail(std::move(part).error());
    part_ = std::move(*part);
    pos_ = kept;
    reused_ = kept;
    plan_ranges();
    if (auto fetched = fetch_ranges(); !fetched) return fail(std::move(fetched).error());
    if (auto copied = copy_seed_until(size); !copied) return fail(std::move(copied).error());
    if (auto closed = part_.close(); !closed) return fail(part_text(closed.error()));

    auto digest = file_digest_hex(job_.part);
    if (!digest) return fail(part_text(digest.error()));
    if (*digest != job_.entry.sha256) {
      return fail("the rebuilt file does not match (expected " + job_.entry.sha256 + ", got " + *digest + ")");
    }
    job_.events.send(event::Log{"  " + job_.entry.path + ": " + megabytes(reused_) + " MB reused, " +
                                megabytes(fetched_) + " MB downloaded"});
    return DeltaEnd::Installed;
  }

 private:
  std::string part_text(const std::string& error) const { return platform::path_to_utf8(job_.part) + ": " + error; }

  // How much of a part file an earlier run left is this file's: its whole
  // chunks from the start as long as they match the index. Sets first_chunk_.
  std::uint64_t kept_prefix() {
    auto info = platform::file_info(job_.part);
    if (!info || !info->is_file || info->length > job_.entry.size) return 0;
    auto part = platform::File::open_read(job_.part);
    if (!part) return 0;
    std::size_t i = 0;
    while (i < index_.chunks.size() && offsets_[i + 1] <= info->length) {
      const std::uint32_t length = index_.chunks[i].length;
      auto read = read_exactly(*part, offsets_[i], buffer_.get(), length);
      if (!read || !*read || chunk_digest({buffer_.get(), length}) != index_.chunks[i].digest) break;
      ++i;
    }
    first_chunk_ = i;
    return offsets_[i];
  }

  // Cuts the seed with the index's parameters and notes, for every chunk not
  // yet in the part file, where the seed holds it: a seed chunk of the same
  // length and fingerprint. Only seed chunks of a length the index has are
  // fingerprinted. A large seed is cut in two halves at once, on two
  // threads: the second half's first cuts differ from those of one pass,
  // which costs a chunk or two of reuse, and its cuts meet those of one pass
  // after that.
  Result<void> scan_seed(std::uint64_t seed_size) {
    struct Wanted {
      std::uint32_t length;
    };
    std::unordered_map<std::uint64_t, std::size_t> slot_of;  // fingerprint -> slot
    std::vector<Wanted> slots;
    std::vector<bool> lengths(std::size_t{index_.params.max_size} + 1);
    for (std::size_t i = first_chunk_; i < index_.chunks.size(); ++i) {
      const IndexedChunk& c = index_.chunks[i];
      if (slot_of.emplace(c.fingerprint, slots.size()).second) slots.push_back({c.length});
      lengths[c.length] = true;
    }
    // Chunks that start in [start, stop) of the seed, into `found` (a slot's
    // seed offset or kFromServer).
    auto scan = [&](std::uint64_t start, std::uint64_t stop, std::vector<std::uint64_t>& found) -> Result<void> {
      auto seed = platform::File::open_read(job_.seed);
      if (!seed) return fail(std::move(seed).error());
      FileChunker chunker(*seed, index_.params, start);
      for (std::size_t left = slots.size(); left > 0;) {
        auto chunk = chunker.next();
        if (!chunk) return fail(std::move(chunk).error());
        if (!*chunk || (*chunk)->offset >= stop) break;
        const auto bytes = (*chunk)->bytes;
        if (!lengths[bytes.size()]) continue;
        const auto it = slot_of.find(chunk_fingerprint(bytes));
        if (it == slot_of.end() || slots[it->second].length != bytes.size() || found[it->second] != kFromServer) {
          continue;
        }
        found[it->second] = (*chunk)->offset;
        --left;
      }
      return {};
    };
    std::vector<std::uint64_t> first(slots.size(), kFromServer);
    std::vector<std::uint64_t> second(slots.size(), kFromServer);
    Result<void> first_scanned;
    Result<void> second_scanned;
    const std::uint64_t middle = seed_size / 2;
    if (seed_size >= kTwoThreadScanFrom && std::thread::hardware_concurrency() > 1) {
      // The first half goes on past the middle until the second half's cuts
      // have met those of one pass.
      // Joined however this thread leaves (an allocation can fail here too).
      std::jthread helper([&] {
        try {
          second_scanned = scan(middle, UINT64_MAX, second);
        } catch (const std::bad_alloc&) {
          second_scanned = fail(std::string("out of memory"));
        }
      });
      first_scanned = scan(0, middle + 4 * std::uint64_t{index_.params.max_size}, first);
      helper.join();
    } else {
      first_scanned = scan(0, UINT64_MAX, first);
    }
    for (const Result<void>* scanned : {&first_scanned, &second_scanned}) {
      if (!*scanned) return fail(platform::path_to_utf8(job_.seed) + ": " + scanned->error());
    }
    for (std::size_t i = first_chunk_; i < index_.chunks.size(); ++i) {
      const std::size_t slot = slot_of[index_.chunks[i].fingerprint];
      if (slots[slot].length == index_.chunks[i].length) {
        sources_[i] = first[slot] != kFromServer ? first[slot] : second[slot];
      }
    }
    return {};
  }

  // The part file holding its first `length` bytes only, open for writing at
  // its end.
  Result<platform::File> cut_part_to(std::uint64_t length) {
    auto part = length == 0 ? platform::File::create(job_.part) : platform::File::open_append(job_.part);
    if (!part) return fail(part_text(part.error()));
    if (length > 0) {
      if (auto cut = part->truncate(length); !cut) return fail(part_text(cut.error()));
    }
    return part;
  }

  // Neighbouring chunks from the server make one range.
  void plan_ranges() {
    for (std::size_t i = first_chunk_; i < sources_.size(); ++i) {
      if (sources_[i] != kFromServer) continue;
      if (!ranges_.empty() && ranges_.back().end == offsets_[i]) {
        ranges_.back().end = offsets_[i + 1];
      } else {
        ranges_.push_back({offsets_[i], offsets_[i + 1]});
      }
    }
  }

  // The first range with bytes still to come.
  void skip_done_ranges() {
    while (next_range_ < ranges_.size() && ranges_[next_range_].end <= pos_) ++next_range_;
  }

  // "bytes=a-b,c-d,..." for the ranges still to come (the first from pos_
  // on), at most `limit` of them; `asked` gets their number.
  std::string range_header(std::size_t limit, std::size_t* asked) const {
    std::string header = "bytes=";
    std::size_t n = 0;
    for (std::size_t r = next_range_; r < ranges_.size() && n < limit; ++r, ++n) {
      if (n > 0) header += ',';
      header += std::to_string(std::max(ranges_[r].start, pos_)) + "-" + std::to_string(ranges_[r].end - 1);
    }
    *asked = n;
    return header;
  }

  void report_progress() {
    const std::uint64_t done = saturating_add(pos_, job_.progress.bytes_done);
    job_.events.send(event::Progress{static_cast<float>(done) / static_cast<float>(job_.progress.bytes_total), done,
                                     job_.progress.bytes_total});
  }

  Result<void> append(const void* data, std::size_t n) {
    if (auto w = part_.write_all(std::string_view(static_cast<const char*>(data), n)); !w) {
      return fail(part_text(w.error()));
    }
    pos_ += n;
    report_progress();
    return {};
  }

  // The server's bytes come in pieces of 16 KiB: they are gathered and
  // written when the connection has nothing more for now, a block is full,
  // or the seed's bytes follow.
  Result<void> write_held() {
    if (held_.empty()) return {};
    const std::string bytes = std::exchange(held_, {});
    held_.reserve(kCopyBlock);
    return append(bytes.data(), bytes.size());
  }

  // The part file's length once the held bytes are written.
  std::uint64_t end_of_part() const { return pos_ + held_.size(); }

  // Copies the file's bytes from pos_ up to `end` out of the seed; none of
  // them may be wanted from the server.
  Result<void> copy_seed_until(std::uint64_t end) {
    if (auto written = write_held(); !written) return written;
    while (pos_ < end) {
      while (offsets_[chunk_ + 1] <= pos_) ++chunk_;
      if (sources_[chunk_] == kFromServer) return fail(std::string(kOtherRanges));
      // Chunks that follow each other in the seed as in the file are read
      // together, a block at a time.
      std::uint64_t stop = offsets_[chunk_ + 1];
      for (std::size_t c = chunk_ + 1; c < sources_.size() && stop < end && stop - pos_ < kCopyBlock &&
                                       sources_[c] == sources_[c - 1] + index_.chunks[c - 1].length;
           ++c) {
        stop = offsets_[c + 1];
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(stop, end) - pos_, kCopyBlock));
      auto read = read_exactly(seed_, sources_[chunk_] + (pos_ - offsets_[chunk_]), buffer_.get(), n);
      if (!read) return fail(platform::path_to_utf8(job_.seed) + ": " + read.error());
      if (!*read) return fail(platform::path_to_utf8(job_.seed) + ": shorter than when it was read");
      if (auto added = append(buffer_.get(), n); !added) return added;
      reused_ += n;
    }
    return {};
  }

  // The start of a range of the server's answer: the seed fills the gap up to
  // it, which must hold no wanted byte.
  Result<void> begin_part(const ContentRange& r) {
    const std::uint64_t size = job_.entry.size;
    if (r.complete_length && *r.complete_length != size) {
      return fail("the server's file is " + std::to_string(*r.complete_length) + " bytes, the manifest lists " +
                  std::to_string(size));
    }
    if (auto written = write_held(); !written) return written;
    skip_done_ranges();
    const std::uint64_t next_wanted = next_range_ < ranges_.size() ? std::max(ranges_[next_range_].start, pos_) : size;
    if (r.last >= size || r.first < pos_ || r.first > next_wanted) return fail(std::string(kOtherRanges));
    if (auto copied = copy_seed_until(r.first); !copied) return copied;
    part_end_ = r.last + 1;
    return {};
  }

  Result<void> take_bytes(std::span<const char> bytes) {
    if (bytes.size() > part_end_ - end_of_part()) return fail("the server sent more bytes than the range holds");
    fetched_ += bytes.size();
    held_.append(bytes.data(), bytes.size());
    return held_.size() >= kCopyBlock ? write_held() : Result<void>{};
  }

  // What one request brought about.
  enum class Answer {
    Received,  // its bytes are in the part file
    AskAgain,  // at once: the request is to be made in another form
    TryLater,  // the connection failed (last_error_ says how): after a pause
  };

  // One ranged request for `header` (`asked` ranges). Fails with the reason
  // to download the whole file.
  Result<Answer> exchange(const std::string& header, std::size_t asked) {
    Request request = authorized_get(job_.url, job_.settings, job_.transport);
    request.add_header("Range", header);
    auto response = std::move(request).send();
    if (!response) {
      std::string text = "GET " + job_.entry.path + ": " + response.error().text;
      if (response.error().kind != TransportError::Kind::Status) {
        last_error_ = std::move(text);
        return Answer::TryLater;
      }
      // Some servers and proxies refuse several ranges at once but serve one.
      if (asked > 1 && !single_) {
        single_ = true;
        return Answer::AskAgain;
      }
      return fail(std::move(text));
    }
    if (response->status() == 200) return fail("the server answers range requests with the whole file");
    if (response->status() != 206) {
      return fail("the server answers range requests with status " + std::to_string(response->status()));
    }
    auto on_part = [this](const ContentRange& r) { return begin_part(r); };
    auto on_bytes = [this](std::span<const char> b) { return take_bytes(b); };
    std::optional<ByteRangesParser> parser;
    if (auto boundary = byteranges_boundary(response->header("Content-Type").value_or(""))) {
      parser.emplace(std::move(*boundary), on_part, on_bytes);
    } else {
      const auto range = parse_content_range(response->header("Content-Range").value_or(""));
      if (!range) return fail("the server's 206 answer has no usable Content-Range");
      if (auto begun = begin_part(*range); !begun) return fail(std::move(begun).error());
      // It answers one range at a time: from now on it is asked for one.
      if (asked > 1) single_ = true;
    }
    auto body = std::move(*response).read_body([&](std::span<const char> piece) -> Result<SinkStep> {
      auto taken = piece.empty() ? write_held() : parser ? parser->feed(piece) : take_bytes(piece);
      if (!taken) return fail(std::move(taken).error());
      return SinkStep::More;
    });
    // What came before a broken connection is the file's, and kept.
    if (auto written = write_held(); !written) return fail(std::move(written).error());
    if (!body) {
      if (body.error().source == BodyError::Source::Sink) return fail(std::move(body).error().text);
      last_error_ = job_.entry.path + ": " + body.error().text;
      return Answer::TryLater;
    }
    if (parser) {
      if (auto finished = parser->finish(); !finished) return fail(std::move(finished).error());
    } else if (pos_ < part_end_) {
      last_error_ = job_.entry.path + ": short read (" + std::to_string(pos_) + " of " +
                    std::to_string(job_.entry.size) + " bytes)";
      return Answer::TryLater;
    }
    return Answer::Received;
  }

  // Every wanted range into the part file, with the seed's bytes between
  // them. Fails with the reason to download the whole file.
  Result<void> fetch_ranges() {
    int failures = 0;  // in a row, without a byte gained
    for (;;) {
      skip_done_ranges();
      if (next_range_ == ranges_.size()) return {};
      std::size_t asked = 0;
      const std::string header = range_header(single_ ? 1 : kMaxRangesPerRequest, &asked);
      const std::uint64_t before = pos_;
      auto answer = exchange(header, asked);
      if (!answer) return fail(std::move(answer).error());
      if (pos_ > before) failures = 0;
      switch (*answer) {
        case Answer::AskAgain:
          continue;
        case Answer::TryLater:
          if (++failures == MAX_ATTEMPTS) return fail(last_error_);
          job_.sleep(std::chrono::milliseconds(2000 * failures));
          continue;
        case Answer::Received:
          if (pos_ == before) return fail("the server's answer to a range request held no bytes");
          continue;
      }
    }
  }

  static constexpr std::string_view kOtherRanges = "the server answered other byte ranges than were asked for";

  const DeltaJob& job_;
  ChunkIndex index_;
  std::vector<std::uint64_t> offsets_;  // of each chunk, and the file's size last
  std::vector<std::uint64_t> sources_;  // each chunk's offset in the seed, or kFromServer
  std::size_t first_chunk_ = 0;         // the first chunk not kept from the part file
  std::vector<ByteRange> ranges_;       // to fetch, in file order
  std::size_t next_range_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  platform::File seed_;
  platform::File part_;
  std::uint64_t pos_ = 0;       // the part file's length
  std::string held_;            // the server's bytes not yet written, which follow pos_
  std::size_t chunk_ = 0;       // the chunk that holds pos_ (for copies)
  std::uint64_t part_end_ = 0;  // the end of the server's range being received
  std::uint64_t reused_ = 0;
  std::uint64_t fetched_ = 0;
  bool single_ = false;  // one range per request
  std::string last_error_;
};

DeltaEnd give_up(const DeltaJob& job, const std::string& reason) {
  (void)platform::delete_file(job.part);
  job.events.send(event::Log{"  " + job.entry.path + ": " + reason + " - downloading the whole file"});
  return DeltaEnd::WholeFile;
}

}  // namespace

DeltaEnd fill_from_seed(const DeltaJob& job) {
  const std::uint64_t size = job.entry.size;
  auto seed = platform::file_info(job.seed);
  auto part = platform::file_info(job.part);
  const std::uint64_t seed_size = seed && seed->is_file ? seed->length : 0;
  const std::uint64_t part_size = part && part->is_file && part->length <= size ? part->length : 0;
  // Without a seed there is nothing to reuse; a part file alone is resumed by
  // the whole-file download as well.
  if (seed_size == 0 || less_than_half(saturating_add(seed_size, part_size), size)) return DeltaEnd::WholeFile;
  auto index = fetch_index(job);
  if (!index) return give_up(job, index.error());
  auto filled = Fill(job, std::move(*index)).run();
  if (!filled) return give_up(job, filled.error());
  return *filled;
}

}  // namespace orvanta
