#pragma once
// What the run knows of the digests of files in the install folder without
// reading them again: the changed files verification just hashed, and the
// files the verified-state record vouches for (the earlier release's too). A
// file counts only while its stamp is still the one its digest was taken
// with. What a patch's base is found by.
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/file_stamp.h"
#include "updater/install/verified_state.h"

namespace orvanta {

class KnownDigests {
 public:
  KnownDigests() = default;
  // The files of `read` (hashed by this run) and the record's trusted files,
  // each at its local_path in `install_dir` (a path local_path refuses is
  // left out). A file hashed by this run wins over the record's word.
  static KnownDigests gather(const std::filesystem::path& install_dir, std::span<const VerifiedFile> read,
                             const VerifiedState& record);

  // The file at `local` held `sha256` while its stamp was `stamp`.
  void add(const std::filesystem::path& local, const std::string& sha256, const platform::FileStamp& stamp);

  // The files that hold `sha256` now as far as their stamps tell (one
  // metadata query each), `first` first when it is one of them.
  std::vector<std::filesystem::path> with_digest(const std::string& sha256, const std::filesystem::path& first) const;

 private:
  struct Known {
    std::filesystem::path local;
    platform::FileStamp stamp;
  };
  std::unordered_multimap<std::string, Known> by_digest_;
  std::unordered_map<std::string, std::string> digest_of_;  // local path (UTF-8) -> its digest
};

}  // namespace orvanta
