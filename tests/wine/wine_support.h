#pragma once
// Running the cross-built Windows programs under wine from the native tests.
// Every wine process of a test run shares one prefix (WINEPREFIX, set up by
// the test command) and so one wineserver, which applies Windows' sharing
// rules across processes.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "updater/settings.h"

namespace orvanta::test {

// Where scripts/build-windows put the programs.
std::filesystem::path windows_bin();
// True when the Windows programs are there; the tests skip otherwise.
bool windows_build_present();

// A Linux path as wine's programs see it (drive Z: is the root).
std::string windows_path(const std::filesystem::path& p);
// A Windows path of the prefix as a Linux path (winepath -u).
std::filesystem::path unix_path(const std::string& windows);

// `wine PROGRAM ARGS...`.
ProcessOptions wine_command(const std::filesystem::path& program, std::vector<std::string> args);

// The launcher `program` started as a shortcut starts it, with
// `local_app_data` as its LOCALAPPDATA: wine sets that variable itself, so
// the test helper hands this one over.
ProcessOptions launcher_command(const std::filesystem::path& program, const std::filesystem::path& local_app_data);

// The environment that points a Windows program under wine at the test
// server of `settings` on `port` and trusts `public_key`: the server as
// "localhost" (Schannel matches host names only, never IP addresses) and the
// test authority's file as a Windows path.
std::map<std::string, std::string> download_env(const Settings& settings, int port, const std::string& public_key);

// The launcher's version `minor_step` minor versions above the built-in one.
std::string above_built_in(int minor_step);

// The prefix's LOCALAPPDATA as a Linux path.
std::filesystem::path wine_local_appdata();

// Output lines without CR (Windows programs write CR LF).
std::vector<std::string> lines_of(const std::string& text);

// The lines of the launcher's own log `file` without their time stamps
// ("2026-01-02T03:04:05Z "); none when there is no log yet.
std::vector<std::string> launcher_log(const std::filesystem::path& file);

}  // namespace orvanta::test
