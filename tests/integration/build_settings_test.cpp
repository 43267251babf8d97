// The settings a launcher is built with, as CMake takes them: checked at
// configure time and compiled in byte for byte, whatever they hold. Real
// cmake and the real compiler, on the project's own module.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/hex.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hex_of(std::string_view bytes) {
  return encode_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// CMake's messages wrap their lines: compared with blanks collapsed.
std::string collapsed(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  return out;
}

int run(std::vector<std::string> argv, std::string* output, const fs::path& cwd, std::chrono::seconds timeout) {
  ProcessOptions p;
  p.argv = std::move(argv);
  p.cwd = cwd;
  return run_command(p, output, timeout);
}

const std::string kKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Quotes, backslashes (that a C string would take for escapes), CMake's own
// list separator and variable references, a configure_file placeholder and a
// non-ASCII letter: a probe compiled against the generated header prints
// every setting's bytes as they were given.
TEST(BuildSettings, EverySettingIsBuiltInByteForByte) {
  TempDir dir;
  const std::string password = "pa\"ss\\tw\\\\rd; ${HOME} $ENV{HOME} @DOWNLOAD_USER@ \\x41 \xC3\xA9\\";
  struct Setting {
    const char* name;
    std::string value;
  };
  const Setting settings[] = {
      {"DOWNLOAD_BASE_URL", "https://downloads.example.com:8443"},
      {"DOWNLOAD_USER", "o'ne \"two\" \\ three;four"},
      {"DOWNLOAD_PASSWORD", password},
      {"RELEASE_PUBLIC_KEY", kKey},
      {"GAME_SERVER_HOST", "play.example.com"},
      {"LAUNCHER_RELEASES_PATH", "/releases-launcher"},
  };
  write_file(dir / "src/CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.25)\n"
             "project(settings_probe VERSION 2.3.4 LANGUAGES CXX)\n"
             "include(" ORVANTA_SOURCE_DIR
             "/cmake/Settings.cmake)\n"
             "orvanta_write_settings_header(${CMAKE_BINARY_DIR}/build_settings.h)\n"
             "add_executable(probe probe.cpp)\n"
             "target_include_directories(probe PRIVATE ${CMAKE_BINARY_DIR})\n");
  std::string probe =
      "#include <cstdio>\n#include <string_view>\n#include \"build_settings.h\"\n"
      "#define PRINT(s) print(std::string_view(s, sizeof s - 1))\n"
      "static void print(std::string_view v) {\n"
      "  for (unsigned char c : v) std::printf(\"%02x\", c);\n"
      "  std::printf(\"\\n\");\n}\nint main() {\n";
  for (const Setting& s : settings) probe += "  PRINT(ORVANTA_BUILD_" + std::string(s.name) + ");\n";
  probe += "  PRINT(ORVANTA_BUILD_LAUNCHER_VERSION);\n}\n";
  write_file(dir / "src/probe.cpp", probe);

  std::vector<std::string> configure = {"/usr/bin/cmake", "-S", "src", "-B", "build", "-G", "Ninja"};
  for (const Setting& s : settings) configure.push_back("-D" + std::string(s.name) + "=" + s.value);
  std::string log;
  ASSERT_EQ(run(configure, &log, dir.path(), 120s), 0) << log;
  std::string build_log;
  ASSERT_EQ(run({"/usr/bin/cmake", "--build", "build"}, &build_log, dir.path(), 120s), 0) << build_log;
  std::string printed;
  ASSERT_EQ(run({(dir / "build/probe").string()}, &printed, dir.path(), 30s), 0);

  std::string expected;
  for (const Setting& s : settings) expected += hex_of(s.value) + "\n";
  expected += hex_of("2.3.4") + "\n";
  EXPECT_EQ(printed, expected);
  // Nothing of the build shows the password.
  EXPECT_EQ((log + build_log).find("pa\"ss"), std::string::npos) << log << build_log;
}

// Settings that would lock players out are refused when the build is
// configured, each with its reason; the password is never in the message.
TEST(BuildSettings, SettingsALauncherCouldNotUseAreRefusedAtConfigureTime) {
  TempDir dir;
  write_file(dir / "check.cmake", "include(" ORVANTA_SOURCE_DIR
                                  "/cmake/Settings.cmake)\n"
                                  "orvanta_check_version(\"${ORVANTA_VERSION}\")\n"
                                  "orvanta_check_settings()\n");
  const std::string url = "-DDOWNLOAD_BASE_URL=https://downloads.example.com";
  const std::string not_origin =
      "DOWNLOAD_BASE_URL: not an https origin - write it like https://downloads.example.com or "
      "https://downloads.example.com:8443, without a path or a final /";
  const std::string bad_version = ": write three numbers from 0 to 65535 with dots between them, such as 1.4.2";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"a usual server", {url, "-DRELEASE_PUBLIC_KEY=" + kKey}, ""},
      {"a port and an IPv6 address", {"-DDOWNLOAD_BASE_URL=https://[::1]:8443"}, ""},
      {"no key (it comes from the environment)", {url}, ""},
      {"http", {"-DDOWNLOAD_BASE_URL=http://downloads.example.com"}, not_origin},
      {"a final slash", {"-DDOWNLOAD_BASE_URL=https://downloads.example.com/"}, not_origin},
      {"a path", {"-DDOWNLOAD_BASE_URL=https://example.com/orvanta"}, not_origin},
      {"credentials in the URL", {"-DDOWNLOAD_BASE_URL=https://u:secret@example.com"}, not_origin},
      {"port 0",
       {"-DDOWNLOAD_BASE_URL=https://example.com:0"},
       "DOWNLOAD_BASE_URL: the port is not one from 1 to 65535"},
      {"a colon in the user",
       {url, "-DDOWNLOAD_USER=a:b"},
       "DOWNLOAD_USER: a colon, which HTTP Basic authorization cannot carry in a user name"},
      {"a key of 63 digits",
       {url, "-DRELEASE_PUBLIC_KEY=" + kKey.substr(1)},
       "RELEASE_PUBLIC_KEY: 63 hexadecimal digits, not 64 (orvanta-publish pubkey prints them)"},
      {"a key that is not hex",
       {url, "-DRELEASE_PUBLIC_KEY=" + std::string(63, '0') + "g"},
       "RELEASE_PUBLIC_KEY: not 64 hexadecimal digits (orvanta-publish pubkey prints them)"},
      {"a key that is no point",
       {url, "-DRELEASE_PUBLIC_KEY=edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
       "RELEASE_PUBLIC_KEY: not an Ed25519 public key (the digits encode no point of the curve)"},
      {"a key of small order",
       {url, "-DRELEASE_PUBLIC_KEY=0100000000000000000000000000000000000000000000000000000000000000"},
       "RELEASE_PUBLIC_KEY: a key of small order, which verifies no signature"},
      {"a version of two numbers", {url, "-DORVANTA_VERSION=1.1"}, "ORVANTA_VERSION 1.1" + bad_version},
      {"a version too large for Windows",
       {url, "-DORVANTA_VERSION=1.70000.0"},
       "ORVANTA_VERSION 1.70000.0" + bad_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/cmake", "-DDOWNLOAD_PASSWORD=pa\"ss"};
    if (std::none_of(c.args.begin(), c.args.end(), [](const std::string& a) { return a.starts_with("-DORVANTA_V"); })) {
      argv.push_back("-DORVANTA_VERSION=1.0.0");
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-P", "check.cmake"});
    std::string output;
    const int code = run(argv, &output, dir.path(), 60s);
    if (c.error.empty()) {
      EXPECT_EQ(code, 0) << output;
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(collapsed(output).find(c.error), std::string::npos) << output;
    }
    EXPECT_EQ(output.find("pa\"ss"), std::string::npos) << output;
  }
}

// The launcher's version is given when the build is configured; the
// project's own configuration checks it before anything else and builds it in.
TEST(BuildSettings, TheVersionIsSetWhenTheBuildIsConfigured) {
  TempDir dir;
  std::string log;
  const std::vector<std::string> configure = {"/usr/bin/cmake",
                                              "-S",
                                              ORVANTA_SOURCE_DIR,
                                              "-B",
                                              "build",
                                              "-G",
                                              "Ninja",
                                              "-DORVANTA_BUILD_TESTS=OFF",
                                              "-DORVANTA_BUILD_GUI=OFF",
                                              "-DORVANTA_BUILD_BENCH=OFF"};
  std::vector<std::string> refused = configure;
  refused.push_back("-DORVANTA_VERSION=1.1");
  EXPECT_NE(run(refused, &log, dir.path(), 120s), 0);
  EXPECT_NE(collapsed(log).find("ORVANTA_VERSION 1.1: write three numbers"), std::string::npos) << log;

  std::vector<std::string> accepted = configure;
  accepted.push_back("-DORVANTA_VERSION=1.1.0");
  ASSERT_EQ(run(accepted, &log, dir.path(), 300s), 0) << log;
  const std::string header = read_file(dir / "build/src/updater/generated/build_settings.h");
  EXPECT_NE(header.find("#define ORVANTA_BUILD_LAUNCHER_VERSION \"\\x31\" \"\\x2e\" \"\\x31\" \"\\x2e\" \"\\x30\"\n"),
            std::string::npos)
      << header;
}

}  // namespace
}  // namespace orvanta::test
#endif  // _WIN32
