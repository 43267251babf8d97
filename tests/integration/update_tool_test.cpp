// orvanta-update as the real program: its output and exit codes, and what a
// run killed at any moment leaves for the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/update_fixture.h"
#include "support/test_pki.h"
#include "updater/descriptors/descriptor_writer.h"
#include "updater/fetch/chunk_index.h"
#include "updater/settings.h"
#include "updater/version.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::AccessLogEntry;
using test::NginxOptions;
using test::NginxServer;
using test::ReleaseFile;
using test::ReleaseRecipe;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> without_progress(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (!l.starts_with("progress: ")) out.push_back(l);
  }
  return out;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A download server with a signed release area, and a LOCALAPPDATA of our
// own in which the tool installs game 0 ("Orvanta Racing Reborn").
class ToolSetup {
 public:
  explicit ToolSetup(NginxOptions options = {}) : nginx_(std::move(options)) {}

  NginxServer& nginx() { return nginx_; }
  const fs::path& local() const { return local_.path(); }
  fs::path install() const { return local_ / "Orvanta Racing Reborn"; }

  test::PublishedRelease publish(const ReleaseRecipe& recipe) {
    return test::publish_release(nginx_.root(), signer_, recipe);
  }

  test::ProcessOptions command(std::vector<std::string> args, std::string password = "") const {
    test::ProcessOptions p;
    p.argv = {ORVANTA_UPDATE_EXE};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    Settings s = nginx_.settings();
    s.release_public_key = signer_.public_key_hex();
    if (!password.empty()) s.download_password = password;
    p.set_env = test::settings_env(s, local_.path());
    return p;
  }

  // Runs the tool to its end: exit code and everything it printed.
  std::pair<int, std::string> run(std::vector<std::string> args, std::string password = "") const {
    std::string output;
    int code = test::run_command(command(std::move(args), std::move(password)), &output, 30s);
    return {code, output};
  }

 private:
  NginxServer nginx_;
  test::ReleaseSigner signer_;
  test::TempDir local_;
};

class UpdateTool : public ::testing::Test {
 protected:
  ToolSetup setup_;
};

TEST_F(UpdateTool, PrintsEveryEventAndSucceeds) {
  ReleaseRecipe recipe;
  recipe.version = "1.2.0";
  recipe.label = "Summer";
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\n"),
                  ReleaseFile::text("data/a.txt", "0123456789")};
  setup_.publish(recipe);

  auto [code, output] = setup_.run({"0"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output,
            "log: Server version Summer (2024-05-01)\n"
            "status: Verifying local files...\n"
            "log: 2 file(s) to download, 0.0 MB\n"
            "status: Downloading Orvanta Racing.exe\n"
            "progress: 0.500000\n"
            "log:   verified Orvanta Racing.exe\n"
            "status: Downloading data/a.txt\n"
            "progress: 1.000000\n"
            "log:   verified data/a.txt\n"
            "done: ok 1.2.0\n");
  EXPECT_EQ(test::read_file(setup_.install() / "data/a.txt"), "0123456789");
  EXPECT_EQ(test::read_file(setup_.install() / ".ovr_version"), "1.2.0");
  EXPECT_EQ(test::read_file(setup_.install() / ".ovr_label"), "Summer");

  // The next run reads the marker as the installed version and finds nothing to do.
  std::tie(code, output) = setup_.run({"0"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output,
            "log: Server version Summer (2024-05-01)\n"
            "status: Verifying local files...\n"
            "log: All files up to date.\n"
            "done: ok 1.2.0\n");
}

// A failure exits with 1; a release check that found no release (the
// window's COMING SOON) with 3, so that scripts can tell the two apart.
TEST_F(UpdateTool, FailureEndsWithTheErrorAndItsExitCode) {
  const std::string origin = setup_.nginx().base_url();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string password;  // empty: the right one
    std::string output;
    int code;
  };
  const Case cases[] = {
      {"game 1 not released yet",
       {"1"},
       "",
       "done: error GET /releases-ovb/latest.json: " + origin + "/releases-ovb/latest.json: status code 404\n",
       3},
      {"wrong password",
       {"0"},
       "Wrong0Password0Zq8",
       "done: error GET /releases/latest.json: " + origin + "/releases/latest.json: status code 401\n",
       1},
      {"downgrade", {"0"}, "", "done: error server offers 1.0.0 but 3.0.0 is installed - refusing downgrade\n", 1},
  };
  ReleaseRecipe recipe;
  recipe.files = {ReleaseFile::text("a.txt", "abc")};
  setup_.publish(recipe);
  test::write_file(setup_.install() / ".ovr_version", "3.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, output] = setup_.run(c.args, c.password);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(output.find(setup_.nginx().options().password), std::string::npos);
  }

  // A file that fails its digest: the steps up to it, then its error.
  fs::remove(setup_.install() / ".ovr_version");
  recipe.files[0].served = "abd";
  const auto release = setup_.publish(recipe);
  auto [code, output] = setup_.run({"0"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output,
            "log: Server version 1.0.0 (2024-05-01)\n"
            "status: Verifying local files...\n"
            "log: 1 file(s) to download, 0.0 MB\n"
            "status: Downloading a.txt\n"
            "progress: 1.000000\n"
            "done: error a.txt: hash mismatch (expected " +
                release.entries[0].sha256 + ", got " + test::sha256_hex("abd") + ") - discarded\n");
}

// Server text is printed with its control characters written out, so one
// event stays one line and cannot clear the screen or forge a "done:" line.
TEST_F(UpdateTool, ControlCharactersFromTheServerArePrintedEscaped) {
  ReleaseRecipe recipe;
  recipe.label = "Spring\x1b[2J\ndone: ok 9.9.9\r";
  recipe.files = {
      ReleaseFile::text("a\x01\x7f"
                        "b.txt",
                        "abc")};
  setup_.publish(recipe);

  auto [code, output] = setup_.run({"0"});

  EXPECT_EQ(code, 1);
  EXPECT_EQ(output,
            "log: Server version Spring\\u{1b}[2J\\u{a}done: ok 9.9.9\\u{d} (2024-05-01)\n"
            "status: Verifying local files...\n"
            "done: error a\\u{1}\\u{7f}b.txt: refusing a path with a control character\n");
  EXPECT_FALSE(fs::exists(setup_.install()));
}

TEST_F(UpdateTool, WrongArgumentsPrintUsageAndHelpAndVersionAnswer) {
  const std::string version(LAUNCHER_VERSION);
  const std::string usage =
      "usage: orvanta-update GAME\n"
      "       orvanta-update launcher\n"
      "       orvanta-update --verify-all GAME | launcher\n"
      "       orvanta-update --help | --version\n"
      "Checks one game against the download server and installs or updates it, as the\n"
      "launcher does, without a window.\n"
      "  GAME       0 or \"ORVANTA RACING\", 1 or \"ORVANTA BRIMLO\" (a title in any case)\n"
      "  launcher   the launcher's own update, as the window runs it at its start: the\n"
      "             launcher's files in this program's folder, which must hold\n"
      "             orvanta-launcher (or what an update cut short left of it); a\n"
      "             release of " +
      version +
      " or newer is verified and completed, and a\n"
      "             folder that cannot be written is left as it is (done: ok)\n"
      "  --verify-all  the same, with every file of the folder read and hashed\n"
      "             whatever the launcher recorded of earlier checks (a file\n"
      "             unchanged since one is otherwise not read again)\n"
      "  --help     show this text\n"
      "  --version  show the program's version\n"
      "The settings come from the build and the environment (ORVANTA_DOWNLOAD_BASE_URL,\n"
      "ORVANTA_DOWNLOAD_USER, ORVANTA_DOWNLOAD_PASSWORD, ORVANTA_RELEASE_PUBLIC_KEY,\n"
      "ORVANTA_CA_FILE, ORVANTA_LAUNCHER_RELEASES_PATH, LOCALAPPDATA).\n";
  const std::vector<std::string> cases[] = {{},
                                            {"2"},
                                            {"x"},
                                            {"-1"},
                                            {""},
                                            {"00"},
                                            {"0", "1"},
                                            {"--help", "0"},
                                            {"launcher", "0"},
                                            {"Launcher"},
                                            {"ORVANTA RACE"},
                                            {"ORVANTA RACING "},
                                            {"--verify-all"},
                                            {"--verify-all", "2"},
                                            {"--verify-all", "--help"},
                                            {"0", "--verify-all"},
                                            {"--verify-all", "0", "1"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto p = setup_.command(args);
    p.stdout_file = setup_.local() / "out.txt";
    p.stderr_file = setup_.local() / "err.txt";
    EXPECT_EQ(test::run_command(p, nullptr, 30s), 2);
    EXPECT_EQ(test::read_file(setup_.local() / "out.txt"), "");
    EXPECT_EQ(test::read_file(setup_.local() / "err.txt"), usage);
  }
  struct Answer {
    const char* arg;
    std::string out;
  };
  const Answer answers[] = {{"--help", usage}, {"-h", usage}, {"--version", "orvanta-update " + version + "\n"}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.arg);
    auto p = setup_.command({a.arg});
    p.stdout_file = setup_.local() / "out.txt";
    p.stderr_file = setup_.local() / "err.txt";
    EXPECT_EQ(test::run_command(p, nullptr, 30s), 0);
    EXPECT_EQ(test::read_file(setup_.local() / "out.txt"), a.out);
    EXPECT_EQ(test::read_file(setup_.local() / "err.txt"), "");
  }
  EXPECT_TRUE(setup_.nginx().access_log().empty());
  EXPECT_FALSE(fs::exists(setup_.install()));
}

// A game is named as the publisher's tool names it: by its index or by its
// title in any case.
TEST_F(UpdateTool, GamesAreNamedByIndexOrTitle) {
  ReleaseRecipe recipe;
  recipe.version = "1.2.0";
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\n")};
  setup_.publish(recipe);
  struct Case {
    const char* name;
    int code;
    std::string last_line;
  };
  const Case cases[] = {
      {"ORVANTA RACING", 0, "done: ok 1.2.0"},
      {"orvanta racing", 0, "done: ok 1.2.0"},
      {"Orvanta Brimlo", 3,
       "done: error GET /releases-ovb/latest.json: " + setup_.nginx().base_url() +
           "/releases-ovb/latest.json: status code 404"},
      {"1", 3,
       "done: error GET /releases-ovb/latest.json: " + setup_.nginx().base_url() +
           "/releases-ovb/latest.json: status code 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, output] = setup_.run({c.name});
    EXPECT_EQ(code, c.code);
    const auto lines = lines_of(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
  }
  EXPECT_EQ(test::read_file(setup_.install() / "Orvanta Racing.exe"), "#!/bin/sh\n");
}

// The texts the tool wrote as its live line: each one follows "\r\033[K"
// and runs to the next carriage return; the event lines that replace the bar
// are left out.
std::vector<std::string> bar_texts(const std::string& terminal) {
  static const std::string mark = "\r\033[K";
  std::vector<std::string> bars;
  for (std::size_t at = terminal.find(mark); at != std::string::npos; at = terminal.find(mark, at + 1)) {
    const std::size_t start = at + mark.size();
    const std::string text = terminal.substr(start, terminal.find_first_of("\r\n", start) - start);
    if (text.empty() || text.starts_with("status: ") || text.starts_with("log: ") || text.starts_with("done: ")) {
      continue;
    }
    bars.push_back(text);
  }
  return bars;
}

// In a terminal the progress is one line that is rewritten in place; it must
// stay narrower than the terminal, or every update wraps onto a new line.
// A machine whose OpenSSL configuration puts P-384 first (as some do, for
// every OpenSSL program) makes each ClientHello carry a P-384 key share;
// the tool offers X25519 first all the same, over TLS 1.3 and TLS 1.2. curl
// with the same configuration shows that it is in force.
TEST(UpdateToolKeyExchange, X25519WhateverTheMachinesOpenSslConfigurationSays) {
  test::TempDir dir;
  const fs::path cnf = dir / "openssl.cnf";
  test::write_file(cnf,
                   "openssl_conf = openssl_init\n"
                   "[openssl_init]\nssl_conf = ssl_sect\n"
                   "[ssl_sect]\nsystem_default = system_default_sect\n"
                   "[system_default_sect]\nGroups = P-384:P-521:P-256:X25519\n");
  for (const char* protocols : {"TLSv1.2 TLSv1.3", "TLSv1.2"}) {
    SCOPED_TRACE(protocols);
    NginxOptions options;
    options.ssl_protocols = protocols;
    ToolSetup setup(options);
    ReleaseRecipe recipe;
    recipe.files = {ReleaseFile::text("data/a.txt", "0123456789")};
    setup.publish(recipe);

    auto p = setup.command({"0"});
    p.set_env["OPENSSL_CONF"] = cnf.string();
    std::string output;
    ASSERT_EQ(test::run_command(p, &output, 30s), 0) << output;
    const auto log = setup.nginx().access_log(5);
    ASSERT_EQ(log.size(), 5u);
    const std::string protocol = std::string_view(protocols).ends_with("1.3") ? "TLSv1.3" : "TLSv1.2";
    for (const auto& entry : log) {
      SCOPED_TRACE(entry.uri);
      EXPECT_EQ(entry.tls_protocol, protocol);
      // A resumed TLS 1.2 session makes no key exchange of its own.
      if (protocol == "TLSv1.3" || &entry == &log.front() || !entry.tls_group.empty()) {
        EXPECT_EQ(entry.tls_group, "X25519");
      }
    }

    test::ProcessOptions curl;
    curl.argv = {"/usr/bin/curl", "--silent", "--fail", "--output", "/dev/null", "--cacert",
                 *setup.nginx().settings().ca_file, "--user",
                 setup.nginx().settings().download_user + ":" + setup.nginx().settings().download_password,
                 setup.nginx().base_url() + "/releases/latest.json"};
    curl.set_env["OPENSSL_CONF"] = cnf.string();
    ASSERT_EQ(test::run_command(curl, nullptr, 30s), 0);
    EXPECT_EQ(setup.nginx().access_log(6).back().tls_group, "secp384r1");
  }
}

TEST(UpdateToolInATerminal, TheLiveLineFitsTheTerminalsWidth) {
  NginxOptions options;
  // Slow enough for a dozen updates of the line, which come every 100 ms.
  options.server_config = "    location ^~ /releases/1.0.0/files/ { limit_rate 400k; }\n";
  ToolSetup setup(options);
  ReleaseRecipe recipe;
  recipe.version = "1.0.0";
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\n"),
                  ReleaseFile::text("data/big.pak", std::string(600000, 'b'))};
  setup.publish(recipe);

  struct Case {
    unsigned short columns;
    const char* looks;
  };
  const Case cases[] = {{30, "percentage"}, {60, "bar and sizes"}, {120, "bar, sizes, speed and ETA"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    fs::remove_all(setup.install());
    std::string terminal;
    ASSERT_EQ(test::run_in_terminal(setup.command({"0"}), c.columns, &terminal, 60s), 0) << terminal;
    EXPECT_NE(terminal.find("done: ok 1.0.0\r\n"), std::string::npos) << terminal;
    const auto bars = bar_texts(terminal);
    ASSERT_GE(bars.size(), 3u) << terminal;
    bool speed_shown = false;
    for (const std::string& bar : bars) {
      SCOPED_TRACE(bar);
      EXPECT_LT(bar.size(), c.columns);
      speed_shown |= bar.find(" ETA ") != std::string::npos;
      if (c.columns == 30) {
        EXPECT_EQ(bar.size(), 4u);
        EXPECT_EQ(bar.back(), '%');
        EXPECT_EQ(bar.find('['), std::string::npos);
      } else {
        EXPECT_TRUE(bar.starts_with('[')) << c.looks;
        EXPECT_NE(bar.find(" / "), std::string::npos) << c.looks;
        // The bar's width follows the terminal's: 28 columns at 60, 60 at 120.
        EXPECT_EQ(bar.find(']'), c.columns == 60 ? 29u : 61u);
      }
    }
    EXPECT_EQ(speed_shown, c.columns == 120) << c.looks;
  }
}

// A download server of our own making: serves `body` at `path` and its
// signature by `signer` at `path`.sig.
void serve_signed(test::FaultServer& server, const test::ReleaseSigner& signer, const std::string& path,
                  const std::string& body) {
  server.on(path, test::reply::status(200, body));
  server.on(path + ".sig", test::reply::status(200, signer.sign(body)));
}

// orvanta-update 0 against `server`, installing below `local`.
test::ProcessOptions update_from(const test::FaultServer& server, const test::ReleaseSigner& signer,
                                 const fs::path& local) {
  test::ProcessOptions p;
  p.argv = {ORVANTA_UPDATE_EXE, "0"};
  p.set_env = {{"LOCALAPPDATA", local.string()},
               {"ORVANTA_DOWNLOAD_BASE_URL", server.url()},
               {"ORVANTA_DOWNLOAD_USER", "ovr"},
               {"ORVANTA_DOWNLOAD_PASSWORD", "Xy7Qp2Lm9Rt4Vb8Nc3Kd"},
               {"ORVANTA_RELEASE_PUBLIC_KEY", signer.public_key_hex()},
               {"ORVANTA_CA_FILE", test::test_certificates().ca_cert.string()}};
  return p;
}

// One run per install folder, also across processes: a second run ends at
// once while the first is downloading. The first prints each line as it
// happens (its output is a file, not a terminal), and killed, it leaves no
// lock behind: the next run goes ahead.
TEST(UpdateToolConcurrent, SecondRunEndsAtOnceAndAKilledRunLeavesNoLock) {
  test::FaultServer server;
  test::ReleaseSigner signer;
  test::TempDir local;
  const fs::path install = local.path() / "Orvanta Racing Reborn";
  const std::string content = "#!/bin/sh\necho 1.0.0\n";
  serve_signed(server, signer, "/releases/latest.json", latest_json(Latest{"1.0.0", "/releases/1.0.0/manifest.json"}));
  Manifest m{"1.0.0",        std::nullopt,
             "2024-05-01",   "/releases/1.0.0/files/",
             content.size(), {{"Orvanta Racing.exe", content.size(), test::sha256_hex(content)}}};
  serve_signed(server, signer, "/releases/1.0.0/manifest.json", manifest_json(m));
  std::atomic<int> calls{0};
  const auto file = test::reply::file(content);
  server.on("/releases/1.0.0/files/Orvanta%20Racing.exe",
            [&calls, file](const test::HttpRequest& r, test::FaultConnection& c) {
              if (calls++ == 0) {
                c.send(test::response_head(200, {{"Content-Length", "1000"}}) + "#!");
                c.hold();  // the first run waits here until it is killed
                return;
              }
              file(r, c);
            });
  const test::ProcessOptions p = update_from(server, signer, local.path());
  const std::string head =
      "log: Server version 1.0.0 (2024-05-01)\n"
      "status: Verifying local files...\n";

  test::ProcessOptions first_options = p;
  first_options.stdout_file = local.path() / "first.txt";
  test::Process first(first_options);
  const std::string downloading = head + "log: 1 file(s) to download, 0.0 MB\nstatus: Downloading Orvanta Racing.exe\n";
  ASSERT_TRUE(
      test::eventually([&] { return test::read_file(local.path() / "first.txt").starts_with(downloading); }, 30s))
      << "printed so far: " << test::read_file(local.path() / "first.txt");

  std::string output;
  EXPECT_EQ(test::run_command(p, &output, 30s), 1);
  EXPECT_EQ(output, head + "done: error another update of this game is running (" + install.string() +
                        ") - wait for it to finish\n");

  first.signal(SIGKILL);
  EXPECT_EQ(first.wait_for(30s), 128 + SIGKILL);
  EXPECT_TRUE(test::read_file(local.path() / "first.txt").starts_with(downloading));

  output.clear();
  EXPECT_EQ(test::run_command(p, &output, 30s), 0) << output;
  EXPECT_TRUE(output.ends_with("done: ok 1.0.0\n")) << output;
  EXPECT_EQ(test::read_file(install / "Orvanta Racing.exe"), content);
}

// A redirect whose Location carries 8-bit CSI bytes (0x9B, which a terminal
// may take as ESC [) and bytes that are no UTF-8: in a path curl's URL parser
// percent-encodes them, in a host name they reach the error text as they
// came, and the line shows each such byte as \xNN. Nothing but printable
// ASCII and the line ends reaches the terminal.
TEST(UpdateToolHostileServer, LocationBytesArePrintedEscaped) {
  struct Case {
    const char* name;
    std::string location;
    std::string error;  // after "done: error GET /releases/latest.json: "; {} is the server's origin
    int code;
  };
  const Case cases[] = {
      {"in a relative path",
       "\x9b"
       "2J\x9b"
       "31mFORGED",
       "{}/releases/%9b2J%9b31mFORGED: status code 404 (redirected from {}/releases/latest.json)", 3},
      {"in the host",
       "https://\x9b"
       "2J\x9b"
       "31mFORGED/x",
       "https://\\x9b2J\\x9b31mFORGED/x: Bad URL: URL using bad/illegal format or missing URL", 1},
      {"a cut UTF-8 sequence in the host, C1 in the path",
       "https://h\xc3/\x9b"
       "2J",
       "https://h\\xc3/%9b2J: Bad URL: URL using bad/illegal format or missing URL", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultServer server;
    test::ReleaseSigner signer;
    test::TempDir local;
    server.on("/releases/latest.json", test::reply::redirect(302, c.location));
    std::string output;
    EXPECT_EQ(test::run_command(update_from(server, signer, local.path()), &output, 30s), c.code);
    std::string error = c.error;
    for (std::size_t at; (at = error.find("{}")) != std::string::npos;) error.replace(at, 2, server.url());
    EXPECT_EQ(output, "done: error GET /releases/latest.json: " + error + "\n");
    EXPECT_TRUE(
        std::all_of(output.begin(), output.end(), [](char ch) { return (ch >= 0x20 && ch < 0x7f) || ch == '\n'; }));
  }
}

// Killed with SIGKILL while it builds a file from the installed copy and byte
// ranges, then run again: the part file is always a prefix of the new file,
// the next run keeps what of it matches the chunk index, and the file ends
// up byte for byte the release's.
TEST(UpdateToolKilled, DuringTheDeltaFillTheNextRunKeepsWhatMatches) {
  const std::string seed = test::ReleaseFile::random("x", 4 << 20, 31).content();
  std::string content = seed;
  for (std::size_t at : {300'000u, 1'500'000u, 2'600'000u, 3'900'000u}) {
    content.replace(at, 4000, test::ReleaseFile::random("y", 4000, at).content());
  }
  const std::string program = "#!/bin/sh\necho 2.0.0\n";
  struct Case {
    const char* name;
    std::size_t cut_after;  // bytes of the first multipart answer sent before it stalls
  };
  const Case cases[] = {{"inside the first range", 20000}, {"inside the third range", 150000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultServer server;
    test::ReleaseSigner signer;
    test::TempDir local;
    const fs::path install = local.path() / "Orvanta Racing Reborn";
    test::write_file(local.path() / "new.pak", content);
    const std::string index = encode_chunk_index(*index_file(local.path() / "new.pak", DEFAULT_CHUNKER));
    const std::string index_path = "/releases/2.0.0/chunks/data/big.pak.chunks";
    serve_signed(server, signer, "/releases/latest.json",
                 latest_json(Latest{"2.0.0", "/releases/2.0.0/manifest.json"}));
    Manifest m{"2.0.0",
               std::nullopt,
               "2024-07-01",
               "/releases/2.0.0/files/",
               content.size() + program.size(),
               {{"Orvanta Racing.exe", program.size(), test::sha256_hex(program)},
                {"data/big.pak", content.size(), test::sha256_hex(content),
                 ChunkIndexRef{index_path, index.size(), test::sha256_hex(index)}}}};
    serve_signed(server, signer, "/releases/2.0.0/manifest.json", manifest_json(m));
    server.on(index_path, test::reply::status(200, index));
    server.on("/releases/2.0.0/files/data/big.pak",
              test::reply::sequence({test::reply::byte_ranges(content, test::reply::MultiRange::Multipart, c.cut_after),
                                     test::reply::byte_ranges(content)}));
    test::write_file(install / "Orvanta Racing.exe", program);
    test::write_file(install / "data/big.pak", seed);
    test::write_file(install / ".ovr_version", "1.0.0");

    const test::ProcessOptions p = update_from(server, signer, local.path());
    const fs::path part = install / "data/big.part";
    {
      test::ProcessOptions first = p;
      first.stdout_file = first.stderr_file = local.path() / "killed.out";
      test::Process tool(first);
      // The answer stalls after `cut_after` bytes: once the part file stops
      // growing, the run waits there.
      std::uint64_t seen = 0;
      int steady = 0;
      ASSERT_TRUE(test::eventually(
          [&] {
            const std::uint64_t now = size_or_zero(part);
            steady = now > 0 && now == seen ? steady + 1 : 0;
            seen = now;
            return steady >= 10 || !tool.running();
          },
          60s));
      tool.signal(SIGKILL);
      ASSERT_EQ(tool.wait_for(10s), 128 + SIGKILL) << test::read_file(local.path() / "killed.out");
    }
    const std::string left = test::read_file(part);
    ASSERT_GT(left.size(), 150'000u) << "the seed's bytes before the first change are in the part file";
    EXPECT_TRUE(content.starts_with(left)) << "the part file is a prefix of the new file";
    EXPECT_EQ(test::read_file(install / ".ovr_version"), "1.0.0");
    EXPECT_TRUE(test::read_file(install / "data/big.pak") == seed);

    std::string output;
    ASSERT_EQ(test::run_command(p, &output, 60s), 0) << output;
    const auto lines = without_progress(lines_of(output));
    ASSERT_EQ(lines.size(), 7u) << output;
    EXPECT_TRUE(lines[4].starts_with("log:   data/big.pak: ") && lines[4].ends_with(" MB downloaded")) << lines[4];
    EXPECT_TRUE(test::read_file(install / "data/big.pak") == content);
    EXPECT_EQ(test::read_file(install / ".ovr_version"), "2.0.0");
    // The second run asks only for the ranges not in the part file already.
    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) {
      if (r.path() == "/releases/2.0.0/files/data/big.pak") ranges.push_back(r.header("Range").value_or(""));
    }
    ASSERT_EQ(ranges.size(), 2u);
    const auto first_start = [](const std::string& range) { return std::stoull(range.substr(6, range.find('-') - 6)); };
    EXPECT_GE(first_start(ranges[1]), first_start(ranges[0]));
    EXPECT_LE(std::count(ranges[1].begin(), ranges[1].end(), ','), std::count(ranges[0].begin(), ranges[0].end(), ','));
    if (c.cut_after > 100000) {
      EXPECT_LT(std::count(ranges[1].begin(), ranges[1].end(), ','), 3) << ranges[1];
    }
  }
}

// Killed with SIGKILL at a moment of the download, then run again: the next
// run resumes what the part file holds and ends with a correct install, and
// the markers name the new release only then.
TEST(UpdateToolKilled, NextRunResumesAndFinishes) {
  constexpr std::uint64_t kBig = 64ull << 20;
  constexpr std::uint64_t kAfter = 4ull << 20;
  ReleaseRecipe recipe;
  recipe.version = "2.0.0";
  recipe.label = "Big update";
  recipe.released = "2024-07-01";
  recipe.files = {ReleaseFile::text("Orvanta Racing.exe", "#!/bin/sh\necho 2.0.0\n"),
                  ReleaseFile::random("data/big.pak", kBig, 11), ReleaseFile::random("data/after.pak", kAfter, 12)};

  enum class Left { PartialPart, CompletePart, BigInPlace };
  struct Case {
    const char* name;
    // nginx sends this file at full speed up to `fast_bytes`, then so slowly
    // that the run is surely killed there; a resumed request goes at full speed.
    const char* slow_file;
    std::uint64_t fast_bytes;
    Left left;
  };
  const Case cases[] = {
      {"10 %", "data/big.pak", kBig / 10, Left::PartialPart},
      {"50 %", "data/big.pak", kBig / 2, Left::PartialPart},
      {"90 %", "data/big.pak", kBig / 10 * 9, Left::PartialPart},
      // The last byte is in the part file and checked: it is about to take
      // its place (the run is held in that rename, then killed).
      {"part complete", nullptr, 0, Left::CompletePart},
      // The big file is in place and the next one is on its way: the markers
      // still name the old release.
      {"before the markers", "data/after.pak", 1u << 20, Left::BigInPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NginxOptions options;
    if (c.slow_file != nullptr) {
      options.server_config =
          "    set $slow_rate 1k;\n"
          "    if ($http_range) { set $slow_rate 0; }\n"
          "    location = /releases/2.0.0/files/" +
          std::string(c.slow_file) + " { limit_rate_after " + std::to_string(c.fast_bytes) +
          "; limit_rate $slow_rate; }\n";
    }
    ToolSetup setup(options);
    const auto release = setup.publish(recipe);
    const fs::path install = setup.install();
    const fs::path big = install / "data/big.pak";
    const fs::path big_part = install / "data/big.part";
    const fs::path after_part = install / "data/after.part";
    // The release before: an older program and its markers.
    test::write_file(install / "Orvanta Racing.exe", "#!/bin/sh\necho 1.0.0\n");
    test::write_file(install / ".ovr_version", "1.0.0");
    test::write_file(install / ".ovr_label", "Old");

    const fs::path held = setup.local() / "held";
    const auto kill_now = [&] {
      switch (c.left) {
        case Left::PartialPart:
          return size_or_zero(big_part) >= c.fast_bytes;
        case Left::CompletePart:
          return fs::exists(held);
        case Left::BigInPlace:
          return size_or_zero(big) == kBig && size_or_zero(after_part) >= c.fast_bytes;
      }
      return false;
    };
    {
      test::ProcessOptions p = setup.command({"0"});
      p.stdout_file = p.stderr_file = setup.local() / "killed.out";
      if (c.left == Left::CompletePart) {
        // The digest is made as the part is written, so nothing is left to
        // wait for between its last byte and its rename: the rename waits.
        p.set_env["LD_PRELOAD"] = ORVANTA_HOLD_RENAME_LIB;
        p.set_env["ORVANTA_HOLD_RENAME_FROM"] = "/data/big.part";
        p.set_env["ORVANTA_HOLD_RENAME_FLAG"] = held.string();
        // A sanitizer's runtime need not come first among the libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        p.set_env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
      }
      test::Process tool(p);
      // Polled tightly: a part file's size passes the mark only for a moment.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      while (!kill_now() && tool.running() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      tool.signal(SIGKILL);
      ASSERT_EQ(tool.wait_for(10s), 128 + SIGKILL) << "it ended before it could be killed";
    }
    EXPECT_EQ(test::read_file(install / ".ovr_version"), "1.0.0");
    EXPECT_EQ(test::read_file(install / ".ovr_label"), "Old");
    // What the killed run left: the part file caught in the middle.
    const fs::path caught = c.left == Left::BigInPlace ? after_part : big_part;
    const std::uint64_t part = size_or_zero(caught);
    switch (c.left) {
      case Left::PartialPart:
      case Left::BigInPlace:
        // nginx sends at most a few kilobytes past the fast bytes.
        EXPECT_GE(part, c.fast_bytes);
        EXPECT_LT(part, c.fast_bytes + (256u << 10));
        break;
      case Left::CompletePart:
        EXPECT_EQ(part, kBig);
        break;
    }
    EXPECT_EQ(fs::exists(big), c.left == Left::BigInPlace);

    auto [code, output] = setup.run({"0"});
    EXPECT_EQ(code, 0) << output;
    std::vector<std::string> expected = {"log: Server version Big update (2024-07-01)",
                                         "status: Verifying local files..."};
    if (c.left == Left::BigInPlace) {
      expected.insert(expected.end(), {"log: 1 file(s) to download, 4.0 MB", "status: Downloading data/after.pak",
                                       "log:   verified data/after.pak"});
    } else {
      expected.insert(expected.end(), {"log: 2 file(s) to download, 68.0 MB", "status: Downloading data/big.pak",
                                       "log:   verified data/big.pak", "status: Downloading data/after.pak",
                                       "log:   verified data/after.pak"});
    }
    expected.push_back("done: ok 2.0.0");
    EXPECT_EQ(without_progress(lines_of(output)), expected);

    // Every file is the release's, nothing else is left, the markers name it.
    for (std::size_t i = 0; i < recipe.files.size(); ++i) {
      SCOPED_TRACE(recipe.files[i].path);
      EXPECT_EQ(test::sha256_file_hex(install / recipe.files[i].path), release.real_sha256[i]);
    }
    EXPECT_EQ(test::files_below(install),
              (std::vector<std::string>{".ovr_label", ".ovr_lock", ".ovr_version", "Orvanta Racing.exe",
                                        "data/after.pak", "data/big.pak"}));
    EXPECT_EQ(test::read_file(install / ".ovr_version"), "2.0.0");
    EXPECT_EQ(test::read_file(install / ".ovr_label"), "Big update");

    // The file caught in the middle was asked for from its start, then only
    // from where its part file ended; a complete part file is not asked for
    // again at all.
    const std::size_t requests = c.left == Left::CompletePart ? 11 : 12;
    const std::string caught_uri = release.file_path(c.left == Left::BigInPlace ? "data/after.pak" : "data/big.pak");
    std::vector<AccessLogEntry> caught_requests;
    for (const AccessLogEntry& e : setup.nginx().access_log(requests)) {
      if (e.uri == caught_uri) caught_requests.push_back(e);
    }
    ASSERT_EQ(caught_requests.size(), c.left == Left::CompletePart ? 1u : 2u);
    EXPECT_EQ(caught_requests[0].range, "");
    if (c.left != Left::CompletePart) {
      EXPECT_EQ(caught_requests[1].range, "bytes=" + std::to_string(part) + "-");
      EXPECT_EQ(caught_requests[1].status, 206);
      EXPECT_EQ(caught_requests[1].body_bytes, (c.left == Left::BigInPlace ? kAfter : kBig) - part);
    }
  }
}

// orvanta-update launcher: the launcher's own update of the folder the tool
// lies in, as an installed copy of it lies beside the launcher.
class LauncherUpdateTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others (the user the read-only case runs as) must reach the copy.
    fs::permissions(setup_.local(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(bin_);
    fs::copy_file(ORVANTA_UPDATE_EXE, bin_ / "orvanta-update");
    test::write_file(bin_ / "orvanta-launcher", kOld);
  }

  // A version above the built-in one, as the next launcher release has it.
  static std::string newer() {
    const VersionTriple v = version_triple(LAUNCHER_VERSION);
    return std::to_string(v[0]) + "." + std::to_string(v[1] + 1) + ".0";
  }

  void publish(const std::string& version, const std::string& releases_path = std::string(LAUNCHER_RELEASES_PATH)) {
    ReleaseRecipe r;
    r.releases_path = releases_path;
    r.version = version;
    r.files = {ReleaseFile::text("orvanta-launcher", kNew)};
    setup_.publish(r);
  }

  test::ProcessOptions command(std::vector<std::string> prefix = {}) const {
    auto p = setup_.command({"launcher"});
    p.argv[0] = (bin_ / "orvanta-update").string();
    p.argv.insert(p.argv.begin(), prefix.begin(), prefix.end());
    return p;
  }

  std::pair<int, std::string> run(const test::ProcessOptions& p) const {
    std::string output;
    const int code = test::run_command(p, &output, 30s);
    return {code, output};
  }

  const std::string kOld = "#!/bin/sh\necho old launcher\n";
  const std::string kNew = "#!/bin/sh\necho new launcher\n";
  ToolSetup setup_;
  fs::path bin_ = setup_.local() / "bin";
};

TEST_F(LauncherUpdateTool, ANewerReleaseReplacesTheLauncherBesideTheTool) {
  const std::string v = newer();
  publish(v);
  auto [code, output] = run(command());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "log: Server version " + v +
                        " (2024-05-01)\n"
                        "status: Verifying local files...\n"
                        "log: 1 file(s) to download, 0.0 MB\n"
                        "status: Downloading orvanta-launcher\n"
                        "progress: 1.000000\n"
                        "log:   verified orvanta-launcher\n"
                        "done: ok " +
                        v + "\n");
  EXPECT_EQ(test::read_file(bin_ / "orvanta-launcher"), kNew);
  EXPECT_FALSE(fs::exists(bin_ / ".ovr_version"));
  // Nothing of it went into the games' folders.
  EXPECT_FALSE(fs::exists(setup_.install()));
}

TEST_F(LauncherUpdateTool, NothingNewerNoReleaseAndTheReleasesPathSetting) {
  const std::string built_in(LAUNCHER_VERSION);
  const std::string origin = setup_.nginx().base_url();
  const std::string lp(LAUNCHER_RELEASES_PATH);
  struct Case {
    const char* name;
    std::string published;  // version at `path`, empty: none
    std::string path;       // where it is published
    std::string setting;    // ORVANTA_LAUNCHER_RELEASES_PATH, empty: unset
    std::string output;
    int code;
    bool replaced;
  };
  const Case cases[] = {
      {"no release yet", "", lp, "",
       "done: error GET " + lp + "/latest.json: " + origin + lp + "/latest.json: status code 404\n", 3, false},
      // Verified and completed as a game's release: the program differs.
      {"the built-in version", built_in, lp, "",
       "log: Server version " + built_in +
           " (2024-05-01)\n"
           "status: Verifying local files...\n"
           "log: 1 file(s) to download, 0.0 MB\n"
           "status: Downloading orvanta-launcher\n"
           "progress: 1.000000\n"
           "log:   verified orvanta-launcher\n"
           "done: ok " +
           built_in + "\n",
       0, true},
      {"a newer one elsewhere, asked there by the setting", newer(), "/staging-launcher", "/staging-launcher", "", 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(setup_.nginx().root() / lp.substr(1));
    test::write_file(bin_ / "orvanta-launcher", kOld);
    if (!c.published.empty()) publish(c.published, c.path);
    auto p = command();
    if (!c.setting.empty()) p.set_env["ORVANTA_LAUNCHER_RELEASES_PATH"] = c.setting;
    auto [code, output] = run(p);
    EXPECT_EQ(code, c.code);
    if (!c.output.empty()) {
      EXPECT_EQ(output, c.output);
    }
    EXPECT_EQ(test::read_file(bin_ / "orvanta-launcher"), c.replaced ? kNew : kOld) << output;
  }
}

// A system-wide install: the folder belongs to another user. The update is
// skipped with one line before the server is asked, and nothing is written.
TEST_F(LauncherUpdateTool, AFolderThatCannotBeWrittenIsSkipped) {
  publish(newer());
  test::ProcessOptions p;
  if (::geteuid() == 0) {
    // Root may write anywhere: the tool runs as nobody, the folder stays root's.
    p = command({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  } else {
    fs::permissions(bin_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    p = command();
  }
  auto [code, output] = run(p);
  fs::permissions(bin_, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output, "log: " + bin_.string() +
                        ": the folder cannot be written - the launcher's own update is skipped\n"
                        "done: ok " +
                        std::string(LAUNCHER_VERSION) + "\n");
  EXPECT_EQ(test::read_file(bin_ / "orvanta-launcher"), kOld);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bin_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"orvanta-launcher", "orvanta-update"}));
  EXPECT_TRUE(setup_.nginx().access_log().empty());
}

// An update cut short between its two renames left the program renamed aside
// and the new one in its part file: the folder is still the launcher's, and
// the tool puts a program back in it.
TEST_F(LauncherUpdateTool, AFolderLeftBetweenTheRenamesGetsItsProgramBack) {
  const std::string v = newer();
  publish(v);
  fs::rename(bin_ / "orvanta-launcher", bin_ / "orvanta-launcher.old-update");
  test::write_file(bin_ / "orvanta-launcher.part", kNew);
  auto [code, output] = run(command());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output,
            "log: orvanta-launcher was missing (an update was cut short) - restored from orvanta-launcher.old-update\n"
            "log: Server version " +
                v +
                " (2024-05-01)\n"
                "status: Verifying local files...\n"
                "log: 1 file(s) to download, 0.0 MB\n"
                "status: Downloading orvanta-launcher\n"
                "log:   verified orvanta-launcher\n"
                "done: ok " +
                v + "\n")
      << "the part file is checked, not fetched again: no progress";
  EXPECT_EQ(test::read_file(bin_ / "orvanta-launcher"), kNew);
  EXPECT_FALSE(fs::exists(bin_ / "orvanta-launcher.part"));
  EXPECT_FALSE(fs::exists(bin_ / "orvanta-launcher.old-update"));
}

// Where the launcher is not (the tool in its build folder, say), no launcher
// files are put.
TEST_F(LauncherUpdateTool, AFolderWithoutTheLauncherIsRefused) {
  publish(newer());
  fs::remove(bin_ / "orvanta-launcher");
  auto [code, output] = run(command());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(output, "done: error " + bin_.string() +
                        ": no orvanta-launcher in this folder - not a launcher's folder, nothing was updated\n");
  EXPECT_FALSE(fs::exists(bin_ / "orvanta-launcher"));
  EXPECT_TRUE(setup_.nginx().access_log().empty());
}

}  // namespace
}  // namespace orvanta
