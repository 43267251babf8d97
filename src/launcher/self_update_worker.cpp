#include "launcher/self_update_worker.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "updater/self_update.h"
#include "updater/settings.h"

namespace orvanta {
namespace {

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

void self_update_and_log(std::filesystem::path folder, std::string version, const UpdateOptions& options) {
  try {
    if (folder.empty()) {
      auto found = running_program_folder();
      if (!found) {
        std::fprintf(stderr, "%s self-update done: error %s\n", utc_now().c_str(), found.error().c_str());
        return;
      }
      folder = std::move(*found);
    }
    CappedLog log(folder / platform::path_from_utf8(LAUNCHER_LOG), LAUNCHER_LOG_MAX_BYTES);
    auto [tx, rx] = make_channel<UpdateEvent>();
    // The run on a thread of its own, so that each line is written as its
    // event comes rather than all of them at the end.
    std::thread run([tx = std::move(tx), folder, version = std::move(version), options]() mutable {
      run_self_update(std::move(tx), std::move(folder), std::move(version), options);
    });
    try {
      UpdateEvent event;
      for (;;) {
        const ReceiveStatus got = rx.try_receive(event);
        if (got == ReceiveStatus::Disconnected) break;
        if (got == ReceiveStatus::Empty) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        if (auto line = event_line(event)) {
          const std::string text = utc_now() + " self-update " + *line;
          log.append(text);
          std::fprintf(stderr, "%s\n", text.c_str());
          std::fflush(stderr);
        }
      }
    } catch (...) {
      // The run goes on to its end unheard; its thread is joined below.
    }
    run.join();
  } catch (...) {
    // Nothing of this may reach the window or the games.
  }
}

void start_self_update() {
  try {
    std::thread([] { self_update_and_log({}, std::string(LAUNCHER_VERSION)); }).detach();
  } catch (...) {
    std::fprintf(stderr, "%s self-update done: error no thread for the launcher's own update\n", utc_now().c_str());
  }
}

}  // namespace orvanta
