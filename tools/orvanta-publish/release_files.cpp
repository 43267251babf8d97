#include "release_files.h"

#include <system_error>

#include "platform/platform.h"
#include "tree_files.h"
#include "updater/install/verify.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

// Makes the folders of `path` below `files_dir` that are not there yet and
// returns where the file goes.
Result<fs::path> make_parents(const fs::path& files_dir, const std::string& path) {
  fs::path target = files_dir;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    target /= platform::path_from_utf8(std::string_view(path).substr(start, slash - start));
    start = slash + 1;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      if (auto made = make_new_directory(target); !made) return fail(std::move(made).error());
    }
  }
  return target / platform::path_from_utf8(std::string_view(path).substr(start));
}

struct Placed {
  bool linked = false;
  std::optional<std::string> digest;  // of the file in the release folder, when already known
};

// Shares an equal file the tree serves already, when there is one and the
// file system links files; copies otherwise.
Result<Placed> link_or_copy(const BuildFile& f, const fs::path& target, const SharedFiles& shared) {
  auto source = PlainFile::open(f.source);
  if (!source) return fail(std::move(source).error());
  if (shared.has_size(source->size())) {
    auto digest = source->digest_hex();
    if (!digest) return fail(std::move(digest).error());
    auto existing = shared.find(source->size(), *digest);
    // A file system without hard links (or a file with too many) gets a copy.
    if (existing && link_new_file(*existing, target)) {
      // The served file is what its manifest lists unless someone changed it
      // since; then this release gets a copy of its own.
      auto linked = file_digest_hex(target);
      if (linked && *linked == *digest) return Placed{true, std::move(*linked)};
      remove_quietly(target);
    }
  }
  auto copied = source->copy_to_new_file(target);
  if (!copied) return fail(std::move(copied).error());
  return Placed{};
}

}  // namespace

void SharedFiles::add(const fs::path& tree, const Manifest& manifest) {
  for (const FileEntry& entry : manifest.files) {
    auto file = tree_path(tree, manifest.base_url + entry.path);
    if (file) files_.try_emplace({entry.size, entry.sha256}, std::move(*file));
  }
}

std::optional<fs::path> SharedFiles::find(std::uint64_t size, const std::string& sha256) const {
  if (auto it = files_.find({size, sha256}); it != files_.end()) return it->second;
  return std::nullopt;
}

bool SharedFiles::has_size(std::uint64_t size) const {
  auto it = files_.lower_bound({size, std::string()});
  return it != files_.end() && it->first.first == size;
}

Result<PlacedFiles> place_release_files(const Build& build, const fs::path& files_dir, const SharedFiles& shared) {
  PlacedFiles placed;
  placed.entries.reserve(build.files.size());
  for (const BuildFile& f : build.files) {
    auto target = make_parents(files_dir, f.path);
    if (!target) return fail(std::move(target).error());
    auto placed_file = link_or_copy(f, *target, shared);
    if (!placed_file) return fail(std::move(placed_file).error());
    // The launcher's own digest of what is in the release folder now.
    auto size = platform::file_info(*target);
    if (!size) return fail(platform::path_to_utf8(*target) + ": " + size.error());
    auto digest = placed_file->digest ? Result<std::string>(*placed_file->digest) : file_digest_hex(*target);
    if (!digest) return fail(platform::path_to_utf8(*target) + ": " + digest.error());
    FileEntry entry{f.path, size->length, std::move(*digest)};
    if (f.expected && (entry.size != f.expected->size || entry.sha256 != f.expected->sha256)) {
      return fail(platform::path_to_utf8(f.source) + ": not the file its release lists (expected " +
                  std::to_string(f.expected->size) + " bytes with SHA-256 " + f.expected->sha256 + ", found " +
                  std::to_string(entry.size) + " bytes with " + entry.sha256 + ")");
    }
    placed.linked += placed_file->linked ? 1 : 0;
    placed.entries.push_back(std::move(entry));
  }
  return placed;
}

}  // namespace orvanta::publish
