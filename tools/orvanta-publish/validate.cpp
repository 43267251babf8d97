// validate latest|manifest FILE: reads FILE exactly as the launcher would
// after downloading it and prints "ok" or the reader's error text.
#include <cstdio>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "platform/platform.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta::publish {

int validate_command(Args args) {
  if (args.size() != 2 || (args[0] != "latest" && args[0] != "manifest")) return print_usage("validate");
  const auto path = platform::path_from_utf8(args[1]);
  std::string error;
  const auto bytes = platform::read_file_bytes(path, &error);
  if (!bytes) {
    print_lines(stderr, "", std::string(args[1]) + ": " + error);
    return 1;
  }
  std::string problem;
  if (args[0] == "latest") {
    if (auto r = parse_latest(*bytes); !r) problem = r.error();
  } else {
    if (auto r = parse_manifest(*bytes); !r) problem = r.error();
  }
  print_lines(stdout, "", problem.empty() ? "ok" : problem);
  return problem.empty() ? 0 : 1;
}

}  // namespace orvanta::publish
