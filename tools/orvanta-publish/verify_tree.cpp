#include "verify_tree.h"

#include <system_error>

#include "chunk_indexes.h"
#include "file_patches.h"
#include "platform/platform.h"
#include "tree_files.h"
#include "updater/descriptors/release_check.h"
#include "updater/descriptors/signature.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

fs::path sig_of(const fs::path& file) {
  fs::path sig = file;
  sig += ".sig";
  return sig;
}

// The body of the descriptor at `server_path` when its signature checks out
// as the launcher checks it; otherwise the problem is reported and the check
// of this releases path ends there, as the launcher's does.
std::optional<std::string> signed_body(const fs::path& tree, const std::string& server_path,
                                       const std::string& public_key, ReleaseReport& report) {
  auto file = tree_path(tree, server_path);
  if (!file) {
    report.problem(std::move(file).error());
    return std::nullopt;
  }
  std::string error;
  auto body = platform::read_file_bytes(*file, &error);
  if (!body) {
    report.problem(server_path + ": " + error);
    return std::nullopt;
  }
  auto signature = platform::read_file_bytes(sig_of(*file), &error);
  if (!signature) {
    report.problem(server_path + ".sig: " + error);
    return std::nullopt;
  }
  if (auto ok = verify_descriptor(server_path, *body, *signature, public_key); !ok) {
    report.problem(std::move(ok).error());
    return std::nullopt;
  }
  return body;
}

// Presence, length and digest of one release file, its chunk indexes and its patch.
void check_file(const fs::path& tree, const FileEntry& entry, const std::string& base_url, ReleaseReport& report) {
  // The launcher asks for base_url followed by the path, nothing inserted.
  const std::string server_path = base_url + entry.path;
  auto file = listed_tree_file(tree, server_path, entry.size, entry.sha256);
  if (!file) {
    report.problem(std::move(file).error());
    return;
  }
  if (entry.chunk_index || entry.chunk_pack) {
    for (auto& p : chunk_index_problems(tree, entry, *file)) report.problem(std::move(p));
  }
  if (entry.patch) {
    for (auto& p : file_patch_problems(tree, entry)) report.problem(std::move(p));
  }
}

}  // namespace

ReleaseReport check_tree(const fs::path& tree, const std::string& releases_path, const std::string& public_key) {
  ReleaseReport report;
  const std::string latest_path = releases_path + "/latest.json";
  // Before its first release a game has no latest.json, and a launcher shows
  // "Coming soon": nothing is wrong with the tree. A latest.json.sig alone is
  // what is left of a release, not its absence.
  if (auto latest = tree_path(tree, latest_path); latest && absent(*latest) && absent(sig_of(*latest))) {
    report.no_release = "no release yet: " + latest_path + " is not in the tree";
    return report;
  }
  auto latest_body = signed_body(tree, latest_path, public_key, report);
  if (!latest_body) return report;
  auto latest = parse_latest(*latest_body);
  if (!latest) {
    report.problem(latest_path + ": " + latest.error());
    return report;
  }
  report.latest = *latest;
  if (!is_below_releases_path(latest->manifest, releases_path)) {
    report.problem(not_below_releases_path(latest->manifest, releases_path));
    return report;
  }
  auto manifest_body = signed_body(tree, latest->manifest, public_key, report);
  if (!manifest_body) return report;
  auto manifest = parse_manifest(*manifest_body);
  if (!manifest) {
    report.problem(latest->manifest + ": " + manifest.error());
    return report;
  }
  if (manifest->version != latest->version) report.problem("manifest version does not match latest.json");
  if (!manifest->base_url.starts_with('/') || !manifest->base_url.ends_with('/')) {
    report.problem(latest->manifest + ": base_url " + manifest->base_url + " does not begin and end with \"/\"");
  }
  for (const FileEntry* entry : check_manifest_paths(*manifest, report)) {
    check_file(tree, *entry, manifest->base_url, report);
  }
  report.summary = summary_line("", latest_path, *manifest, "signatures, sizes and digests");
  return report;
}

}  // namespace orvanta::publish
