#pragma once
// The patches of a release from the release before it: written beside its
// files and packs (never among the files, so no game installs one), named by
// their own SHA-256, and named in the manifest's entry of each patched file,
// so that a launcher holding the earlier file fetches what changed in it
// (see updater/fetch/file_patch.h).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta::publish {

// The release folder's folder of patches: "{version}/patches/{sha256}.patch".
inline constexpr std::string_view PATCHES_FOLDER = "patches";

// What write_file_patches did, for the publisher to read.
struct PatchReport {
  std::vector<std::string> notes;  // one a file tried: kept, and why not
  std::uint64_t bytes = 0;         // of the patches kept
};

// For each entry whose path `earlier` (the release before, whose files lie
// in `tree` at its base_url) lists with another digest, both files up to
// PATCH_MAX_FILE_SIZE and neither empty: a patch from the earlier file to the
// one in `files_dir`, kept only when it is under half of what the file's pack
// in {release_dir}/chunks (written before) holds, or of the file without a
// pack. A quick look at a low level first passes over a file whose patch
// would come nowhere near. A kept patch goes to
// {release_dir}/patches/{its sha256}.patch and the entry's `patch` names it
// ({version_path}/patches/..., the earlier file's digest and server path).
// Fails with "{file}: {system error}" or "{path}: zstd: {reason}".
[[nodiscard]] Result<PatchReport> write_file_patches(const std::filesystem::path& release_dir,
                                                     const std::filesystem::path& files_dir,
                                                     std::string_view version_path, const std::filesystem::path& tree,
                                                     const Manifest& earlier, std::vector<FileEntry>& entries);

// What is wrong with the patch of `entry`, whose file in the tree is `file`
// (already found to have the listed size and digest): one text per problem,
// beginning with the patch's server path. Checks that the patch is in the
// tree with the listed size and digest, that its base_path names a file of
// the tree with the base's digest, and that the patch applied to it as a
// launcher applies it gives exactly the file.
std::vector<std::string> file_patch_problems(const std::filesystem::path& tree, const FileEntry& entry);

// The problem, if any, of the patch of `entry` (which names its base_path)
// at `patch`, already found to have the listed size and digest, with the
// base at `base` whose SHA-256 is `base_sha256`: as file_patch_problems after
// the files are found, from the base's digest on.
std::vector<std::string> applied_patch_problems(const FileEntry& entry, const std::filesystem::path& patch,
                                                const std::filesystem::path& base, std::string_view base_sha256);

}  // namespace orvanta::publish
