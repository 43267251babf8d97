#pragma once
// What `orvanta-publish release` is asked to do, read from its command line.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::publish {

struct ReleaseOptions {
  std::string build_dir;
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
};

// The usage line's arguments.
inline constexpr std::string_view RELEASE_USAGE =
    "BUILD_DIR --tree TREE (--game GAME | --releases-path PATH [--custom-path] | --launcher "
    "[--platform windows|linux] [--releases-path PATH [--custom-path]]) --version VERSION --key SECRET_KEY_FILE "
    "[--label TEXT] [--released TEXT] [--allow-empty]";

// The options of `args`, or none when they do not make a release command:
// then the caller prints the usage line.
std::optional<ReleaseOptions> parse_release_options(std::span<const std::string_view> args);

}  // namespace orvanta::publish
