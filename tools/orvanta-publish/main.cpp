// orvanta-publish: the publisher's tool for keys, releases and release descriptors.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace orvanta::publish {
namespace {

struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments, as shown in the usage line
  int (*run)(Args args);
};

// One row per subcommand.
constexpr Command COMMANDS[] = {
    {"validate", "latest|manifest FILE", validate_command},
    {"keygen", "--secret-key FILE", keygen_command},
    {"sign", "FILE --key SECRET_KEY_FILE", sign_command},
    {"release",
     "BUILD_DIR --tree TREE --releases-path PATH --version VERSION --key SECRET_KEY_FILE [--label TEXT] "
     "[--released TEXT] [--allow-empty]",
     release_command},
    {"verify", "TREE --releases-path PATH --public-key HEX", verify_command},
};

int print_overall_usage() {
  std::fputs("usage: orvanta-publish COMMAND ARGS...\ncommands:\n", stderr);
  for (const auto& c : COMMANDS) {
    std::fprintf(stderr, "  %.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.usage.size()), c.usage.data());
  }
  return 2;
}

}  // namespace

int print_usage(std::string_view name) {
  for (const auto& c : COMMANDS) {
    if (c.name == name) {
      std::fprintf(stderr, "usage: orvanta-publish %.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                   static_cast<int>(c.usage.size()), c.usage.data());
      return 2;
    }
  }
  return print_overall_usage();
}

}  // namespace orvanta::publish

int main(int argc, char** argv) {
  using namespace orvanta::publish;
  if (argc < 2) return print_overall_usage();
  const std::string_view name = argv[1];
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const auto& c : COMMANDS) {
    if (c.name == name) return c.run(args);
  }
  std::fprintf(stderr, "orvanta-publish: unknown command `%s`\n", argv[1]);
  return print_overall_usage();
}
