// orvanta-update GAME: the launcher's update run for one game, without a window.
// Prints every event as one line, or a live progress bar on a terminal.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "console.h"
#include "platform/platform.h"
#include "progress_bar.h"
#include "updater/catalogue.h"
#include "updater/install/update_run.h"
#include "updater/self_update/self_update.h"
#include "updater/settings.h"
#include "updater/text_escape.h"

namespace {
using namespace orvanta;
using Clock = std::chrono::steady_clock;

void print_usage(std::FILE* to) {
  std::fprintf(to,
               "usage: orvanta-update GAME\n"
               "       orvanta-update launcher\n"
               "       orvanta-update --verify-all GAME | launcher\n"
               "       orvanta-update --help | --version\n"
               "Checks one game against the download server and installs or updates it, as the\n"
               "launcher does, without a window.\n"
               "  GAME       0 or \"%.*s\", 1 or \"%.*s\" (a title in any case)\n"
               "  launcher   the launcher's own update, as the window runs it at its start: the\n"
               "             launcher's files in this program's folder, which must hold\n"
               "             %.*s (or what an update cut short left of it); a\n"
               "             release of %.*s or newer is verified and completed, and a\n"
               "             folder that cannot be written is left as it is (done: ok)\n"
               "  --verify-all  the same, with every file of the folder read and hashed\n"
               "             whatever the launcher recorded of earlier checks (a file\n"
               "             unchanged since one is otherwise not read again)\n"
               "  --help     show this text\n"
               "  --version  show the program's version\n"
               "The settings come from the build and the environment (ORVANTA_DOWNLOAD_BASE_URL,\n"
               "ORVANTA_DOWNLOAD_USER, ORVANTA_DOWNLOAD_PASSWORD, ORVANTA_RELEASE_PUBLIC_KEY,\n"
               "ORVANTA_CA_FILE, ORVANTA_LAUNCHER_RELEASES_PATH, LOCALAPPDATA).\n",
               static_cast<int>(GAMES[0].title.size()), GAMES[0].title.data(), static_cast<int>(GAMES[1].title.size()),
               GAMES[1].title.data(), static_cast<int>(LAUNCHER_PROGRAM.size()), LAUNCHER_PROGRAM.data(),
               static_cast<int>(LAUNCHER_VERSION.size()), LAUNCHER_VERSION.data());
}

int usage() {
  print_usage(stderr);
  return 2;
}

// --help and --version: the answer on standard output, exit code 0.
int answer(bool help) {
  if (help) {
    print_usage(stdout);
  } else {
    std::printf("orvanta-update %s\n", std::string(LAUNCHER_VERSION).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Exit status of a run whose release check found no release yet (the window's
// COMING SOON), so that scripts can tell it from a failure (1).
constexpr int kExitNotReleased = 3;

// One event, one line: server text (a path, a label, a Location header inside
// an error) could otherwise move the cursor or forge a line of its own. Each
// line is flushed at once, so a pipe sees it even if this process is killed.
void print_line(const char* prefix, std::string_view text) {
  std::printf("%s%s\n", prefix, escape_control_characters(text).c_str());
  std::fflush(stdout);
}

// The run's events on standard output: one line each, and on a terminal a
// live progress line in place of the progress events.
class EventPrinter {
 public:
  explicit EventPrinter(bool tty) : tty_(tty) {}

  // Prints one event; the exit code once the event was the run's Done.
  std::optional<int> print(const UpdateEvent& ev) {
    std::optional<int> exit_code;
    if (auto* s = std::get_if<event::Status>(&ev)) {
      clear_bar();
      print_line("status: ", s->text);
    } else if (auto* l = std::get_if<event::Log>(&ev)) {
      clear_bar();
      print_line("log: ", l->line);
    } else if (auto* p = std::get_if<event::Progress>(&ev)) {
      print_progress(*p);
    } else if (auto* d = std::get_if<event::Done>(&ev)) {
      clear_bar();
      if (d->outcome) {
        print_line("done: ok ", *d->outcome);
        exit_code = 0;
      } else {
        print_line("done: error ", d->outcome.error());
        exit_code = d->not_released ? kExitNotReleased : 1;
      }
    }
    if (tty_) std::fflush(stdout);
    return exit_code;
  }

 private:
  void clear_bar() {
    if (bar_shown_) std::fputs("\r\033[K", stdout);
    bar_shown_ = false;
  }

  void print_progress(const event::Progress& p) {
    if (!tty_) {
      std::printf("progress: %.6f\n", static_cast<double>(p.fraction));
      std::fflush(stdout);
      return;
    }
    const auto now = Clock::now();
    if (!first_chunk_) first_chunk_.emplace(now, p.bytes_done);
    if (now - last_bar_ > std::chrono::milliseconds(100) || p.bytes_done >= p.bytes_total) {
      last_bar_ = now;
      const auto [since, base] = *first_chunk_;
      const std::uint64_t received = p.bytes_done >= base ? p.bytes_done - base : 0;
      std::printf("\r\033[K%s", fit_progress_line({p.bytes_done, p.bytes_total, received, now - since},
                                                  terminal_columns().value_or(80))
                                    .c_str());
      bar_shown_ = true;
    }
  }

  bool tty_;
  bool bar_shown_ = false;
  // The speed is measured from the first chunk on: neither the release check
  // and verification before it nor a resumed part file count.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> first_chunk_;
  Clock::time_point last_bar_{};
};

// The same event loop as the window's, but blocking: this process has nothing
// else to do while the run works. `body` is the run, on a thread of its own.
int report(std::function<void(EventSender)> body) {
  auto [tx, rx] = make_channel<UpdateEvent>();
  std::thread worker([tx = std::move(tx), body = std::move(body)]() mutable { body(std::move(tx)); });
  EventPrinter printer(prepare_console_output());
  int exit_code = 1;
  UpdateEvent ev;
  for (bool finished = false; !finished;) {
    switch (rx.receive_for(ev, std::chrono::minutes(1))) {
      case ReceiveStatus::Empty:
        continue;
      case ReceiveStatus::Disconnected:
        finished = true;  // a run always ends with Done; this is only a safety net
        continue;
      case ReceiveStatus::Item:
        break;
    }
    if (auto code = printer.print(ev)) {
      exit_code = *code;
      finished = true;
    }
  }
  std::fflush(stdout);
  worker.join();
  return exit_code;
}

int run(std::size_t index, const UpdateOptions& options) {
  const GameEntry& game = GAMES[index];
  const auto install_dir = install_dir_for(game);
  const auto installed_version = read_marker(version_marker_path(install_dir));
  return report([install_dir, installed_version, releases_path = game.releases_path, options](EventSender tx) {
    run_update(std::move(tx), install_dir, installed_version, std::string(releases_path), options);
  });
}

// The launcher's files beside this program, as the window updates them.
int run_launcher_update(const UpdateOptions& options) {
  auto folder = running_program_folder();
  if (!folder) {
    print_line("done: error ", folder.error());
    return 1;
  }
  return report([folder = *folder, options](EventSender tx) {
    run_self_update(std::move(tx), folder, std::string(LAUNCHER_VERSION), options);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (auto supported = platform::check_system_version("orvanta-update"); !supported) {
    std::fprintf(stderr, "%s\n", supported.error().c_str());
    return 1;
  }
  UpdateOptions options;
  if (argc == 3 && std::string_view(argv[1]) == "--verify-all") {
    options.verify_all = true;
    --argc;
    ++argv;
  }
  if (argc != 2) return usage();
  std::string_view arg = argv[1];
  if (!options.verify_all && (arg == "--help" || arg == "-h" || arg == "--version")) return answer(arg != "--version");
  if (arg == "launcher") return run_launcher_update(options);
  if (auto game = game_by_name(arg)) return run(*game, options);
  return usage();
}
