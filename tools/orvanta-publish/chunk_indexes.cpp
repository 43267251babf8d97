#include "chunk_indexes.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "tree_files.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/chunk_pack.h"
#include "updater/install/verify.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// `root` followed by the "/"-separated `path`, with every folder on the way
// made (0755, as every folder of the tool).
Result<fs::path> make_parents(const fs::path& root, std::string_view path) {
  fs::path target = root;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    target /= platform::path_from_utf8(path.substr(start, slash - start));
    start = slash + 1;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      if (auto made = make_new_directory(target); !made) return fail(std::move(made).error());
    }
  }
  return target / platform::path_from_utf8(path.substr(start));
}

// Reads `n` bytes at `offset`, however few each read gives. Fails with the
// system's text, or `short_text` for a file that ends before them.
Result<void> read_exactly(platform::File& f, std::uint64_t offset, unsigned char* out, std::size_t n,
                          std::string_view short_text) {
  for (std::size_t got = 0; got < n;) {
    auto r = f.read_at(offset + got, out + got, n - got);
    if (!r) return fail(std::move(r).error());
    if (*r == 0) return fail(std::string(short_text));
    got += *r;
  }
  return {};
}

// Chunks are packed a segment of the file at a time, the segment's chunks on
// every core: level 19 packs about 1 MB/s on one.
constexpr std::uint64_t kPackSegment = 64 << 20;
// Files from this size on get block hashes in their pack index (4 bytes per
// block of 1 KiB): a chunk that no seed holds whole is then fetched block by
// block where its neighbours show where its old bytes are. On smaller files a
// changed chunk costs little more than its blocks would. A file of more than
// 1 GiB gets larger blocks, so that its hashes stay within 4 MiB of a
// launcher's memory.
constexpr std::uint64_t kBlockHashesFrom = 16 << 20;
constexpr std::uint32_t kBlockSize = 1024;
constexpr std::uint64_t kMaxBlocks = 1 << 20;

std::uint32_t block_size_for(std::uint64_t file_size) {
  if (file_size < kBlockHashesFrom) return 0;
  std::uint64_t size = kBlockSize;
  while (file_size / size > kMaxBlocks && size < MAX_BLOCK_SIZE) size *= 2;
  return static_cast<std::uint32_t>(size);
}

// Packs the file at `source`, cut as `index` says, into the new file `to`,
// and records the pack in `index`. Fails with "{path}: {system error}" or
// "{path}: zstd: {reason}".
Result<void> write_pack(const fs::path& source, ChunkIndex& index, const fs::path& to) {
  auto in = platform::File::open_read(source);
  if (!in) return fail(utf8(source) + ": " + in.error());
  auto out = NewFile::create(to);
  if (!out) return fail(std::move(out).error());
  const std::size_t n = index.chunks.size();
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) offsets[i + 1] = offsets[i] + index.chunks[i].length;
  const std::uint64_t window = PACK_WINDOW;
  const std::uint32_t block_size = block_size_for(index.file_size);
  index.block_hashes.clear();
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<unsigned char> buffer;
  std::uint64_t pack_size = 0;
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last < n && offsets[last] - offsets[first] < kPackSegment) ++last;
    // The segment with the window before its first chunk.
    const std::uint64_t from = offsets[first] - std::min(window, offsets[first]);
    buffer.resize(static_cast<std::size_t>(offsets[last] - from));
    if (auto read = read_exactly(*in, from, buffer.data(), buffer.size(), "shorter than when it was cut into chunks");
        !read) {
      return fail(utf8(source) + ": " + read.error());
    }
    std::vector<std::string> packed(last - first);
    std::vector<std::vector<std::uint32_t>> blocks(last - first);
    std::vector<std::optional<std::string>> errors(threads);
    std::atomic<std::size_t> next{first};
    auto work = [&](unsigned lane) {
      ChunkPacker packer;
      for (std::size_t i = next++; i < last && !errors[lane]; i = next++) {
        const std::uint64_t at = offsets[i] - from;
        const std::uint64_t before = std::max(from, offsets[i] - std::min(window, offsets[i])) - from;
        auto entry = packer.pack({buffer.data() + at, index.chunks[i].length},
                                 {buffer.data() + before, static_cast<std::size_t>(at - before)});
        if (!entry) {
          errors[lane] = utf8(source) + ": " + entry.error();
        } else {
          packed[i - first] = std::move(*entry);
        }
        for (std::uint64_t b = 0; block_size > 0 && b < index.chunks[i].length; b += block_size) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, index.chunks[i].length - b));
          blocks[i - first].push_back(block_hash({buffer.data() + at + b, n}));
        }
      }
    };
    {
      std::vector<std::jthread> lanes;
      for (unsigned t = 1; t < threads; ++t) lanes.emplace_back(work, t);
      work(0);
    }
    for (const auto& e : errors) {
      if (e) return fail(*e);
    }
    for (std::size_t i = first; i < last; ++i) {
      const std::string& entry = packed[i - first];
      index.chunks[i].packed_length = static_cast<std::uint32_t>(entry.size());
      index.block_hashes.insert(index.block_hashes.end(), blocks[i - first].begin(), blocks[i - first].end());
      pack_size += entry.size();
      if (auto written = out->write(entry); !written) return written;
    }
    first = last;
  }
  if (auto finished = out->finish(); !finished) return finished;
  index.has_pack = true;
  index.pack_size = pack_size;
  index.window = static_cast<std::uint32_t>(window);
  index.block_size = block_size;
  return {};
}

// What is wrong with the pack beside the index at `index_path`, which
// `index` describes, checked as a launcher unpacks it against the file.
std::vector<std::string> pack_problems(const fs::path& tree, const std::string& index_path, const ChunkIndex& index,
                                       const fs::path& file) {
  const auto server_path = pack_path_of(index_path);
  if (!server_path) return {index_path + ": a pack needs an index named {path}.chunks"};
  auto path = tree_path(tree, *server_path);
  if (!path) return {std::move(path).error()};
  auto info = platform::file_info(*path);
  if (!info) return {*server_path + ": " + info.error()};
  if (!info->is_file) return {*server_path + ": not a regular file"};
  if (info->length != index.pack_size) {
    return {*server_path + ": size mismatch (expected " + std::to_string(index.pack_size) + " bytes, got " +
            std::to_string(info->length) + ")"};
  }
  auto pack = platform::File::open_read(*path);
  if (!pack) return {*server_path + ": " + pack.error()};
  auto source = platform::File::open_read(file);
  if (!source) return {utf8(file) + ": " + source.error()};
  // The file's bytes from the window before the chunk to its end, and the
  // chunk's entry in the pack.
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> entry;
  std::vector<unsigned char> unpacked;
  ChunkUnpacker unpacker;
  std::uint64_t at = 0;
  std::uint64_t packed_at = 0;
  std::size_t block = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const IndexedChunk& c = index.chunks[i];
    const std::uint64_t before = std::min<std::uint64_t>(index.window, at);
    bytes.resize(static_cast<std::size_t>(before + c.length));
    entry.resize(c.packed_length);
    unpacked.resize(c.length);
    if (auto r = read_exactly(*source, at - before, bytes.data(), bytes.size(), "shorter than listed"); !r) {
      return {utf8(file) + ": " + r.error()};
    }
    if (auto r = read_exactly(*pack, packed_at, entry.data(), entry.size(), "shorter than listed"); !r) {
      return {*server_path + ": " + r.error()};
    }
    auto done = unpacker.unpack(entry, {bytes.data(), static_cast<std::size_t>(before)}, unpacked);
    if (!done) return {*server_path + ": chunk " + std::to_string(i) + " " + done.error()};
    if (!std::equal(unpacked.begin(), unpacked.end(), bytes.begin() + static_cast<std::ptrdiff_t>(before))) {
      return {*server_path + ": chunk " + std::to_string(i) + " is not the file's"};
    }
    for (std::uint64_t b = 0; index.block_size > 0 && b < c.length; b += index.block_size, ++block) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(index.block_size, c.length - b));
      if (block_hash({bytes.data() + before + b, n}) != index.block_hashes[block]) {
        return {index_path + ": block " + std::to_string(block) + " is not the file's"};
      }
    }
    at += c.length;
    packed_at += c.packed_length;
  }
  return {};
}

}  // namespace

Result<void> write_chunk_indexes(const fs::path& release_dir, const fs::path& files_dir, std::string_view version_path,
                                 std::vector<FileEntry>& entries, std::vector<std::string>& warnings,
                                 std::uint64_t max_chunks) {
  const std::string folder(CHUNKS_FOLDER);
  bool made_folder = false;
  for (FileEntry& entry : entries) {
    if (entry.size <= CHUNK_INDEX_THRESHOLD) continue;
    auto source = local_path(files_dir, entry.path);
    if (!source) return fail(std::move(source).error());
    // Cut whole whatever its count, so that a read error stays an error and
    // only a file too large for an index goes without one.
    auto index = index_file(*source, DEFAULT_CHUNKER, UINT64_MAX);
    if (!index) return fail(utf8(*source) + ": " + index.error());
    if (index->chunks.size() > max_chunks) {
      warnings.push_back(escape_control_characters(entry.path) + ": " + std::to_string(index->chunks.size()) + " chunks, more than " +
                         std::to_string(max_chunks) + " - no chunk index, players download it whole");
      continue;
    }
    if (!made_folder) {
      if (auto made = make_new_directory(release_dir / folder); !made) return made;
      made_folder = true;
    }
    const std::string name = entry.path + ".chunks";
    auto target = make_parents(release_dir / folder, name);
    if (!target) return fail(std::move(target).error());
    // Beside the index that every launcher reads, the same chunks with their
    // places in the pack, for launchers that unpack.
    const fs::path dir = target->parent_path();
    const std::string leaf = platform::path_to_utf8(target->filename());
    const std::string stem = leaf.substr(0, leaf.size() - std::string_view(".chunks").size());
    if (auto packed = write_pack(*source, *index, dir / platform::path_from_utf8(stem + ".pack")); !packed) {
      return packed;
    }
    const std::string packed_bytes = encode_chunk_index(*index);
    if (auto written = write_new_file(dir / platform::path_from_utf8(stem + ".pack-index"), packed_bytes); !written) {
      return written;
    }
    ChunkIndex plain = *index;
    plain.has_pack = false;
    plain.pack_size = 0;
    plain.window = 0;
    plain.block_size = 0;
    plain.block_hashes.clear();
    for (IndexedChunk& c : plain.chunks) c.packed_length = 0;
    const std::string bytes = encode_chunk_index(plain);
    if (auto written = write_new_file(*target, bytes); !written) return written;
    const std::string server_dir = std::string(version_path) + "/" + folder + "/";
    entry.chunk_index = ChunkIndexRef{server_dir + name, bytes.size(), sha256_hex_of(bytes)};
    entry.chunk_pack = ChunkIndexRef{server_dir + entry.path + ".pack-index", packed_bytes.size(),
                                     sha256_hex_of(packed_bytes)};
  }
  return {};
}

// The index at `ref` as the manifest lists it, or the problem with it.
Result<ChunkIndex> listed_index(const fs::path& tree, const ChunkIndexRef& ref, std::uint64_t file_size) {
  auto path = tree_path(tree, ref.path);
  if (!path) return fail(std::move(path).error());
  std::string error;
  auto bytes = platform::read_file_bytes(*path, &error);
  if (!bytes) return fail(ref.path + ": " + error);
  if (bytes->size() != ref.size) {
    return fail(ref.path + ": size mismatch (expected " + std::to_string(ref.size) + " bytes, got " +
                std::to_string(bytes->size()) + ")");
  }
  if (const std::string digest = sha256_hex_of(*bytes); digest != ref.sha256) {
    return fail(ref.path + ": hash mismatch (expected " + ref.sha256 + ", got " + digest + ")");
  }
  auto index = parse_chunk_index(*bytes, file_size);
  if (!index) return fail(ref.path + ": " + index.error());
  return index;
}

// The index's chunks against the chunker's cut of the file.
std::vector<std::string> chunk_problems(const std::string& index_path, const ChunkIndex& index,
                                        const ChunkIndex& actual) {
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const IndexedChunk& c = index.chunks[i];
    if (i == actual.chunks.size() || actual.chunks[i].length != c.length ||
        actual.chunks[i].fingerprint != c.fingerprint || actual.chunks[i].digest != c.digest) {
      return {index_path + ": chunk " + std::to_string(i) + " is not the file's"};
    }
  }
  if (actual.chunks.size() != index.chunks.size()) {
    return {index_path + ": lists " + std::to_string(index.chunks.size()) + " chunks, the file has " +
            std::to_string(actual.chunks.size())};
  }
  return {};
}

std::vector<std::string> chunk_index_problems(const fs::path& tree, const FileEntry& entry, const fs::path& file) {
  std::vector<std::string> problems;
  // Both indexes of a file cut it alike (the publisher writes them from one
  // cut): the file, however large, is cut once for both.
  std::optional<ChunkerParams> cut_with;
  std::optional<ChunkIndex> cut;
  for (const auto* ref : {&entry.chunk_index, &entry.chunk_pack}) {
    if (!*ref) continue;
    const std::string& index_path = (*ref)->path;
    auto index = listed_index(tree, **ref, entry.size);
    if (!index) {
      problems.push_back(std::move(index).error());
      continue;
    }
    if (ref == &entry.chunk_pack && !index->has_pack) {
      problems.push_back(index_path + ": lists no pack");
      continue;
    }
    if (cut_with != index->params) {
      auto actual = index_file(file, index->params);
      if (!actual) return {utf8(file) + ": " + actual.error()};
      cut_with = index->params;
      cut = std::move(*actual);
    }
    auto wrong = chunk_problems(index_path, *index, *cut);
    if (wrong.empty() && index->has_pack) wrong = pack_problems(tree, index_path, *index, file);
    problems.insert(problems.end(), wrong.begin(), wrong.end());
  }
  return problems;
}

}  // namespace orvanta::publish
