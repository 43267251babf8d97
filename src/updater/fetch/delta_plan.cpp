#include "fetch/delta_plan.h"

#include <algorithm>
#include <numeric>
#include <optional>

#include "platform/platform.h"
#include "updater/fetch/chunker.h"

namespace orvanta {
namespace {

// How often the clock is asked while cutting: every this many chunks.
constexpr std::size_t kClockEvery = 256;

}  // namespace

Plan::Plan(ChunkIndex i, bool pack) : index(std::move(i)), use_pack(pack && index.has_pack) {
  const std::size_t n = index.chunks.size();
  offsets.resize(n + 1);
  sources.assign(n, ChunkSource{});
  if (use_pack) packed.resize(n + 1);
  std::uint64_t at = 0;
  std::uint64_t packed_at = 0;
  for (std::size_t c = 0; c < n; ++c) {
    offsets[c] = at;
    at += index.chunks[c].length;
    if (use_pack) {
      packed[c] = packed_at;
      packed_at += index.chunks[c].packed_length;
    }
  }
  offsets[n] = at;
  if (use_pack) packed[n] = packed_at;
}

namespace {

// What the plan still wants from a seed, by fingerprint: 16 bytes a chunk.
class Wanted {
 public:
  explicit Wanted(const Plan& plan) : lengths_(std::size_t{plan.index.params.max_size} + 1) {
    for (std::size_t i = plan.first_chunk; i < plan.sources.size(); ++i) {
      if (plan.from_server(i)) chunks_.push_back({plan.index.chunks[i].fingerprint, i});
    }
    std::sort(chunks_.begin(), chunks_.end(), [](const Entry& a, const Entry& b) {
      return a.fingerprint != b.fingerprint ? a.fingerprint < b.fingerprint : a.chunk < b.chunk;
    });
    for (const Entry& w : chunks_) lengths_[plan.index.chunks[w.chunk].length] = true;
    left_ = chunks_.size();
  }

  std::size_t left() const { return left_; }
  // Whether a chunk of this length is wanted at all (its fingerprint is
  // worth computing).
  bool length_wanted(std::size_t length) const { return length < lengths_.size() && lengths_[length]; }
  // A seed chunk: every wanted chunk with its length and fingerprint gets
  // it as its source.
  void offer(Plan& plan, std::uint32_t seed, std::uint64_t offset, std::size_t length, std::uint64_t fingerprint) {
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), fingerprint,
                               [](const Entry& w, std::uint64_t f) { return w.fingerprint < f; });
    for (; it != chunks_.end() && it->fingerprint == fingerprint; ++it) {
      ChunkSource& source = plan.sources[it->chunk];
      if (source.seed != FROM_SERVER || plan.index.chunks[it->chunk].length != length) continue;
      source = {seed, offset};
      --left_;
    }
  }

 private:
  struct Entry {
    std::uint64_t fingerprint;
    std::uint64_t chunk;
  };
  std::vector<Entry> chunks_;
  std::vector<bool> lengths_;
  std::size_t left_ = 0;
};

}  // namespace

void find_in_cuts(Plan& plan, const std::filesystem::path& seed, const std::vector<SeedCut>& cuts) {
  Wanted wanted(plan);
  const auto number = static_cast<std::uint32_t>(plan.seeds.size());
  plan.seeds.push_back(seed);
  for (std::size_t c = 0; c + 1 < cuts.size() && wanted.left() > 0; ++c) {
    wanted.offer(plan, number, cuts[c].offset, static_cast<std::size_t>(cuts[c + 1].offset - cuts[c].offset),
                 cuts[c].fingerprint);
  }
}

void find_in_seeds(Plan& plan, const std::vector<std::filesystem::path>& seeds, std::uint64_t byte_budget,
                   std::chrono::steady_clock::time_point deadline, const ClockFunction& now) {
  Wanted wanted(plan);
  std::uint64_t read = 0;
  std::size_t since_clock = 0;
  for (const std::filesystem::path& path : seeds) {
    if (wanted.left() == 0 || read >= byte_budget) return;
    auto file = platform::File::open_read(path);
    if (!file) continue;
    auto info = platform::file_info(path);
    if (!info || !info->is_file) continue;
    const auto seed = static_cast<std::uint32_t>(plan.seeds.size());
    plan.seeds.push_back(path);
    for (const auto& [start, end] : file->data_ranges(info->length)) {
      FileChunker chunker(*file, plan.index.params, start);
      for (;;) {
        if (wanted.left() == 0 || read >= byte_budget) return;
        if (++since_clock == kClockEvery) {
          since_clock = 0;
          if ((now ? now() : std::chrono::steady_clock::now()) >= deadline) return;
        }
        auto chunk = chunker.next();
        if (!chunk || !*chunk || (*chunk)->offset >= end) break;
        const auto bytes = (*chunk)->bytes;
        read += bytes.size();
        if (!wanted.length_wanted(bytes.size())) continue;
        wanted.offer(plan, seed, (*chunk)->offset, bytes.size(), chunk_fingerprint(bytes));
      }
    }
  }
}

std::uint64_t server_bytes(const Plan& plan) {
  std::uint64_t sum = 0;
  for (const Span& s : server_spans(plan, plan.first_chunk)) sum += plan.fetched_at(s.last) - plan.fetched_at(s.first);
  return sum;
}

std::uint64_t reusable_bytes(const Plan& plan) {
  std::uint64_t sum = plan.offsets[plan.first_chunk];
  for (std::size_t i = plan.first_chunk; i < plan.sources.size(); ++i) {
    if (!plan.from_server(i)) sum += plan.index.chunks[i].length;
  }
  return sum;
}

std::vector<Span> server_spans(const Plan& plan, std::size_t from) {
  std::vector<Span> spans;
  for (std::size_t i = from; i < plan.sources.size(); ++i) {
    if (!plan.from_server(i)) continue;
    if (!spans.empty() && spans.back().last == i) {
      spans.back().last = i + 1;
    } else {
      spans.push_back({i, i + 1});
    }
  }
  return spans;
}

void merge_gaps(Plan& plan, std::uint64_t gap) {
  const auto spans = server_spans(plan, plan.first_chunk);
  for (std::size_t s = 1; s < spans.size(); ++s) {
    if (plan.fetched_at(spans[s].first) - plan.fetched_at(spans[s - 1].last) >= gap) continue;
    for (std::size_t i = spans[s - 1].last; i < spans[s].first; ++i) plan.sources[i] = ChunkSource{};
  }
}

void bound_spans(Plan& plan, std::size_t from, std::size_t limit) {
  auto spans = server_spans(plan, from);
  if (spans.size() <= limit || limit == 0) return;
  // The gaps between neighbours, the smallest filled first.
  std::vector<std::size_t> order(spans.size() - 1);
  std::iota(order.begin(), order.end(), 0);
  auto gap = [&](std::size_t g) { return plan.fetched_at(spans[g + 1].first) - plan.fetched_at(spans[g].last); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gap(a) < gap(b); });
  for (std::size_t k = 0; k < spans.size() - limit; ++k) {
    const std::size_t g = order[k];
    for (std::size_t i = spans[g].last; i < spans[g + 1].first; ++i) plan.sources[i] = ChunkSource{};
  }
}

}  // namespace orvanta
