#include "updater/fetch/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace orvanta {
namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed). They are part
// of the index format: other words would cut elsewhere, and no installed copy
// would meet the chunks of an index made with these.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t x = 0x4f7276616e746131ull;
  for (auto& word : table) {
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> GEAR = make_gear();

// The top `bits` bits: they depend on the last 64 bytes the hash has seen.
constexpr std::uint64_t top_bits(unsigned bits) { return bits == 0 ? 0 : ~0ull << (64 - bits); }

}  // namespace

bool usable_chunker(const ChunkerParams& p) {
  return p.min_size >= MIN_CHUNK_FLOOR && p.min_size < p.avg_size && p.avg_size < p.max_size &&
         p.max_size <= MAX_CHUNK_CEILING && std::has_single_bit(p.avg_size);
}

std::size_t cut_point(const ChunkerParams& p, std::span<const unsigned char> data) {
  const std::size_t n = data.size();
  if (n <= p.min_size) return n;
  // Normalized chunking: a stricter mask before the average size and a
  // looser one after it keep chunk sizes close to the average. One bit
  // either way: measured against none and two, it fetched the fewest bytes
  // around changes and moved blocks (bench_delta --sweep).
  const unsigned bits = static_cast<unsigned>(std::countr_zero(p.avg_size));
  const std::uint64_t strict = top_bits(bits + 1);
  const std::uint64_t loose = top_bits(bits - 1);
  const std::size_t end = std::min<std::size_t>(n, p.max_size);
  const std::size_t normal = std::min<std::size_t>(end, p.avg_size);
  const unsigned char* bytes = data.data();
  std::uint64_t hash = 0;
  std::size_t i = p.min_size;
  for (; i < normal; ++i) {
    hash = (hash << 1) + GEAR[bytes[i]];
    if ((hash & strict) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + GEAR[bytes[i]];
    if ((hash & loose) == 0) return i + 1;
  }
  return end;
}

FileChunker::FileChunker(platform::File& file, const ChunkerParams& p, std::uint64_t start)
    : file_(file),
      params_(p),
      capacity_(std::max<std::size_t>(4 * 1024 * 1024, 2 * std::size_t{p.max_size})),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(capacity_)),
      offset_(start) {}

Result<void> FileChunker::refill() {
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (!eof_ && end_ < capacity_) {
    auto got = file_.read_at(offset_ + end_, buffer_.get() + end_, capacity_ - end_);
    if (!got) return fail(std::move(got).error());
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
  return {};
}

Result<std::optional<ChunkView>> FileChunker::next() {
  if (!eof_ && end_ - begin_ < params_.max_size) {
    if (auto filled = refill(); !filled) return fail(std::move(filled).error());
  }
  if (begin_ == end_) return std::optional<ChunkView>();
  const std::size_t length = cut_point(params_, {buffer_.get() + begin_, end_ - begin_});
  ChunkView chunk{offset_, {buffer_.get() + begin_, length}};
  begin_ += length;
  offset_ += length;
  return std::optional<ChunkView>(chunk);
}

}  // namespace orvanta
