#include "chunk_indexes.h"

#include <system_error>

#include "platform/platform.h"
#include "tree_files.h"
#include "updater/fetch/chunk_index.h"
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
    const std::string bytes = encode_chunk_index(*index);
    if (auto written = write_new_file(*target, bytes); !written) return written;
    entry.chunk_index =
        ChunkIndexRef{std::string(version_path) + "/" + folder + "/" + name, bytes.size(), sha256_hex_of(bytes)};
  }
  return {};
}

std::vector<std::string> chunk_index_problems(const fs::path& tree, const FileEntry& entry, const fs::path& file) {
  const ChunkIndexRef& ref = *entry.chunk_index;
  auto path = tree_path(tree, ref.path);
  if (!path) return {std::move(path).error()};
  std::string error;
  auto bytes = platform::read_file_bytes(*path, &error);
  if (!bytes) return {ref.path + ": " + error};
  if (bytes->size() != ref.size) {
    return {ref.path + ": size mismatch (expected " + std::to_string(ref.size) + " bytes, got " +
            std::to_string(bytes->size()) + ")"};
  }
  if (const std::string digest = sha256_hex_of(*bytes); digest != ref.sha256) {
    return {ref.path + ": hash mismatch (expected " + ref.sha256 + ", got " + digest + ")"};
  }
  auto index = parse_chunk_index(*bytes, entry.size);
  if (!index) return {ref.path + ": " + index.error()};
  auto actual = index_file(file, index->params);
  if (!actual) return {utf8(file) + ": " + actual.error()};
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    if (i == actual->chunks.size() || actual->chunks[i] != index->chunks[i]) {
      return {ref.path + ": chunk " + std::to_string(i) + " is not the file's"};
    }
  }
  if (actual->chunks.size() != index->chunks.size()) {
    return {ref.path + ": lists " + std::to_string(index->chunks.size()) + " chunks, the file has " +
            std::to_string(actual->chunks.size())};
  }
  return {};
}

}  // namespace orvanta::publish
