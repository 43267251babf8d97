#pragma once
// The release descriptors: the pointer document latest.json (Latest) and the
// manifest it names (Manifest, with one FileEntry per file of the release).
// Both are read from the exact bytes whose signature was checked: no trimming,
// no byte-order mark, no change of line endings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvanta {

// A file's chunk index: the server path (appended to the base URL unchanged,
// like Latest::manifest), the index's length and its SHA-256. With it an
// update that has an older copy of the file fetches only the chunks that
// copy lacks (see updater/fetch/chunk_index.h).
struct ChunkIndexRef {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  bool operator==(const ChunkIndexRef&) const = default;
};

// A patch from an earlier release's file (see updater/fetch/file_patch.h):
// applied to an installed file whose digest is `base_sha256`, it gives the
// entry's file. The patch lies at the server path `path` (appended to the
// base URL unchanged), `size` bytes long with the SHA-256 `sha256`.
// `base_path`, the server path of the earlier file, is for the publisher's
// checks of a server; launchers never fetch it.
struct FilePatchRef {
  std::string base_sha256;  // 64 lower-case hex digits
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::optional<std::string> base_path = std::nullopt;
  bool operator==(const FilePatchRef&) const = default;
};

struct FileEntry {
  std::string path;  // relative to the install folder, "/"-separated, no leading "/"
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits, compared as bytes
  // The optional key `chunk_index` of the object form (null means none).
  // Launchers that predate it skip it as an unknown key, and the positional
  // form keeps its three elements.
  std::optional<ChunkIndexRef> chunk_index = std::nullopt;
  // The optional key `chunk_pack` (object form only): the index of the same
  // chunks that also lists them in the compressed pack beside it (see
  // updater/fetch/chunk_index.h). Launchers that predate it use chunk_index.
  std::optional<ChunkIndexRef> chunk_pack = std::nullopt;
  // The optional key `patch` (object form only): a patch from the release
  // before. Launchers that predate it skip it as an unknown key.
  std::optional<FilePatchRef> patch = std::nullopt;
  bool operator==(const FileEntry&) const = default;
};

struct Latest {
  std::string version;
  std::string manifest;  // server path of the manifest, appended to the base URL unchanged
  bool operator==(const Latest&) const = default;
};

struct Manifest {
  std::string version;
  std::optional<std::string> label;  // none: users show `version` instead
  std::string released;
  std::string base_url;  // server path prefix of the files, "/" at both ends
  std::uint64_t total_bytes = 0;
  std::vector<FileEntry> files;  // in the order they are verified and downloaded
  bool operator==(const Manifest&) const = default;
};

// Each accepts a JSON object with the record's keys (unknown keys skipped) or
// a JSON array of its fields in order, followed by nothing but white space.
// A file's `chunk_index` is read by the same rules as a record of its own
// ("struct ChunkIndexRef": path, size, sha256), its `patch` likewise
// ("struct FilePatchRef": base_sha256, path, size, sha256).
// On failure: the reader's message with " at line {} column {}", e.g.
// "missing field `manifest` at line 3 column 1".
[[nodiscard]] Result<Latest> parse_latest(std::string_view bytes);
[[nodiscard]] Result<Manifest> parse_manifest(std::string_view bytes);

}  // namespace orvanta
