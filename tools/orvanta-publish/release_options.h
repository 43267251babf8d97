#pragma once
// What `orvanta-publish release` is asked to do, read from its command line.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::publish {

struct ReleaseOptions {
  std::string build_dir;  // empty with `from`
  std::string tree;
  std::string releases_path;  // empty: the game's or the launcher's
  std::optional<std::string> game;
  bool custom_path = false;
  std::string version;
  std::string key_file;
  std::optional<std::string> label;
  std::optional<std::string> released;
  bool allow_empty = false;
  bool launcher = false;  // a launcher build, for launchers' own update
  std::optional<std::string> platform;
  // Publish the files of this earlier release of the tree again, as `version`.
  std::optional<std::string> from;
  // The public key that signs the tree now, when the release changes keys.
  std::optional<std::string> old_public_key;
  // No patches from the release before (they take time to make, and room).
  bool no_patches = false;
};

// The usage line's arguments.
inline constexpr std::string_view RELEASE_USAGE =
    "(BUILD_DIR | --from VERSION) --tree TREE (--game GAME | --releases-path PATH [--custom-path] | --launcher "
    "[--platform windows|linux] [--releases-path PATH [--custom-path]]) --version VERSION --key SECRET_KEY_FILE "
    "[--label TEXT] [--released TEXT] [--allow-empty] [--old-public-key KEY] [--no-patches]";

// The options of `args`, or none when they do not make a release command:
// then the caller prints the usage line.
std::optional<ReleaseOptions> parse_release_options(std::span<const std::string_view> args);

}  // namespace orvanta::publish
