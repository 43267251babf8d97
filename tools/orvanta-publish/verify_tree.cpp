// verify TREE --releases-path P --public-key HEX: looks at a served tree the
// way a launcher will, before any launcher does.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_indexes.h"
#include "commands.h"
#include "game_choice.h"
#include "platform/platform.h"
#include "release_names.h"
#include "tree_files.h"
#include "updater/descriptors.h"
#include "updater/signature.h"
#include "updater/verify.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

class TreeCheck {
 public:
  TreeCheck(fs::path tree, std::string public_key) : tree_(std::move(tree)), public_key_(std::move(public_key)) {}

  const std::vector<std::string>& problems() const { return problems_; }
  void problem(std::string text) { problems_.push_back(std::move(text)); }

  // The body of the descriptor at `server_path` when it is there; its
  // signature is checked as the launcher checks it, and a bad one is
  // reported without stopping, so that one run shows everything.
  std::optional<std::string> signed_body(const std::string& server_path) {
    auto file = tree_path(tree_, server_path);
    if (!file) {
      problem(std::move(file).error());
      return std::nullopt;
    }
    std::string error;
    auto body = platform::read_file_bytes(*file, &error);
    if (!body) {
      problem(server_path + ": " + error);
      return std::nullopt;
    }
    fs::path sig_file = *file;
    sig_file += ".sig";
    auto signature = platform::read_file_bytes(sig_file, &error);
    if (!signature) {
      problem(server_path + ".sig: " + error);
    } else if (auto ok = verify_descriptor(server_path, *body, *signature, public_key_); !ok) {
      problem(ok.error());
    }
    return body;
  }

  // Presence, length and digest of one release file.
  void check_file(const FileEntry& entry, const std::string& base_url) {
    // The launcher asks for base_url followed by the path, nothing inserted.
    const std::string server_path = base_url + entry.path;
    auto file = tree_path(tree_, server_path);
    if (!file) {
      problem(std::move(file).error());
      return;
    }
    auto info = platform::file_info(*file);
    if (!info) {
      problem(server_path + ": " + info.error());
    } else if (!info->is_file) {
      problem(server_path + ": not a regular file");
    } else if (info->length != entry.size) {
      problem(server_path + ": size mismatch (expected " + std::to_string(entry.size) + " bytes, got " +
              std::to_string(info->length) + ")");
    } else if (auto digest = file_digest_hex(*file); !digest) {
      problem(server_path + ": " + digest.error());
    } else if (*digest != entry.sha256) {
      problem(server_path + ": hash mismatch (expected " + printable(entry.sha256) + ", got " + *digest + ")");
    } else if (entry.chunk_index) {
      for (auto& p : chunk_index_problems(tree_, entry, *file)) problem(std::move(p));
    }
  }

 private:
  fs::path tree_;
  std::string public_key_;
  std::vector<std::string> problems_;
};

// Everything wrong with the tree, in the order a launcher meets it; empty
// when a launcher would install the release. `summary` gets the success line.
std::vector<std::string> check_tree(const fs::path& tree, const std::string& releases_path,
                                    const std::string& public_key, std::string& summary) {
  TreeCheck check(tree, public_key);
  const std::string latest_path = releases_path + "/latest.json";
  auto latest_body = check.signed_body(latest_path);
  if (!latest_body) return check.problems();
  auto latest = parse_latest(*latest_body);
  if (!latest) {
    check.problem(latest_path + ": " + latest.error());
    return check.problems();
  }
  auto manifest_body = check.signed_body(latest->manifest);
  if (!manifest_body) return check.problems();
  auto manifest = parse_manifest(*manifest_body);
  if (!manifest) {
    check.problem(latest->manifest + ": " + manifest.error());
    return check.problems();
  }
  if (manifest->version != latest->version) check.problem("manifest version does not match latest.json");
  if (!manifest->base_url.starts_with('/') || !manifest->base_url.ends_with('/')) {
    check.problem(latest->manifest + ": base_url " + manifest->base_url + " does not begin and end with \"/\"");
  }

  std::vector<std::string> paths;
  paths.reserve(manifest->files.size());
  std::uint64_t bytes = 0;
  for (const FileEntry& entry : manifest->files) {
    paths.push_back(entry.path);
    bytes += entry.size;
    if (auto ok = check_release_path(entry.path); !ok) {
      check.problem(ok.error());
      continue;
    }
    check.check_file(entry, manifest->base_url);
  }
  for (auto& collision : case_collisions(paths)) check.problem(std::move(collision));

  summary = "ok: " + latest_path + " names " + latest->version +
            (manifest->label ? " (" + printable(*manifest->label) + ")" : std::string()) + ", " +
            std::to_string(manifest->files.size()) + " files, " + std::to_string(bytes) +
            " bytes; signatures, sizes and digests check out";
  return check.problems();
}

}  // namespace

int verify_command(Args args) {
  std::string tree;
  std::string releases_path;
  std::string public_key;
  std::string game;
  bool custom_path = false;
  bool launcher = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string* value = args[i] == "--releases-path" ? &releases_path
                         : args[i] == "--public-key"  ? &public_key
                         : args[i] == "--game"        ? &game
                                                      : nullptr;
    if (args[i] == "--custom-path" && !custom_path) {
      custom_path = true;
    } else if (args[i] == "--launcher" && !launcher) {
      launcher = true;
    } else if (value != nullptr) {
      if (!value->empty() || i + 1 == args.size() || args[i + 1].empty()) return print_usage("verify");
      *value = std::string(args[++i]);
    } else if (!args[i].starts_with("-") && tree.empty() && !args[i].empty()) {
      tree = std::string(args[i]);
    } else {
      return print_usage("verify");
    }
  }
  if (tree.empty() || (releases_path.empty() && game.empty() && !launcher) || (launcher && !game.empty()) ||
      public_key.empty()) {
    return print_usage("verify");
  }

  // Mistakes in the arguments are the caller's, not the tree's.
  auto fail_with = [](const std::string& text) {
    std::fprintf(stderr, "orvanta-publish verify: %s\n", text.c_str());
    return 1;
  };
  if (auto key = decode_public_key(public_key); !key) return fail_with("--public-key: " + key.error());
  const auto asked_path = releases_path.empty() ? std::nullopt : std::optional<std::string_view>(releases_path);
  auto choice = launcher ? choose_launcher(asked_path, custom_path)
                         : choose_game(game.empty() ? std::nullopt : std::optional<std::string_view>(game), asked_path,
                                       custom_path);
  if (!choice) return fail_with(choice.error());
  releases_path = choice->releases_path;
  const fs::path tree_dir = platform::path_from_utf8(tree);
  auto info = platform::file_info(tree_dir);
  if (!info) return fail_with(tree + ": " + info.error());
  if (!info->is_directory) return fail_with(tree + ": not a folder");

  // Before its first release a game has no latest.json, and a launcher shows
  // "Coming soon": nothing is wrong with the tree.
  // A latest.json.sig alone is what is left of a release, not its absence.
  if (auto latest = tree_path(tree_dir, releases_path + "/latest.json"); latest) {
    fs::path sig = *latest;
    sig += ".sig";
    std::error_code ec;
    if (fs::symlink_status(*latest, ec).type() == fs::file_type::not_found &&
        fs::symlink_status(sig, ec).type() == fs::file_type::not_found) {
      std::printf("no release yet: %s/latest.json is not in the tree\n", releases_path.c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }

  std::string summary;
  const auto problems = check_tree(tree_dir, releases_path, public_key, summary);
  for (const auto& p : problems) std::printf("%s\n", p.c_str());
  if (problems.empty()) std::printf("%s\n", summary.c_str());
  if (std::fflush(stdout) != 0) return 1;
  return problems.empty() ? 0 : 1;
}

}  // namespace orvanta::publish
