// release (BUILD_DIR | --from VERSION) ...: the publishing transaction that
// turns a checked build into a signed release in a server tree. Order
// matters, because the server hands out whatever is on disk: the release
// folder is filled under a work name and renamed into place complete, and
// only then does latest.json point at it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "chunk_indexes.h"
#include "command_line.h"
#include "file_patches.h"
#include "commands.h"
#include "platform/platform.h"
#include "publish/signing.h"
#include "release_checks.h"
#include "release_files.h"
#include "release_options.h"
#include "tree_files.h"
#include "updater/descriptors/descriptor_writer.h"
#include "updater/descriptors/descriptors.h"
#include "updater/descriptors/signature.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// Today in UTC as YYYY-MM-DD.
std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// Reads back what was written and checks it as the launcher will: it must
// parse to exactly `expected` and its signature must verify.
template <class Record, class Parse>
Result<void> check_written(const fs::path& file, const fs::path& sig_file, std::string_view server_path,
                           const Record& expected, Parse parse, const std::string& public_key) {
  std::string error;
  auto body = platform::read_file_bytes(file, &error);
  if (!body) return fail(utf8(file) + ": " + error);
  auto signature = platform::read_file_bytes(sig_file, &error);
  if (!signature) return fail(utf8(sig_file) + ": " + error);
  if (auto parsed = parse(*body); !parsed) {
    return fail(utf8(file) + ": does not read back: " + parsed.error());
  } else if (!(*parsed == expected)) {
    return fail(utf8(file) + ": does not read back as written");
  }
  return verify_descriptor(server_path, *body, *signature, public_key);
}

std::string signature_bytes(const SecretKey& key, std::string_view body) {
  const Signature signature = sign_bytes(key, body);
  return std::string(reinterpret_cast<const char*>(signature.data()), signature.size());
}

// Creates the tree and its missing parents, each 0755 like every folder the
// tool makes.
Result<void> make_tree(const fs::path& tree) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = tree; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = make_new_directory(*it); !made) return made;
  }
  return {};
}

// The tree and the folders of the releases path, made where missing, and the
// flush of the releases folder that makes each step durable.
Result<FileSystemFlush> make_release_folders(const ReleaseOptions& o, const CheckedRelease& c) {
  if (c.new_tree) {
    if (auto made = make_tree(c.tree); !made) return fail(std::move(made).error());
  }
  // Folders the tool makes are readable by the web server whatever the umask.
  std::error_code ec;
  fs::path folder = c.tree;
  for (std::size_t start = 1; start <= o.releases_path.size();) {
    const std::size_t slash = std::min(o.releases_path.find('/', start), o.releases_path.size());
    folder /= platform::path_from_utf8(std::string_view(o.releases_path).substr(start, slash - start));
    start = slash + 1;
    if (fs::exists(fs::symlink_status(folder, ec))) continue;
    if (auto made = make_new_directory(folder); !made) return fail(std::move(made).error());
  }
  return FileSystemFlush::open(c.releases_dir);
}

// One release at a time in a releases folder; under its lock, what a
// release stopped half-way left behind goes, and the checks' view of
// latest.json must still hold.
Result<FolderLock> take_releases_folder(const CheckedRelease& c) {
  auto lock = FolderLock::take(c.releases_dir);
  if (!lock) return fail(std::move(lock).error());
  for (const std::string& name : remove_leftovers(c.releases_dir)) {
    std::fprintf(stderr, "orvanta-publish release: note: removed %s, left by a release that was stopped\n",
                 escape_control_characters(name).c_str());
  }
  if (auto ok = check_latest_unchanged(c); !ok) return fail(std::move(ok).error());
  return lock;
}

// The release folder, complete: the files, the manifest and its signature,
// filled in a work folder and renamed into place, so that a server never hands
// out half a release. The manifest it holds; any failure removes the work
// folder and leaves the tree as it was.
Result<Manifest> stage_release(const ReleaseOptions& o, const CheckedRelease& c, FileSystemFlush& flusher,
                               const std::string& pid) {
  const fs::path work_dir = c.releases_dir / (std::string(WORK_PREFIX) + o.version + "-" + pid);
  if (auto made = make_new_directory(work_dir); !made) return fail(std::move(made).error());

  const std::string version_path = o.releases_path + "/" + o.version;
  const std::string manifest_path = version_path + "/manifest.json";
  Manifest manifest{o.version, o.label, o.released ? *o.released : today_utc(), version_path + "/files/", 0, {}};
  auto build_release = [&]() -> Result<void> {
    const fs::path files_dir = work_dir / "files";
    if (auto made = make_new_directory(files_dir); !made) return made;
    // Each file of the release, in the manifest's order, put in place and
    // described by what is in place.
    auto placed = place_release_files(c.build, files_dir, c.shared);
    if (!placed) return fail(std::move(placed).error());
    manifest.files = std::move(placed->entries);
    std::vector<std::string> warnings;
    if (auto indexed = write_chunk_indexes(work_dir, files_dir, version_path, manifest.files, warnings); !indexed) {
      return indexed;
    }
    for (const auto& warning : warnings) print_lines(stderr, "orvanta-publish release: warning: ", warning);
    if (c.earlier && !o.no_patches) {
      auto patched = write_file_patches(work_dir, files_dir, version_path, c.tree, *c.earlier, manifest.files);
      if (!patched) return fail(std::move(patched).error());
      for (const auto& note : patched->notes) print_lines(stderr, "orvanta-publish release: note: ", note);
    }
    for (const FileEntry& f : manifest.files) manifest.total_bytes += f.size;

    const std::string body = manifest_json(manifest);
    if (auto w = write_new_file(work_dir / "manifest.json", body); !w) return w;
    if (auto w = write_new_file(work_dir / "manifest.json.sig", signature_bytes(c.key, body)); !w) return w;
    if (auto ok = check_written(work_dir / "manifest.json", work_dir / "manifest.json.sig", manifest_path, manifest,
                                parse_manifest, c.public_key);
        !ok) {
      return ok;
    }
    // Everything inside is on the disk before the folder appears under its name.
    if (auto flushed = flusher.flush(); !flushed) return flushed;
    return rename_no_replace(work_dir, c.version_dir);
  };
  if (auto ok = build_release(); !ok) {
    remove_quietly(work_dir);
    return fail(std::move(ok).error());
  }
  return manifest;
}

// latest.json and its signature, naming the staged release at `manifest_path`:
// both written and checked under work names, then renamed over the old pair.
Result<void> point_latest_at(const ReleaseOptions& o, const CheckedRelease& c, const std::string& manifest_path,
                             FileSystemFlush& flusher, const std::string& pid) {
  // A failure before the first rename leaves latest.json naming the earlier
  // release; one between the renames leaves latest.json with the earlier
  // signature.
  fs::path sig_file = c.latest_file;
  sig_file += ".sig";
  const fs::path work_latest = c.releases_dir / (std::string(WORK_PREFIX) + "latest.json-" + pid);
  const fs::path work_sig = c.releases_dir / (std::string(WORK_PREFIX) + "latest.json.sig-" + pid);
  const Latest latest{o.version, manifest_path};
  const std::string latest_body = latest_json(latest);
  auto ok = write_new_file(work_latest, latest_body);
  if (ok) ok = write_new_file(work_sig, signature_bytes(c.key, latest_body));
  if (ok) {
    ok = check_written(work_latest, work_sig, o.releases_path + "/latest.json", latest, parse_latest, c.public_key);
  }
  // The release folder's rename and both new files reach the disk before
  // latest.json names the release.
  if (ok) ok = flusher.flush();
  // latest.json first, its signature right after. A launcher reads
  // latest.json and then its .sig. In this order it gets a mismatched pair
  // only when its first request comes before both renames and its second
  // after both, or both come between them; in the other order every pair of
  // requests that overlaps the renames fails. Should the tool stop between
  // the two, `sign` on latest.json makes the pair whole again.
  if (ok) ok = rename_replace(work_latest, c.latest_file);
  if (!ok) {
    remove_quietly(work_latest);
    remove_quietly(work_sig);
    return fail(ok.error() + "\nthe release folder " + utf8(c.version_dir) +
                " is in place but latest.json still names the earlier release; remove that folder and run release "
                "again");
  }
  ok = rename_replace(work_sig, sig_file);
  if (!ok) {
    remove_quietly(work_sig);
    return fail(ok.error() + "\n" + utf8(c.latest_file) + " names " + o.version +
                " but its signature is the earlier one; sign it again with: orvanta-publish sign " +
                utf8(c.latest_file) + " --key " + o.key_file);
  }
  // Both in place; this only makes the renames durable.
  return flusher.flush();
}

Result<std::string> publish(ReleaseOptions o) {
  auto checked = check_release_request(o);
  if (!checked) return fail(std::move(checked).error());
  auto flusher = make_release_folders(o, *checked);
  if (!flusher) return fail(std::move(flusher).error());
  auto lock = take_releases_folder(*checked);
  if (!lock) return fail(std::move(lock).error());
  const std::string pid = std::to_string(::getpid());
  auto manifest = stage_release(o, *checked, *flusher, pid);
  if (!manifest) return fail(std::move(manifest).error());
  const std::string manifest_path = o.releases_path + "/" + o.version + "/manifest.json";
  if (auto ok = point_latest_at(o, *checked, manifest_path, *flusher, pid); !ok) return fail(std::move(ok).error());
  return "published " + o.version + ": " + std::to_string(manifest->files.size()) + " files, " +
         std::to_string(manifest->total_bytes) + " bytes; " + o.releases_path + "/latest.json now names " +
         manifest_path;
}

}  // namespace

int release_command(Args args) {
  auto options = parse_release_options(args);
  if (!options) return print_usage("release");
  auto done = publish(std::move(*options));
  if (!done) return print_failure("release", done.error());
  print_lines(stdout, "", *done);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace orvanta::publish
