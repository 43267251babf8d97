/*
 * Turns the words of a release command into a ReleaseOptions. A rule table drives
 * parse_command_line, the parsed values are copied over one by one, and the combination is then
 * judged as a whole. An argument the parser rejects and options that do not go together give the
 * same empty result, so no reason reaches the caller.
 */
#include "release_options.h"

#include "command_line.h"

namespace orvanta::publish {

std::optional<ReleaseOptions> parse_release_options(std::span<const std::string_view> args) {
  using Kind = OptionRule::Kind;
  // The lookups below repeat these names as strings, so a renamed option has to change in both
  // places.
  static constexpr OptionRule OPTIONS[] = {
      {"--tree", Kind::Nonempty, {}},    {"--releases-path", Kind::Nonempty, {}},
      {"--version", Kind::Nonempty, {}}, {"--key", Kind::Nonempty, "--secret-key"},
      {"--label", Kind::Value, {}},      {"--released", Kind::Value, {}},
      {"--game", Kind::Value, {}},       {"--platform", Kind::Value, {}},
      {"--from", Kind::Nonempty, {}},    {"--old-public-key", Kind::Nonempty, {}},
      {"--allow-empty", Kind::Flag, {}}, {"--launcher", Kind::Flag, {}},
      {"--custom-path", Kind::Flag, {}}, {"--no-patches", Kind::Flag, {}},
  };
  auto parsed = parse_command_line(args, OPTIONS, 1);
  if (!parsed) return std::nullopt;
  ReleaseOptions o;
  o.build_dir = parsed->positional.empty() ? std::string() : parsed->positional.front();
  o.tree = parsed->text("--tree");
  o.releases_path = parsed->text("--releases-path");
  o.version = parsed->text("--version");
  o.key_file = parsed->text("--key");
  o.label = parsed->value("--label");
  o.released = parsed->value("--released");
  o.game = parsed->value("--game");
  o.platform = parsed->value("--platform");
  o.allow_empty = parsed->has("--allow-empty");
  o.launcher = parsed->has("--launcher");
  o.custom_path = parsed->has("--custom-path");
  o.from = parsed->value("--from");
  o.old_public_key = parsed->value("--old-public-key");
  o.no_patches = parsed->has("--no-patches");

  // A build folder or an earlier release, not both; a launcher build or a
  // game's, and --platform only for the launcher.
  const bool source_ok = o.from ? parsed->positional.empty() : !o.build_dir.empty();
  // With --launcher alone this holds and releases_path stays empty; --launcher with --game fails.
  // Without --launcher, --game or --releases-path is enough, both are accepted, and --platform
  // fails.
  const bool target_ok = o.launcher ? !o.game.has_value() : (!o.releases_path.empty() || o.game) && !o.platform;
  if (!source_ok || !target_ok || o.tree.empty() || o.version.empty() || o.key_file.empty()) return std::nullopt;
  return o;
}

}  // namespace orvanta::publish
