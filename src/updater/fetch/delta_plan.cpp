/*
 * Works out which bytes of a new file can be copied from local seeds and which ranges must come
 * from the server. A Plan starts with every chunk from the server; find_in_cuts and find_in_seeds
 * give whole chunks a seed, and find_blocks, which needs the sources their neighbours got, then
 * looks for single blocks of the rest. server_pieces turns the outcome into ranges, and merge_gaps
 * and bound_pieces give seed bytes back through fetch_range to have fewer of them. A chunk with a
 * Patch still counts as from_server, so its blocks have to be looked at too.
 */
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

// use_pack reads the member index, not the moved-from parameter, which works because index is
// declared before it. Both tables are running sums with one entry more than there are chunks, so
// chunk c spans [offsets[c], offsets[c + 1]): lengths 300 and 500 give 0, 300, 800.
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
  // A snapshot of the chunks without a source at this moment, sorted by fingerprint for the binary
  // search in offer. lengths_ has a slot for each length up to max_size, so no chunk of the index
  // may be longer than that.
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
    // Chunks with equal content have equal fingerprints and lie side by side after the sort, so
    // one seed chunk can serve several places in the file.
    auto it = std::lower_bound(chunks_.begin(), chunks_.end(), fingerprint,
                               [](const Entry& w, std::uint64_t f) { return w.fingerprint < f; });
    for (; it != chunks_.end() && it->fingerprint == fingerprint; ++it) {
      ChunkSource& source = plan.sources[it->chunk];
      // A source once set stays, so earlier seeds win and left_ drops only once for a chunk.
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

// A cut's length is the distance to the next cut's offset, so the last cut only closes the one
// before it and is not offered itself. Cuts at 0, 300 and 800 offer two chunks, of 300 and 500
// bytes.
void find_in_cuts(Plan& plan, const std::filesystem::path& seed, const std::vector<SeedCut>& cuts) {
  Wanted wanted(plan);
  const auto number = static_cast<std::uint32_t>(plan.seeds.size());
  plan.seeds.push_back(seed);
  for (std::size_t c = 0; c + 1 < cuts.size() && wanted.left() > 0; ++c) {
    wanted.offer(plan, number, cuts[c].offset, static_cast<std::size_t>(cuts[c + 1].offset - cuts[c].offset),
                 cuts[c].fingerprint);
  }
}

// Cuts each seed with the index's own chunk parameters, so that content it shares with the new
// file can fall into the same chunks. Budget and clock are looked at between chunks: the last one
// read may go past the budget, and the deadline is noticed only at every 256th step, counted
// across seeds.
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
        // A chunk that begins inside the data range is still used when it runs past the range's
        // end; one that begins at or after the end is not. A failed read ends only this range.
        if (!chunk || !*chunk || (*chunk)->offset >= end) break;
        const auto bytes = (*chunk)->bytes;
        read += bytes.size();
        // Most of the work for a useless chunk is saved here: without a wanted chunk of this
        // length no fingerprint is computed.
        if (!wanted.length_wanted(bytes.size())) continue;
        wanted.offer(plan, seed, (*chunk)->offset, bytes.size(), chunk_fingerprint(bytes));
      }
    }
  }
}

void find_blocks(Plan& plan, std::uint64_t byte_budget) {
  const std::uint32_t b = plan.index.block_size;
  if (b == 0 || plan.use_pack) return;
  std::vector<std::optional<platform::File>> files(plan.seeds.size());
  // Block hashes of all chunks stand in one list; first_block[i] is where chunk i's begin, the sum
  // of the block counts before it.
  std::vector<std::uint64_t> first_block(plan.sources.size() + 1, 0);
  for (std::size_t i = 0; i < plan.sources.size(); ++i) {
    first_block[i + 1] = first_block[i] + blocks_in(plan.index.chunks[i].length, b);
  }
  std::vector<unsigned char> bytes(plan.index.params.max_size);
  std::uint64_t read = 0;
  // The seed's bytes at `offset` for chunk i, their blocks checked against
  // the chunk's: each block that meets its hash is taken.
  auto try_at = [&](std::size_t i, std::uint32_t seed, std::uint64_t offset, Patch& patch) {
    // A Patch has a single seed number for all its blocks, so once one block is taken, a guess in
    // another seed is turned down.
    if (seed == FROM_SERVER || (patch.seed != FROM_SERVER && patch.seed != seed)) return;
    if (!files[seed]) {
      auto opened = platform::File::open_read(plan.seeds[seed]);
      if (!opened) return;
      files[seed] = std::move(*opened);
    }
    const std::uint32_t length = plan.index.chunks[i].length;
    std::size_t got = 0;
    while (got < length) {
      auto n = files[seed]->read_at(offset + got, bytes.data() + got, length - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    read += got;
    for (std::uint64_t k = 0; k * b < got; ++k) {
      const std::uint64_t at = k * b;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b, length - at));
      // A block is compared only if it was read whole, so a seed that ends early still gives the
      // blocks before its end. With 4096-byte blocks a chunk of 10000 has a last block of 1808
      // bytes. Blocks found by the first guess are kept.
      if (at + n > got || patch.blocks[k] != FROM_SERVER_BLOCK) continue;
      if (block_hash({bytes.data() + at, n}) == plan.index.block_hashes[first_block[i] + k]) {
        patch.blocks[k] = offset + at;
        patch.seed = seed;
      }
    }
  };
  // Where chunk i's old bytes would begin: after the seed's copy of the
  // chunk before it, or before the seed's copy of the chunk after it.
  // (A seed of FROM_SERVER: none known.)
  ChunkSource after_previous;
  for (std::size_t i = plan.first_chunk; i < plan.sources.size() && read < byte_budget; ++i) {
    const std::uint32_t length = plan.index.chunks[i].length;
    if (!plan.from_server(i)) {
      after_previous = {plan.sources[i].seed, plan.sources[i].offset + length};
      continue;
    }
    Patch patch;
    patch.blocks.assign(static_cast<std::size_t>(blocks_in(length, b)), FROM_SERVER_BLOCK);
    try_at(i, after_previous.seed, after_previous.offset, patch);
    // The second guess counts back from the next chunk's source; a source nearer to the seed's
    // start than this chunk's length would make the subtraction wrap.
    if (i + 1 < plan.sources.size() && !plan.from_server(i + 1) && plan.sources[i + 1].offset >= length) {
      try_at(i, plan.sources[i + 1].seed, plan.sources[i + 1].offset - length, patch);
    }
    after_previous = ChunkSource{};
    if (patch.seed == FROM_SERVER) continue;
    // The next chunk's old bytes follow this one's, as far as its last block shows.
    if (patch.blocks.back() != FROM_SERVER_BLOCK) {
      const std::uint64_t last = (patch.blocks.size() - 1) * std::uint64_t{b};
      // The last block's place in the seed, less its place in the chunk, is where the old chunk
      // began. For length 10000 and 4096-byte blocks, a last block found at 58192 gives 58192 -
      // 8192 = 50000, so the next chunk is tried at 60000.
      after_previous = {patch.seed, patch.blocks.back() - last + length};
    }
    plan.patches.emplace(i, std::move(patch));
  }
}

// `pos` must lie in `chunk`. Without a patch the answer holds to the chunk's end, with one only to
// the block's end, so a caller asks again from there. For a chunk at 20000 with 4096-byte blocks,
// pos 25000 is in block 1, 904 bytes in, and the answer ends at 28192.
ByteSource source_at(const Plan& plan, std::size_t chunk, std::uint64_t pos) {
  const std::uint64_t start = plan.offsets[chunk];
  const std::uint64_t end = plan.offsets[chunk + 1];
  const ChunkSource& s = plan.sources[chunk];
  if (s.seed != FROM_SERVER) return {s.seed, s.offset + (pos - start), end};
  const auto patch = plan.patches.find(chunk);
  if (patch == plan.patches.end()) return {FROM_SERVER, 0, end};
  const std::uint64_t b = plan.index.block_size;
  const std::size_t k = static_cast<std::size_t>((pos - start) / b);
  const std::uint64_t block_end = std::min(end, start + (k + 1) * b);
  const std::uint64_t offset = patch->second.blocks[k];
  if (offset == FROM_SERVER_BLOCK) return {FROM_SERVER, 0, block_end};
  return {patch->second.seed, offset + (pos - start - k * b), block_end};
}

std::vector<Piece> server_pieces(const Plan& plan, std::uint64_t from) {
  std::vector<Piece> pieces;
  // Joins a range to the last one where they touch, which is enough because ranges are added in
  // ascending order.
  auto add = [&](std::uint64_t start, std::uint64_t end) {
    start = std::max(start, from);
    if (start >= end) return;
    if (!pieces.empty() && pieces.back().end == start) {
      pieces.back().end = end;
    } else {
      pieces.push_back({start, end});
    }
  };
  const auto& at = plan.use_pack ? plan.packed : plan.offsets;
  // The chunk that holds `from`.
  std::size_t i = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), from) - at.begin());
  i = std::max(plan.first_chunk, i == 0 ? 0 : i - 1);
  for (; i < plan.sources.size(); ++i) {
    if (!plan.from_server(i)) continue;
    const auto patch = plan.use_pack ? plan.patches.end() : plan.patches.find(i);
    if (patch == plan.patches.end()) {
      add(at[i], at[i + 1]);
      continue;
    }
    const std::uint64_t b = plan.index.block_size;
    for (std::size_t k = 0; k < patch->second.blocks.size(); ++k) {
      if (patch->second.blocks[k] != FROM_SERVER_BLOCK) continue;
      add(at[i] + k * b, std::min(at[i + 1], at[i] + (k + 1) * b));
    }
  }
  return pieces;
}

// A chunk without a patch goes to the server whole, even if the range only touches it. A patched
// chunk lying partly in the range loses just the blocks that overlap it: at 20000 with 4096-byte
// blocks, [24096, 28192) resets block 1 alone.
void fetch_range(Plan& plan, std::uint64_t start, std::uint64_t end) {
  const auto& at = plan.use_pack ? plan.packed : plan.offsets;
  std::size_t i = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), start) - at.begin());
  i = std::max(plan.first_chunk, i == 0 ? 0 : i - 1);
  for (; i < plan.sources.size() && at[i] < end; ++i) {
    const auto patch = plan.patches.find(i);
    if (patch != plan.patches.end() && (at[i] < start || at[i + 1] > end)) {
      // Part of a patched chunk: the blocks in the range.
      const std::uint64_t b = plan.index.block_size;
      for (std::size_t k = 0; k < patch->second.blocks.size(); ++k) {
        if (at[i] + (k + 1) * b > start && at[i] + k * b < end) patch->second.blocks[k] = FROM_SERVER_BLOCK;
      }
      continue;
    }
    if (patch != plan.patches.end()) plan.patches.erase(patch);
    plan.sources[i] = ChunkSource{};
  }
}

void merge_gaps(Plan& plan, std::uint64_t from, std::uint64_t gap) {
  // The pieces are taken once, before any change: filling one gap leaves the others as they were.
  // With `gap` 64, [0, 100) and [130, 200) become one range, as the 30 bytes between them are
  // fewer.
  const auto pieces = server_pieces(plan, from);
  for (std::size_t p = 1; p < pieces.size(); ++p) {
    if (pieces[p].start - pieces[p - 1].end < gap) fetch_range(plan, pieces[p - 1].end, pieces[p].start);
  }
}

void bound_pieces(Plan& plan, std::uint64_t from, std::size_t limit) {
  const auto pieces = server_pieces(plan, from);
  // A limit of 0 changes nothing. Past this line there are at least two pieces, so the gap count
  // below cannot wrap.
  if (pieces.size() <= limit || limit == 0) return;
  // The gaps between neighbours, the smallest filled first.
  std::vector<std::size_t> order(pieces.size() - 1);
  std::iota(order.begin(), order.end(), 0);
  auto gap = [&](std::size_t g) { return pieces[g + 1].start - pieces[g].end; };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return gap(a) < gap(b); });
  // Each gap filled joins two ranges into one, so the number to fill is the excess: five pieces
  // and a limit of 2 take the three smallest of four gaps.
  for (std::size_t k = 0; k < pieces.size() - limit; ++k) {
    fetch_range(plan, pieces[order[k]].end, pieces[order[k] + 1].start);
  }
}

// Counts packed bytes when the pack is used, while reusable_bytes counts the file's own, so the
// two need not add up to the file's size.
std::uint64_t server_bytes(const Plan& plan) {
  std::uint64_t sum = 0;
  for (const Piece& p : server_pieces(plan, plan.fetched_at(plan.first_chunk))) sum += p.end - p.start;
  return sum;
}

std::uint64_t reusable_bytes(const Plan& plan) {
  // The file less its bytes that come from the server.
  return plan.offsets.back() - [&] {
    std::uint64_t sum = 0;
    for (std::size_t i = plan.first_chunk; i < plan.sources.size(); ++i) {
      if (!plan.from_server(i)) continue;
      const auto patch = plan.patches.find(i);
      // Ranges of the pack carry whole chunks, so blocks held by a seed save nothing there.
      if (plan.use_pack || patch == plan.patches.end()) {
        sum += plan.index.chunks[i].length;
        continue;
      }
      for (std::size_t k = 0; k < patch->second.blocks.size(); ++k) {
        if (patch->second.blocks[k] != FROM_SERVER_BLOCK) continue;
        const std::uint64_t b = plan.index.block_size;
        sum += std::min<std::uint64_t>(b, plan.index.chunks[i].length - k * b);
      }
    }
    return sum;
  }();
}

}  // namespace orvanta
