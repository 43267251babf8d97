#pragma once
// manifest_json and latest_json: the publisher's own writer.
#include "updater/descriptors/descriptor_writer.h"
// A real signed release laid into a download server's document root, as a
// publisher would: the files under {releases_path}/{version}/files/, the
// manifest and latest.json with their signatures. Options break single pieces
// (a served file, a listed size or digest, a signature, a version) so tests
// can show what the launcher does with a damaged release.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/release_signer.h"
#include "updater/descriptors/descriptors.h"
#include "updater/fetch/chunker.h"

namespace orvanta::test {

// One file of a release.
struct ReleaseFile {
  std::string path;   // the manifest path, e.g. "data/tracks.pak"
  std::string bytes;  // the content, unless random_size is set
  // Content of this many pseudo-random bytes made from `seed`, written in
  // pieces so that large files never sit in memory.
  std::optional<std::uint64_t> random_size;
  std::uint64_t seed = 1;

  // Damage, each on its own:
  std::optional<std::string> served;         // the server holds these bytes instead
  std::optional<std::uint64_t> listed_size;  // the manifest lists this size instead
  std::optional<std::string> listed_sha256;  // the manifest lists this digest instead
  bool on_server = true;                     // false: listed, but the server has no such file

  // A chunk index at {releases_path}/{version}/chunks/{path}.chunks, made
  // with `chunker` and named in the manifest; and damage to it:
  bool chunk_index = false;
  ChunkerParams chunker = DEFAULT_CHUNKER;
  std::optional<std::string> served_index;         // the server holds these bytes as the index instead
  std::optional<std::string> listed_index_sha256;  // the manifest lists this digest of the index instead
  std::optional<std::uint64_t> listed_index_size;  // the manifest lists this size of the index instead
  // With chunk_index: the pack of the chunks at .../chunks/{path}.pack and the
  // index that lists them in it ({path}.pack-index), named as chunk_pack; and
  // damage to it: `repack` may change each chunk's entry (chunk number,
  // entry) before it is written, and the index lists what it leaves.
  bool pack = false;
  std::function<void(std::size_t, std::string&)> repack;
  std::uint32_t block_size = 0;  // of the pack index's block hashes; 0: none

  // A patch from these bytes (the earlier release's file) to the content at
  // {releases_path}/{version}/patches/{sha256}.patch, named as `patch` (with
  // the base's digest, no base_path unless patch_base_path); and damage to it:
  std::optional<std::string> patch_from;
  std::optional<std::string> patch_base_path;
  std::function<void(std::string&)> repatch;  // changes the patch before it is written and listed
  std::optional<std::string> served_patch;   // the server holds these bytes as the patch instead
  bool patch_on_server = true;               // false: listed, but the server has no such file
  std::optional<std::string> listed_patch_base;  // the manifest lists this base digest instead

  static ReleaseFile text(std::string path, std::string bytes);
  static ReleaseFile random(std::string path, std::uint64_t size, std::uint64_t seed = 1);

  std::uint64_t size() const;  // of the real content
  // The real content in memory (for small files).
  std::string content() const;
  // Writes the real content to `to`, creating its folders.
  void write_to(const std::filesystem::path& to) const;
};

struct ReleaseRecipe {
  std::string releases_path = "/releases";
  std::string version = "1.0.0";
  std::optional<std::string> label;
  std::string released = "2024-05-01";
  std::vector<ReleaseFile> files;

  // Where the descriptors point; by default {releases_path}/{version}/...
  std::optional<std::string> manifest_path;
  std::optional<std::string> base_url;
  // Damage to the descriptors:
  std::optional<std::string> latest_version;  // latest.json names this version instead
  bool corrupt_latest_signature = false;      // one bit of latest.json.sig flipped
  bool corrupt_manifest_signature = false;    // one bit of the manifest's .sig flipped
};

// What was published, as the launcher will see it.
struct PublishedRelease {
  std::string latest_path;    // "/releases/latest.json"
  std::string manifest_path;  // "/releases/1.0.0/manifest.json"
  std::string base_url;       // "/releases/1.0.0/files/"
  std::string latest_json;
  std::string manifest_json;
  std::vector<FileEntry> entries;  // as listed in the manifest
  // The real digest of each file's content, in manifest order (differs from
  // the listed one only when a file gives listed_sha256).
  std::vector<std::string> real_sha256;

  // The server path of a release file.
  std::string file_path(const std::string& manifest_path) const { return base_url + manifest_path; }
};

// Lays the release into `root` and signs both descriptors with `signer`.
// A file whose server path would leave `root` must have on_server = false.
// Throws std::runtime_error (or std::invalid_argument) when it cannot.
PublishedRelease publish_release(const std::filesystem::path& root, const ReleaseSigner& signer,
                                 const ReleaseRecipe& recipe);

// `program` as the launcher program file of `version`: the version in its
// version record (LAUNCHER_VERSION_RECORD) replaced in place, the record
// keeping its size, or a record appended to a program that has none (a
// stand-in script, say). What the publisher's tool reads as the program's
// version, and what a real launcher so changed takes for its own.
std::string as_launcher_version(std::string program, std::string_view version);

// SHA-256 of bytes, or of a file's content, as 64 lower-case hex digits,
// computed without the updater's code.
std::string sha256_hex(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace orvanta::test
