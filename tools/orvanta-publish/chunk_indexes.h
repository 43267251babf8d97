#pragma once
// The chunk indexes of a release: written beside its files (never among
// them, so no game installs one) and named by the manifest, so that a
// launcher with an older copy of a large file downloads only what changed,
// each with the pack of its chunks compressed (chunk_pack.h), from which a
// launcher fetches what it needs: a first install too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/descriptors/descriptors.h"
#include "updater/fetch/chunk_index.h"

namespace orvanta::publish {

// Files larger than this get an index. Below it the index and its request
// would cost about as much as what they save.
inline constexpr std::uint64_t CHUNK_INDEX_THRESHOLD = 1024 * 1024;

// The release folder's folder of indexes, and the index of the file at a
// manifest path inside it: "{path}.chunks".
inline constexpr std::string_view CHUNKS_FOLDER = "chunks";

// Writes the index of every entry larger than the threshold to
// {release_dir}/chunks/{path}.chunks, the pack of its chunks to {path}.pack
// beside it (each chunk packed on every core) and the index that lists them
// in the pack to {path}.pack-index, cutting the copy in `files_dir`, and
// names the indexes in the entry's chunk_index and chunk_pack with their
// server paths ({version_path}/chunks/...), sizes and SHA-256s. A file with more
// chunks than a launcher reads in an index (`max_chunks`) goes without one:
// players download it whole, as before indexes, and a warning for it is
// added to `warnings`. Fails with "{path}: {system error}" for the file that
// failed.
[[nodiscard]] Result<void> write_chunk_indexes(const std::filesystem::path& release_dir,
                                               const std::filesystem::path& files_dir, std::string_view version_path,
                                               std::vector<FileEntry>& entries, std::vector<std::string>& warnings,
                                               std::uint64_t max_chunks = MAX_INDEX_CHUNKS);

// What is wrong with the chunk index of `entry`, whose file in the tree is
// `file` (already found to have the listed size and digest): one text per
// problem, beginning with the index's server path. Checks that the index is
// in the tree with the listed size and digest, reads as a launcher reads
// it, and lists exactly the chunks the launcher's chunker finds in the file;
// an index with a pack also that the pack is in the tree with the listed
// size and that every chunk unpacks, as a launcher unpacks it, to the file's.
std::vector<std::string> chunk_index_problems(const std::filesystem::path& tree, const FileEntry& entry,
                                              const std::filesystem::path& file);

}  // namespace orvanta::publish
