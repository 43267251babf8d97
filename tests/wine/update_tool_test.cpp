// orvanta-update.exe, the Windows program, under wine against the Linux nginx
// of the tests: install, up to date, resume, a failed digest, and the cases
// that only Windows' sharing rules show (a file held open, a running game, a
// read-only file, names differing in case). Every wine process of a test run
// shares one prefix and so one wineserver, which applies those rules across
// processes. Skipped when the Windows programs have not been built
// (scripts/build-windows; the test command builds them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <regex>
#include <sstream>
#include <thread>

#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "platform/file_stamp.h"
#include "updater/install/verified_state.h"
#include "wine_support.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::NginxServer;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;

using test::windows_path;
// Set during static initialisation, which is sound because windows_bin() only builds a path from a
// macro and needs no other global to be ready.
const fs::path kWindowsBin = test::windows_bin();

// Drops the progress lines so that the tests can compare a whole run line by line, or pick a line
// by its index.
std::vector<std::string> without_progress(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!l.starts_with("progress: ")) out.push_back(l);
  }
  return out;
}

// Sorted because directory_iterator gives no fixed order. It does not descend, so a subfolder
// counts as one name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A Windows program started through wine that makes READY and then waits
// (test_helper.exe: holding a file open, or running as the game itself).
class WineHelper {
 public:
  WineHelper(std::vector<std::string> argv, const fs::path& ready) : ready_(ready) {
    argv.insert(argv.begin(), "/usr/bin/wine");
    test::ProcessOptions options;
    options.argv = std::move(argv);
    process_.emplace(options);
    // The wait ends early if the helper exits, so a failed start does not cost the full 60 s. The
    // file is then looked at once more, because the wait can also end by timeout or by an exit
    // without READY; both throw.
    if (!test::eventually([&] { return fs::exists(ready_) || !process_->running(); }, 60s) || !fs::exists(ready_)) {
      throw std::runtime_error("the helper did not get ready");
    }
  }
  ~WineHelper() { stop(); }
  // Asks the helper to end by creating the READY path plus ".stop", then waits for it and returns
  // its exit code. The reset makes a second call return nullopt, so a test can check the code
  // itself and the destructor then does nothing more.
  std::optional<int> stop() {
    if (!process_) return std::nullopt;
    test::write_file(ready_.string() + ".stop", "");
    auto code = process_->wait_for(60s);
    process_.reset();
    return code;
  }

 private:
  fs::path ready_;
  std::optional<test::Process> process_;
};

class WindowsUpdateTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::windows_build_present()) {
      GTEST_SKIP() << "no Windows build in " << kWindowsBin << " (scripts/build-windows)";
    }
  }

  fs::path install() const { return local_ / "Orvanta Racing Reborn"; }

  test::PublishedRelease publish(const ReleaseRecipe& recipe) {
    return test::publish_release(nginx_.root(), signer_, recipe);
  }

  // Runs orvanta-update.exe 0 to its end: exit code and output lines without
  // the progress lines. LOCALAPPDATA is set inside the Windows process tree:
  // wine sets it from its prefix for every program it starts.
  // `ca_file`: the authorities to trust (by default the server's CA; empty:
  // the built-in list). `server`: by default the fixture's.
  // `host`: the server's name in the base URL.
  std::pair<int, std::vector<std::string>> run(std::optional<fs::path> ca_file = std::nullopt,
                                               NginxServer* server = nullptr, const std::string& host = "localhost") {
    std::string output;
    const int code = test::run_command(run_options(ca_file, server, host), &output, 120s);
    return {code, without_progress(test::lines_of(output))};
  }

  // The same run, started and left running, its output going to `output`.
  test::Process start_run(const fs::path& output) {
    test::ProcessOptions p = run_options(std::nullopt);
    p.stdout_file = output;
    return test::Process(p);
  }

  // orvanta-update.exe with `args` (a full verification: "--verify-all 0").
  std::pair<int, std::vector<std::string>> run_args(const std::string& args) {
    std::string output;
    const int code = test::run_command(run_options(std::nullopt, nullptr, "localhost", args), &output, 120s);
    return {code, without_progress(test::lines_of(output))};
  }

  test::ProcessOptions run_options(std::optional<fs::path> ca_file, NginxServer* server = nullptr,
                                   const std::string& host = "localhost", const std::string& args = "0") {
    NginxServer& nginx = server != nullptr ? *server : nginx_;
    Settings s = nginx.settings();
    if (ca_file) s.ca_file = ca_file->empty() ? std::nullopt : std::optional<std::string>(ca_file->string());
    return run_options_for(s, nginx.port(), host, args);
  }

  test::ProcessOptions run_options_for(const Settings& s, int port, const std::string& host,
                                       const std::string& args = "0") {
    test::ProcessOptions p;
    p.argv = {"/usr/bin/wine", "cmd", "/c",
              "set LOCALAPPDATA=" + windows_path(local_.path()) + "&& " +
                  windows_path(kWindowsBin / "orvanta-update.exe") + " " + args};
    p.set_env = test::download_env(s, port, signer_.public_key_hex());
    p.set_env["ORVANTA_DOWNLOAD_BASE_URL"] = "https://" + host + ":" + std::to_string(port);
    return p;
  }

  // The helper gets the ready path last and in Windows form, while WineHelper watches the same
  // file by its Linux path. The object is built directly in the caller's variable, so no temporary
  // is destroyed on the way, which would stop the helper at once.
  WineHelper start_helper(const fs::path& exe, std::vector<std::string> args) {
    args.insert(args.begin(), windows_path(exe));
    args.push_back(windows_path(ready_));
    return WineHelper(args, ready_);
  }

  NginxServer nginx_;
  test::ReleaseSigner signer_;
  test::TempDir local_;
  test::TempDir scratch_;
  // Built from scratch_, so it has to stay declared after it. The path is the same for every
  // helper of a test, and a READY file left by an earlier one would make a later one seem ready
  // too soon.
  fs::path ready_ = scratch_ / "ready";
};

TEST_F(WindowsUpdateTool, InstallsThenFindsEverythingUpToDate) {
  ReleaseRecipe recipe;
  recipe.version = "1.2.0";
  recipe.label = "Summer";
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", "MZ game"), ReleaseFile::text("data/a.txt", "0123456789"),
                  ReleaseFile::random("data/tracks.pak", 3'000'000, 7)};
  publish(recipe);

  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"log: Server version Summer (2024-05-01)", "status: Verifying local files...",
                                      "log: 3 file(s) to download, 2.9 MB", "status: Downloading Orvanta Racing.exe",
                                      "log:   verified Orvanta Racing.exe", "status: Downloading data/a.txt",
                                      "log:   verified data/a.txt", "status: Downloading data/tracks.pak",
                                      "log:   verified data/tracks.pak", "done: ok 1.2.0"}));
  EXPECT_EQ(test::read_file(install() / "data" / "a.txt"), "0123456789");
  EXPECT_EQ(test::sha256_file_hex(install() / "data" / "tracks.pak"),
            test::sha256_hex(ReleaseFile::random("x", 3'000'000, 7).content()));
  EXPECT_EQ(test::read_file(install() / ".ovr_version"), "1.2.0");
  // Each request on a connection of its own, opened while the one before was
  // under way (Winsock's side of it): nginx numbers the connections it
  // accepts, so a gap would be one opened in vain.
  auto log = nginx_.access_log(7);
  ASSERT_EQ(log.size(), 7u);
  std::set<std::uint64_t> connections;
  for (const auto& entry : log) {
    EXPECT_EQ(entry.connection_requests, 1u) << entry.uri;
    connections.insert(entry.connection);
  }
  EXPECT_EQ(connections.size(), 7u);
  EXPECT_EQ(*connections.rbegin() - *connections.begin(), 6u);

  const std::size_t served = nginx_.access_log().size();
  std::tie(code, lines) = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"log: Server version Summer (2024-05-01)", "status: Verifying local files...",
                                      "log: All files up to date.", "done: ok 1.2.0"}));
  EXPECT_EQ(nginx_.access_log(served + 4).size(), served + 4) << "the four descriptor requests, no file";
}

// The verified-state record of the Windows program: in the launcher's own
// folder under LOCALAPPDATA, of the install folder's Windows path, with the
// stamps Windows gives. A record it vouches with is believed without opening
// the file (a file held with no sharing at all is not even opened); a full
// verification reads it, and a change in place shows in the change time.
TEST_F(WindowsUpdateTool, RecordsWhatItVerifiedAndReadsOnlyWhatTheRecordCannotVouchFor) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789"), ReleaseFile::text("data/b.txt", "abcdefghij")};
  publish(recipe);
  ASSERT_EQ(run().first, 0);

  const fs::path state = local_ / "Orvanta Launcher" / "verified";
  ASSERT_EQ(names_in(state).size(), 1u);
  const fs::path record = state / names_in(state)[0];
  const fs::path folder = windows_path(local_.path()) + "\\Orvanta Racing Reborn";
  EXPECT_EQ(record, verified_state_path(state, folder));
  const VerifiedState found = read_verified_state(record, folder);
  ASSERT_EQ(found.files().size(), 2u);
  EXPECT_EQ(found.find("data/a.txt")->sha256, test::sha256_hex("0123456789"));
  EXPECT_EQ(names_in(install()), (std::vector<std::string>{".ovr_label", ".ovr_lock", ".ovr_version", "data"}));
  // Written just after the files: the record of the next run vouches for
  // nothing yet. Dated an hour later, the same entries are believed.
  ASSERT_TRUE(write_verified_state(record, folder, platform::file_time_now() + 3'600'000'000'000, found.files()));

  {
    WineHelper holder =
        start_helper(kWindowsBin / "test_helper.exe", {"hold", windows_path(install() / "data" / "a.txt"), ""});
    auto [code, lines] = run();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"log: Server version 1.0.0 (2024-05-01)", "status: Verifying local files...",
                                        "log: All files up to date.", "done: ok 1.0.0"}));
    // A full verification must read it, and cannot.
    std::tie(code, lines) = run_args("--verify-all 0");
    EXPECT_EQ(code, 1);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "log: 1 file(s) to download, 0.0 MB");
    EXPECT_EQ(holder.stop(), 0);
  }

  // A byte changed where it lies, its time put back: the change time tells.
  ASSERT_TRUE(write_verified_state(record, folder, platform::file_time_now() + 3'600'000'000'000,
                                   read_verified_state(record, folder).files()));
  const fs::path b = install() / "data" / "b.txt";
  struct stat st {};
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  while (platform::file_time_now() < st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec + 20'000'000) {
    std::this_thread::sleep_for(1ms);
  }
  {
    const int fd = ::open(b.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, 0), 1);
    ::close(fd);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  }
  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "log: 1 file(s) to download, 0.0 MB");
  EXPECT_EQ(test::read_file(b), "abcdefghij");
}

// Wine's Schannel checks nothing by itself; with our root list handed over
// the server's certificate must chain to it.
// A run hashes the installed files on a thread of its own, with a read
// buffer that lives as long as the thread. Kept in a thread_local, the
// buffer's holder was freed by mingw's emulated TLS before its destructor
// ran at the thread's end, which then freed whatever the freed memory held
// (a crash now and then). Wine's heap check (warn+heap) fills freed memory
// and reports a free of anything that is not a block.
TEST_F(WindowsUpdateTool, AThreadThatHashedFilesEndsFreeingOnlyItsOwnBuffer) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", "MZ game"), ReleaseFile::text("data/a.txt", "0123456789")};
  publish(recipe);
  ASSERT_EQ(run().first, 0);
  test::ProcessOptions checked = run_options(std::nullopt);
  checked.set_env["WINEDEBUG"] = "warn+heap";
  std::string output;
  EXPECT_EQ(test::run_command(checked, &output, 120s), 0) << output;
  EXPECT_NE(output.find("log: All files up to date."), std::string::npos) << output;
  EXPECT_EQ(output.find("warn:heap"), std::string::npos) << output;
}

// Wine's Schannel checks nothing by itself; with our root list handed over
// the server's certificate must chain to it.
TEST_F(WindowsUpdateTool, TrustsOnlyItsRootList) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
  publish(recipe);
  // The server keeps its own certificate. Only the list given to the program changes, to an
  // authority that did not issue that certificate.
  const test::TestCertificates other = test::make_test_certificates(scratch_.path(), "Another authority");
  // Only the start of the message is compared, up to the URL; the reason that follows it is left
  // open.
  const std::string request =
      "done: error GET /releases/latest.json: https://localhost:" + std::to_string(nginx_.port()) +
      "/releases/latest.json: ";
  for (const fs::path& ca : {other.ca_cert, fs::path()}) {
    SCOPED_TRACE(ca.empty() ? "the built-in list" : "another authority");
    auto [code, lines] = run(ca);
    EXPECT_EQ(code, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(request)) << lines.back();
    EXPECT_FALSE(fs::exists(install() / "data" / "a.txt"));
  }
  // The connection is refused during the TLS handshake, before an HTTP request is sent, so nginx
  // has nothing to log from either run.
  EXPECT_EQ(nginx_.access_log().size(), 0u) << "no request got through";
}

// The Windows program's TLS is as strict as the Linux one's (our own check
// of the server's chain, since curl's Schannel code asks for no key usage and
// wine's Schannel would speak TLS 1.0): the texts are the Linux build's too.
TEST_F(WindowsUpdateTool, RefusesWhatTheLinuxBuildRefuses) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
  const test::TestCertificates client_only =
      test::make_test_certificates(scratch_ / "client", "Usage CA",
                                   test::CertificateOptions{.intermediate = false,
                                                            .extended_key_usage = "clientAuth",
                                                            .revocation_url = "",
                                                            .subject_alt_name = "IP:127.0.0.1,DNS:localhost"});
  test::NginxOptions old_options;
  old_options.ssl_protocols = "TLSv1 TLSv1.1";
  old_options.ssl_ciphers = "DEFAULT:@SECLEVEL=0";  // OpenSSL 3 speaks TLS 1.0 and 1.1 only at level 0
  test::NginxOptions usage_options;
  usage_options.certificates = &client_only;
  struct Case {
    const char* name;
    test::NginxOptions options;
    std::string error;
  };
  const Case cases[] = {
      // Wine's Schannel (on GnuTLS) names the failed hello so; Windows' own
      // gives another SEC_E_ code in the same form.
      {"a server that speaks only TLS 1.0 and 1.1", old_options,
       "TLS error: schannel: next InitializeSecurityContext failed: SEC_E_INTERNAL_ERROR (0x80090304)"},
      {"a certificate made for TLS clients only", usage_options,
       "TLS error: SSL certificate problem: unsuitable certificate purpose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer server(c.options);
    test::publish_release(server.root(), signer_, recipe);
    auto [code, lines] = run(std::nullopt, &server);
    EXPECT_EQ(code, 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done: error GET /releases/latest.json: https://localhost:" +
                                std::to_string(server.port()) + "/releases/latest.json: Connection Failed: " + c.error);
    EXPECT_TRUE(server.access_log().empty()) << "no request got through";
  }
}

TEST_F(WindowsUpdateTool, TrustsAnIntermediateInItsList) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
  const test::TestCertificates chain =
      test::make_test_certificates(scratch_ / "chain", "Chain CA",
                                   test::CertificateOptions{.intermediate = true,
                                                            .extended_key_usage = "serverAuth",
                                                            .revocation_url = "",
                                                            .subject_alt_name = "IP:127.0.0.1,DNS:localhost"});
  test::NginxOptions options;
  options.certificates = &chain;
  NginxServer server(options);
  test::publish_release(server.root(), signer_, recipe);
  for (const fs::path& ca : {chain.intermediate_cert, chain.ca_cert}) {
    SCOPED_TRACE(ca.filename().string());
    fs::remove_all(install());
    auto [code, lines] = run(ca, &server);
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done: ok 1.0.0");
    EXPECT_EQ(test::read_file(install() / "data" / "a.txt"), "0123456789");
  }
}

// The host is matched against the certificate's names once the chain is
// ours (names by the system's SSL policy, addresses by the certificate's own
// list): a name it does not hold is refused, an IP address it holds is
// accepted (curl's Schannel code matches no addresses).
TEST_F(WindowsUpdateTool, MatchesTheHostAgainstTheCertificatesNames) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
  const test::TestCertificates elsewhere = test::make_test_certificates(
      scratch_ / "elsewhere", "Names CA",
      test::CertificateOptions{.intermediate = false,
                               .extended_key_usage = "serverAuth",
                               .revocation_url = "",
                               .subject_alt_name = "DNS:elsewhere.test,DNS:*.localhost,IP:127.0.0.2"});
  test::NginxOptions elsewhere_options;
  elsewhere_options.certificates = &elsewhere;
  struct Case {
    const char* name;
    test::NginxOptions options;
    std::string host;
    std::string error;  // empty: installed
  };
  const Case cases[] = {
      {"a certificate for other names", elsewhere_options, "localhost",
       "TLS error: SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"another address", elsewhere_options, "127.0.0.1",
       "TLS error: SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"the certificate's address", test::NginxOptions{}, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install());
    NginxServer server(c.options);
    test::publish_release(server.root(), signer_, recipe);
    auto [code, lines] = run(std::nullopt, &server, c.host);
    ASSERT_FALSE(lines.empty());
    if (c.error.empty()) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(lines.back(), "done: ok 1.0.0");
    } else {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(lines.back(), "done: error GET /releases/latest.json: https://" + c.host + ":" +
                                  std::to_string(server.port()) +
                                  "/releases/latest.json: Connection Failed: " + c.error);
      EXPECT_TRUE(server.access_log().empty()) << "no request got through";
    }
  }
}

// A certificate that names revocation servers where nothing answers (as on
// a network that blocks them): the program never asks them, so nothing
// waits for their time-outs. Revocation is checked only from what Windows
// already holds (a response stapled to the handshake, cached lists).
TEST_F(WindowsUpdateTool, NeverAsksRevocationServers) {
  // Takes connections into its backlog and never answers them.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/revocation";
  const test::TestCertificates revocable =
      test::make_test_certificates(scratch_ / "revocable", "Revocation CA",
                                   test::CertificateOptions{.intermediate = false,
                                                            .extended_key_usage = "serverAuth",
                                                            .revocation_url = url,
                                                            .subject_alt_name = "IP:127.0.0.1,DNS:localhost"});
  test::NginxOptions options;
  options.certificates = &revocable;
  NginxServer server(options);
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
  test::publish_release(server.root(), signer_, recipe);

  auto [code, lines] = run(std::nullopt, &server);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  const int asked = ::accept(listener, nullptr, nullptr);
  EXPECT_LT(asked, 0) << "the program connected to " << url;
  if (asked >= 0) ::close(asked);
  ::close(listener);
}

// The connection of each request is opened while the one before is under
// way, on Windows as on Linux (curl 8.14 takes the connected socket as it
// is; 7.88 called connect() on it again, which Winsock refused): every
// request still has a connection of its own. One the server closes before
// it is taken, or resets at the TLS handshake, costs a fresh connection,
// not the run.
TEST_F(WindowsUpdateTool, OpensEachRequestsConnectionWhileTheOneBeforeIsUnderWay) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::random("data/a.bin", 40'000, 5), ReleaseFile::random("data/b.bin", 50'000, 6)};
  const fs::path root = scratch_ / "fault-root";
  const test::PublishedRelease release = test::publish_release(root, signer_, recipe);
  const std::string last = release.file_path("data/b.bin");
  constexpr std::size_t kRequests = 6;  // latest.json, the manifest, both signatures, two files
  struct Case {
    const char* name;
    std::optional<test::Arrival> third;  // what the server does with the third connection
    std::size_t connections;
  };
  const Case cases[] = {
      {"each taken as it is", std::nullopt, kRequests},
      {"one closed by the server before it is taken", test::Arrival::CloseAtOnce, kRequests + 1},
      {"one reset at the TLS handshake", test::Arrival::CloseOnFirstBytes, kRequests + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install());
    test::FaultServer server;
    if (c.third) server.on_arrival([&](std::size_t n) { return n == 3 ? *c.third : test::Arrival::Serve; });
    // Where every connection is served, each answer but the last waits for
    // the next request's connection: it comes while this one is under way.
    std::atomic<int> opened_ahead{0};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = "/" + entry.path().lexically_relative(root).generic_string();
      server.on(path, [&, path, file = test::reply::file(test::read_file(entry.path()))](
                          const test::HttpRequest& r, test::FaultConnection& conn) {
        if (!c.third && path != last &&
            test::eventually([&] { return server.connections() > server.requests().size(); }, 10s)) {
          ++opened_ahead;
        }
        file(r, conn);
      });
    }
    std::string output;
    const int code = test::run_command(run_options_for(server.settings(), server.port(), "127.0.0.1"), &output, 120s);
    const auto lines = without_progress(test::lines_of(output));
    EXPECT_EQ(code, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done: ok 1.0.0");
    EXPECT_EQ(test::read_file(install() / "data" / "b.bin"), recipe.files[1].content());
    EXPECT_EQ(server.requests().size(), kRequests);
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.closed_on_arrival(), c.connections - kRequests);
    if (!c.third) {
      EXPECT_EQ(opened_ahead.load(), static_cast<int>(kRequests) - 1);
    }
  }
}

TEST_F(WindowsUpdateTool, ResumesAPartFileWithARangeRequest) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::random("data/tracks.pak", 2'000'000, 3)};
  const auto release = publish(recipe);
  const std::string content = recipe.files[0].content();
  // The part file takes the place of the extension: tracks.pak is downloaded as tracks.part. It
  // holds the true first 1,500,000 bytes, so the finished file can still match its digest.
  test::write_file(install() / "data" / "tracks.part", content.substr(0, 1'500'000));

  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
  EXPECT_EQ(test::read_file(install() / "data" / "tracks.pak"), content);
  const auto log = nginx_.access_log(5);
  const auto file = std::find_if(log.begin(), log.end(),
                                 [&](const auto& e) { return e.uri == release.file_path("data/tracks.pak"); });
  ASSERT_NE(file, log.end());
  // The open-ended range asks for everything from byte 1,500,000 on. Status 206 and a body of
  // 2,000,000 - 1,500,000 = 500,000 bytes show that the server sent only the rest.
  EXPECT_EQ(file->range, "bytes=1500000-");
  EXPECT_EQ(file->status, 206);
  EXPECT_EQ(file->body_bytes, 500'000u);
}

// The Windows program builds a changed file with a chunk index from the
// installed copy and a part file an earlier run left (its matching chunks
// kept, the rest cut off), and fetches the rest in one multi-range request.
TEST_F(WindowsUpdateTool, BuildsAChangedFileFromTheInstalledCopyAndByteRanges) {
  const std::string seed = ReleaseFile::random("x", 3'000'000, 5).content();
  std::string content = seed;
  for (std::size_t at : {500'000u, 2'500'000u}) content.replace(at, 3000, ReleaseFile::random("y", 3000, at).content());
  ReleaseRecipe recipe;
  ReleaseFile file = ReleaseFile::text("data/tracks.pak", content);
  file.chunk_index = true;
  recipe.files = {file};
  const auto release = publish(recipe);
  test::write_file(install() / "data" / "tracks.pak", seed);
  test::write_file(install() / "data" / "tracks.part", content.substr(0, 200'000) + std::string(5000, 'x'));

  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], "status: Downloading data/tracks.pak");
  EXPECT_TRUE(lines[4].starts_with("log:   data/tracks.pak: 2.") && lines[4].ends_with(" MB downloaded")) << lines[4];
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
  EXPECT_TRUE(test::read_file(install() / "data" / "tracks.pak") == content);
  const auto log = nginx_.access_log(6);
  const auto ranged = std::find_if(log.begin(), log.end(),
                                   [&](const auto& e) { return e.uri == release.file_path("data/tracks.pak"); });
  ASSERT_NE(ranged, log.end());
  EXPECT_EQ(ranged->status, 206);
  EXPECT_NE(ranged->range.find(','), std::string::npos) << ranged->range;
  EXPECT_LT(ranged->body_bytes, 500'000u);
}

// The Windows program makes a changed file from its patch alone: the
// installed copy, which verification has just read, mapped as the patch's
// base through the Win32 side of the platform layer.
TEST_F(WindowsUpdateTool, UpdatesAChangedFileFromItsPatch) {
  const std::string seed = ReleaseFile::random("x", 3'000'000, 6).content();
  std::string content = seed;
  for (std::size_t at : {400'000u, 1'700'000u, 2'900'000u}) content.replace(at, 50, std::string(50, 'p'));
  ReleaseRecipe recipe;
  ReleaseFile file = ReleaseFile::text("data/tracks.pak", content);
  file.chunk_index = true;
  file.pack = true;
  file.patch_from = seed;
  recipe.files = {file};
  const auto release = publish(recipe);
  test::write_file(install() / "data" / "tracks.pak", seed);

  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(lines[4].starts_with("log:   data/tracks.pak: patched from ") &&
              lines[4].ends_with("\\data\\tracks.pak (0.0 MB downloaded)"))
      << lines[4];
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
  EXPECT_TRUE(test::read_file(install() / "data" / "tracks.pak") == content);
  EXPECT_FALSE(fs::exists(install() / "data" / "tracks.part-patch"));
  const auto log = nginx_.access_log(5);
  ASSERT_EQ(log.size(), 5u) << "the descriptors, then the patch alone";
  EXPECT_EQ(log[4].uri, release.entries[0].patch->path);
  EXPECT_EQ(log[4].body_bytes, release.entries[0].patch->size);
}

TEST_F(WindowsUpdateTool, AFailedDigestDiscardsThePartAndFails) {
  ReleaseRecipe recipe;
  ReleaseFile bad = ReleaseFile::text("data/a.txt", "0123456789");
  // The manifest keeps the digest of the original content while the server sends other bytes. Both
  // are 10 bytes long, so the length gives nothing away and only the digest can tell.
  bad.served = "9876543210";
  recipe.files = {bad};
  publish(recipe);

  auto [code, lines] = run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(lines.back(), "done: error data/a.txt: hash mismatch (expected " + test::sha256_hex("0123456789") +
                              ", got " + test::sha256_hex("9876543210") + ") - discarded");
  // A part file left here would be resumed by the next run, which would then build on the wrong
  // bytes.
  EXPECT_FALSE(fs::exists(install() / "data" / "a.part"));
  EXPECT_FALSE(fs::exists(install() / "data" / "a.txt"));
}

TEST_F(WindowsUpdateTool, AFileHeldWithoutDeleteSharingStopsTheRunAndStaysUnchanged) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "new")};
  publish(recipe);
  test::write_file(install() / "data" / "a.txt", "old");

  // "rw" lets others read and write the file but not delete or rename it. The updater can
  // therefore check the old file and download the new one, and fails only when it puts the new one
  // in place.
  WineHelper holder =
      start_helper(kWindowsBin / "test_helper.exe", {"hold", windows_path(install() / "data" / "a.txt"), "rw"});
  auto [code, lines] = run();
  EXPECT_EQ(code, 1);
  const std::string tail = " (close the game and any running copy, then retry)";
  const std::string sharing =
      "done: error data/a.txt: The process cannot access the file because it is being used by another process. "
      "(os error 32)" +
      tail;
  const std::string denied = "done: error data/a.txt: Access denied. (os error 5)" + tail;
  // Either Windows error is accepted, the sharing violation (32) or access denied (5), but both
  // must carry the hint to close the game.
  EXPECT_TRUE(lines.back() == sharing || lines.back() == denied) << lines.back();
  EXPECT_EQ(holder.stop(), 0);
  EXPECT_EQ(test::read_file(install() / "data" / "a.txt"), "old");
  EXPECT_EQ(test::read_file(install() / "data" / "a.part"), "new") << "kept for the next run";
}

// Whether wine's file trace (WINEDEBUG=trace+file) shows an attempt to open
// a file named `name` for writing.
bool trace_shows_write_open(const fs::path& trace, const std::string& name) {
  for (const std::string& line : test::lines_of(test::read_file(trace))) {
    if (line.find("NtCreateFile") == std::string::npos || line.find(name) == std::string::npos) continue;
    const auto at = line.find("access=");
    if (at == std::string::npos) continue;
    const unsigned long access = std::stoul(line.substr(at + 7, 8), nullptr, 16);
    constexpr unsigned long kWrites = 0x40000000 /* GENERIC_WRITE */ | 0x2 /* FILE_WRITE_DATA */ | 0x4 /* FILE_APPEND_DATA */;
    if ((access & kWrites) != 0) return true;
  }
  return false;
}

// A virus scanner or an indexer opens a new file for a moment, sharing
// nothing. Here another process holds the part file of a resumed download
// from before the run until the run has tried to open it for the rest (wine's
// file trace shows the attempt, which fails while the file is held): the run
// waits and succeeds.
TEST_F(WindowsUpdateTool, APartFileHeldForAMomentIsWaitedFor) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::random("data/tracks.pak", 200'000, 4)};
  publish(recipe);
  const std::string content = recipe.files[0].content();
  const fs::path part = install() / "data" / "tracks.part";
  test::write_file(part, content.substr(0, 199'000));

  WineHelper holder = start_helper(kWindowsBin / "test_helper.exe", {"hold", windows_path(part), ""});
  test::ProcessOptions traced = run_options(std::nullopt);
  traced.stdout_file = scratch_ / "output";
  traced.stderr_file = scratch_ / "trace";
  traced.set_env["WINEDEBUG"] = "trace+file";
  test::Process tool(traced);
  ASSERT_TRUE(test::eventually([&] { return trace_shows_write_open(scratch_ / "trace", "tracks.part"); }, 60s));
  EXPECT_EQ(holder.stop(), 0);
  EXPECT_EQ(tool.wait_for(120s), 0);
  const auto lines = without_progress(test::lines_of(test::read_file(scratch_ / "output")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
  EXPECT_TRUE(test::read_file(install() / "data" / "tracks.pak") == content);
}

// Held for good, the part file ends the run with the text that says what to
// close, once the waits are over.
TEST_F(WindowsUpdateTool, APartFileHeldForGoodStopsTheRun) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::random("data/tracks.pak", 200'000, 4)};
  publish(recipe);
  const fs::path part = install() / "data" / "tracks.part";
  test::write_file(part, recipe.files[0].content().substr(0, 199'000));

  WineHelper holder = start_helper(kWindowsBin / "test_helper.exe", {"hold", windows_path(part), ""});
  auto [code, lines] = run();
  EXPECT_EQ(code, 1);
  // Wine words the sharing violation its own way.
  const std::string text = "done: error data/tracks.pak: cannot write " + windows_path(part) + " ({}) - close the game " +
                           "and any running copy of the launcher, then retry";
  const auto with = [&](const std::string& error) { return text.substr(0, text.find("{}")) + error + text.substr(text.find("{}") + 2); };
  EXPECT_TRUE(lines.back() == with("Sharing violation. (os error 32)") ||
              lines.back() == with("The process cannot access the file because it is being used by another process. "
                                   "(os error 32)"))
      << lines.back();
  EXPECT_EQ(holder.stop(), 0);
  EXPECT_FALSE(fs::exists(install() / "data" / "tracks.pak"));
}

// The install folder's lock, held by another Windows process in the same
// prefix, turns a second run away until it is let go.
TEST_F(WindowsUpdateTool, ARunWaitsForNoOtherRunOfTheSameFolder) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
  publish(recipe);
  // No run has made the install folder yet, and the helper needs it to exist to open the lock file
  // in it.
  fs::create_directories(install());
  WineHelper other = start_helper(kWindowsBin / "test_helper.exe", {"lock", windows_path(install() / ".ovr_lock")});
  auto [code, lines] = run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(lines.back(), "done: error another update of this game is running (" + windows_path(install()) +
                              ") - wait for it to finish");
  // The run was turned away before it wrote any game file.
  EXPECT_FALSE(fs::exists(install() / "data"));

  EXPECT_EQ(other.stop(), 0);
  std::tie(code, lines) = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
}

TEST_F(WindowsUpdateTool, ARunningGameIsRenamedAsideAndCleanedUpByALaterRun) {
  const std::string helper = test::read_file(kWindowsBin / "test_helper.exe");
  ReleaseRecipe first;
  first.version = "1.0.0";
  // The game is a copy of the helper, so that it can really be started from the install folder and
  // keep its program file in use.
  first.files = {ReleaseFile::text("Orvanta Racing.exe", helper)};
  publish(first);
  ASSERT_EQ(run().first, 0);

  WineHelper game = start_helper(install() / "Orvanta Racing.exe", {"run"});
  ReleaseRecipe second;
  second.version = "1.1.0";
  // Five bytes appended after the image change the digest, so the update has to replace the file.
  second.files = {ReleaseFile::text("Orvanta Racing.exe", helper + "1.1.0")};
  publish(second);
  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines.back(), "done: ok 1.1.0");
  EXPECT_EQ(test::read_file(install() / "Orvanta Racing.exe"), helper + "1.1.0");
  EXPECT_EQ(test::read_file(install() / "Orvanta Racing.old-update"), helper)
      << "the clean-up cannot delete the program while it runs";

  EXPECT_EQ(game.stop(), 0);
  // The release has not changed since, so this run has no file to replace; it is here for its
  // clean-up, which can now delete the old program. The full listing below proves that no
  // .old-update or .part file stays, while the lock file does.
  std::tie(code, lines) = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines.back(), "done: ok 1.1.0");
  EXPECT_EQ(names_in(install()),
            (std::vector<std::string>{".ovr_label", ".ovr_lock", ".ovr_version", "Orvanta Racing.exe"}));
}

TEST_F(WindowsUpdateTool, AReadOnlyFileIsReplaced) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("settings.cfg", "fullscreen=1\n")};
  publish(recipe);
  // Old and new text have the same length, 13 bytes, so the file must be recognised as outdated by
  // its content.
  test::write_file(install() / "settings.cfg", "fullscreen=0\n");
  // Wine shows a file without write permission as read-only.
  ASSERT_EQ(::chmod((install() / "settings.cfg").c_str(), 0444), 0);

  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
  EXPECT_EQ(test::read_file(install() / "settings.cfg"), "fullscreen=1\n");
}

TEST_F(WindowsUpdateTool, NamesDifferingOnlyInCaseAreOneFile) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("Data/Tracks.pak", "new tracks")};
  publish(recipe);
  test::write_file(install() / "data" / "tracks.pak", "old");

  auto [code, lines] = run();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines.back(), "done: ok 1.0.0");
  // The folder is listed from Linux, where "Data" and "data" would be two entries. One entry in
  // the old spelling shows that the existing file was replaced and no second one was made beside
  // it.
  EXPECT_EQ(names_in(install()), (std::vector<std::string>{".ovr_label", ".ovr_lock", ".ovr_version", "data"}));
  EXPECT_EQ(names_in(install() / "data"), std::vector<std::string>{"tracks.pak"});
  EXPECT_EQ(test::read_file(install() / "data" / "tracks.pak"), "new tracks");

  // And the next run finds it up to date under the manifest's spelling.
  std::tie(code, lines) = run();
  // The third line, after the server version and the "Verifying local files..." status.
  EXPECT_EQ(lines[2], "log: All files up to date.");
}

// Names that are one file on Windows: the run refuses the manifest before
// any file request, where it used to install both and fetch one again on
// every later run.
TEST_F(WindowsUpdateTool, PathsThatAreOneFileOnWindowsAreRefused) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("Data.bin", "1"), ReleaseFile::text("data.bin", "2")};
  publish(recipe);
  auto [code, lines] = run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(lines.back(),
            "done: error Data.bin and data.bin: the same file on Windows, which ignores case in names - refusing");
  EXPECT_FALSE(fs::exists(install() / "Data.bin"));
  EXPECT_FALSE(fs::exists(install() / "data.bin"));
}

// A folder at the lock file's place: the text names the file.
TEST_F(WindowsUpdateTool, AFolderAtTheLockFileIsNamed) {
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
  publish(recipe);
  fs::create_directories(install() / ".ovr_lock");
  auto [code, lines] = run();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(lines.back(), "done: error " + windows_path(install() / ".ovr_lock") +
                              ": cannot open the update lock file (Access denied. (os error 5)) - remove what is in "
                              "its place, then retry");
  EXPECT_FALSE(fs::exists(install() / "data"));
}

// The console belongs to the player's shell: orvanta-update.exe switches it
// to UTF-8 and escape sequences for its bar, and puts both back when it ends
// (here after a failed run). test_helper.exe reads the console before and
// after, in the same console under one cmd.
TEST(WindowsUpdateToolConsole, PutsTheConsoleBackWhenItEnds) {
  if (!test::windows_build_present()) GTEST_SKIP() << "no Windows build in " << kWindowsBin;
  const std::string helper = windows_path(kWindowsBin / "test_helper.exe");
  test::ProcessOptions p;
  p.argv = {"/usr/bin/wine", "cmd", "/c",
            helper + " console & " + windows_path(kWindowsBin / "orvanta-update.exe") + " 0 & " + helper + " console"};
  p.set_env = {{"ORVANTA_DOWNLOAD_BASE_URL", "https://localhost:1"}};
  std::string terminal;
  test::run_in_terminal(p, 100, &terminal, 60s);
  std::vector<std::string> consoles;
  for (const std::string& line : test::lines_of(terminal)) {
    const auto at = line.find("console: ");
    if (at == std::string::npos) continue;
    consoles.push_back(line.substr(at));
    while (consoles.back().ends_with('\r')) consoles.back().pop_back();
  }
  ASSERT_EQ(consoles.size(), 2u) << terminal;
  // Wine draws the console on the terminal with cursor moves for blanks.
  const std::string drawn = std::regex_replace(terminal, std::regex("\x1b\\[[0-9;?]*[A-Za-z]| "), "");
  EXPECT_NE(drawn.find("done:errorGET/releases/latest.json"), std::string::npos) << "the run did take the console";
  EXPECT_EQ(consoles[1], consoles[0]);
  EXPECT_NE(consoles[0], "console: 65001 7") << "the console was not in the program's own state before";
}

}  // namespace
}  // namespace orvanta
