#include "updater/fetch/local_seeds.h"

#include <algorithm>
#include <set>

#include "install/file_names.h"
#include "platform/platform.h"
#include "updater/install/markers.h"
#include "updater/install/verify.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// Deeper than any game's folders; a loop of folders (a junction, say) ends here.
constexpr int kMaxDepth = 16;
// A folder of the player's that is not the game's may be large: enough seeds.
constexpr std::size_t kMaxUnlisted = 4096;

bool installer_name(const fs::path& name) {
  const auto ext = name.extension();
  if (ext == ".part" || ext == ".part-patch" || ext == ".old-update") return true;
  const std::string text = platform::path_to_utf8(name);
  return text == VERSION_MARKER || text == LABEL_MARKER || text == LOCK_FILE;
}

void walk(const fs::path& dir, int depth, const std::set<fs::path>& listed,
          std::vector<std::pair<fs::path, std::uint64_t>>& out) {
  if (depth > kMaxDepth) return;
  std::vector<fs::path> names;
  (void)platform::list_directory(dir, [&](const fs::path& name) { names.push_back(name); });
  for (const fs::path& name : names) {
    if (out.size() >= kMaxUnlisted) return;
    const fs::path path = dir / name;
    if (platform::is_link(path)) continue;
    auto info = platform::file_info(path);
    if (!info) continue;
    if (info->is_directory) {
      walk(path, depth + 1, listed, out);
    } else if (info->is_file && info->length > 0 && !installer_name(name) && !listed.contains(path)) {
      out.emplace_back(path, info->length);
    }
  }
}

}  // namespace

LocalSeeds LocalSeeds::gather(const fs::path& install_dir, std::span<const FileEntry> files,
                              std::span<const FileEntry> to_download) {
  LocalSeeds seeds;
  std::set<fs::path> listed;
  std::set<std::string> changing;
  for (const FileEntry& f : to_download) changing.insert(f.path);
  for (const FileEntry& f : files) {
    auto local = local_path(install_dir, f.path);
    if (!local) continue;
    listed.insert(*local);
    if (!changing.contains(f.path)) seeds.installed(f, *local);
  }
  walk(install_dir, 0, listed, seeds.unlisted_);
  std::stable_sort(seeds.unlisted_.begin(), seeds.unlisted_.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return seeds;
}

void LocalSeeds::installed(const FileEntry& entry, const fs::path& local) {
  by_digest_.emplace(entry.sha256, installed_.size());
  installed_.push_back({local, entry.size, entry.sha256, entry.chunk_index.has_value()});
}

std::vector<fs::path> LocalSeeds::same_content(const FileEntry& entry) const {
  std::vector<fs::path> out;
  // An empty file is made, not copied.
  if (entry.size == 0) return out;
  if (auto it = by_digest_.find(entry.sha256); it != by_digest_.end() && installed_[it->second].size == entry.size) {
    out.push_back(installed_[it->second].local);
  }
  for (const auto& [path, size] : unlisted_) {
    if (size == entry.size) out.push_back(path);
  }
  return out;
}

std::optional<fs::path> LocalSeeds::installed_with_digest(const std::string& sha256) const {
  if (auto it = by_digest_.find(sha256); it != by_digest_.end()) return installed_[it->second].local;
  return std::nullopt;
}

std::vector<fs::path> LocalSeeds::chunk_seeds(const FileEntry& entry, const fs::path& local) const {
  std::vector<fs::path> out;
  for (const auto& [path, size] : unlisted_) out.push_back(path);
  for (const Installed& i : installed_) {
    if (i.indexed && i.local != local && i.sha256 != entry.sha256) out.push_back(i.local);
  }
  return out;
}

}  // namespace orvanta
