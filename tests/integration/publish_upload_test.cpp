// orvanta-publish verify against a live server, and upload, run as the real
// program with the real tools: nginx as the download server, Debian's sshd
// on 127.0.0.1 with rsync, and rclone with a WebDAV remote served by nginx
// (a store that takes each file whole with PUT, as object stores and CDN
// storage do).
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/publish_fixture.h"
#include "support/nginx_server.h"
#include "support/ssh_server.h"
#include "support/test_pki.h"
#include "updater/settings.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;

// What the tool needs to reach `nginx` as a launcher reaches the server.
std::map<std::string, std::string> download_env(const NginxServer& nginx) {
  const Settings s = nginx.settings();
  return {{"ORVANTA_DOWNLOAD_USER", s.download_user},
          {"ORVANTA_DOWNLOAD_PASSWORD", s.download_password},
          {"ORVANTA_CA_FILE", *s.ca_file}};
}

// The pointer and its signature as server/nginx.conf serves them: caches
// must ask again every time (unless `cache_control` says otherwise). With
// `rewrites_json`, the server minifies the JSON it hands out, as some CDNs do.
NginxOptions download_server(const std::string& cache_control = "no-cache", bool rewrites_json = false) {
  NginxOptions o;
  o.server_config =
      "location ~ /latest\\.json(\\.sig)?$ { add_header Cache-Control \"" + cache_control + "\"; " +
      (rewrites_json ? "sub_filter '\": ' '\":'; sub_filter_once off; sub_filter_types application/json; " : "") + "}";
  return o;
}

// The download server that is also a WebDAV store: PUT, MKCOL and the
// listing (PROPFIND) rclone needs, with the same TLS and credentials.
NginxOptions webdav_store(bool rewrites_json = false) {
  NginxOptions o = download_server("no-cache", rewrites_json);
  o.main_config = "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;";
  o.server_config +=
      "\ndav_methods PUT DELETE MKCOL COPY MOVE; dav_ext_methods PROPFIND OPTIONS; create_full_put_path on; "
      "dav_access user:rw group:r all:r; client_max_body_size 0;";
  return o;
}

struct Inode {
  dev_t device;
  ino_t number;
  bool operator==(const Inode&) const = default;
};

Inode inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// When a file last took its name (rsync keeps the modification time).
std::int64_t changed_at(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

class PublishServer : public PublishReleaseTest {
 protected:
  // Publishes `version` of game 0 into the tree from a build of two files.
  void release_game(const std::string& version, const std::string& tracks = "tracks") {
    write_file(build() / "Orvanta Racing.exe", "game " + version);
    write_file(build() / "data/tracks.pak", tracks);
    const ToolRun run = release(version);
    ASSERT_EQ(run.code, 0) << run.err;
  }
};

// The live server as a launcher meets it: the launcher's own transport and
// settings, the launcher's own words for what fails, and a warning for a
// pointer that caches may keep.
TEST_F(PublishServer, VerifyReadsTheLiveServerAsALauncherDoes) {
  NginxServer nginx(download_server());
  NginxServer cached(download_server("max-age=3600"));
  write_file(build() / "Orvanta Racing.exe", "game");
  write_file(build() / "data/tracks.pak", "tracks");
  // JSON is sent compressed: its size is what the launcher gets once decoded.
  write_file(build() / "data/cars.json", "{\"cars\": [\"" + std::string(500, 'a') + "\"]}");
  for (const NginxServer* server : {&nginx, &cached}) {
    ASSERT_EQ(publish({"release", build().string(), "--tree", server->root().string(), "--game", "0", "--version",
                       "1.0.0", "--key", key_file()})
                  .code,
              0);
  }
  const fs::path files = nginx.root() / "releases/1.0.0/files";
  const fs::path latest = nginx.root() / "releases/latest.json";
  const std::string signed_latest = read_file(latest);
  const std::string url = nginx.base_url();
  // An authority of its own that the server's certificate does not come from.
  const TestCertificates other = make_test_certificates(dir_ / "other-ca", "Some Other Authority");
  const std::string ok = "ok: " + url +
                         "/releases/latest.json names 1.0.0, 3 files, 524 bytes; signatures and sizes "
                         "check out\n";
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> repair;
    std::vector<std::string> args;  // after the URL
    std::map<std::string, std::string> env;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {"as published", nullptr, nullptr, {"--game", "0"}, download_env(nginx), 0, ok},
      {"a wrong password",
       nullptr,
       nullptr,
       {"--game", "0"},
       {{"ORVANTA_DOWNLOAD_PASSWORD", "wrong"},
        {"ORVANTA_DOWNLOAD_USER", "ovr"},
        {"ORVANTA_CA_FILE", *nginx.settings().ca_file}},
       1,
       "GET /releases/latest.json: " + url + "/releases/latest.json: status code 401\n" +
           "fix: the server refused the user and password - they are DOWNLOAD_USER and DOWNLOAD_PASSWORD of the "
           "build's settings (ORVANTA_DOWNLOAD_USER and ORVANTA_DOWNLOAD_PASSWORD in the environment win over them), "
           "and the server's password file must hold the same pair\n"},
      {"a certificate from an authority the tools do not trust",
       nullptr,
       nullptr,
       {"--game", "0"},
       {{"ORVANTA_DOWNLOAD_PASSWORD", nginx.settings().download_password},
        {"ORVANTA_DOWNLOAD_USER", "ovr"},
        {"ORVANTA_CA_FILE", other.ca_cert.string()}},
       1,
       "GET /releases/latest.json: " + url +
           "/releases/latest.json: Connection Failed: TLS error: SSL certificate problem: unable to get local issuer "
           "certificate\n"
           "fix: the server's certificate comes from an authority the build does not trust - build with "
           "ORVANTA_CA_BUNDLE set to a PEM file that holds it (or name that file in ORVANTA_CA_FILE for a run), and "
           "build the launchers the same way\n"},

      {"latest.json changed on the server",
       [&] { write_file(latest, signed_latest + " "); },
       [&] { write_file(latest, signed_latest); },
       {"--game", "0"},
       download_env(nginx),
       1,
       "SIGNATURE INVALID for /releases/latest.json - refusing to continue\n"},
      {"a missing file",
       [&] { fs::rename(files / "data/tracks.pak", dir_ / "tracks.pak"); },
       [&] { fs::rename(dir_ / "tracks.pak", files / "data/tracks.pak"); },
       {"--game", "0"},
       download_env(nginx),
       1,
       "GET data/tracks.pak: " + url + "/releases/1.0.0/files/data/tracks.pak: status code 404\n"},
      {"a file of another size",
       [&] { write_file(files / "data/tracks.pak", "track"); },
       [&] { write_file(files / "data/tracks.pak", "tracks"); },
       {"--game", "0"},
       download_env(nginx),
       1,
       "/releases/1.0.0/files/data/tracks.pak: size mismatch (expected 6 bytes, got 5)\n"},
      {"a game without a release",
       nullptr,
       nullptr,
       {"--game", "1"},
       download_env(nginx),
       0,
       "no release yet: GET /releases-ovb/latest.json: " + url + "/releases-ovb/latest.json: status code 404\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) c.damage();
    std::vector<std::string> args = {"verify", url, "--public-key", public_key_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = publish(args, c.env);
    if (c.repair) c.repair();
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }

  // A pointer that caches may keep for an hour delays every release as long.
  const ToolRun run =
      publish({"verify", cached.base_url() + "/", "--game", "0", "--public-key", public_key_}, download_env(cached));
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string later =
      " may be kept by caches for 3600 seconds (Cache-Control: max-age=3600) - players get a new release that much "
      "later; serve it with \"Cache-Control: no-cache\"\n";
  EXPECT_EQ(run.out, "warning: /releases/latest.json" + later + "warning: /releases/latest.json.sig" + later +
                         "ok: " + cached.base_url() +
                         "/releases/latest.json names 1.0.0, 3 files, 524 bytes; signatures and sizes check out\n");

  // A cache in front that keeps the pointer although the server says
  // "no-cache": its answers carry the marks of a kept copy.
  NginxOptions kept_options = download_server("no-cache");
  kept_options.server_config =
      "location ~ /latest\\.json(\\.sig)?$ { add_header Cache-Control no-cache; add_header Age 300; }";
  NginxServer kept(kept_options);
  fs::copy(cached.root() / "releases", kept.root() / "releases", fs::copy_options::recursive);
  const ToolRun copied =
      publish({"verify", kept.base_url(), "--game", "0", "--public-key", public_key_}, download_env(kept));
  EXPECT_EQ(copied.code, 0) << copied.err;
  const std::string copy =
      " came from a cache's copy (Age: 300) - players get a new release only once the cache asks the server again; "
      "have it pass every request for latest.json, manifest.json and their .sig to the server (as "
      "server/cache/orvanta.vcl does)\n";
  EXPECT_EQ(copied.out, "warning: /releases/latest.json" + copy + "warning: /releases/latest.json.sig" + copy +
                            "ok: " + kept.base_url() +
                            "/releases/latest.json names 1.0.0, 3 files, 524 bytes; signatures and sizes check out\n");

  // A server that rewrites the JSON on its way (minifies it, as some CDNs
  // do): the file on the server is fine, what players get is not.
  NginxServer rewriting(download_server("no-cache", true));
  fs::copy(cached.root() / "releases", rewriting.root() / "releases", fs::copy_options::recursive);
  const ToolRun rewritten =
      publish({"verify", rewriting.base_url(), "--game", "0", "--public-key", public_key_}, download_env(rewriting));
  EXPECT_EQ(rewritten.code, 1);
  EXPECT_EQ(rewritten.out, "SIGNATURE INVALID for /releases/latest.json - refusing to continue\n");
}

// rsync over SSH to a server of one's own, which nginx serves: the release
// folder first, latest.json next, its signature last, then the server
// checked as players see it. A second release shares its unchanged files
// with the first on the server too.
TEST_F(PublishServer, UploadsOverSshInTheSafeOrderAndChecksTheServer) {
  SshServer ssh;
  NginxServer nginx(download_server());
  auto env = download_env(nginx);
  env.merge(ssh.client_env());
  release_game("1.0.0");
  // nginx serves the folder the uploads go to.
  const std::string root_dest = ssh.destination(nginx.root());
  std::vector<std::string> args = {"upload",       tree().string(), root_dest, "--game",        "0",
                                   "--public-key", public_key_,     "--url",   nginx.base_url()};
  ToolRun run = publish(args, env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "uploading /releases/1.0.0/\nuploading /releases/latest.json and its signature\nok: " + nginx.base_url() +
                "/releases/latest.json names 1.0.0, 2 files, 16 bytes; signatures and sizes check out\n");
  const fs::path on_server = nginx.root() / "releases";
  EXPECT_EQ(read_file(on_server / "latest.json"), read_file(releases() / "latest.json"));
  // In order: every file of the release took its name before latest.json,
  // and latest.json before its signature.
  const auto pointer = changed_at(on_server / "latest.json");
  for (const char* file : {"1.0.0/manifest.json", "1.0.0/manifest.json.sig", "1.0.0/files/Orvanta Racing.exe",
                           "1.0.0/files/data/tracks.pak"}) {
    SCOPED_TRACE(file);
    EXPECT_LT(changed_at(on_server / file), pointer);
  }
  EXPECT_LT(pointer, changed_at(on_server / "latest.json.sig"));
  EXPECT_EQ(mode_of(on_server / "1.0.0/files/data/tracks.pak"), 0644u);

  // The next release: on the server too, the unchanged file is shared.
  release_game("1.1.0");
  run = publish(args, env);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(
      run.out.ends_with("/releases/latest.json names 1.1.0, 2 files, 16 bytes; signatures and sizes check "
                        "out\n"))
      << run.out;
  EXPECT_EQ(inode_of(on_server / "1.1.0/files/data/tracks.pak"), inode_of(on_server / "1.0.0/files/data/tracks.pak"));

  // Uploading again changes nothing and checks again.
  EXPECT_EQ(publish(args, env).code, 0);
  const std::string pointer_1_1_0 = read_file(on_server / "latest.json");

  // The server is ahead of the tree (another publisher's tree, say): nothing
  // is uploaded, since players there would refuse the tree's release.
  write_file(on_server / "latest.json", "{\"version\": \"1.2.0\", \"manifest\": \"/releases/1.2.0/manifest.json\"}");
  release_game("1.1.1", "tracks 1.1.1");
  auto before = snapshot(nginx.root());
  run = publish(args, env);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "orvanta-publish upload: " + root_dest +
                         "/releases/latest.json names 1.2.0, higher than 1.1.1 in the tree - players there would "
                         "refuse 1.1.1 as a downgrade; nothing was uploaded\n");
  EXPECT_EQ(snapshot(nginx.root()), before);

  // A tree that does not check out is not uploaded.
  write_file(releases() / "1.1.1/files/data/tracks.pak", "TRACKS 1.1.1");
  write_file(on_server / "latest.json", pointer_1_1_0);
  before = snapshot(nginx.root());
  run = publish(args, env);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "orvanta-publish upload: /releases/1.1.1/files/data/tracks.pak: hash mismatch (expected " +
                         sha256_hex("tracks 1.1.1") + ", got " + sha256_hex("TRACKS 1.1.1") +
                         ")\norvanta-publish upload: the tree does not check out - nothing was uploaded\n");
  EXPECT_EQ(snapshot(nginx.root()), before);
}

// Two releases made within one second, whose files have the sizes of the
// release before: on the server each file is its own release's, never a
// hard link to the other's of the same size and second.
TEST_F(PublishServer, ReleasesOfOneSecondKeepTheirOwnBytesOnTheServer) {
  SshServer ssh;
  NginxServer nginx(download_server());
  auto env = download_env(nginx);
  env.merge(ssh.client_env());
  const std::vector<std::string> args = {"upload",      tree().string(), ssh.destination(nginx.root()),
                                         "--game",      "0",             "--public-key",
                                         public_key_,   "--url",         nginx.base_url()};
  release_game("1.0.0");
  ToolRun run = publish(args, env);
  ASSERT_EQ(run.code, 0) << run.err;
  release_game("1.1.0");
  // Every file of 1.1.0 in the second of 1.0.0's, a few nanoseconds later.
  const fs::path files = releases() / "1.0.0";
  for (const char* file : {"manifest.json", "manifest.json.sig", "files/Orvanta Racing.exe"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(fs::file_size(files / file), fs::file_size(releases() / "1.1.0" / file));
    struct stat st {};
    ASSERT_EQ(::stat((files / file).c_str(), &st), 0);
    timespec times[2] = {st.st_mtim, st.st_mtim};
    times[1].tv_nsec = times[1].tv_nsec < 999'999'000 ? times[1].tv_nsec + 100 : times[1].tv_nsec - 100;
    times[0] = times[1];
    ASSERT_EQ(::utimensat(AT_FDCWD, (releases() / "1.1.0" / file).c_str(), times, 0), 0);
  }
  run = publish(args, env);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("/releases/latest.json names 1.1.0, 2 files, 16 bytes; signatures and sizes check "
                                "out\n"))
      << run.out;
  for (const char* file : {"manifest.json", "manifest.json.sig", "files/Orvanta Racing.exe"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(read_file(nginx.root() / "releases/1.1.0" / file), read_file(releases() / "1.1.0" / file));
  }
  // The file both share is still one on the server.
  EXPECT_EQ(inode_of(nginx.root() / "releases/1.1.0/files/data/tracks.pak"),
            inode_of(nginx.root() / "releases/1.0.0/files/data/tracks.pak"));
}

// An rclone remote: a WebDAV store that nginx also serves to the launcher.
// The store's own log shows the order of the uploads.
TEST_F(PublishServer, UploadsThroughAnRcloneRemoteInTheSafeOrder) {
  NginxServer store(webdav_store());
  release_game("1.0.0");
  std::string obscured;
  ProcessOptions obscure;
  obscure.argv = {"/usr/bin/rclone", "obscure", store.options().password};
  ASSERT_EQ(run_command(obscure, &obscured, 30s), 0) << obscured;
  obscured.erase(obscured.find_last_not_of('\n') + 1);
  write_file(dir_ / "rclone.conf", "[store]\ntype = webdav\nurl = " + store.base_url() + "/\nvendor = other\nuser = " +
                                       store.options().user + "\npass = " + obscured + "\n");
  auto env = download_env(store);
  env.insert({{"RCLONE_CONFIG", (dir_ / "rclone.conf").string()}, {"RCLONE_CA_CERT", *store.settings().ca_file}});

  const ToolRun run = publish(
      {"upload", tree().string(), "store:", "--rclone", "--public-key", public_key_, "--url", store.base_url()}, env);
  ASSERT_EQ(run.code, 0) << run.err;
  // A remote without any release yet is nothing to complain about.
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "ORVANTA RACING (/releases):\nuploading /releases/1.0.0/\nuploading /releases/latest.json and "
            "its signature\nok: " +
                store.base_url() +
                "/releases/latest.json names 1.0.0, 2 files, 16 bytes; signatures and sizes check out\n");
  std::vector<std::string> puts;
  for (const AccessLogEntry& e : store.access_log()) {
    if (e.method == "PUT") puts.push_back(e.uri);
  }
  ASSERT_EQ(puts.size(), 6u) << ::testing::PrintToString(puts);
  // The release folder in any order, then the pointer, then its signature.
  std::vector<std::string> folder(puts.begin(), puts.begin() + 4);
  std::sort(folder.begin(), folder.end());
  EXPECT_EQ(folder, (std::vector<std::string>{"/releases/1.0.0/files/Orvanta%20Racing.exe",
                                              "/releases/1.0.0/files/data/tracks.pak", "/releases/1.0.0/manifest.json",
                                              "/releases/1.0.0/manifest.json.sig"}));
  EXPECT_EQ(puts[4], "/releases/latest.json");
  EXPECT_EQ(puts[5], "/releases/latest.json.sig");
  EXPECT_EQ(read_file(store.root() / "releases/latest.json"), read_file(releases() / "latest.json"));

  // A store whose server rewrites the JSON: uploaded all the same, and the
  // check says what players would meet, and why.
  NginxServer rewriting(webdav_store(true));
  write_file(dir_ / "rclone.conf", "[store]\ntype = webdav\nurl = " + rewriting.base_url() +
                                       "/\nvendor = other\nuser = " + rewriting.options().user +
                                       "\npass = " + obscured + "\n");
  const std::size_t size = read_file(releases() / "latest.json").size();
  const ToolRun broken = publish({"upload", tree().string(), "store:", "--rclone", "--game", "0", "--public-key",
                                  public_key_, "--url", rewriting.base_url()},
                                 env);
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err,
            "orvanta-publish upload: SIGNATURE INVALID for /releases/latest.json - refusing to continue\n"
            "orvanta-publish upload: " +
                rewriting.base_url() + "/releases/latest.json: the server hands out other bytes than were uploaded (" +
                std::to_string(size - 2) + " bytes where " + std::to_string(size) +
                " were uploaded) - something between rewrites it, and every signature check fails\n"
                "orvanta-publish upload: uploaded, but the server does not hand it out as it should\n");
  EXPECT_EQ(read_file(rewriting.root() / "releases/latest.json"), read_file(releases() / "latest.json"));
}

}  // namespace
}  // namespace orvanta::test
#endif  // _WIN32
