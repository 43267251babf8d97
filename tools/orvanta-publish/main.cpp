// orvanta-publish: the publisher's side of releases.
#include <cstdio>
#include <span>
#include <string_view>

#include "commands.h"

namespace {

struct Command {
  std::string_view name;
  int (*run)(std::span<char*> args);
};

constexpr Command kCommands[] = {
    {"keygen", orvanta::publish::command_keygen},
    {"sign", orvanta::publish::command_sign},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    for (const auto& command : kCommands) {
      if (command.name == argv[1]) return command.run(std::span<char*>(argv + 2, static_cast<std::size_t>(argc - 2)));
    }
  }
  std::fputs(
      "usage: orvanta-publish keygen --secret-key FILE\n"
      "       orvanta-publish sign FILE --key SECRET_KEY_FILE\n",
      stderr);
  return 2;
}
