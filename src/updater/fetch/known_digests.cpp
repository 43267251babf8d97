#include "updater/fetch/known_digests.h"

#include "platform/platform.h"
#include "updater/install/verify.h"

namespace orvanta {

KnownDigests KnownDigests::gather(const std::filesystem::path& install_dir, std::span<const VerifiedFile> read,
                                  const VerifiedState& record) {
  KnownDigests known;
  for (const VerifiedFile& f : read) {
    if (auto local = local_path(install_dir, f.path)) known.add(*local, f.sha256, f.stamp);
  }
  for (const VerifiedFile& f : record.trusted_files()) {
    if (auto local = local_path(install_dir, f.path)) known.add(*local, f.sha256, f.stamp);
  }
  return known;
}

void KnownDigests::add(const std::filesystem::path& local, const std::string& sha256,
                       const platform::FileStamp& stamp) {
  // One digest per file: the first word on it (the run's own hashing comes
  // first) stands.
  if (!digest_of_.emplace(platform::path_to_utf8(local), sha256).second) return;
  by_digest_.emplace(sha256, Known{local, stamp});
}

std::vector<std::filesystem::path> KnownDigests::with_digest(const std::string& sha256,
                                                             const std::filesystem::path& first) const {
  std::vector<std::filesystem::path> out;
  const auto [begin, end] = by_digest_.equal_range(sha256);
  for (auto it = begin; it != end; ++it) {
    auto now = platform::file_stamp(it->second.local);
    if (!now || *now != it->second.stamp) continue;
    out.push_back(it->second.local);
    if (it->second.local == first) std::swap(out.front(), out.back());
  }
  return out;
}

}  // namespace orvanta
