// upload TREE DEST ...: puts a tree's current releases on the server in the
// only order that never shows players half a release, then looks at the
// server as players see it.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "command_line.h"
#include "commands.h"
#include "game_choice.h"
#include "key_file.h"
#include "platform/platform.h"
#include "tree_files.h"
#include "updater/descriptors/release_check.h"
#include "updater/text_escape.h"
#include "updater/transport/transport.h"
#include "updater/version.h"
#include "verify_server.h"
#include "verify_tree.h"

namespace orvanta::publish {
namespace {

namespace fs = std::filesystem;

// DEST followed by a path relative to it: "host:/srv/tree" and
// "releases/latest.json" give "host:/srv/tree/releases/latest.json", and
// "remote:" gives "remote:releases/latest.json" (the remote's own root).
std::string at_dest(const std::string& dest, const std::string& relative) {
  if (dest.ends_with(':') || dest.ends_with('/')) return dest + relative;
  return dest + "/" + relative;
}

Result<void> ran(const std::vector<std::string>& argv, const std::string& what) {
  auto status = run_program(argv);
  if (!status) return fail(std::move(status).error());
  if (*status != 0) return fail(argv[0] + " ended with exit status " + std::to_string(*status) + " " + what);
  return {};
}

// The two ways onto a server: rsync over SSH (or to a folder), and rclone
// for object stores and CDNs. Both are driven, not reimplemented.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // The file `relative` below DEST (a path without a leading "/") copied to
  // `to`; false when there is none.
  virtual Result<bool> fetch(const std::string& dest, const std::string& relative, const fs::path& to) = 0;
  // The content of `folder` into the remote folder `remote`, made when
  // missing. `sibling`, when given, is a folder beside it on the remote
  // whose equal files may be shared rather than stored again.
  virtual Result<void> put_folder(const fs::path& folder, const std::string& remote,
                                  const std::optional<std::string>& sibling) = 0;
  // The file `file` as the remote file `remote`, replacing it whole.
  virtual Result<void> put_file(const fs::path& file, const std::string& remote) = 0;
};

class Rsync : public Uploader {
 public:
  Result<bool> fetch(const std::string& dest, const std::string& relative, const fs::path& to) override {
    // DEST's content, filtered down to the one file: a missing file, or a
    // missing folder on its way, is then no error (there is no release there
    // yet), where naming the file itself would fail in its missing folder.
    std::vector<std::string> argv = {"rsync", "--recursive", "--ignore-missing-args"};
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      argv.push_back("--include=/" + relative.substr(0, slash + 1));
    }
    argv.insert(argv.end(), {"--include=/" + relative, "--exclude=*", "--",
                             dest.ends_with(':') ? dest + "./" : at_dest(dest, ""), to.parent_path().string() + "/"});
    if (auto ok = ran(argv, "while reading " + at_dest(dest, relative)); !ok) return fail(std::move(ok).error());
    const fs::path copied = to.parent_path() / relative;
    if (!fs::exists(copied)) return false;
    std::error_code ec;
    fs::rename(copied, to, ec);
    return !ec;
  }
  Result<void> put_folder(const fs::path& folder, const std::string& remote,
                          const std::optional<std::string>& sibling) override {
    // Times and modes as in the tree (files 0644, folders 0755); files equal
    // to those of the release before are hard links on the server too. Equal
    // means the same size and time to the nanosecond: rsync's whole seconds
    // took a release's signature made in the same second as the release
    // before it for that one's, and linked the wrong bytes.
    std::vector<std::string> argv = {"rsync", "--recursive", "--times", "--perms", "--mkpath", "--modify-window=-1"};
    if (sibling) argv.push_back("--link-dest=../" + *sibling);
    argv.insert(argv.end(), {"--", folder.string() + "/", remote + "/"});
    return ran(argv, "while uploading to " + remote);
  }
  Result<void> put_file(const fs::path& file, const std::string& remote) override {
    // Always sent: a new latest.json may have the old one's size and time.
    return ran({"rsync", "--times", "--perms", "--ignore-times", "--", file.string(), remote},
               "while uploading to " + remote);
  }
};

class Rclone : public Uploader {
 public:
  Result<bool> fetch(const std::string& dest, const std::string& relative, const fs::path& to) override {
    const std::string remote = at_dest(dest, relative);
    // rclone reports a missing file as an error; only a real one is shown.
    const fs::path errors = to.parent_path() / "rclone-errors.txt";
    auto status = run_program({"rclone", "copyto", "--retries", "1", "--", remote, to.string()}, &errors);
    if (!status) return fail(std::move(status).error());
    // 3 and 4: the folder or the file is not there, so neither is a release.
    if (*status == 3 || *status == 4) return false;
    if (*status != 0) {
      if (const auto said = platform::read_file_bytes(errors); said && !said->empty()) print_lines(stderr, "", *said);
      return fail("rclone ended with exit status " + std::to_string(*status) + " while reading " + remote);
    }
    return true;
  }
  Result<void> put_folder(const fs::path& folder, const std::string& remote,
                          const std::optional<std::string>&) override {
    // A release never changes: a file of another size already there is an
    // error, not something to overwrite.
    return ran({"rclone", "copy", "--immutable", "--", folder.string(), remote}, "while uploading to " + remote);
  }
  Result<void> put_file(const fs::path& file, const std::string& remote) override {
    // Always sent: many stores compare sizes only, and a new latest.json may
    // have the old one's size.
    return ran({"rclone", "copyto", "--ignore-times", "--", file.string(), remote}, "while uploading to " + remote);
  }
};

// A folder of our own for what is read from the server, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const fs::path base = fs::temp_directory_path() / "orvanta-publish-XXXXXX";
    std::string name = base.string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    if (!path_.empty()) remove_quietly(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Target {
  fs::path tree;
  std::string dest;
  Uploader* uploader;
  Settings served;  // the server as players reach it
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// The folder of the release a manifest path names, as release makes them:
// "{releases path}/{folder}/manifest.json"; none for any other path.
std::optional<std::string> release_folder(const std::string& manifest_path, const std::string& releases_path) {
  const std::string prefix = releases_path + "/";
  const std::string suffix = "/manifest.json";
  if (manifest_path.size() <= prefix.size() + suffix.size() || !manifest_path.starts_with(prefix) ||
      !manifest_path.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string folder = manifest_path.substr(prefix.size(), manifest_path.size() - prefix.size() - suffix.size());
  if (folder.find('/') != std::string::npos || folder == "." || folder == "..") return std::nullopt;
  return folder;
}

// What the remote's latest.json says now, none before its first release
// there. Its signature is not checked: only a higher version matters.
Result<std::optional<Latest>> remote_latest(const Target& t, const std::string& releases_path) {
  ScratchDir scratch;
  if (scratch.path().empty()) return fail("cannot make a temporary folder: " + platform::last_os_error_text());
  const std::string relative = releases_path.substr(1) + "/latest.json";
  const fs::path copy = scratch.path() / "latest.json";
  auto there = t.uploader->fetch(t.dest, relative, copy);
  if (!there) return fail(std::move(there).error());
  if (!*there) return std::nullopt;
  auto latest = parse_latest(platform::read_file_bytes(copy).value_or(""));
  if (!latest) {
    return fail(at_dest(t.dest, relative) + ": " + latest.error() + " - cannot tell the release there; nothing was " +
                "uploaded");
  }
  return std::move(*latest);
}

// One releases path, checked here (`local`), compared with the remote,
// uploaded in order, and looked at on the server. The success line, or
// every problem.
Result<std::string> upload_releases_path(const Target& t, const std::string& releases_path,
                                         const ReleaseReport& local) {
  if (local.no_release) return fail(*local.no_release + " - nothing to upload");
  if (!local.problems.empty()) {
    return fail(joined(local.problems) + "\nthe tree does not check out - nothing was uploaded");
  }
  // The folder the release lies in, as release makes it: its manifest and
  // files together below {releases path}/{folder}/.
  const auto found = release_folder(local.latest->manifest, releases_path);
  if (!found) {
    return fail(local.latest->manifest + ": not a release folder as release makes them ({releases path}/{version}/) " +
                "- upload it by hand, folder first");
  }
  const std::string& folder = *found;

  auto there = remote_latest(t, releases_path);
  if (!there) return fail(std::move(there).error());
  const std::string& version = local.latest->version;
  if (*there && version_triple((*there)->version) > version_triple(version)) {
    return fail(at_dest(t.dest, releases_path.substr(1) + "/latest.json") + " names " +
                escape_control_characters((*there)->version) + ", higher than " + version +
                " in the tree - players there would refuse " + version + " as a downgrade; nothing was uploaded");
  }

  // The release folder complete, then latest.json, then its signature: a
  // latest.json that arrived first would name a manifest that is not there.
  const fs::path local_releases = t.tree / releases_path.substr(1);
  const std::string remote_releases = at_dest(t.dest, releases_path.substr(1));
  // The release there now, whose equal files the new one may share.
  std::optional<std::string> sibling;
  if (*there) sibling = release_folder((*there)->manifest, releases_path);
  if (sibling == folder) sibling.reset();
  print_lines(stdout, "uploading ", releases_path + "/" + folder + "/");
  if (auto ok = t.uploader->put_folder(local_releases / folder, remote_releases + "/" + folder, sibling); !ok) {
    return fail(ok.error() + "\nlatest.json there is unchanged; run upload again");
  }
  print_lines(stdout, "uploading ", releases_path + "/latest.json and its signature");
  if (auto ok = t.uploader->put_file(local_releases / "latest.json", remote_releases + "/latest.json"); !ok) {
    return fail(ok.error() + "\nlatest.json there is unchanged; run upload again");
  }
  if (auto ok = t.uploader->put_file(local_releases / "latest.json.sig", remote_releases + "/latest.json.sig"); !ok) {
    return fail(ok.error() + "\nlatest.json there is new but its signature is not; run upload again");
  }

  // And now as players see it.
  ReleaseReport served = check_server(t.served, releases_path);
  for (const auto& warning : served.warnings) print_lines(stdout, "warning: ", warning);
  if (served.no_release) {
    served.problem(*served.no_release + " - is " + t.served.download_base_url + " the server that " + t.dest +
                   " feeds?");
  } else if (served.latest && served.latest->version != version) {
    served.problem(t.served.download_base_url + releases_path + "/latest.json names " +
                   escape_control_characters(served.latest->version) + ", not " + version +
                   " - a cache between the server and the players still hands out the old one?");
  }
  // A signature that fails on the server but not here: the bytes changed on
  // the way.
  auto body = fetch_bytes(releases_path + "/latest.json", t.served);
  const std::string uploaded = platform::read_file_bytes(local_releases / "latest.json").value_or("");
  if (body && *body != uploaded) {
    served.problem(t.served.download_base_url + releases_path +
                   "/latest.json: the server hands out other bytes than were uploaded (" +
                   std::to_string(body->size()) + " bytes where " + std::to_string(uploaded.size()) +
                   " were uploaded) - something between rewrites it, and every signature check fails");
  }
  if (!served.problems.empty()) {
    return fail(joined(served.problems) + "\nuploaded, but the server does not hand it out as it should");
  }
  return served.summary;
}

int fail_with(const std::string& text) { return print_failure("upload", text); }

}  // namespace

int upload_command(Args args) {
  using Kind = OptionRule::Kind;
  static constexpr OptionRule OPTIONS[] = {
      {"--game", Kind::Nonempty, {}}, {"--releases-path", Kind::Nonempty, {}}, {"--public-key", Kind::Nonempty, {}},
      {"--url", Kind::Nonempty, {}},  {"--custom-path", Kind::Flag, {}},       {"--launcher", Kind::Flag, {}},
      {"--rclone", Kind::Flag, {}},
  };
  auto parsed = parse_command_line(args, OPTIONS, 2);
  if (!parsed || parsed->positional.size() != 2 || parsed->positional[0].empty() || parsed->positional[1].empty() ||
      (parsed->has("--launcher") && parsed->has("--game"))) {
    return print_usage("upload");
  }
  auto checked = chosen_check_target(*parsed);
  if (!checked) return fail_with(checked.error());
  const std::string& public_key = checked->public_key;
  Settings served = settings();
  auto origin = server_origin(parsed->value("--url").value_or(served.download_base_url));
  if (!origin) return fail_with("--url " + origin.error());
  served.download_base_url = *origin;
  served.release_public_key = public_key;

  // An absolute path: rsync and rclone take "a:b" for a remote.
  std::error_code ec;
  const fs::path tree = fs::absolute(platform::path_from_utf8(parsed->positional[0]), ec);
  auto info = platform::file_info(tree);
  if (!info) return fail_with(parsed->positional[0] + ": " + info.error());
  if (!info->is_directory) return fail_with(parsed->positional[0] + ": not a folder");

  std::unique_ptr<Uploader> uploader;
  if (parsed->has("--rclone")) {
    uploader = std::make_unique<Rclone>();
  } else {
    uploader = std::make_unique<Rsync>();
  }
  const Target target{tree, parsed->positional[1], uploader.get(), served};
  bool failed = false;
  std::size_t uploaded = 0;
  for (const NamedReleasesPath& path : checked->paths) {
    const ReleaseReport local = check_tree(tree, path.releases_path, public_key);
    // Every releases path: those the tree holds a release of.
    if (!path.name.empty()) {
      if (local.no_release) continue;
      std::printf("%s:\n", path.name.c_str());
    }
    auto done = upload_releases_path(target, path.releases_path, local);
    if (!done) {
      print_failure("upload", done.error());
      failed = true;
      continue;
    }
    ++uploaded;
    print_lines(stdout, "", *done);
  }
  if (std::fflush(stdout) != 0) return 1;
  if (!failed && uploaded == 0) return fail_with(parsed->positional[0] + ": holds no release - nothing to upload");
  return failed ? 1 : 0;
}

}  // namespace orvanta::publish
