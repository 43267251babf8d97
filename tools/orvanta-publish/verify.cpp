// verify (TREE | URL) ...: looks at a served tree, or at the live server, the
// way a launcher will, before any launcher does.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "game_choice.h"
#include "key_file.h"
#include "platform/platform.h"
#include "verify_server.h"
#include "verify_tree.h"

namespace orvanta::publish {
namespace {

int fail_with(const std::string& text) { return print_failure("verify", text); }

}  // namespace

// Only problems decide the exit code: a report with nothing but warnings, or with "no release
// yet", still ends in 0.
int verify_command(Args args) {
  using Kind = OptionRule::Kind;
  static constexpr OptionRule OPTIONS[] = {
      {"--game", Kind::Nonempty, {}},    {"--releases-path", Kind::Nonempty, {}}, {"--public-key", Kind::Nonempty, {}},
      {"--custom-path", Kind::Flag, {}}, {"--launcher", Kind::Flag, {}},
  };
  auto parsed = parse_command_line(args, OPTIONS, 1);
  // The emptiness test must come before positional[0] is read. An empty target is refused here
  // too, before it could become an empty path.
  if (!parsed || parsed->positional.empty() || parsed->positional[0].empty() ||
      (parsed->has("--launcher") && parsed->has("--game"))) {
    return print_usage("verify");
  }
  // Mistakes in the arguments are the caller's, not the release's.
  auto checked = chosen_check_target(*parsed);
  if (!checked) return fail_with(checked.error());
  const std::string& public_key = checked->public_key;

  const std::string& target = parsed->positional[0];
  const bool server = target.starts_with("https://") || target.starts_with("http://");
  Settings s = settings();
  std::filesystem::path tree;
  if (server) {
    auto origin = server_origin(target);
    if (!origin) return fail_with(origin.error());
    s.download_base_url = *origin;
    s.release_public_key = public_key;
  } else {
    tree = platform::path_from_utf8(target);
    auto info = platform::file_info(tree);
    if (!info) return fail_with(target + ": " + info.error());
    if (!info->is_directory) return fail_with(target + ": not a folder");
  }

  bool problems = false;
  for (const NamedReleasesPath& path : checked->paths) {
    const ReleaseReport report =
        server ? check_server(s, path.releases_path) : check_tree(tree, path.releases_path, public_key);
    // Accumulated rather than returned at once, so one bad releases path does not hide the reports
    // of those after it.
    problems = problems || !report.problems.empty();
    // Several releases paths: each under its name.
    if (!path.name.empty()) std::printf("%s:\n", path.name.c_str());
    for (const std::string& line : report.lines()) print_lines(stdout, path.name.empty() ? "" : "  ", line);
  }
  // Buffered output may fail only here, on a full disk for instance; a lost report must not end in
  // 0.
  if (std::fflush(stdout) != 0) return 1;
  return problems ? 1 : 0;
}

}  // namespace orvanta::publish
