#include "updater/self_update/self_update.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "self_update/version_switch.h"
#include "updater/fetch/download.h"
#include "updater/install/markers.h"
#include "updater/install/replace.h"
#include "updater/self_update/launcher_folders.h"
#include "updater/settings.h"
#include "updater/text_escape.h"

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

// Nothing at all at the program's name (not a folder, not a file that cannot
// be looked at): only then may a file be renamed onto it.
bool nothing_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
}

// The folder of an update cut short between its two renames (the running
// program renamed aside, the new one not yet in its place): the program
// renamed aside goes back to its name, under the update lock, so that another
// run's replacement in flight is never mistaken for one cut short. A part
// file of the program stays: the run that follows checks it against the
// release and puts it in place when it is the release's program (no server,
// no such check, and the program that ran before is the only sound choice).
// Fails with the text that ends the run.
Result<void> restore_program(EventSender& events, const std::filesystem::path& folder,
                             const std::filesystem::path& program) {
  auto locked = lock_launcher_update(folder);
  if (!locked) return fail(std::move(locked).error());
  const std::filesystem::path aside = old_update_path(program);
  if (!nothing_at(program) || !is_plain_file(aside)) return {};
  if (auto back = platform::rename_file(aside, program); !back) {
    return fail(std::string(LAUNCHER_PROGRAM) + ": " + back.error());
  }
  events.send(event::Log{std::string(LAUNCHER_PROGRAM) + " was missing (an update was cut short) - restored from " +
                         platform::path_to_utf8(aside.filename())});
  return {};
}

}  // namespace

Result<std::filesystem::path> running_program_folder() {
  auto program = platform::running_program_path();
  if (!program) return fail(std::move(program).error());
  return program->parent_path();
}

void run_self_update(EventSender events, std::filesystem::path folder, std::string version,
                     const UpdateOptions& options, const SwitchHooks& hooks) {
  // Whatever happens here stays here: the games and the window never hear of it.
  try {
    // An installed launcher: never a rename of the program that may run.
    if (auto root = launcher_root_of(folder)) {
      std::optional<std::filesystem::path> running;
      if (*root != folder) running = folder;
      run_version_switch(events, *root, running, version, options, hooks);
      return;
    }
    const std::string where = platform::path_to_utf8(folder);
    // Only a folder that holds the launcher gets the launcher's files, so a
    // copy of a tool started elsewhere never fills that folder with them. A
    // folder whose program an update left renamed aside or not yet moved in
    // is the launcher's too: one without any program is what needs it most.
    const std::filesystem::path program = folder / platform::path_from_utf8(LAUNCHER_PROGRAM);
    const bool cut_short =
        nothing_at(program) && (is_plain_file(old_update_path(program)) || is_plain_file(part_path(program)));
    if (!cut_short && !is_plain_file(program)) {
      events.send(event::Done{fail(where + ": no " + std::string(LAUNCHER_PROGRAM) +
                                   " in this folder - not a launcher's folder, nothing was updated")});
      return;
    }
    // The update run's lock file could not even be created: say so once and
    // leave the folder to whoever installed it there.
    if (!platform::can_write_in(folder)) {
      events.send(event::Log{where + ": the folder cannot be written - the launcher's own update is skipped"});
      events.send(event::Done{version});
      return;
    }
    if (cut_short) {
      if (auto restored = restore_program(events, folder, program); !restored) {
        events.send(event::Done{fail(std::move(restored).error())});
        return;
      }
    }
    const Settings& s = options.settings ? *options.settings : settings();
    run_update_with(events, folder, version, s.launcher_releases_path, launcher_run_options(options, s));
  } catch (const std::exception& e) {
    events.send(event::Done{fail(std::string("the launcher's own update stopped: ") + e.what())});
  } catch (...) {
    events.send(event::Done{fail("the launcher's own update stopped")});
  }
}

void self_update_and_log(std::filesystem::path folder, std::string version, const UpdateOptions& options) {
  try {
    if (folder.empty()) {
      auto found = running_program_folder();
      if (!found) {
        std::fprintf(stderr, "%s self-update done: error %s\n", utc_now().c_str(),
                     escape_control_characters(found.error()).c_str());
        return;
      }
      folder = std::move(*found);
    }
    // An installed launcher's log lies at the top, beside the starter, for
    // every version to write to.
    const std::filesystem::path log_folder = launcher_root_of(folder).value_or(folder);
    CappedLog log(log_folder / platform::path_from_utf8(LAUNCHER_LOG), LAUNCHER_LOG_MAX_BYTES);
    auto [tx, rx] = make_channel<UpdateEvent>();
    // The run on a thread of its own, so that each line is written as its
    // event comes rather than all of them at the end.
    std::thread run([tx = std::move(tx), folder, version, options]() mutable {
      run_self_update(std::move(tx), std::move(folder), std::move(version), options);
    });
    try {
      UpdateEvent event;
      for (;;) {
        const ReceiveStatus got = rx.receive_for(event, std::chrono::minutes(1));
        if (got == ReceiveStatus::Disconnected) break;
        if (got == ReceiveStatus::Empty) continue;
        // A server without launcher releases yet is an ordinary state (a new
        // server, the demo), not an error: the launcher stays as it is.
        if (auto* done = std::get_if<event::Done>(&event); done != nullptr && done->not_released) {
          const std::string time = utc_now();
          for (const std::string& line :
               {"log: no launcher release yet - " + version + " stays", "done: ok " + version}) {
            log.append(time + " self-update " + line);
            std::fprintf(stderr, "%s self-update %s\n", time.c_str(), line.c_str());
          }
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

std::optional<std::string> event_line(const UpdateEvent& event) {
  if (auto* s = std::get_if<event::Status>(&event)) return "status: " + escape_control_characters(s->text);
  if (auto* l = std::get_if<event::Log>(&event)) return "log: " + escape_control_characters(l->line);
  if (auto* d = std::get_if<event::Done>(&event)) {
    if (d->outcome) return "done: ok " + escape_control_characters(*d->outcome);
    return "done: error " + escape_control_characters(d->outcome.error());
  }
  return std::nullopt;
}

void CappedLog::append(std::string_view line) {
  std::string text(line);
  text += '\n';
  if (text.size() > max_bytes_) text.erase(0, text.size() - max_bytes_);
  auto info = platform::file_info(path_);
  if (info && info->is_file && info->length + text.size() <= max_bytes_) {
    if (auto file = platform::File::open_append(path_)) {
      (void)file->write_all(text);
      (void)file->close();
    }
    return;
  }
  // Too long (or not there yet): keep the end of what is there, from the
  // start of a line, and write it back with the new line.
  std::string kept;
  if (info && info->is_file) {
    if (auto old = platform::read_file_bytes(path_)) {
      const std::size_t room = static_cast<std::size_t>(max_bytes_) - text.size();
      if (old->size() > room) {
        std::size_t start = old->size() - room;
        // A cut inside a line drops the rest of that line too.
        if (start > 0 && (*old)[start - 1] != '\n') {
          const std::size_t next = old->find('\n', start);
          start = next == std::string::npos ? old->size() : next + 1;
        }
        kept = old->substr(start);
      } else {
        kept = std::move(*old);
      }
    }
  }
  if (auto file = platform::File::create(path_)) {
    (void)file->write_all(kept + text);
    (void)file->close();
  }
}

}  // namespace orvanta
