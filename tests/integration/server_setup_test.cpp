// server/setup-download-server run against a scratch root folder (--root), as
// root would run it on the download server: the files it places with their
// owners and modes, nginx's own check of the result, the result serving a
// release to the launcher's transport, a second run, and what it refuses.
#ifndef _WIN32
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater/transport/transport.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
  bool operator==(const Owner&) const = default;
};

void PrintTo(const Owner& o, std::ostream* out) {
  *out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

Owner owner_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777u};
}

class ServerSetup : public ::testing::Test {
 protected:
  static constexpr const char* USER = "orvanta";
  static constexpr const char* PASSWORD = "test-only-setup-password";

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the set-up script runs as root";
    // nginx's workers (www-data) reach the scratch root, as they reach / on a server.
    ::chmod(dir_.path().c_str(), 0755);
    root_ = dir_ / "server";
    const std::string r = root_.string();
    // What Debian's nginx package lays out, its paths below the scratch root.
    write_file(root_ / "etc/nginx/nginx.conf",
               "user www-data;\nworker_processes 1;\npid " + r + "/run/nginx.pid;\nerror_log " + r +
                   "/var/log/nginx/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                   "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n  access_log " +
                   r + "/var/log/nginx/access.log;\n  client_body_temp_path " + r + "/var/lib/nginx/body;\n" +
                   "  proxy_temp_path " + r + "/var/lib/nginx/proxy;\n  fastcgi_temp_path " + r +
                   "/var/lib/nginx/fastcgi;\n  uwsgi_temp_path " + r + "/var/lib/nginx/uwsgi;\n  scgi_temp_path " + r +
                   "/var/lib/nginx/scgi;\n  gzip on;\n  include " + r + "/etc/nginx/sites-enabled/*;\n}\n");
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "var/log/nginx");
    fs::create_directories(root_ / "var/lib/nginx");
    // The certificate as an ACME client leaves it on the server.
    const TestCertificates& certs = test_certificates();
    fs::create_directories(root_ / "etc/ssl/orvanta-test");
    fs::copy_file(certs.server_cert, root_ / "etc/ssl/orvanta-test/fullchain.pem");
    fs::copy_file(certs.server_key, root_ / "etc/ssl/orvanta-test/privkey.pem");
    // The password file as the publisher made it and copied it over.
    std::string hash;
    ProcessOptions p;
    p.argv = {"/usr/bin/openssl", "passwd", "-apr1", PASSWORD};
    ASSERT_EQ(run_command(p, &hash), 0) << hash;
    htpasswd_ = std::string(USER) + ":" + hash;
    write_file(uploaded(), htpasswd_);
    port_ = free_port();
  }

  void TearDown() override {
    if (nginx_) {
      nginx_->signal(SIGTERM);
      if (!nginx_->wait_for(std::chrono::seconds(10))) nginx_->signal(SIGKILL);
    }
  }

  fs::path uploaded() const { return dir_ / "home/publisher/htpasswd"; }

  // The script as root runs it; its code, and its output in `output`.
  int setup(std::vector<std::string> args, std::string* output) {
    ProcessOptions p;
    p.argv = {"/bin/bash", std::string(ORVANTA_SOURCE_DIR) + "/server/setup-download-server", "--root", root_.string()};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    return run_command(p, output, std::chrono::seconds(60));
  }

  std::vector<std::string> usual_args() const {
    return {"--host",
            "downloads.test.invalid",
            "--certificate",
            "/etc/ssl/orvanta-test/fullchain.pem",
            "--certificate-key",
            "/etc/ssl/orvanta-test/privkey.pem",
            "--password-file",
            uploaded().string(),
            "--upload-user",
            "nobody",
            "--listen",
            "127.0.0.1:" + std::to_string(port_)};
  }

  TempDir dir_;
  fs::path root_;
  std::string htpasswd_;
  std::uint16_t port_ = 0;
  std::optional<Process> nginx_;
};

TEST_F(ServerSetup, PlacesTheFilesWithTheirOwnersAndNginxAcceptsThem) {
  std::string output;
  ASSERT_EQ(setup(usual_args(), &output), 0) << output;
  EXPECT_NE(output.find("test is successful"), std::string::npos) << output;

  const passwd* nobody = ::getpwnam("nobody");
  const group* www_data = ::getgrnam("www-data");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(www_data, nullptr);
  const fs::path site = root_ / "etc/nginx/sites-available/orvanta-downloads";
  struct Case {
    fs::path path;
    Owner owner;
  };
  const Case cases[] = {
      // The upload account changes the tree and nothing else.
      {root_ / "srv/orvanta/tree", {nobody->pw_uid, nobody->pw_gid, 0755}},
      {root_ / "srv/orvanta", {0, 0, 0755}},
      // Read by nginx's workers only, changed by root only.
      {root_ / "etc/nginx/orvanta.htpasswd", {0, www_data->gr_gid, 0640}},
      {site, {0, 0, 0644}},
      {root_ / "etc/nginx/sites-available", {0, 0, 0755}},
      {root_ / "etc/nginx/sites-enabled", {0, 0, 0755}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(owner_of(c.path), c.owner);
  }
  EXPECT_EQ(read_file(root_ / "etc/nginx/orvanta.htpasswd"), htpasswd_);
  EXPECT_FALSE(fs::exists(uploaded())) << "the uploaded password file was moved into place";
  EXPECT_EQ(fs::read_symlink(root_ / "etc/nginx/sites-enabled/orvanta-downloads"), site);

  // The shipped site with the server's values in the lines marked CHANGE.
  const std::string text = read_file(site);
  const std::string r = root_.string();
  for (const std::string& line :
       {"    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n",
        std::string("    server_name downloads.test.invalid;"),
        "    ssl_certificate     " + r + "/etc/ssl/orvanta-test/fullchain.pem;",
        "    ssl_certificate_key " + r + "/etc/ssl/orvanta-test/privkey.pem;",
        "    auth_basic_user_file " + r + "/etc/nginx/orvanta.htpasswd;", "    root " + r + "/srv/orvanta/tree;"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("listen 443"), std::string::npos) << text;
  EXPECT_EQ(text.find("[::]"), std::string::npos) << text;

  // nginx itself, as the server's: its workers (www-data) read the password
  // file and the tree, and the launcher's transport gets a file with the
  // password and a 401 without it.
  write_file(root_ / "srv/orvanta/tree/releases/latest.json", "{}");
  ProcessOptions p;
  p.argv = {"/usr/sbin/nginx", "-p", r + "/", "-c", r + "/etc/nginx/nginx.conf", "-g", "daemon off;"};
  p.stdout_file = p.stderr_file = dir_ / "nginx.out";
  nginx_.emplace(p);
  ASSERT_TRUE(eventually([&] { return accepts_connections(port_) || !nginx_->running(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(nginx_->running()) << read_file(dir_ / "nginx.out");
  Settings s;
  s.download_base_url = "https://127.0.0.1:" + std::to_string(port_);
  s.download_user = USER;
  s.download_password = PASSWORD;
  s.ca_file = test_certificates().ca_cert.string();
  auto served = fetch_bytes("/releases/latest.json", s);
  ASSERT_TRUE(served.has_value()) << served.error().text << read_file(root_ / "var/log/nginx/error.log");
  EXPECT_EQ(*served, "{}");
  s.download_password = "wrong";
  auto refused = fetch_bytes("/releases/latest.json", s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 401);
}

// Run again (a new certificate, say) without a password file: the one in
// place stays, and whatever an earlier, hand-made set-up left owned by the
// upload account is root's again.
TEST_F(ServerSetup, RunsAgainAndTakesTheConfigurationBack) {
  std::string output;
  ASSERT_EQ(setup(usual_args(), &output), 0) << output;
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const fs::path htpasswd = root_ / "etc/nginx/orvanta.htpasswd";
  const fs::path site = root_ / "etc/nginx/sites-available/orvanta-downloads";
  ASSERT_EQ(::chown(htpasswd.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown(site.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ::chmod(htpasswd.c_str(), 0666);

  std::vector<std::string> args = usual_args();
  const auto at = std::find(args.begin(), args.end(), "--password-file");
  args.erase(at, at + 2);
  ASSERT_EQ(setup(args, &output), 0) << output;
  EXPECT_EQ(read_file(htpasswd), htpasswd_);
  EXPECT_EQ(owner_of(htpasswd), (Owner{0, ::getgrnam("www-data")->gr_gid, 0640}));
  EXPECT_EQ(owner_of(site), (Owner{0, 0, 0644}));
}

// The origin behind the cache of server/cache/ on the same machine: plain
// HTTP on a loopback address, which only the cache reaches.
TEST_F(ServerSetup, TheOriginBehindTheCacheSpeaksPlainHttpOnLoopback) {
  std::string output;
  std::vector<std::string> args = usual_args();
  args.push_back("--cache-origin");
  ASSERT_EQ(setup(args, &output), 0) << output;
  EXPECT_NE(output.find("test is successful"), std::string::npos) << output;
  const std::string text = read_file(root_ / "etc/nginx/sites-available/orvanta-downloads");
  EXPECT_NE(text.find("\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    server_name downloads.test.invalid;"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("ssl;\n    server_name"), std::string::npos) << text;
}

TEST_F(ServerSetup, RefusesWhatWouldMisconfigureTheServer) {
  auto with = [&](const std::string& option, const std::string& value) {
    std::vector<std::string> args = usual_args();
    auto at = std::find(args.begin(), args.end(), option);
    if (at == args.end()) {
      args.insert(args.end(), {option, value});
    } else {
      *(at + 1) = value;
    }
    return args;
  };
  write_file(dir_ / "not-htpasswd", "orvanta:plain-password\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"no such upload account", with("--upload-user", "no-such-account-here"),
       "setup-download-server: --upload-user no-such-account-here: no such account on this machine\n"},
      {"a host that is nginx syntax", with("--host", "a.example;root"),
       "setup-download-server: --host a.example;root: not a host name\n"},
      {"a path that is nginx syntax", with("--tree", "/srv/tree; autoindex on"),
       "setup-download-server: /srv/tree; autoindex on: only letters, digits and _ . / @ + , = : - in a path here\n"},
      {"a relative tree", with("--tree", "srv/tree"), "setup-download-server: --tree srv/tree: an absolute path\n"},
      {"a listener with more in it", with("--listen", "443 default_server"),
       "setup-download-server: --listen 443 default_server: a port, or an address and a port\n"},
      {"a missing certificate", with("--certificate", "/etc/ssl/none.pem"),
       "setup-download-server: /etc/ssl/none.pem: no such file\n"},
      {"a password in the clear", with("--password-file", (dir_ / "not-htpasswd").string()),
       "setup-download-server: --password-file " + (dir_ / "not-htpasswd").string() +
           ": not a password file (USER:$apr1$... lines, as openssl passwd -apr1 makes)\n"},
      {"no host",
       {"--upload-user", "nobody"},
       "usage: setup-download-server --host NAME --certificate FILE --certificate-key FILE --upload-user USER\n"
       "       [--password-file FILE] [--tree DIR] [--listen LISTENER]... [--cache-origin] [--root DIR]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_NE(setup(c.args, &output), 0);
    EXPECT_EQ(output, c.error);
    EXPECT_FALSE(fs::exists(root_ / "etc/nginx/sites-available")) << "nothing was written";
    EXPECT_TRUE(fs::exists(uploaded()));
  }
}

}  // namespace
}  // namespace orvanta::test
#endif  // _WIN32
