#pragma once
// The delta fill's plan: where each chunk of the new file comes from (a seed
// file and offset, or the server) and which ranges of the server's file or
// pack that takes. Private to the updater.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <vector>

#include "base/result.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/download.h"
#include "updater/fetch/seed_cuts.h"

namespace orvanta {

inline constexpr std::uint32_t FROM_SERVER = UINT32_MAX;

struct ChunkSource {
  std::uint32_t seed = FROM_SERVER;  // into Plan::seeds
  std::uint64_t offset = 0;          // in that seed
};

// Bytes [start, end) of what is fetched (the pack, or the file), from the
// server in one range.
struct Piece {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

inline constexpr std::uint64_t FROM_SERVER_BLOCK = UINT64_MAX;

// A chunk from the server of which a seed holds some blocks: found where a
// neighbour of the chunk ends (or begins) in that seed.
struct Patch {
  std::uint32_t seed = FROM_SERVER;
  std::vector<std::uint64_t> blocks;  // each block's offset in the seed, or FROM_SERVER_BLOCK
};

struct Plan {
  ChunkIndex index;
  bool use_pack = false;  // what is fetched: ranges of the pack, else of the file
  std::vector<std::uint64_t> offsets;  // of each chunk in the file, then the file's size
  std::vector<std::uint64_t> packed;   // of each chunk in the pack, then the pack's size
  std::vector<ChunkSource> sources;
  std::vector<std::filesystem::path> seeds;
  std::size_t first_chunk = 0;  // the chunks before it are in the part file already
  std::map<std::size_t, Patch> patches;  // by chunk; of the file's ranges only, never of the pack's

  // `pack`: the pack is there to fetch from (the index must list it too).
  explicit Plan(ChunkIndex i, bool pack);
  // Where chunk i's bytes lie in what is fetched (the pack, or the file).
  std::uint64_t fetched_at(std::size_t i) const { return use_pack ? packed[i] : offsets[i]; }
  std::uint64_t fetched_size() const { return fetched_at(sources.size()); }
  bool from_server(std::size_t i) const { return sources[i].seed == FROM_SERVER; }
};

// Looks through `seeds` in order (appending them to plan.seeds) for the
// chunks still from the server: a seed chunk of the same length and
// fingerprint is taken (its digest is checked when it is copied). Each seed
// is cut only where it holds data, and the look stops when every chunk has a
// source, when `byte_budget` bytes have been read or when `deadline` has
// passed. A seed that cannot be opened or read is passed over.
void find_in_seeds(Plan& plan, const std::vector<std::filesystem::path>& seeds, std::uint64_t byte_budget,
                   std::chrono::steady_clock::time_point deadline, const ClockFunction& now);

// The same for a seed that verification has cut already (seed_cuts.h):
// its chunks are taken from the record, the seed is not read.
void find_in_cuts(Plan& plan, const std::filesystem::path& seed, const std::vector<SeedCut>& cuts);

// Bytes the plan fetches: of the pack or of the file, as plan.use_pack says.
std::uint64_t server_bytes(const Plan& plan);

// Bytes of the new file the seeds and the part file give.
std::uint64_t reusable_bytes(const Plan& plan);

// For the chunks from the server, the blocks a seed holds where a neighbour
// of the chunk ends or begins in it (index with block hashes, ranges of the
// file only). Reads at most `byte_budget` bytes of the seeds.
void find_blocks(Plan& plan, std::uint64_t byte_budget);

// Where the byte at `pos` of the file (in chunk `chunk`) comes from: a seed
// (offset) or the server, and up to where (within its chunk) that holds.
struct ByteSource {
  std::uint32_t seed = FROM_SERVER;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};
ByteSource source_at(const Plan& plan, std::size_t chunk, std::uint64_t pos);

// What the server must send from `from` (in what is fetched) on, as ranges.
std::vector<Piece> server_pieces(const Plan& plan, std::uint64_t from);

// Bytes [start, end) of what is fetched come from the server: the seed's
// chunks (or blocks) there are not used.
void fetch_range(Plan& plan, std::uint64_t start, std::uint64_t end);

// Seed bytes between two server ranges from `from` (in what is fetched) on
// that are fewer than `gap` come from the server too: fetching them costs
// less than the range they save.
void merge_gaps(Plan& plan, std::uint64_t from, std::uint64_t gap);

// Merges the server ranges from `from` (in what is fetched) on, smallest gaps
// first, until there are at most `limit`: for a server that answers one range
// a request.
void bound_pieces(Plan& plan, std::uint64_t from, std::size_t limit);

}  // namespace orvanta
