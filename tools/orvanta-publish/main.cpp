// orvanta-publish: the publisher's tool for keys, releases and release descriptors.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "release_options.h"
#include "updater/settings.h"
#include "updater/text_escape.h"

namespace orvanta::publish {
namespace {

// A row of COMMANDS, read both by the help texts and by main when it picks what to run, so a new
// row is at once listed and callable.
struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments, as shown in the usage line
  std::string_view what;   // one line for the help text
  // Takes the arguments after the subcommand's name; what it returns becomes the exit status of
  // the program.
  int (*run)(Args args);
};

// One row per subcommand.
constexpr Command COMMANDS[] = {
    {"keygen", "--key SECRET_KEY_FILE", "make a signing key pair; prints the public key", keygen_command},
    {"pubkey", "--key SECRET_KEY_FILE", "print the public key of a secret key file again", pubkey_command},
    {"release", RELEASE_USAGE, "publish a build as a signed release into a server tree", release_command},
    {"verify",
     "(TREE | https://HOST[:PORT]) [--game GAME | --releases-path PATH [--custom-path] | --launcher "
     "[--releases-path PATH [--custom-path]]] [--public-key KEY]",
     "check a server tree, or the live server, as a launcher would read it", verify_command},
    {"upload",
     "TREE DEST [--rclone] [--game GAME | --releases-path PATH [--custom-path] | --launcher [--releases-path PATH "
     "[--custom-path]]] [--public-key KEY] [--url https://HOST[:PORT]]",
     "upload a tree's releases in the safe order, then check the server", upload_command},
    {"sign", "FILE --key SECRET_KEY_FILE", "write FILE.sig, the signature of FILE's bytes", sign_command},
    {"validate", "latest|manifest FILE", "show what a launcher would say about a descriptor", validate_command},
};

// The texts are string_views, which need not end in a null, so each is printed with its length as
// the precision, which printf takes as an int.
void print_command(std::FILE* to, const Command& c) {
  std::fprintf(to, "usage: orvanta-publish %.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
               static_cast<int>(c.usage.size()), c.usage.data());
}

// Goes to stdout when help was asked for and to stderr after a wrong call, so that output piped
// elsewhere holds no usage text by mistake.
void print_help(std::FILE* to) {
  std::fputs(
      "usage: orvanta-publish COMMAND ARGS...\n"
      "       orvanta-publish COMMAND --help\n"
      "       orvanta-publish --help | --version\n"
      "The publisher's tool: signing keys, releases and their checks.\n"
      "commands:\n",
      to);
  for (const auto& c : COMMANDS) {
    // Names are padded to nine columns to line the descriptions up: "keygen" has six letters and
    // gets three spaces more. A name longer than nine would push its description out of line.
    std::fprintf(to, "  %-9.*s %.*s\n            %.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.what.size()), c.what.data(), static_cast<int>(c.name.size()), c.name.data(),
                 static_cast<int>(c.usage.size()), c.usage.data());
  }
  std::fputs(
      "options:\n"
      "  --key FILE           the secret-key file (--secret-key FILE is the same)\n"
      "  --public-key KEY     the release key, 64 hex digits or a file that holds them\n"
      "                       (default: the key built into this program)\n"
      "  --game GAME          0 or \"ORVANTA RACING\", 1 or \"ORVANTA BRIMLO\": the game's releases path\n"
      "  --releases-path PATH /releases or /releases-ovb, the paths the launcher asks\n"
      "  --custom-path        allow a releases path that no game of the launcher asks\n"
      "  --launcher           a build of the launcher itself, for launchers' own update\n"
      "  --platform P         the launcher build's system: windows (the default; \"Orvanta Launcher.exe\")\n"
      "                       or linux (orvanta-launcher)\n"
      "  --label TEXT         the release's name shown by the launcher (none without it)\n"
      "  --released TEXT      the date shown in the launcher's log (default: today, UTC)\n"
      "  --allow-empty        publish a release that lists no files\n"
      "  --from VERSION       publish the files of this earlier release again, as a new version\n"
      "  --old-public-key KEY the key that signs the tree now, when a release changes keys\n"
      "  --rclone             DEST is an rclone remote (REMOTE:PATH), not an rsync target\n"
      "  --url URL            the download server as players reach it (default: the built-in one)\n",
      to);
  // Printed from the constant, so it follows the build, unlike the paths written out in the text
  // above.
  std::fprintf(to, "The launcher's own releases path in this build: %.*s\n",
               static_cast<int>(orvanta::LAUNCHER_RELEASES_PATH.size()), orvanta::LAUNCHER_RELEASES_PATH.data());
}

int print_overall_usage() {
  print_help(stderr);
  return 2;
}

}  // namespace

// Commands call this with their own name when their arguments are wrong and return its result, so
// 2 is the exit status of a usage error. The name must equal the one in COMMANDS, or the whole
// help is shown instead; the status is 2 either way.
int print_usage(std::string_view name) {
  for (const auto& c : COMMANDS) {
    if (c.name == name) {
      print_command(stderr, c);
      return 2;
    }
  }
  return print_overall_usage();
}

}  // namespace orvanta::publish

int main(int argc, char** argv) {
  using namespace orvanta::publish;
  using orvanta::LAUNCHER_VERSION;
  if (argc < 2) return print_overall_usage();
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_help(stdout);
    // stdout may be buffered, so a failed write, to a full disk for instance, may show only at the
    // flush; it then gives 1 rather than a false success.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (name == "--version") {
    std::printf("orvanta-publish %s\n", std::string(LAUNCHER_VERSION).c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // argc is at least 2 here, so the range is valid, and empty when only the subcommand was given.
  // The views point into argv, which lasts as long as the program.
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const auto& c : COMMANDS) {
    if (c.name != name) continue;
    // Answered here for every subcommand, but only when it is the sole argument: in "keygen --key
    // --help" the text goes on to the command's own parsing.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      print_command(stdout, c);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    return c.run(args);
  }
  // The name is whatever was typed, so its control characters are escaped before it reaches the
  // terminal.
  std::fprintf(stderr, "orvanta-publish: unknown command `%s`\n", orvanta::escape_control_characters(argv[1]).c_str());
  return print_overall_usage();
}
