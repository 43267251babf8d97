#include "self_update/version_switch.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/uninstall_entry.h"
#include "updater/descriptors/release_check.h"
#include "updater/install/markers.h"
#include "updater/install/verify.h"
#include "updater/self_update/launcher_folders.h"
#include "updater/settings.h"

namespace orvanta {
namespace {

void after(const SwitchHooks& hooks, SwitchStep step, std::string_view what = {}) {
  if (hooks.after) hooks.after(step, what);
}

// Runs `run` with a sender of its own and passes every event it sends on to
// `out` as it comes (each one also to `seen`), all but the Done, which is
// returned: the run's end is not the update's end while the switch is to do.
std::optional<event::Done> run_keeping_done(EventSender& out, const std::function<void(EventSender&)>& run,
                                            const std::function<void(const UpdateEvent&)>& seen) {
  std::optional<event::Done> done;
  EventReceiver* receiver = nullptr;
  // Called on this thread by the channel itself for each send that finds it
  // drained, so nothing waits and no thread is needed.
  const auto forward = [&] {
    UpdateEvent event;
    while (receiver != nullptr && receiver->try_receive(event) == ReceiveStatus::Item) {
      if (auto* d = std::get_if<event::Done>(&event)) {
        done = std::move(*d);
        continue;
      }
      seen(event);
      out.send(std::move(event));
    }
  };
  auto channel = make_channel<UpdateEvent>(forward);
  receiver = &channel.second;
  run(channel.first);
  forward();
  receiver = nullptr;
  return done;
}

// Whether `m` is a release the launcher may take into `folder`: its program
// listed, and every path one of the folder's.
bool fits_folder(const Manifest& m, const std::filesystem::path& folder) {
  return std::any_of(m.files.begin(), m.files.end(), [](const FileEntry& f) { return f.path == LAUNCHER_PROGRAM; }) &&
         std::all_of(m.files.begin(), m.files.end(),
                     [&](const FileEntry& f) { return local_path(folder, f.path).has_value(); });
}

// Whether `folder` holds `m` as it is: a release that fits it, and no file
// missing or different.
bool holds_release(const Manifest& m, const std::filesystem::path& folder) {
  return fits_folder(m, folder) && files_to_download(m.files, folder).empty();
}

// The new folder's name: the release's, unless that is a folder in use.
std::string staging_name(std::string_view version, const std::vector<std::string>& in_use) {
  // Room for the suffix within a version folder name's 64 characters.
  const std::string name = version_folder_name(version).substr(0, 60);
  for (const std::string& candidate : {name, name + "_2", name + "_3"}) {
    if (std::find(in_use.begin(), in_use.end(), candidate) == in_use.end()) return candidate;
  }
  return name + "_4";  // in_use holds three names at most
}

// A copy of `from` at `to`, best effort: a seed saves downloading what the
// current folder has; a copy cut short is a file that verification rejects.
void copy_seed(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto in = platform::File::open_read(from);
  if (!in) return;
  (void)platform::make_directories(to.parent_path());
  auto out = platform::File::create(to);
  if (!out) return;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto got = in->read(buffer.data(), buffer.size());
    if (!got || *got == 0) break;
    if (!out->write_all(std::string_view(buffer.data(), *got))) break;
  }
  (void)out->close();
}

// Removes `path` and everything below it, following no link: a link goes
// as a name of its own. Failures are ignored (a program still running stays
// for a later run).
void remove_tree(const std::filesystem::path& path) {
  if (platform::is_link(path)) {
    if (!platform::delete_file(path)) (void)platform::remove_folder(path);
    return;
  }
  auto info = platform::file_info(path);
  if (!info) return;
  if (!info->is_directory) {
    (void)platform::delete_file(path);
    return;
  }
  std::vector<std::filesystem::path> names;
  (void)platform::list_directory(path, [&](const std::filesystem::path& name) { names.push_back(name); });
  for (const std::filesystem::path& name : names) remove_tree(path / name);
  (void)platform::remove_folder(path);
}

// Removes the version folders other than those named in `keep`, and a
// "current.new" that a switch cut short left.
void remove_unused_versions(const std::filesystem::path& root, const std::vector<std::string>& keep) {
  const std::filesystem::path versions = launcher_versions_folder(root);
  std::vector<std::filesystem::path> unused;
  (void)platform::list_directory(versions, [&](const std::filesystem::path& entry) {
    const std::string name = platform::path_to_utf8(entry);
    if (name == LAUNCHER_CURRENT_NEW_FILE ||
        (is_version_folder_name(name) && std::find(keep.begin(), keep.end(), name) == keep.end())) {
      unused.push_back(versions / entry);
    }
  });
  for (const std::filesystem::path& path : unused) remove_tree(path);
}

// Makes the version folder `name` current: "current.new" written and on the
// disk, then renamed over "current". Fails with "{file}: {error}".
Result<void> make_current(const std::filesystem::path& root, const std::string& name, const SwitchHooks& hooks) {
  const std::filesystem::path versions = launcher_versions_folder(root);
  const std::filesystem::path next = versions / platform::path_from_utf8(LAUNCHER_CURRENT_NEW_FILE);
  const std::filesystem::path current = versions / platform::path_from_utf8(LAUNCHER_CURRENT_FILE);
  const auto failed = [](const std::filesystem::path& file, const std::string& error) {
    return fail(platform::path_to_utf8(file) + ": " + error);
  };
  auto file = platform::File::create(next);
  if (!file) return failed(next, file.error());
  if (auto wrote = file->write_all(name); !wrote) return failed(next, wrote.error());
  if (auto closed = file->close(); !closed) return failed(next, closed.error());
  if (auto synced = platform::sync_file(next); !synced) return failed(next, synced.error());
  after(hooks, SwitchStep::CurrentWritten, LAUNCHER_CURRENT_NEW_FILE);
  if (auto renamed = platform::rename_file(next, current); !renamed) return failed(current, renamed.error());
  // The rename itself on the disk too (POSIX: the folder's entry).
  (void)platform::sync_file(versions);
  after(hooks, SwitchStep::Switched, name);
  return {};
}

}  // namespace

UpdateOptions launcher_run_options(const UpdateOptions& options, const Settings& s) {
  UpdateOptions own = options;
  own.settings = &s;
  // The built-in version is what is installed; a marker beside it could
  // only ever disagree with it. A release of that very version is verified
  // and completed as a game's is: a run cut short before it installed
  // everything leaves the rest to the next.
  own.write_markers = false;
  own.subject = "the launcher";
  // Both systems' launchers may read one releases path by mistake; the
  // other system's files never land here. The program goes in last.
  own.program_path = LAUNCHER_PROGRAM;
  return own;
}

Result<platform::FileLock> lock_launcher_update(const std::filesystem::path& folder) {
  auto locked = platform::try_lock_exclusive(lock_file_path(folder));
  if (!locked) return fail(std::move(locked).error());
  if (!*locked) {
    return fail("another update of the launcher is running (" + platform::path_to_utf8(folder) +
                ") - wait for it to finish");
  }
  return std::move(**locked);
}

void run_version_switch(EventSender& events, const std::filesystem::path& root,
                        const std::optional<std::filesystem::path>& running, const std::string& version,
                        const UpdateOptions& options, const SwitchHooks& hooks) {
  const std::filesystem::path versions = launcher_versions_folder(root);
  const std::string where = platform::path_to_utf8(root);
  if (!platform::can_write_in(root) || !platform::can_write_in(versions)) {
    events.send(event::Log{where + ": the folder cannot be written - the launcher's own update is skipped"});
    events.send(event::Done{version});
    return;
  }
  // One update of the launcher at a time (two sessions of one player, or the
  // tool beside a window): each would make a folder current.
  auto locked = lock_launcher_update(root);
  if (!locked) {
    events.send(event::Done{fail(std::move(locked).error())});
    return;
  }

  const Settings& s = options.settings ? *options.settings : settings();
  const std::optional<std::string> current = read_current_version(root);
  const std::optional<std::string> running_name =
      running ? std::optional(platform::path_to_utf8(running->filename())) : std::nullopt;
  // What the next start would run: the current folder, else what stands in
  // for it (see program_to_start), else the running program's folder.
  std::optional<std::filesystem::path> base;
  if (auto program = program_to_start(root, LAUNCHER_PROGRAM)) {
    base = program->parent_path();
  } else if (running) {
    base = running;
  }
  const std::optional<std::string> base_name =
      base ? std::optional(platform::path_to_utf8(base->filename())) : std::nullopt;
  std::vector<std::string> in_use;
  for (const auto& name : {current, running_name, base_name}) {
    if (name) in_use.push_back(*name);
  }

  bool not_released = false;
  auto release = check_release(s.launcher_releases_path, version, s, options.transport, &not_released);
  if (!release) {
    events.send(event::Done{fail(std::move(release).error()), not_released});
    return;
  }
  const Manifest& m = *release;

  std::string chosen;
  std::string installed = m.version;
  if (base && holds_release(m, *base)) {
    events.send(event::Log{"Server version " + m.label.value_or(m.version) + " (" + m.released + ")"});
    events.send(event::Status{"Verifying local files..."});
    events.send(event::Log{"All files up to date."});
    chosen = *base_name;
  } else {
    chosen = staging_name(m.version, in_use);
    const std::filesystem::path staging = versions / platform::path_from_utf8(chosen);
    // Seeds only for a release that the run will take: one it refuses
    // leaves no folder behind.
    if (base && fits_folder(m, staging)) {
      for (const FileEntry& f : m.files) {
        const std::filesystem::path seed = *local_path(*base, f.path);
        const std::filesystem::path copy = *local_path(staging, f.path);
        if (!is_plain_file(seed) || platform::file_info(copy)) continue;
        copy_seed(seed, copy);
        after(hooks, SwitchStep::SeedCopied, f.path);
      }
    }
    const UpdateOptions own = launcher_run_options(options, s);
    auto done = run_keeping_done(
        events, [&](EventSender& tx) { run_update_with(tx, staging, version, s.launcher_releases_path, own); },
        [&](const UpdateEvent& event) {
          static constexpr std::string_view kPlaced = "  verified ";
          if (auto* l = std::get_if<event::Log>(&event); l != nullptr && l->line.starts_with(kPlaced)) {
            after(hooks, SwitchStep::FilePlaced, std::string_view(l->line).substr(kPlaced.size()));
          }
        });
    if (!done) {
      events.send(event::Done{fail("the launcher's own update stopped")});
      return;
    }
    if (!done->outcome) {
      events.send(std::move(*done));
      return;
    }
    installed = *done->outcome;
    after(hooks, SwitchStep::Staged, chosen);
    for (const FileEntry& f : m.files) {
      const std::filesystem::path file = *local_path(staging, f.path);
      if (auto synced = platform::sync_file(file); !synced) {
        events.send(event::Done{fail(f.path + ": " + synced.error())});
        return;
      }
    }
    after(hooks, SwitchStep::Flushed, chosen);
  }

  if (chosen != current) {
    if (auto made = make_current(root, chosen, hooks); !made) {
      events.send(event::Done{fail(std::move(made).error())});
      return;
    }
  }
  // Apps & features shows the version that the next start runs, from the
  // switch on.
  if (platform::follow_uninstall_entry_version(platform::LAUNCHER_UNINSTALL_KEY, root, installed) ||
      chosen != current) {
    after(hooks, SwitchStep::EntryFollowed, installed);
  }
  std::vector<std::string> keep{chosen};
  if (running_name) keep.push_back(*running_name);
  remove_unused_versions(root, keep);
  after(hooks, SwitchStep::Cleaned);
  events.send(event::Done{installed});
}

}  // namespace orvanta
