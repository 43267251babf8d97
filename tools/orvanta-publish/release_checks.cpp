#include "release_checks.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "command_line.h"
#include "game_choice.h"
#include "key_file.h"
#include "platform/platform.h"
#include "program_version.h"
#include "tree_files.h"
#include "updater/descriptors/release_check.h"
#include "updater/descriptors/signature.h"
#include "updater/text_escape.h"
#include "updater/version.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

fs::path sig_of(const fs::path& file) {
  fs::path sig = file;
  sig += ".sig";
  return sig;
}

bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// The keys a descriptor of the tree may be signed with: the release's own,
// and while keys change the one named by --old-public-key.
struct TreeKeys {
  std::string key;
  std::optional<std::string> old_key;

  bool verify(std::string_view server_path, std::string_view body, std::string_view signature) const {
    return verify_descriptor(server_path, body, signature, key) ||
           (old_key && verify_descriptor(server_path, body, signature, *old_key));
  }
};

// Why a signed descriptor of the tree could not be read.
struct Unread {
  std::string text;  // the system's, for a file that could not be read
  bool bad_signature = false;
  std::string body;  // with a bad signature: the body as read
};

// A signed descriptor of the tree, read and checked with the tree's keys.
expected<std::string, Unread> read_signed(const fs::path& file, const std::string& server_path, const TreeKeys& keys) {
  std::string error;
  auto body = platform::read_file_bytes(file, &error);
  if (!body) return unexpected(Unread{utf8(file) + ": " + error, false, {}});
  auto signature = platform::read_file_bytes(sig_of(file), &error);
  if (!signature) return unexpected(Unread{utf8(sig_of(file)) + ": " + error, false, {}});
  if (!keys.verify(server_path, *body, *signature)) return unexpected(Unread{"", true, std::move(*body)});
  return std::move(*body);
}

// The manifest of a release of the tree that `manifest_path` names, when it
// reads back as signed; the reason otherwise.
Result<Manifest> read_manifest(const fs::path& tree, const std::string& releases_path, const std::string& manifest_path,
                               const TreeKeys& keys) {
  if (!is_below_releases_path(manifest_path, releases_path)) {
    return fail(not_below_releases_path(manifest_path, releases_path));
  }
  auto file = tree_path(tree, manifest_path);
  if (!file) return fail(std::move(file).error());
  auto body = read_signed(*file, manifest_path, keys);
  if (!body && body.error().bad_signature) return fail("SIGNATURE INVALID for " + manifest_path);
  if (!body) return fail(std::move(body).error().text);
  auto manifest = parse_manifest(*body);
  if (!manifest) return fail(utf8(*file) + ": " + manifest.error());
  return manifest;
}

// The current release: latest.json's bytes and content, none before the
// first release. It must be signed with the key of this release (or the one
// it replaces): launchers hold the key that signed it, and a release signed
// with another would lock every player out with SIGNATURE INVALID.
Result<std::optional<std::string>> read_current(const fs::path& tree, const fs::path& latest_file,
                                                const std::string& releases_path, const TreeKeys& keys,
                                                const ReleaseOptions& o, Latest& latest) {
  if (absent(latest_file)) return std::nullopt;  // the first release
  auto body = read_signed(latest_file, releases_path + "/latest.json", keys);
  if (!body && body.error().bad_signature) {
    // A manifest signed with this key, named by the unsigned latest.json: the
    // key is the tree's, and latest.json and its signature are not a pair.
    if (auto named = parse_latest(body.error().body);
        named && read_manifest(tree, releases_path, named->manifest, keys)) {
      return fail(utf8(latest_file) +
                  ": does not match its signature (a release stopped between its last two steps, or an edit by "
                  "hand); sign it again with: orvanta-publish sign " +
                  utf8(latest_file) + " --key " + o.key_file);
    }
    if (keys.old_key) {
      return fail(utf8(latest_file) + ": signed neither with the key in " + o.key_file +
                  " nor with --old-public-key - name the key that signs the tree now");
    }
    return fail(utf8(latest_file) + ": signed with another key than the one in " + o.key_file +
                " - launchers hold that other key and would refuse this release (SIGNATURE INVALID); sign with "
                "the tree's key, or name it with --old-public-key to change keys on purpose");
  }
  if (!body) return fail(std::move(body).error().text);
  auto parsed = parse_latest(*body);
  if (!parsed) return fail(utf8(latest_file) + ": " + parsed.error() + " - cannot tell the current release");
  latest = std::move(*parsed);
  return std::move(*body);
}

// The build of a release made again from the earlier release `from` of the
// tree: its files as its manifest lists them, where they lie.
Result<Build> build_of_earlier_release(const fs::path& tree, const fs::path& releases_dir,
                                       const std::string& releases_path, const std::string& from, const TreeKeys& keys,
                                       SharedFiles& shared) {
  auto refuse = [&](const std::string& why) { return fail("--from " + escape_control_characters(from) + ": " + why); };
  if (auto ok = check_version(from); !ok) return refuse("not a release version");
  if (absent(releases_dir / from)) return refuse("no such release in " + utf8(releases_dir));
  auto manifest = read_manifest(tree, releases_path, releases_path + "/" + from + "/manifest.json", keys);
  if (!manifest) return refuse(manifest.error());
  if (manifest->version != from) {
    return refuse("its manifest names version " + escape_control_characters(manifest->version));
  }
  // Its files are in the tree already: the new release shares them all.
  shared.add(tree, *manifest);
  return build_from_release(tree, *manifest);
}

// The highest version below `version` among the releases folder's releases
// whose manifest reads back with the tree's key, if any.
std::optional<Manifest> highest_earlier(const fs::path& tree, const fs::path& releases_dir,
                                        const std::string& releases_path, const std::string& version,
                                        const TreeKeys& keys) {
  std::vector<std::string> versions;
  std::error_code ec;
  for (fs::directory_iterator it(releases_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (check_version(name) && version_triple(name) < version_triple(version)) versions.push_back(name);
  }
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return version_triple(a) > version_triple(b); });
  for (const std::string& v : versions) {
    if (auto m = read_manifest(tree, releases_path, releases_path + "/" + v + "/manifest.json", keys); m && m->version == v) {
      return std::move(*m);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<CheckedRelease> check_release_request(ReleaseOptions& o) {
  if (auto ok = check_version(o.version); !ok) return fail(std::move(ok).error());
  if (!o.releases_path.empty()) {
    if (auto ok = check_releases_path(o.releases_path); !ok) return fail(std::move(ok).error());
  }
  const auto asked_path = o.releases_path.empty() ? std::nullopt : std::optional<std::string_view>(o.releases_path);
  std::string_view launcher_program;
  if (o.launcher) {
    auto program = launcher_program_for(o.platform);
    if (!program) return fail(std::move(program).error());
    launcher_program = *program;
  }
  auto choice = choose_releases_path(o.game, asked_path, o.custom_path, o.launcher);
  if (!choice) return fail(std::move(choice).error());
  o.releases_path = choice->releases_path;
  if (o.label && !is_valid_utf8(*o.label)) return fail("--label: not UTF-8 text");
  if (o.released && !is_valid_utf8(*o.released)) return fail("--released: not UTF-8 text");
  // Both end up on the player's screen and in terminals.
  if (o.label && has_control_characters(*o.label)) return fail("--label: a control character in the text");
  if (o.released && has_control_characters(*o.released)) return fail("--released: a control character in the text");

  // The key before any work: a key file others can read is refused at once.
  auto key = read_secret_key_file(platform::path_from_utf8(o.key_file));
  if (!key) return fail(std::move(key).error());
  TreeKeys keys{public_key_hex(key->public_key()), std::nullopt};
  if (o.old_public_key) {
    auto old_key = public_key_argument(*o.old_public_key);
    if (!old_key) return fail("--old-public-key: " + old_key.error());
    keys.old_key = std::move(*old_key);
  }

  const fs::path tree = platform::path_from_utf8(o.tree);
  // A tree that is not there yet is made, after every check has passed.
  const bool new_tree = absent(tree);
  if (!new_tree) {
    auto tree_info = platform::file_info(tree);
    if (!tree_info) return fail(o.tree + ": " + tree_info.error());
    if (!tree_info->is_directory) return fail(o.tree + ": not a folder");
  }
  auto releases_dir = tree_path(tree, o.releases_path);
  if (!releases_dir) return fail(std::move(releases_dir).error());
  const fs::path latest_file = *releases_dir / "latest.json";
  Latest current;
  auto latest_bytes = read_current(tree, latest_file, o.releases_path, keys, o, current);
  if (!latest_bytes) return fail(std::move(latest_bytes).error());
  // The version must be higher than the one latest.json names now: launchers
  // that installed that one would otherwise refuse it as a downgrade (or, for
  // an equal one, take it for what they have).
  if (*latest_bytes && version_triple(o.version) <= version_triple(current.version)) {
    return fail(o.version + " is not higher than " + escape_control_characters(current.version) +
                ", the current release in " + utf8(latest_file));
  }
  const fs::path version_dir = *releases_dir / o.version;
  if (!absent(version_dir)) {
    return fail(utf8(version_dir) + ": already exists - version " + o.version + " is already published");
  }

  // Files the new release has in common with the current one are shared
  // with it rather than stored again. A current release that does not read
  // back shares nothing (and the new one replaces it).
  SharedFiles shared;
  std::optional<Manifest> earlier;
  if (*latest_bytes) {
    if (auto manifest = read_manifest(tree, o.releases_path, current.manifest, keys)) {
      shared.add(tree, *manifest);
      earlier = std::move(*manifest);
    }
  }
  if (!earlier && !new_tree) earlier = highest_earlier(tree, *releases_dir, o.releases_path, o.version, keys);
  auto build = o.from ? build_of_earlier_release(tree, *releases_dir, o.releases_path, *o.from, keys, shared)
                      : scan_build(platform::path_from_utf8(o.build_dir));
  if (!build) return fail(std::move(build).error());
  const std::string build_name = o.from ? utf8(*releases_dir / *o.from) : o.build_dir;
  if (build->files.empty() && !o.allow_empty) {
    return fail(build_name + ": no files to publish - pass --allow-empty to publish a release without files");
  }
  const std::vector<std::string> paths = build_paths(*build);
  if (choice->game) {
    if (auto ok = check_game_executable(*choice->game, build_name, paths); !ok) return fail(std::move(ok).error());
  }
  if (o.launcher) {
    if (auto ok = check_launcher_program(launcher_program, build_name, paths); !ok) {
      return fail(std::move(ok).error());
    }
    const auto program = std::find_if(build->files.begin(), build->files.end(),
                                      [&](const BuildFile& f) { return f.path == launcher_program; });
    if (auto ok = check_program_version(program->source, o.version); !ok) return fail(std::move(ok).error());
  }
  for (const auto& folder : build->empty_folders) {
    std::fprintf(stderr, "orvanta-publish release: note: %s/: an empty folder - a release lists files only\n",
                 escape_control_characters(folder).c_str());
  }
  for (const auto& warning : build->warnings) print_lines(stderr, "orvanta-publish release: warning: ", warning);
  return CheckedRelease{.key = std::move(*key),
                        .public_key = keys.key,
                        .tree = tree,
                        .new_tree = new_tree,
                        .releases_dir = *releases_dir,
                        .latest_file = latest_file,
                        .latest_bytes = std::move(*latest_bytes),
                        .version_dir = version_dir,
                        .build = std::move(*build),
                        .shared = std::move(shared),
                        .earlier = std::move(earlier)};
}

Result<void> check_latest_unchanged(const CheckedRelease& c) {
  std::optional<std::string> now;
  if (!absent(c.latest_file)) now = platform::read_file_bytes(c.latest_file);
  if (now != c.latest_bytes || !absent(c.version_dir)) {
    return fail(utf8(c.latest_file) + ": changed while this release was checked - another release came first; run " +
                "this one again");
  }
  return {};
}

}  // namespace orvanta::publish
