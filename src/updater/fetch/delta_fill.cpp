#include "fetch/delta_fill.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "fetch/delta_assembly.h"
#include "fetch/delta_fetch.h"
#include "fetch/delta_plan.h"
#include "fetch/patch_fill.h"
#include "megabytes.h"
#include "platform/platform.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/known_digests.h"
#include "updater/fetch/local_seeds.h"
#include "updater/fetch/seed_cuts.h"
#include "updater/install/verify.h"
#include "updater/transport/transport.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A line of 100 Mbit/s: what the bytes of a plan are weighed with until the
// run has measured its own.
constexpr double kAssumedBytesPerSecond = 12.5e6;
// The seeds are looked through for no longer than the whole file would take
// to download at that speed, and at least this long.
constexpr auto kLeastSeedTime = std::chrono::seconds(2);

Clock::time_point now_of(const DownloadOptions& o) { return o.clock ? o.clock() : Clock::now(); }

void log(const DeltaJob& job, const std::string& text) { job.events.send(event::Log{"  " + job.entry.path + ": " + text}); }

DeltaEnd give_up(const DeltaJob& job, const std::string& reason) {
  (void)platform::delete_file(job.part);
  log(job, reason + " - downloading the whole file");
  return DeltaEnd::WholeFile;
}

std::string part_text(const DeltaJob& job) { return job.entry.path + ": " + platform::path_to_utf8(job.part); }

// The entry's content copied from another file in place, checked by its
// digest as it is copied. False when `from` does not hold it.
FillResult<bool> copy_whole(const DeltaJob& job, const fs::path& from) {
  auto in = platform::File::open_read(from);
  if (!in) return false;
  auto out = platform::File::create(job.part);
  if (!out) return unexpected(FillError{FillError::Kind::EndsRun, part_text(job) + ": " + out.error()});
  PartWriter writer(std::move(*out), 0, std::make_unique<Sha256>(), job.progress);
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(CHUNK_SIZE);
  for (std::uint64_t at = 0; at <= job.entry.size;) {
    auto got = in->read_at(at, buffer.get(), CHUNK_SIZE);
    if (!got) return false;
    if (*got == 0) break;
    at += *got;
    if (at > job.entry.size) break;
    if (auto w = writer.add(std::span<const unsigned char>(buffer.get(), *got)); !w) {
      return unexpected(FillError{FillError::Kind::EndsRun, part_text(job) + ": " + w.error()});
    }
  }
  const std::uint64_t length = writer.length();
  if (auto closed = writer.close(); !closed) {
    return unexpected(FillError{FillError::Kind::EndsRun, part_text(job) + ": " + closed.error()});
  }
  auto hash = writer.take_hash();
  return length == job.entry.size && digest_hex(*hash) == job.entry.sha256;
}

// The index, fetched and checked against what the signed manifest says of
// it, and the time its request took. Fails with the reason to download the
// whole file.
Result<ChunkIndex> fetch_index(const DeltaJob& job, const ChunkIndexRef& ref, Clock::duration* took) {
  const std::string what = "chunk index " + ref.path + ": ";
  // Like the manifest's path in latest.json it is appended to the base URL,
  // so it must begin a path there.
  if (!ref.path.starts_with('/')) return fail(what + "not a server path");
  if (ref.size > max_packed_index_size()) {
    return fail(what + std::to_string(ref.size) + " bytes, more than an index may hold");
  }
  const auto start = Clock::now();
  auto bytes = fetch_bytes(ref.path, job.settings, job.options.transport, static_cast<std::size_t>(ref.size));
  *took = Clock::now() - start;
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

// What of a part file an earlier run left is this file's: its whole chunks
// from the start as long as they match the index, hashed once as they are
// read. Sets plan.first_chunk; `window` gets the last bytes kept.
std::unique_ptr<Sha256> kept_prefix(const DeltaJob& job, Plan& plan, std::vector<unsigned char>& window) {
  auto hash = std::make_unique<Sha256>();
  auto info = platform::file_info(job.part);
  if (!info || !info->is_file || info->length > job.entry.size || info->length == 0) return hash;
  auto part = platform::File::open_read(job.part);
  if (!part) return hash;
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(plan.index.params.max_size);
  std::size_t i = 0;
  while (i < plan.index.chunks.size() && plan.offsets[i + 1] <= info->length) {
    const IndexedChunk& c = plan.index.chunks[i];
    std::size_t got = 0;
    while (got < c.length) {
      auto n = part->read_at(plan.offsets[i] + got, buffer.get() + got, c.length - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (got < c.length || chunk_digest({buffer.get(), c.length}) != c.digest) break;
    hash->update(buffer.get(), c.length);
    if (plan.use_pack && plan.index.window > 0) {
      window.insert(window.end(), buffer.get(), buffer.get() + c.length);
      if (window.size() > 2 * std::size_t{plan.index.window}) window.erase(window.begin(), window.end() - plan.index.window);
    }
    ++i;
  }
  plan.first_chunk = i;
  return hash;
}

// The part file holding its first `length` bytes only, open for writing at
// its end.
Result<platform::File> cut_part_to(const DeltaJob& job, std::uint64_t length) {
  auto part = length == 0 ? platform::File::create(job.part) : platform::File::open_append(job.part);
  if (!part) return fail(part_text(job) + ": " + part.error());
  if (length > 0) {
    if (auto cut = part->truncate(length); !cut) return fail(part_text(job) + ": " + cut.error());
  }
  return part;
}

// The plan's expected cost in bytes: its bytes, plus a request's cost (in
// bytes the line would have carried meanwhile) per request.
std::uint64_t plan_cost(const Plan& plan, std::uint64_t request_bytes) {
  const auto pieces = server_pieces(plan, plan.fetched_at(plan.first_chunk));
  const std::uint64_t requests = (pieces.size() + MAX_RANGES_PER_REQUEST - 1) / MAX_RANGES_PER_REQUEST;
  return server_bytes(plan) + requests * request_bytes;
}

// Whether the plan's fetches take less time than the whole file.
bool worth_it(const Plan& plan, std::uint64_t size, std::uint64_t index_size, std::uint64_t request_bytes) {
  if (server_bytes(plan) > size + index_size) return false;
  return plan_cost(plan, request_bytes) < size + request_bytes;
}

// A plan that costs more than a patch of `patch_bytes` (one request;
// NO_PATCH: there is none) is not carried out: `patch_cheaper` is set, and
// the fill ends with WholeFile and no word, the part file as it was.
constexpr std::uint64_t NO_PATCH = UINT64_MAX;
FillResult<DeltaEnd> fill(const DeltaJob& job, std::vector<fs::path> seeds, std::uint64_t patch_bytes,
                          bool* patch_cheaper) {
  Clock::duration took{};
  // The index that lists the pack too, where the release has one.
  const ChunkIndexRef& ref = job.entry.chunk_pack ? *job.entry.chunk_pack : *job.entry.chunk_index;
  auto index = fetch_index(job, ref, &took);
  if (!index) return give_up(job, index.error());
  const std::uint64_t size = job.entry.size;
  const std::uint64_t index_size = ref.size;
  const auto pack_path = pack_path_of(ref.path);
  Plan plan(std::move(*index), pack_path.has_value());
  // The index's request measures what a request costs on this run (a new
  // connection each: TCP, TLS and the request's round trips): the bytes a
  // line would carry in that time are worth less than a request. A quarter
  // of a second at most: a slow start of the server is no round trip.
  const double seconds =
      std::min(0.25, std::chrono::duration<double>(job.options.request_cost ? *job.options.request_cost : took).count());
  const auto request_bytes = static_cast<std::uint64_t>(seconds * kAssumedBytesPerSecond);

  std::vector<unsigned char> window;
  std::unique_ptr<Sha256> hash = kept_prefix(job, plan, window);
  const std::uint64_t kept = plan.offsets[plan.first_chunk];
  const auto budget = std::max<Clock::duration>(
      kLeastSeedTime, std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(size) / kAssumedBytesPerSecond)));
  // The file's own old copy as verification cut it, when it was cut as the
  // index cuts and has not changed since: not read again.
  if (const SeedCuts* cuts = job.options.seed_cuts; cuts != nullptr && !seeds.empty() && seeds.front() == job.local &&
                                                     plan.index.params == DEFAULT_CHUNKER) {
    const auto* own = cuts->cuts_of(job.entry.path);
    auto info = platform::file_info(job.local);
    if (own != nullptr && info && info->length == own->back().offset) {
      find_in_cuts(plan, job.local, *own);
      seeds.erase(seeds.begin());
    }
  }
  find_in_seeds(plan, seeds, 4 * size + (64 << 20), now_of(job.options) + budget, job.options.clock);
  // The pack only where it saves an eighth of the bytes at least: chunks
  // that do not shrink are the file's own, and the file's ranges are what a
  // cache in front of the server has seen before (other players, older
  // launchers).
  if (plan.use_pack) {
    const std::uint64_t packed = server_bytes(plan);
    plan.use_pack = false;
    find_blocks(plan, 2 * size);
    const std::uint64_t plain = server_bytes(plan);
    plan.use_pack = packed <= plain - plain / 8 && packed < plain;
    if (plan.use_pack) plan.patches.clear();
  }
  // Several ranges go in one request: only ranges closer than what another
  // range costs are merged here (a server that answers one range a request
  // has them merged by what a request costs).
  merge_gaps(plan, plan.fetched_at(plan.first_chunk), RANGE_OVERHEAD);
  if (patch_bytes != NO_PATCH && patch_bytes + request_bytes < plan_cost(plan, request_bytes)) {
    *patch_cheaper = true;
    return DeltaEnd::WholeFile;
  }
  if (!worth_it(plan, size, index_size, request_bytes)) {
    // The whole-file download resumes what the part file holds, and that
    // is the file's own bytes now.
    if (kept == 0) {
      (void)platform::delete_file(job.part);
    } else if (auto cut = cut_part_to(job, kept); !cut) {
      (void)platform::delete_file(job.part);
    }
    log(job, megabytes(reusable_bytes(plan)) + " MB of " + megabytes(size) + " MB reusable - downloading the whole file");
    return DeltaEnd::WholeFile;
  }

  auto part = cut_part_to(job, kept);
  if (!part) return unexpected(FillError{FillError::Kind::EndsRun, part.error()});
  PartWriter writer(std::move(*part), kept, std::move(hash), job.progress);
  Assembler assembly(plan, writer, std::move(window), part_text(job));
  const std::string url = plan.use_pack ? job.settings.download_base_url + *pack_path : job.url;
  auto fetched = fetch_chunks(job, plan, assembly, url, request_bytes);
  auto closed = writer.close();
  if (!fetched) {
    if (fetched.error().kind == FillError::Kind::EndsRun) return unexpected(std::move(fetched).error());
    return give_up(job, fetched.error().text);
  }
  if (!closed) return unexpected(FillError{FillError::Kind::EndsRun, part_text(job) + ": " + closed.error()});
  auto whole = writer.take_hash();
  const std::string digest = digest_hex(*whole);
  if (digest != job.entry.sha256) {
    return give_up(job, "the rebuilt file does not match (expected " + job.entry.sha256 + ", got " + digest + ")");
  }
  log(job, megabytes(kept + assembly.reused()) + " MB reused, " + megabytes(assembly.fetched()) + " MB downloaded");
  return DeltaEnd::Installed;
}

// The installed file to apply the entry's patch to: one whose digest, as the
// run knows it without reading it again, is the patch's base - the file's own
// old copy first, then the release's files in place, then any other (the
// old copy of a moved file, say). None without a patch, or a known base.
std::optional<fs::path> patch_base(const DeltaJob& job) {
  if (!job.entry.patch || job.entry.size == 0) return std::nullopt;
  const std::string& digest = job.entry.patch->base_sha256;
  std::vector<fs::path> known;
  if (job.options.known_digests != nullptr) known = job.options.known_digests->with_digest(digest, job.local);
  if (!known.empty() && known.front() == job.local) return known.front();
  if (job.options.seeds != nullptr) {
    if (auto in_place = job.options.seeds->installed_with_digest(digest)) return in_place;
  }
  if (!known.empty()) return known.front();
  return std::nullopt;
}

}  // namespace

Result<DeltaEnd> fill_from_seed(const DeltaJob& job) {
  // A patch an earlier run left half fetched goes once this fill is over,
  // whichever way it took: only a killed run leaves one for the next.
  struct PatchLeftover {
    fs::path file;
    ~PatchLeftover() {
      if (auto left = platform::file_info(file); left && left->is_file) (void)platform::delete_file(file);
    }
  } leftover{patch_part_path(job.local)};
  const LocalSeeds* others = job.options.seeds;
  if (others != nullptr) {
    const std::vector<fs::path> same = others->same_content(job.entry);
    for (const fs::path& from : same) {
      auto copied = copy_whole(job, from);
      if (!copied) return fail(std::move(copied).error().text);
      if (*copied) {
        log(job, "copied from " + platform::path_to_utf8(from));
        return DeltaEnd::Installed;
      }
    }
    if (!same.empty()) (void)platform::delete_file(job.part);
  }
  // The patch from the release before, where an installed file holds its
  // base: first when it costs no more than the index of the chunks would
  // alone, else when the chunks' plan costs more.
  std::optional<fs::path> base = patch_base(job);
  const ChunkIndexRef* index = job.entry.chunk_pack ? &*job.entry.chunk_pack
                               : job.entry.chunk_index ? &*job.entry.chunk_index
                                                       : nullptr;
  const char* next_way = index != nullptr ? " - using its chunks" : " - downloading the whole file";
  auto try_patch = [&]() -> Result<bool> {
    auto patched = fill_from_patch(job, *base);
    base.reset();
    if (!patched) return fail(std::move(patched).error().text);
    if (!patched->has_value()) return true;
    log(job, **patched + next_way);
    return false;
  };
  if (base && (index == nullptr || job.entry.patch->size <= index->size)) {
    auto patched = try_patch();
    if (!patched) return fail(std::move(patched).error());
    if (*patched) return DeltaEnd::Installed;
  }
  if (index == nullptr) return DeltaEnd::WholeFile;
  std::vector<fs::path> seeds;
  if (auto own = platform::file_info(job.local); own && own->is_file && own->length > 0) seeds.push_back(job.local);
  if (others != nullptr) {
    for (fs::path& p : others->chunk_seeds(job.entry, job.local)) seeds.push_back(std::move(p));
  }
  auto part = platform::file_info(job.part);
  const bool part_left = part && part->is_file && part->length > 0 && part->length <= job.entry.size;
  // Without a seed or a pack there is nothing to gain; a part file alone is
  // resumed by the whole-file download as well.
  if (seeds.empty() && !part_left && !job.entry.chunk_pack) return DeltaEnd::WholeFile;
  bool patch_cheaper = false;
  auto filled = fill(job, seeds, base ? job.entry.patch->size : NO_PATCH, &patch_cheaper);
  if (!filled) return fail(std::move(filled).error().text);
  if (!patch_cheaper) return *filled;
  auto patched = try_patch();
  if (!patched) return fail(std::move(patched).error());
  if (*patched) return DeltaEnd::Installed;
  filled = fill(job, std::move(seeds), NO_PATCH, &patch_cheaper);
  if (!filled) return fail(std::move(filled).error().text);
  return *filled;
}

}  // namespace orvanta
