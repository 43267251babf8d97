/*
 * Builds the paths, command lines and environment with which native tests start Windows programs
 * under wine, and reads back what those programs print. The command builders only fill in a
 * ProcessOptions, which the caller has to run. The two lookups that ask wine itself run a process
 * at once and throw when it fails or prints no line.
 */
#include "wine_support.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"
#include "updater/version.h"

namespace orvanta::test {

using namespace std::chrono_literals;

std::filesystem::path windows_bin() { return ORVANTA_WINDOWS_BIN_DIR; }

bool windows_build_present() { return std::filesystem::exists(windows_bin() / "orvanta-update.exe"); }

std::string windows_path(const std::filesystem::path& p) {
  // Made absolute first, because the drive letter stands for the root: /tmp/a becomes Z:\tmp\a.
  std::string s = "Z:" + std::filesystem::absolute(p).string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline splits at LF only, so a CR LF line still ends in CR here. Blank lines stay as empty
    // strings; empty text gives no lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> launcher_log(const std::filesystem::path& file) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(file)) return out;
  // The stamp and its blank take 21 characters. A line no longer than that is kept whole, which
  // also keeps substr within range.
  for (const std::string& line : lines_of(read_file(file))) out.push_back(line.size() > 21 ? line.substr(21) : line);
  return out;
}

std::filesystem::path unix_path(const std::string& windows) {
  ProcessOptions o;
  o.argv = {"/usr/bin/winepath", "-u", windows};
  std::string out;
  if (run_command(o, &out, 60s) != 0) throw std::runtime_error("winepath failed: " + out);
  auto lines = lines_of(out);
  if (lines.empty()) throw std::runtime_error("winepath said nothing");
  // The answer is the last line; anything printed before it is ignored.
  return lines.back();
}

ProcessOptions wine_command(const std::filesystem::path& program, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {"/usr/bin/wine", program.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

ProcessOptions launcher_command(const std::filesystem::path& program, const std::filesystem::path& local_app_data) {
  return wine_command(windows_bin() / "test_helper.exe",
                      {"with-env", "LOCALAPPDATA", windows_path(local_app_data), windows_path(program)});
}

std::map<std::string, std::string> download_env(const Settings& settings, int port, const std::string& public_key) {
  std::map<std::string, std::string> env = {{"ORVANTA_DOWNLOAD_BASE_URL", "https://localhost:" + std::to_string(port)},
                                            {"ORVANTA_DOWNLOAD_USER", settings.download_user},
                                            {"ORVANTA_DOWNLOAD_PASSWORD", settings.download_password},
                                            {"ORVANTA_RELEASE_PUBLIC_KEY", public_key}};
  if (settings.ca_file) env["ORVANTA_CA_FILE"] = windows_path(*settings.ca_file);
  return env;
}

std::string above_built_in(int minor_step) {
  const VersionTriple v = version_triple(LAUNCHER_VERSION);
  // The patch number restarts at 0 and nothing carries into the major number: 1.9.3 with a step of
  // 1 gives 1.10.0.
  return std::to_string(v[0]) + "." + std::to_string(v[1] + static_cast<std::uint64_t>(minor_step)) + ".0";
}

std::filesystem::path wine_local_appdata() {
  ProcessOptions o;
  // cmd expands the variable inside the prefix, so the answer is a Windows path that still needs
  // unix_path.
  o.argv = {"/usr/bin/wine", "cmd", "/c", "echo %LOCALAPPDATA%"};
  std::string out;
  if (run_command(o, &out, 60s) != 0) throw std::runtime_error("cannot ask wine for LOCALAPPDATA: " + out);
  auto lines = lines_of(out);
  if (lines.empty()) throw std::runtime_error("wine has no LOCALAPPDATA");
  return unix_path(lines.back());
}

}  // namespace orvanta::test
