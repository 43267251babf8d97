// The update run against a server that does not play fair and an install
// folder that holds surprises: a pointer of the other game, server paths that
// move the request to another host, bodies without end, links and pipes at
// the files the run writes, names the run uses for itself, and 404s that do
// not mean "not released yet".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_signer.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater/descriptors/descriptor_writer.h"
#include "updater/install/markers.h"
#include "updater/install/update_run.h"
#include "updater/transport/transport.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::FaultServer;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;
namespace reply = test::reply;

const TransportOptions kQuick{5000ms, 5000ms};

// How one run ended, and what it said on the way.
struct RunResult {
  std::vector<std::string> lines;  // Log and Status texts, then "Done: ..."
  bool not_released = false;
  std::string done() const { return lines.empty() ? "" : lines.back(); }
};

RunResult run_to_end(const fs::path& install, const Settings& s, std::string releases_path = "/releases",
                     std::optional<std::string> installed = std::nullopt) {
  auto [tx, rx] = make_channel<UpdateEvent>();
  run_update(std::move(tx), install, std::move(installed), std::move(releases_path),
             UpdateOptions{&s, kQuick, [](std::chrono::milliseconds) {}});
  RunResult r;
  UpdateEvent ev;
  while (rx.try_receive(ev) == ReceiveStatus::Item) {
    if (auto* st = std::get_if<event::Status>(&ev)) r.lines.push_back("Status: " + st->text);
    if (auto* l = std::get_if<event::Log>(&ev)) r.lines.push_back("Log: " + l->line);
    if (auto* d = std::get_if<event::Done>(&ev)) {
      r.lines.push_back(d->outcome ? "Done: ok " + *d->outcome : "Done: error " + d->outcome.error());
      r.not_released = d->not_released;
    }
  }
  return r;
}

std::vector<std::string> paths_requested(const FaultServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.path());
  return out;
}

std::string sha256_of(std::string_view bytes) { return test::sha256_hex(bytes); }

// A download server of our own whose descriptors the test writes and signs.
class HostileServer : public ::testing::Test {
 protected:
  HostileServer() {
    settings_ = server_.settings();
    settings_.release_public_key = signer_.public_key_hex();
  }

  void serve_signed(FaultServer& server, const std::string& path, const std::string& body) {
    server.on(path, reply::status(200, body));
    server.on(path + ".sig", reply::status(200, signer_.sign(body)));
  }

  // A signed release of one file "a.txt" holding "abc" under `releases`,
  // with the pointer's manifest path and the base URL as given.
  void serve_release(FaultServer& server, const std::string& releases, const std::string& manifest_path,
                     const std::string& base_url) {
    serve_signed(server, releases + "/latest.json", latest_json(Latest{"1.0.0", manifest_path}));
    Manifest m{"1.0.0", std::nullopt, "2024-05-01", base_url, 3, {{"a.txt", 3, sha256_of("abc")}}};
    serve_signed(server, manifest_path, manifest_json(m));
    server.on(base_url + "a.txt", reply::file("abc"));
  }

  FaultServer server_;
  test::ReleaseSigner signer_;
  test::TempDir dir_;
  fs::path install_ = dir_ / "Orvanta Racing Reborn";
  Settings settings_;
};

// Both games are signed with one key, so the other game's pointer verifies;
// it must still not be installed into this game's folder. And no server path
// may turn the configured origin into user information of another host.
TEST_F(HostileServer, ReleaseOfAnotherGameOrHostIsRefusedBeforeItsManifest) {
  FaultServer other;  // another host and port: it must receive nothing
  const std::string at_other = "@127.0.0.1:" + std::to_string(other.port());
  struct Case {
    const char* name;
    std::string manifest_path;  // named by /releases/latest.json
    std::string base_url;
    std::string error;
    std::vector<std::string> requested;
  };
  const std::vector<std::string> pointer_only = {"/releases/latest.json", "/releases/latest.json.sig"};
  const Case cases[] = {
      {"the other game's release", "/releases-ovb/1.0.0/manifest.json", "/releases-ovb/1.0.0/files/",
       "latest.json names /releases-ovb/1.0.0/manifest.json, which is not below /releases/ - refusing", pointer_only},
      {"the other game's release through a dot segment", "/releases/../releases-ovb/1.0.0/manifest.json",
       "/releases-ovb/1.0.0/files/",
       "latest.json names /releases/../releases-ovb/1.0.0/manifest.json, which is not below /releases/ - refusing",
       pointer_only},
      {"an encoded dot segment", "/releases/%2e%2e/releases-ovb/1.0.0/manifest.json", "/releases-ovb/1.0.0/files/",
       "latest.json names /releases/%2e%2e/releases-ovb/1.0.0/manifest.json, which is not below /releases/ - "
       "refusing",
       pointer_only},
      {"a manifest on another host", at_other + "/releases/1.0.0/manifest.json", "/releases/1.0.0/files/",
       "latest.json names " + at_other + "/releases/1.0.0/manifest.json, which is not below /releases/ - refusing",
       pointer_only},
      {"files on another host",
       "/releases/1.0.0/manifest.json",
       at_other + "/releases/1.0.0/files/",
       "manifest base_url " + at_other + "/releases/1.0.0/files/ does not begin with \"/\" - refusing",
       {"/releases/latest.json", "/releases/latest.json.sig", "/releases/1.0.0/manifest.json",
        "/releases/1.0.0/manifest.json.sig"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    settings_.download_base_url = server.url();
    // The other game's release, honestly published under its own path.
    serve_release(server, "/releases-ovb", "/releases-ovb/1.0.0/manifest.json", "/releases-ovb/1.0.0/files/");
    // Its pointer, or a forged path, served as this game's (same key).
    serve_signed(server, "/releases/latest.json", latest_json(Latest{"1.0.0", c.manifest_path}));
    if (c.manifest_path.starts_with("/releases/1.0.0/")) {
      Manifest m{"1.0.0", std::nullopt, "2024-05-01", c.base_url, 3, {{"a.txt", 3, sha256_of("abc")}}};
      serve_signed(server, c.manifest_path, manifest_json(m));
    }

    const RunResult r = run_to_end(install_, settings_);

    EXPECT_EQ(r.lines, std::vector<std::string>{"Done: error " + c.error});
    EXPECT_FALSE(r.not_released);
    EXPECT_EQ(paths_requested(server), c.requested);
    EXPECT_FALSE(fs::exists(install_));
  }
  EXPECT_TRUE(other.requests().empty()) << "the credentials went to another host";
}

// The transport itself keeps the first request on the download server, also
// for a caller that forms its URL by concatenation.
TEST_F(HostileServer, FirstRequestToAnotherOriginIsNeverSent) {
  FaultServer other;
  other.on("/x", reply::status(200, "secret"));
  const std::string origin = server_.url();
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"user information naming another port", origin + "@127.0.0.1:" + std::to_string(other.port()) + "/x"},
      {"another port", other.url("/x")},
      {"another host name for the same address", server_.url("/x", "localhost")},
      {"user information on the right host", "https://u:p@127.0.0.1:" + std::to_string(server_.port()) + "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = authorized_get(c.url, settings_, kQuick).send();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text, c.url + ": Bad URL: not on the download server " + origin);
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(server_.requests().empty());
  // The configured origin itself, with or without the default port, works.
  server_.on("/x", reply::status(200, "ok"));
  auto body = fetch_bytes("/x", settings_, kQuick);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(*body, "ok");
}

// zlib's gzip of `size` zero bytes, made piece by piece: a small body that
// inflates to far more than any descriptor.
std::string gzip_bomb(std::uint64_t size) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (std::uint64_t left = size;;) {
    const bool last = left <= zeros.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(last ? left : zeros.size());
    left -= z.avail_in;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&z);
  return out;
}

// The largest resident size of any child this process has waited for.
long children_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A gzip body of 1 MB that inflates to 1 GiB, as a signature and as a
// descriptor: the real program stops at the limit, its memory stays small.
TEST_F(HostileServer, DescriptorBodiesAreBounded) {
  const std::string bomb = gzip_bomb(1ull << 30);
  ASSERT_LT(bomb.size(), 2u << 20);
  const auto gzip = [&](const test::HttpRequest&, test::FaultConnection& c) {
    c.send(test::response_head(200, {{"Content-Encoding", "gzip"}, {"Content-Length", std::to_string(bomb.size())}}) +
           bomb);
  };
  struct Case {
    const char* name;
    std::string bomb_at;
    std::string error;
  };
  const Case cases[] = {
      {"signature", "/releases/latest.json.sig", "read /releases/latest.json.sig: response body larger than 65 bytes"},
      {"descriptor", "/releases/latest.json", "read /releases/latest.json: response body larger than 67108864 bytes"},
  };
  test::TempDir local;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    serve_signed(server, "/releases/latest.json", latest_json(Latest{"1.0.0", "/releases/1.0.0/manifest.json"}));
    server.on(c.bomb_at, gzip);
    test::ProcessOptions p;
    p.argv = {ORVANTA_UPDATE_EXE, "0"};
    p.set_env = {{"LOCALAPPDATA", local.path().string()},
                 {"ORVANTA_DOWNLOAD_BASE_URL", server.url()},
                 {"ORVANTA_DOWNLOAD_USER", settings_.download_user},
                 {"ORVANTA_DOWNLOAD_PASSWORD", settings_.download_password},
                 {"ORVANTA_RELEASE_PUBLIC_KEY", signer_.public_key_hex()},
                 {"ORVANTA_CA_FILE", *settings_.ca_file}};
    std::string output;
    EXPECT_EQ(test::run_command(p, &output, 60s), 1);
    EXPECT_EQ(output, "done: error " + c.error + "\n");
    // 64 MiB may be read; the whole GiB would have been without the limit.
    // The bound lies between the two with room for a sanitizer's shadow
    // memory (a release build peaks near 110 MiB, ThreadSanitizer's at 430).
    EXPECT_LT(children_peak_kib(), 768 * 1024);
  }
}

// Links and pipes planted where the run writes: a part file and the markers.
// The run never writes through a link, never waits on a pipe, and ends with
// the release installed. A folder that is a link (moved to another disk)
// keeps working.
TEST_F(HostileServer, PlantedLinksAndPipesAreNeverWrittenThrough) {
  test::NginxServer nginx;
  Settings s = nginx.settings();
  s.release_public_key = signer_.public_key_hex();
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("Game.exe", "new game"), ReleaseFile::text("data/tracks.pak", "tracks")};
  test::publish_release(nginx.root(), signer_, recipe);
  const fs::path victim = dir_ / "victim.txt";
  struct Case {
    const char* name;
    std::function<void(const fs::path& install)> plant;
  };
  const Case cases[] = {
      {"a link at a part file", [&](const fs::path& d) { fs::create_symlink(victim, d / "Game.part"); }},
      {"a link to a short file at a part file",
       [&](const fs::path& d) {
         test::write_file(dir_ / "short.txt", "new");
         fs::create_symlink(dir_ / "short.txt", d / "Game.part");
       }},
      {"a pipe at a part file", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "Game.part").c_str(), 0644), 0); }},
      {"a link at the version marker", [&](const fs::path& d) { fs::create_symlink(victim, d / ".ovr_version"); }},
      {"a pipe at the label marker",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / ".ovr_label").c_str(), 0644), 0); }},
      {"a link at the lock file", [&](const fs::path& d) { fs::create_symlink(victim, d / ".ovr_lock"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    test::write_file(victim, "keep me");
    c.plant(install_);

    // A run that blocks on a pipe must not hang the test: it runs aside, and
    // a reader unblocks it should it wait.
    std::promise<RunResult> result;
    auto done = result.get_future();
    std::thread worker([&] { result.set_value(run_to_end(install_, s)); });
    std::vector<int> readers;  // held open until the run ends, so its writes find a reader
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run hangs";
      for (const char* name : {"Game.part", ".ovr_label"}) {
        const int fd = ::open((install_ / name).c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) readers.push_back(fd);
      }
    }
    worker.join();
    for (int fd : readers) ::close(fd);
    const RunResult r = done.get();

    EXPECT_EQ(r.done(), "Done: ok 1.0.0");
    EXPECT_EQ(test::read_file(install_ / "Game.exe"), "new game");
    EXPECT_EQ(test::read_file(install_ / "data/tracks.pak"), "tracks");
    for (const char* marker : {".ovr_version", ".ovr_label"}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_ / marker))) << marker;
      EXPECT_EQ(test::read_file(install_ / marker), "1.0.0") << marker;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_ / "Game.part")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install_ / ".ovr_lock")));
    EXPECT_EQ(test::read_file(victim), "keep me");
  }

  // data/ moved to another disk and linked back.
  fs::remove_all(install_);
  const fs::path elsewhere = dir_ / "other-disk" / "data";
  fs::create_directories(elsewhere);
  fs::create_directories(install_);
  fs::create_directory_symlink(elsewhere, install_ / "data");
  EXPECT_EQ(run_to_end(install_, s).done(), "Done: ok 1.0.0");
  EXPECT_EQ(test::read_file(elsewhere / "tracks.pak"), "tracks");
  EXPECT_TRUE(fs::is_symlink(install_ / "data"));
}

// One run per install folder: a second run that starts while the first is
// downloading ends at once; the first finishes with every digest right.
TEST_F(HostileServer, SecondRunOnTheSameFolderEndsAtOnce) {
  const std::string content(300000, 'g');
  std::promise<void> release_body;
  std::shared_future<void> go = release_body.get_future().share();
  std::promise<void> first_arrived;
  std::atomic<int> calls{0};
  serve_signed(server_, "/releases/latest.json", latest_json(Latest{"1.0.0", "/releases/1.0.0/manifest.json"}));
  Manifest m{"1.0.0",        std::nullopt,
             "2024-05-01",   "/releases/1.0.0/files/",
             content.size(), {{"Game.exe", content.size(), sha256_of(content)}}};
  serve_signed(server_, "/releases/1.0.0/manifest.json", manifest_json(m));
  const auto file = reply::file(content);
  server_.on("/releases/1.0.0/files/Game.exe", [&, go, file](const test::HttpRequest& r, test::FaultConnection& c) {
    if (calls++ == 0) {
      // Half the body, then wait until the second run has ended.
      c.send(test::response_head(200, {{"Content-Length", std::to_string(content.size())}}) +
             content.substr(0, content.size() / 2));
      first_arrived.set_value();
      go.wait();
      c.send(content.substr(content.size() / 2));
      return;
    }
    file(r, c);
  });

  std::promise<RunResult> first_result;
  auto first_done = first_result.get_future();
  std::thread first([&] { first_result.set_value(run_to_end(install_, settings_)); });
  first_arrived.get_future().wait();

  const RunResult second = run_to_end(install_, settings_);
  release_body.set_value();
  first.join();
  const RunResult r = first_done.get();

  EXPECT_EQ(second.lines, (std::vector<std::string>{
                              "Log: Server version 1.0.0 (2024-05-01)",
                              "Status: Verifying local files...",
                              "Done: error another update of this game is running (" + install_.string() +
                                  ") - wait for it to finish",
                          }));
  EXPECT_EQ(r.done(), "Done: ok 1.0.0");
  EXPECT_EQ(test::sha256_file_hex(install_ / "Game.exe"), sha256_of(content));
  EXPECT_EQ(calls.load(), 1) << "the second run requested the file too";
  // The lock ended with the run: the next one gets it.
  EXPECT_EQ(run_to_end(install_, settings_).done(), "Done: ok 1.0.0");
}

// Files whose names the run itself uses: a listed "*.old-update" survives the
// clean-up, and the run's lock file cannot be a release file.
TEST_F(HostileServer, NamesTheRunUsesForItself) {
  test::NginxServer nginx;
  Settings s = nginx.settings();
  s.release_public_key = signer_.public_key_hex();
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("Game.exe", "game"), ReleaseFile::text("notes.old-update", "notes")};
  test::publish_release(nginx.root(), signer_, recipe);
  test::write_file(install_ / "stale.old-update", "leftover");

  for (const char* pass : {"installing", "up to date"}) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(run_to_end(install_, s).done(), "Done: ok 1.0.0");
    EXPECT_EQ(test::read_file(install_ / "notes.old-update"), "notes");
    EXPECT_FALSE(fs::exists(install_ / "stale.old-update"));
  }
  const RunResult again = run_to_end(install_, s);
  EXPECT_EQ(again.lines[2], "Log: All files up to date.");

  struct Case {
    const char* path;
  };
  // Windows opens the lock file by each of these names: it ignores case and
  // the dots and blanks at a name's end.
  constexpr Case kCases[] = {{".ovr_lock"},     {".OVR_LOCK"},     {"./.ovr_lock"}, {".ovr_lock."},
                             {".Ovr_Lock . "}, {".Ovr_Lock . ."}, {".ovr_lock "}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(nginx.root() / "releases");
    ReleaseRecipe bad;
    bad.version = "2.0.0";
    bad.files = {ReleaseFile::text(c.path, "x")};
    test::publish_release(nginx.root(), signer_, bad);
    EXPECT_EQ(run_to_end(install_, s).done(),
              std::string("Done: error ") + c.path + ": refusing the name of the update lock file");
  }
}

// Paths that are one file on Windows (each run would fetch one of them
// again) or whose URL names another file: the manifest is refused on every
// system, before any file request.
TEST_F(HostileServer, ManifestPathsThatCannotInstallAsWrittenAreRefusedBeforeAnyFileRequest) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const Case cases[] = {
      {{"Data.bin", "data.bin"}, "Data.bin and data.bin: the same file on Windows, which ignores case in names"},
      {{"maps/\xC3\x89t\xC3\xA9.map", "maps/\xC3\xA9t\xC3\xA9.map"},
       "maps/\xC3\x89t\xC3\xA9.map and maps/\xC3\xA9t\xC3\xA9.map: the same file on Windows, which ignores case in "
       "names"},
      {{"a.txt", "a.txt."},
       "a.txt and a.txt.: the same file on Windows, which drops trailing dots and blanks from names"},
      {{"a.txt", "A.TXT .."},
       "a.txt and A.TXT ..: the same file on Windows, which drops trailing dots and blanks from names"},
      {{"data. /x.bin", "data/x.bin"},
       "data. /x.bin and data/x.bin: the same file on Windows, which drops trailing dots and blanks from names"},
      // A file where another path needs a folder.
      {{"Maps/x.bin", "maps"}, "Maps and maps: the same file on Windows, which ignores case in names"},
      {{"x/a.bin", "x\\a.bin"}, "x/a.bin and x\\a.bin: one file listed twice"},
      {{"a.bin", "a.bin"}, "a.bin: listed twice"},
      {{"ok.bin", "what?.txt"}, "what?.txt: the character `?` would change the file's URL"},
      {{"track#2.pak"}, "track#2.pak: the character `#` would change the file's URL"},
      {{"100%.txt"}, "100%.txt: the character `%` would change the file's URL"},
  };
  test::NginxServer nginx;
  Settings s = nginx.settings();
  s.release_public_key = signer_.public_key_hex();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(nginx.root() / "releases");
    fs::remove_all(install_);
    ReleaseRecipe recipe;
    for (const std::string& path : c.paths) {
      recipe.files.push_back(ReleaseFile::text(path, "x"));
      recipe.files.back().on_server = false;
    }
    test::publish_release(nginx.root(), signer_, recipe);
    const std::size_t before = nginx.access_log().size();
    EXPECT_EQ(run_to_end(install_, s).done(), "Done: error " + c.error + " - refusing");
    // latest.json, the manifest and their signatures; no file.
    const auto log = nginx.access_log(before + 4);
    ASSERT_EQ(log.size(), before + 4);
    for (std::size_t i = before; i < log.size(); ++i) {
      EXPECT_TRUE(log[i].uri.ends_with(".json") || log[i].uri.ends_with(".sig")) << log[i].uri;
    }
    EXPECT_FALSE(fs::exists(install_ / "x")) << "nothing is written";
  }
}

// What stands at the lock file's place blocks every run; the text says which
// file it is.
TEST_F(HostileServer, SomethingElseAtTheLockFileIsNamed) {
  serve_release(server_, "/releases", "/releases/1.0.0/manifest.json", "/releases/1.0.0/files/");
  const fs::path lock = install_ / ".ovr_lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* error;
  };
  const Case cases[] = {
      {"a folder", [&] { fs::create_directories(lock / "inside"); }, "Is a directory (os error 21)"},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", lock.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << lock;
         ::close(fd);
       },
       "No such device or address (os error 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    c.plant();
    EXPECT_EQ(run_to_end(install_, settings_).done(), "Done: error " + platform::path_to_utf8(lock) +
                                                          ": cannot open the update lock file (" + c.error +
                                                          ") - remove what is in its place, then retry");
    EXPECT_FALSE(fs::exists(install_ / "a.txt"));
  }
}

// A free port on 127.0.0.1 whose number holds the digits 404, or 0.
std::uint16_t free_port_with_404() {
  for (std::uint16_t port : {14040, 14041, 14042, 14043, 14044, 14045, 14046, 14047, 14048, 14049,
                             24040, 24041, 24042, 34040, 34041, 40400, 40401, 40402, 40403, 40404}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// Only a 404 to the release check means "not released yet"; the digits 404
// anywhere else in an error are just part of its text.
TEST_F(HostileServer, OnlyA404OfTheReleaseCheckMeansNotReleased) {
  const std::uint16_t port404 = free_port_with_404();
  ASSERT_NE(port404, 0) << "no free port with 404 in its number";
  struct Case {
    const char* name;
    std::function<void(FaultServer&)> serve;
    std::optional<std::string> base_url;  // instead of the server's
    bool not_released;
  };
  const std::string pointer = latest_json(Latest{"1.0.0", "/releases/1.0.0/manifest.json"});
  const auto release_with = [this](FaultServer& server, const std::string& file, bool on_server) {
    serve_signed(server, "/releases/latest.json", latest_json(Latest{"1.0.0", "/releases/1.0.0/manifest.json"}));
    Manifest m{"1.0.0", std::nullopt, "2024-05-01", "/releases/1.0.0/files/", 3, {{file, 3, sha256_of("abc")}}};
    serve_signed(server, "/releases/1.0.0/manifest.json", manifest_json(m));
    if (on_server) server.on("/releases/1.0.0/files/" + file, reply::file("abc"));
  };
  const Case cases[] = {
      {"no pointer yet", [](FaultServer&) {}, std::nullopt, true},
      {"no pointer signature",
       [&](FaultServer& server) { server.on("/releases/latest.json", reply::status(200, pointer)); }, std::nullopt,
       true},
      {"no manifest", [&](FaultServer& server) { serve_signed(server, "/releases/latest.json", pointer); },
       std::nullopt, true},
      {"a refused port holding 404", [](FaultServer&) {}, "https://127.0.0.1:" + std::to_string(port404), false},
      {"a game file missing on the server", [&](FaultServer& server) { release_with(server, "a.txt", false); },
       std::nullopt, false},
      {"a file name holding 404 with a wrong digest",
       [&](FaultServer& server) {
         release_with(server, "maps/track404.pak", false);
         server.on("/releases/1.0.0/files/maps/track404.pak", reply::file("abd"));
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    c.serve(server);
    Settings s = settings_;
    s.download_base_url = c.base_url.value_or(server.url());
    fs::remove_all(install_);

    const RunResult r = run_to_end(install_, s);

    EXPECT_EQ(r.not_released, c.not_released) << r.done();
    EXPECT_NE(r.done().find("404"), std::string::npos) << r.done();
  }
}

// Sizes from the server that add up past 2^64 show the largest figure, not
// a small one that wrapped.
TEST_F(HostileServer, ListedSizesSaturateInsteadOfWrapping) {
  serve_signed(server_, "/releases/latest.json", latest_json(Latest{"1.0.0", "/releases/1.0.0/manifest.json"}));
  const std::uint64_t half = 1ull << 63;
  Manifest m{"1.0.0",
             std::nullopt,
             "2024-05-01",
             "/releases/1.0.0/files/",
             0,
             {{"a.bin", half, sha256_of("a")}, {"b.bin", half + 1, sha256_of("b")}}};
  serve_signed(server_, "/releases/1.0.0/manifest.json", manifest_json(m));
  const RunResult r = run_to_end(install_, settings_);
  ASSERT_GE(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[2], "Log: 2 file(s) to download, 17592186044416.0 MB");
}

}  // namespace
}  // namespace orvanta
