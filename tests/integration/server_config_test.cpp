// The shipped server configurations (server/nginx.conf, server/apache.conf),
// each run by the real server from Debian on 127.0.0.1 over a tree that
// orvanta-publish has just written, asked with curl the way a launcher asks
// (what comes back must verify) and read by orvanta-update.
#ifndef _WIN32
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/descriptors/descriptors.h"
#include "updater/descriptors/signature.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;

// A program from the system's folders (the test runner's PATH may be bare).
std::string program(const std::string& name) {
  // The system folders are searched after those of PATH, so a program found through PATH wins, and
  // one that lives in an sbin folder is still found when PATH leaves that folder out.
  std::string dirs = "/usr/sbin:/usr/bin:/sbin:/bin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An empty entry of PATH (two colons in a row, for example) is passed over instead of turning
    // into "/name".
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  // Nothing found: the caller gets the bare name back, not an empty string.
  return name;
}

// Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before the return because the server has to bind that port itself. If
// either call fails, the result is 0.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// True once something listens on the port. A completed TCP connect is enough: no TLS handshake is
// made and nothing is sent. The two start functions poll it until their server is up.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Replaces the one occurrence of `from`; a template that no longer holds it
// fails the test rather than serving something else.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  // The assertions need a function that returns void, and a failing one leaves only this function:
  // the text stays unchanged, the test is marked failed and the caller goes on.
  const auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  // The second search starts one character after the first match, so a text that holds the string
  // twice fails instead of having only its first occurrence replaced.
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// What get() makes of one curl call. A header that did not come is missing from the map, so
// headers[name] gives an empty string; the tests use an empty expected value to mean "not sent". A
// name sent twice keeps its last value.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

enum class Server { Nginx, Apache };

// GoogleTest finds this function by its argument's type and uses it wherever it prints the
// parameter; without it the enum would show up as a number or raw bytes.
void PrintTo(Server server, std::ostream* out) { *out << (server == Server::Nginx ? "nginx" : "apache"); }

// The suffix of each test's name, as in
// Servers/ServerConfigTest.OrvantaUpdateInstallsTheRelease/nginx. GoogleTest accepts only letters,
// digits and underscores here, and the names must differ from each other.
std::string server_name(const ::testing::TestParamInfo<Server>& info) {
  return info.param == Server::Nginx ? "nginx" : "apache";
}

// Each test gets its own folder, release key, published tree, certificate, port and server
// process, so one test's release or access log cannot show up in another. The parameter decides
// only which server SetUp starts; the tests themselves are the same for both.
class ServerConfigTest : public ::testing::TestWithParam<Server> {
 protected:
  // The one account: SetUp hashes its password into the password file, get() sends it by default
  // and update_command() passes it on in the environment.
  static constexpr const char* USER = "player";
  static constexpr const char* PASSWORD = "test-only-password";

  // The order matters: the key exists before the release that is signed with it, and the tree,
  // certificate, password file and port exist before the server's configuration is written, since
  // it names them all. The ten bytes of the program are what the range test counts on.
  void SetUp() override {
    // A release as the publisher makes it.
    write_file(dir_ / "build/Orvanta Racing.exe", "0123456789");
    write_file(dir_ / "build/data/tracks.pak", "tracks");
    ASSERT_EQ(run({ORVANTA_PUBLISH_EXE, "keygen", "--secret-key", (dir_ / "release.key").string()}), 0);
    // keygen prints the public key, and its first 64 characters are kept, which drops the line
    // end. It has to be read here, because the next run() writes to the same out.txt.
    public_key_ = read_file(dir_ / "out.txt").substr(0, 64);
    fs::create_directories(dir_ / "tree");
    ASSERT_EQ(run({ORVANTA_PUBLISH_EXE, "release", (dir_ / "build").string(), "--tree", (dir_ / "tree").string(),
                   "--releases-path", "/releases", "--version", "1.4.2", "--key", (dir_ / "release.key").string()}),
              0)
        << read_file(dir_ / "err.txt");
    // What an interrupted run leaves behind.
    write_file(dir_ / "tree/releases/.orvanta-publish-1.5.0-99/manifest.json", "{}");

    // A certificate for 127.0.0.1 and the password file.
    ASSERT_EQ(run({program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string()}),
              0)
        << read_file(dir_ / "err.txt");
    // openssl prints the salted hash as one line in a format that both nginx and Apache read; that
    // line completes the "user:" entry below.
    ASSERT_EQ(run({program("openssl"), "passwd", "-apr1", PASSWORD}), 0);
    write_file(dir_ / "htpasswd", std::string(USER) + ":" + read_file(dir_ / "out.txt"));

    // Chosen before either start function, because the port is written into the server's
    // configuration and later into the URLs of curl and orvanta-update.
    port_ = free_port();
    if (GetParam() == Server::Nginx) {
      start_nginx();
    } else {
      start_apache();
    }
  }

  // Only the address, certificate, password file and tree of the shipped site are replaced, so
  // every other directive is tested as it ships. The site is then included by a small main
  // configuration made here.
  void start_nginx() {
    std::string site = read_file(fs::path(ORVANTA_SOURCE_DIR) / "server/nginx.conf");
    // This does not match the IPv6 line, where "[::]:" stands between "listen " and "443", so the
    // string occurs once as replace_once requires.
    replace_once(site, "listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port_) + " ssl;");
    replace_once(site, "listen [::]:443 ssl;", "");
    replace_once(site, "/etc/ssl/orvanta/fullchain.pem", (dir_ / "cert.pem").string());
    replace_once(site, "/etc/ssl/orvanta/privkey.pem", (dir_ / "key.pem").string());
    replace_once(site, "/etc/nginx/orvanta.htpasswd", (dir_ / "htpasswd").string());
    replace_once(site, "/srv/orvanta/tree", (dir_ / "tree").string());
    write_file(dir_ / "site.conf", site);
    const std::string d = dir_.path().string();
    // The pid file, access log and temporary folders all go below the test's folder, since the
    // built-in defaults lie in system folders that an ordinary user may not write. The log format
    // puts status and body size right after the request line, which the several-ranges test
    // parses.
    write_file(dir_ / "nginx.conf",
               "pid " + d + "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n" +
                   "  include /etc/nginx/mime.types;\n  log_format t '$request $status $body_bytes_sent';\n" +
                   "  access_log " + d + "/access.log t;\n" + "  client_body_temp_path " + d +
                   "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
                   "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n  include " + d +
                   "/site.conf;\n}\n");
    ProcessOptions options;
    // With no daemon and no master process, nginx stays the very process that was started, so
    // running() speaks of the server itself. The -e option also catches errors from before the
    // configuration has been read.
    options.argv = {program("nginx"),
                    "-p",
                    d,
                    "-e",
                    d + "/error.log",
                    "-c",
                    d + "/nginx.conf",
                    "-g",
                    "daemon off; master_process off;"};
    options.stderr_file = dir_ / "server-stderr.txt";
    server_.emplace(options);
    // The wait also ends when the process exits, so a configuration that nginx rejects fails at
    // once instead of after ten seconds. The next assertion tells the two outcomes apart and
    // prints the logs.
    ASSERT_TRUE(eventually([&] { return accepts(port_) || !server_->running(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(server_->running()) << read_file(dir_ / "server-stderr.txt") << read_file(dir_ / "error.log");
  }

  // Debian's apache2 with the modules the site needs and those Debian
  // enables by default (dir, autoindex), nothing of /etc/apache2, in one
  // process (-X) that the test owns.
  void start_apache() {
    std::string site = read_file(fs::path(ORVANTA_SOURCE_DIR) / "server/apache.conf");
    replace_once(site, "<VirtualHost *:443>", "<VirtualHost 127.0.0.1:" + std::to_string(port_) + ">");
    replace_once(site, "/etc/ssl/orvanta/fullchain.pem", (dir_ / "cert.pem").string());
    replace_once(site, "/etc/ssl/orvanta/privkey.pem", (dir_ / "key.pem").string());
    replace_once(site, "/etc/apache2/orvanta.htpasswd", (dir_ / "htpasswd").string());
    // The tree's path stands in two directives, so each is replaced together with its directive's
    // name; the path alone would fail the single-occurrence check.
    replace_once(site, "DocumentRoot /srv/orvanta/tree", "DocumentRoot " + (dir_ / "tree").string());
    replace_once(site, "<Directory /srv/orvanta/tree>", "<Directory " + (dir_ / "tree").string() + ">");
    write_file(dir_ / "site.conf", site);
    const std::string d = dir_.path().string();
    // The relative module paths below resolve against this root.
    std::string conf = "ServerRoot /usr/lib/apache2\n";
    for (const char* module :
         {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic", "mime", "headers",
          "deflate", "filter", "setenvif", "alias", "dir", "autoindex", "ssl"}) {
      // For "ssl" this gives "LoadModule ssl_module modules/mod_ssl.so".
      conf += "LoadModule " + std::string(module) + "_module modules/mod_" + module + ".so\n";
    }
    // User and Group take effect only when Apache is started as root, and its workers then need
    // the file modes set below. The log has the same fields in the same order as the nginx one; %B
    // writes 0 for an empty body where %b would write a dash, so the size can be read as a number.
    conf += "ServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port_) + "\nDefaultRuntimeDir " + d +
            "\nPidFile " + d + "/apache.pid\nErrorLog " + d + "/error.log\nTypesConfig /etc/mime.types\n" +
            "User www-data\nGroup www-data\nCustomLog " + d + "/access.log \"%r %>s %B\"\nInclude " + d +
            "/site.conf\n";
    // Written before the loop below, so that this file gets its mode there too.
    write_file(dir_ / "apache.conf", conf);
    // The worker user reads the tree and the password file, as on a server.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    ::chmod(d.c_str(), 0755);
    ::chmod((dir_ / "key.pem").c_str(), 0600);
    ProcessOptions options;
    options.argv = {program("apache2"), "-X", "-f", d + "/apache.conf"};
    options.stdout_file = options.stderr_file = dir_ / "server-stderr.txt";
    server_.emplace(options);
    ASSERT_TRUE(eventually([&] { return accepts(port_) || !server_->running(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(server_->running()) << read_file(dir_ / "server-stderr.txt") << read_file(dir_ / "error.log");
  }

  // Runs a command to its end, with a limit of 30 seconds, and returns its exit code. All calls
  // share out.txt and err.txt, so a caller has to read them before the next call, and get() counts
  // as one.
  int run(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdout_file = dir_ / "out.txt";
    options.stderr_file = dir_ / "err.txt";
    return run_command(options, nullptr, std::chrono::seconds(30));
  }

  // One GET of `path` with curl; `extra` adds options such as a Range header.
  Reply get(const std::string& path, std::vector<std::string> extra = {},
            std::optional<std::string> credentials = std::string(USER) + ":" + PASSWORD) {
    // The three parts of the reply are kept apart: headers go to headers.txt, the body to
    // body.bin, and -w prints the status code to standard output, which run() puts in out.txt.
    // Naming the test's certificate as the CA keeps curl's certificate check on.
    std::vector<std::string> argv = {program("curl"),
                                     "-sS",
                                     "--cacert",
                                     (dir_ / "cert.pem").string(),
                                     "-D",
                                     (dir_ / "headers.txt").string(),
                                     "-o",
                                     (dir_ / "body.bin").string(),
                                     "-w",
                                     "%{http_code}"};
    // With nullopt no Authorization header is sent at all, which is a different case from a wrong
    // password.
    if (credentials) argv.insert(argv.end(), {"-u", *credentials});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(port_) + path);
    // Otherwise a reply for which curl writes no body file would be read with the body of the
    // request before it.
    fs::remove(dir_ / "body.bin");
    const int code = run(argv);
    // curl runs without --fail, so a 401 or 404 still exits with 0; another code means that the
    // exchange itself failed, in the connection or the TLS handshake for example.
    EXPECT_EQ(code, 0) << read_file(dir_ / "err.txt");
    Reply reply;
    reply.status = std::atoi(read_file(dir_ / "out.txt").c_str());
    std::stringstream head(read_file(dir_ / "headers.txt"));
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      // Skips the status line, such as "HTTP/1.1 200 OK", and the empty line that ends the
      // headers.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Header names are case-insensitive and servers may spell them differently, so the tests
      // look them up in lower case.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Steps over the colon and the space after it. The limit covers a header without a value:
      // for "ETag:" the colon is at 4 and the size is 5, so substr starts at 5 and gives "", where
      // 6 would throw.
      reply.headers[name] = line.substr(std::min(line.size(), colon + 2));
    }
    reply.body = fs::exists(dir_ / "body.bin") ? read_file(dir_ / "body.bin") : "";
    return reply;
  }

  // orvanta-update for game 0 against the server, its output to update.txt.
  ProcessOptions update_command() const {
    // LOCALAPPDATA moves the installation below the test's folder, where the tests then look for
    // it under players.
    ProcessOptions options;
    options.argv = {ORVANTA_UPDATE_EXE, "0"};
    options.set_env = {{"LOCALAPPDATA", (dir_ / "players").string()},
                       {"ORVANTA_DOWNLOAD_BASE_URL", "https://127.0.0.1:" + std::to_string(port_)},
                       {"ORVANTA_DOWNLOAD_USER", USER},
                       {"ORVANTA_DOWNLOAD_PASSWORD", PASSWORD},
                       {"ORVANTA_RELEASE_PUBLIC_KEY", public_key_},
                       {"ORVANTA_CA_FILE", (dir_ / "cert.pem").string()}};
    options.stdout_file = options.stderr_file = dir_ / "update.txt";
    return options;
  }

  // Members are destroyed in reverse order, so server_, declared last, goes while the folder
  // holding its configuration and logs still exists. Keep it below dir_.
  TempDir dir_;
  std::string public_key_;
  int port_ = 0;
  std::optional<Process> server_;
};

TEST_P(ServerConfigTest, DescriptorsArriveIntactAndVerify) {
  const fs::path releases = dir_ / "tree/releases";
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> extra;
    fs::path file;
    std::string content_type;
    std::string content_encoding;  // empty: none
  };
  // With --compressed, curl offers compression and decodes the body but leaves the headers as
  // received, so a row can demand gzip on the wire and the exact file bytes in the body. Rows
  // without it expect no encoding.
  const Case cases[] = {
      {"latest.json", "/releases/latest.json", {}, releases / "latest.json", "application/json", ""},
      // Compressed on the way and decoded by the client: the signed bytes are unchanged.
      {"latest.json with gzip",
       "/releases/latest.json",
       {"--compressed"},
       releases / "latest.json",
       "application/json",
       "gzip"},
      {"its signature", "/releases/latest.json.sig", {}, releases / "latest.json.sig", "application/octet-stream", ""},
      {"the manifest with gzip",
       "/releases/1.4.2/manifest.json",
       {"--compressed"},
       releases / "1.4.2/manifest.json",
       "application/json",
       "gzip"},
      {"the manifest's signature",
       "/releases/1.4.2/manifest.json.sig",
       {},
       releases / "1.4.2/manifest.json.sig",
       "application/octet-stream",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get(c.path, c.extra);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, read_file(c.file));
    EXPECT_EQ(r.headers["cache-control"], "no-cache");
    EXPECT_EQ(r.headers["content-type"], c.content_type);
    EXPECT_EQ(r.headers["content-encoding"], c.content_encoding);
  }

  // What was served verifies as the launcher verifies it.
  const std::string latest_body = get("/releases/latest.json", {"--compressed"}).body;
  // The same chain a launcher follows: latest.json is verified first, then parsed, and the
  // manifest's path is taken from it rather than written here. The signature lies at the same path
  // with ".sig" added.
  auto ok = verify_descriptor("/releases/latest.json", latest_body, get("/releases/latest.json.sig").body, public_key_);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto latest = parse_latest(latest_body);
  ASSERT_TRUE(latest.has_value());
  const std::string manifest_body = get(latest->manifest, {"--compressed"}).body;
  ok = verify_descriptor(latest->manifest, manifest_body, get(latest->manifest + ".sig").body, public_key_);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto manifest = parse_manifest(manifest_body);
  ASSERT_TRUE(manifest.has_value());
  // The program and data/tracks.pak from SetUp.
  EXPECT_EQ(manifest->files.size(), 2u);
}

TEST_P(ServerConfigTest, FilesResumeAndNothingElseIsServed) {
  // The space in the file's name has to be percent-encoded in the URL.
  const std::string file = "/releases/1.4.2/files/Orvanta%20Racing.exe";
  // 31536000 seconds are 365 days. A file's URL contains its version, so it can be cached for
  // long, while latest.json keeps its URL from release to release and is sent with no-cache.
  const std::string immutable = "private, max-age=31536000, immutable";
  const std::string credentials = std::string(USER) + ":" + PASSWORD;
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> extra;
    std::optional<std::string> credentials;
    int status;
    std::string body;  // checked for success statuses
    // Only the headers listed are compared; an empty value demands that the header is absent.
    std::map<std::string, std::string> headers;
  };
  // In the range row, the ten bytes are numbered 0 to 9, so "bytes=4-" leaves the six bytes 4 to
  // 9, "456789", and the reply names them as "4-9/10".
  const Case cases[] = {
      {"a whole file", file, {}, credentials, 200, "0123456789", {{"cache-control", immutable}}},
      {"the rest of a file",
       file,
       {"-H", "Range: bytes=4-"},
       credentials,
       206,
       "456789",
       {{"content-range", "bytes 4-9/10"}, {"cache-control", immutable}}},
      {"no credentials", "/releases/latest.json", {}, std::nullopt, 401, "", {}},
      {"a wrong password", file, {}, std::string(USER) + ":wrong", 401, "", {{"cache-control", ""}}},
      {"a game not released yet",
       "/releases-ovb/latest.json",
       {},
       credentials,
       404,
       "",
       {{"cache-control", "no-cache"}}},
      // A 404 is not kept for a year.
      {"a missing file", "/releases/1.4.2/files/nothing", {}, credentials, 404, "", {{"cache-control", ""}}},
      {"a folder", "/releases/1.4.2/files/", {}, credentials, 403, "", {}},
      {"the tree's root", "/", {}, credentials, 403, "", {}},
      {"work in progress",
       "/releases/.orvanta-publish-1.5.0-99/manifest.json",
       {},
       credentials,
       404,
       "",
       {{"cache-control", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = get(c.path, c.extra, c.credentials);
    EXPECT_EQ(r.status, c.status);
    // The body of an error is the server's own page, which differs between nginx and Apache.
    if (c.status < 300) {
      EXPECT_EQ(r.body, c.body);
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.headers[name], value) << name;
  }
}

// The launcher's own update run against the server: it installs the release.
TEST_P(ServerConfigTest, OrvantaUpdateInstallsTheRelease) {
  const ProcessOptions options = update_command();
  ASSERT_EQ(run_command(options, nullptr, std::chrono::seconds(60)), 0) << read_file(dir_ / "update.txt");
  const std::string output = read_file(dir_ / "update.txt");
  // The updater's last line has to be its success; a line after it would fail the check.
  EXPECT_TRUE(output.ends_with("done: ok 1.4.2\n")) << output;
  const fs::path installed = dir_ / "players/Orvanta Racing Reborn";
  EXPECT_EQ(read_file(installed / "Orvanta Racing.exe"), "0123456789");
  EXPECT_EQ(read_file(installed / "data/tracks.pak"), "tracks");
  EXPECT_EQ(read_file(installed / ".ovr_version"), "1.4.2");

  // A second run finds everything in place.
  ASSERT_EQ(run_command(options, nullptr, std::chrono::seconds(60)), 0) << read_file(dir_ / "update.txt");
  EXPECT_NE(read_file(dir_ / "update.txt").find("log: All files up to date.\n"), std::string::npos)
      << read_file(dir_ / "update.txt");
}

// A big file, then a release that changes it in two places far apart: the
// update takes the rest from the installed copy and both changes in one
// request for two ranges, which the server answers with multipart/byteranges.
TEST_P(ServerConfigTest, UpdatesAChangedFileWithOneRequestForSeveralRanges) {
  // A xorshift generator with a fixed seed fills the file: the same bytes in every run, without
  // the repetition that would let one part of the file stand in for another or make it compress
  // well.
  std::string v1(3'000'000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& c : v1) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Takes the top eight of the 64 bits.
    c = static_cast<char>(x >> 56);
  }
  std::string v2 = v1;
  // Overwrites bytes 400,000 to 400,999 and 2,400,000 to 2,400,999. The length stays the same and
  // nothing shifts, so what lies between the two places is still found in the installed copy.
  for (std::size_t at : {400'000u, 2'400'000u}) v2.replace(at, 1000, std::string(1000, 'v'));
  // The Apache set-up opened every file of the test's folder to its workers.
  ::chmod((dir_ / "release.key").c_str(), 0600);
  int step = 0;
  for (const std::string version : {"1.5.0", "1.6.0"}) {
    const fs::path build = dir_ / ("build-" + version);
    write_file(build / "Orvanta Racing.exe", "0123456789");
    // The first pass publishes v1 and the second v2. The program's bytes are the same in both, so
    // big.pak is the only file that changes.
    write_file(build / "data/big.pak", step++ == 0 ? v1 : v2);
    // The chunks' ranges, several to a request (patch_update_test has the patches).
    ASSERT_EQ(run({ORVANTA_PUBLISH_EXE, "release", build.string(), "--tree", (dir_ / "tree").string(),
                   "--releases-path", "/releases", "--version", version, "--key", (dir_ / "release.key").string(),
                   "--no-patches"}),
              0)
        << read_file(dir_ / "err.txt");
    // Run after each release: the first run installs v1, which is the copy that the second one
    // reuses.
    ASSERT_EQ(run_command(update_command(), nullptr, std::chrono::seconds(60)), 0) << read_file(dir_ / "update.txt");
  }
  const std::string output = read_file(dir_ / "update.txt");
  // This is the output of the second run. The two rounded figures fit the file's size: 3,000,000 /
  // 1,048,576 is about 2.86.
  EXPECT_NE(output.find("log:   data/big.pak: 2.8 MB reused, 0.1 MB downloaded\n"), std::string::npos) << output;
  // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 3,000,000
  // bytes.
  EXPECT_TRUE(read_file(dir_ / "players/Orvanta Racing Reborn/data/big.pak") == v2);

  std::vector<std::string> requests;
  std::stringstream log(read_file(dir_ / "access.log"));
  for (std::string line; std::getline(log, line);) {
    // The version in the path leaves out the first run's download of the same file.
    if (line.find("/1.6.0/files/data/big.pak") != std::string::npos) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), 1u);
  // " HTTP/1.1 " is ten characters long, so the rest starts at the status: a line ending in
  // "HTTP/1.1 206 150000" gives 206 and 150000.
  std::stringstream fields(requests[0].substr(requests[0].find(" HTTP/1.1 ") + 10));
  int status = 0;
  std::uint64_t bytes = 0;
  fields >> status >> bytes;
  EXPECT_EQ(status, 206) << requests[0];
  // A whole file would be 3,000,000 bytes, and a single range covering both changes at least
  // 2,001,000, so a size below this limit shows that the part between them was not sent.
  EXPECT_LT(bytes, 400'000u) << requests[0];
}


// Runs every TEST_P above once for each server; a further server needs its value here, a name in
// server_name and PrintTo, and a start function in SetUp.
INSTANTIATE_TEST_SUITE_P(Servers, ServerConfigTest, ::testing::Values(Server::Nginx, Server::Apache), server_name);

}  // namespace
}  // namespace orvanta::test
#endif  // _WIN32
