/*
 * Makes patches that turn an earlier release's files into the new release's, and checks a patch by
 * applying it. The writer pairs entries by path, keeps a patch only when it is small against the
 * download it replaces, and records it in the entry. That comparison reads the entry's chunk_pack
 * and the pack on disk, so the chunk indexes have to be written before the patches. The checker
 * first confirms the patch and hashes the base, then hashes what applying the one to the other
 * gives.
 */
#include "file_patches.h"

#include <chrono>
#include <cstdio>
#include <map>

#include "base/hex.h"
#include "chunk_indexes.h"
#include "platform/mapped_file.h"
#include "platform/platform.h"
#include "tree_files.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/file_patch.h"
#include "updater/install/verify.h"
#include "updater/sha256.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// Counts 1048576 bytes to the megabyte, with one decimal: 1572864 gives "1.5".
std::string megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

// The view borrows the bytes, so it must not outlive the mapping they come from.
std::string_view text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return text;
}

// What a launcher holding the earlier file would fetch without a patch at
// most: the file's pack, or the file.
std::uint64_t pack_or_file_size(const fs::path& release_dir, const FileEntry& entry) {
  // Without a pack, or when its file can't be found, the entry's full size is the measure; none of
  // these cases is an error.
  if (!entry.chunk_pack) return entry.size;
  auto pack = local_path(release_dir / CHUNKS_FOLDER, entry.path + ".pack");
  if (!pack) return entry.size;
  auto info = platform::file_info(*pack);
  return info && info->is_file ? info->length : entry.size;
}

}  // namespace

// A file that gets no patch is at most a note in the report, and the loop goes on. An error is
// returned only when a path, a file, the patch maker or a write fails, and by then earlier entries
// may already have their patches set.
Result<PatchReport> write_file_patches(const fs::path& release_dir, const fs::path& files_dir,
                                       std::string_view version_path, const fs::path& tree, const Manifest& earlier,
                                       std::vector<FileEntry>& entries) {
  PatchReport report;
  // The pointers lead into earlier.files, which stays unchanged during the call. Of two entries
  // with the same path, the first counts.
  std::map<std::string, const FileEntry*> before;
  for (const FileEntry& f : earlier.files) before.emplace(f.path, &f);
  bool made_folder = false;
  for (FileEntry& entry : entries) {
    const auto it = before.find(entry.path);
    // New and unchanged files need no patch and leave no note.
    if (it == before.end() || it->second->sha256 == entry.sha256) continue;
    const FileEntry& old = *it->second;
    const std::string name = escape_control_characters(entry.path);
    // An empty file on either side is passed over silently; only the size limit is worth a note.
    if (entry.size == 0 || old.size == 0 || entry.size > PATCH_MAX_FILE_SIZE || old.size > PATCH_MAX_FILE_SIZE) {
      if (entry.size > PATCH_MAX_FILE_SIZE || old.size > PATCH_MAX_FILE_SIZE) {
        report.notes.push_back(name + ": no patch from " + earlier.version + " - larger than " +
                               megabytes(PATCH_MAX_FILE_SIZE) + " MB, players fetch its chunks");
      }
      continue;
    }
    // No separator is added between the two parts. The result is also stored in the entry below,
    // so that the checker can find the same base in the tree.
    const std::string base_path = earlier.base_url + old.path;
    auto base_file = tree_path(tree, base_path);
    if (!base_file) return fail(std::move(base_file).error());
    auto target_file = local_path(files_dir, entry.path);
    if (!target_file) return fail(std::move(target_file).error());
    auto base = platform::MappedFile::open(*base_file);
    if (!base) return fail(utf8(*base_file) + ": " + base.error());
    auto target = platform::MappedFile::open(*target_file);
    if (!target) return fail(utf8(*target_file) + ": " + target.error());
    // The earlier file must still be what its manifest lists.
    if (base->bytes().size() != old.size || sha256_hex_of(text_of(base->bytes())) != old.sha256) {
      report.notes.push_back(name + ": no patch from " + earlier.version + " - " + base_path +
                             " is not the file its manifest lists");
      continue;
    }
    // With a pack of 1000 bytes the limit is 500: the trial may reach 1000 bytes, and the final
    // patch at most 499.
    const std::uint64_t limit = pack_or_file_size(release_dir, entry) / 2;
    const auto start = std::chrono::steady_clock::now();
    // The trial's bytes are thrown away; it only decides whether to make the patch again with the
    // default settings. Its bound is twice the final one, which leaves room for the second pass to
    // come out smaller.
    auto trial = make_patch(base->bytes(), target->bytes(), PatchMaking{.level = PATCH_TRIAL_LEVEL, .give_up_above = 2 * limit});
    if (!trial) return fail(name + ": " + trial.error());
    std::optional<std::string> patch;
    if (*trial) {
      // The limit is unsigned and is 0 when the download is under 2 bytes; subtracting 1 from it
      // would wrap to the largest value and lift the bound.
      auto made = make_patch(base->bytes(), target->bytes(), PatchMaking{.give_up_above = limit == 0 ? 0 : limit - 1});
      if (!made) return fail(name + ": " + made.error());
      patch = std::move(*made);
    }
    if (!patch) {
      // Doubling the limit gives back the size it was halved from, less one byte if that was odd.
      // The time covers the trial and any second pass.
      report.notes.push_back(name + ": no patch from " + earlier.version + " - not under half of the " +
                             megabytes(2 * limit) + (entry.chunk_pack ? " MB of its pack (" : " MB of the file (") +
                             seconds_since(start) + " s)");
      continue;
    }
    // The folder is made with the first patch that is kept, so a release without patches has none.
    if (!made_folder) {
      if (auto made = make_new_directory(release_dir / PATCHES_FOLDER); !made) return fail(std::move(made).error());
      made_folder = true;
    }
    const std::string digest = sha256_hex_of(*patch);
    const std::string leaf = digest + ".patch";
    // Two files patched alike are one patch.
    if (auto there = platform::file_info(release_dir / PATCHES_FOLDER / leaf); !there) {
      // The bytes are counted only when a file is written, so a patch shared by two entries adds
      // to the total once.
      if (auto w = write_new_file(release_dir / PATCHES_FOLDER / leaf, *patch); !w) return fail(std::move(w).error());
      report.bytes += patch->size();
    }
    entry.patch = FilePatchRef{old.sha256, std::string(version_path) + "/" + std::string(PATCHES_FOLDER) + "/" + leaf,
                               patch->size(), digest, base_path};
    report.notes.push_back(name + ": a patch from " + earlier.version + " of " + std::to_string(patch->size()) +
                           " bytes, made in " + seconds_since(start) + " s");
  }
  return report;
}

// The caller must have set both entry.patch and its base_path, since both are dereferenced here
// without a check.
std::vector<std::string> applied_patch_problems(const FileEntry& entry, const fs::path& patch, const fs::path& base,
                                                std::string_view base_sha256) {
  const FilePatchRef& ref = *entry.patch;
  // Compared before applying, so that a wrong base is reported as such and not as a bad patch.
  if (base_sha256 != ref.base_sha256) {
    return {ref.path + ": its base " + *ref.base_path + " is another file (expected " + ref.base_sha256 + ", got " +
            std::string(base_sha256) + ")"};
  }
  auto in = platform::File::open_read(patch);
  if (!in) return {ref.path + ": " + in.error()};
  Sha256 made;
  std::uint64_t length = 0;
  // The output goes piece by piece into the hash and is not stored, so checking a large file needs
  // no room for its result.
  PatchApplier applier;
  auto applied = applier.apply([&](unsigned char* b, std::size_t n) { return in->read(b, n); }, base, entry.size,
                               [&](std::span<const unsigned char> bytes) -> Result<void> {
                                 made.update(bytes.data(), bytes.size());
                                 length += bytes.size();
                                 return {};
                               });
  if (!applied) return {ref.path + ": " + applied.error().text};
  const Sha256::Digest d = made.finish();
  const std::string got = encode_hex(d.data(), d.size());
  if (got != entry.sha256) {
    return {ref.path + ": applied to " + *ref.base_path + " it does not give " + entry.path + " (expected " +
            entry.sha256 + ", got " + got + ")"};
  }
  return {};
}

// Needs entry.patch to be set. Each step relies on the one before it, so the first problem ends
// the check and at most one text is returned.
std::vector<std::string> file_patch_problems(const fs::path& tree, const FileEntry& entry) {
  const FilePatchRef& ref = *entry.patch;
  auto patch = listed_tree_file(tree, ref.path, ref.size, ref.sha256);
  if (!patch) return {std::move(patch).error()};
  if (!ref.base_path) return {ref.path + ": names no base_path to check it with"};
  auto base = tree_path(tree, *ref.base_path);
  if (!base) return {std::move(base).error()};
  auto base_digest = file_digest_hex(*base);
  if (!base_digest) return {*ref.base_path + ": " + base_digest.error()};
  return applied_patch_problems(entry, *patch, *base, *base_digest);
}

}  // namespace orvanta::publish
