/*
 * Checks how marker files are read as trimmed text, how each game's server address is formed, and
 * how the folder that games are installed under is chosen. Marker cases write bytes into a
 * temporary folder and compare the optional string that comes back. Folder cases swap environment
 * variables and the working directory, which the whole process shares, so both must be put back
 * before another test runs.
 */
#include "updater/catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"
#include "updater/settings.h"

namespace orvanta {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(ReadMarker, TrimsAndRejects) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  // Unicode white space is trimmed like ASCII blanks, so U+0085 on both sides of "v2" goes. Bytes
  // that are not valid UTF-8, and text with nothing left after trimming, give no value and not an
  // empty string.
  const Case cases[] = {
      {"plain", "1.4.2", "1.4.2"},
      {"crlf", "1.4.2\r\n", "1.4.2"},
      {"surrounding blanks and tabs", " \t1.4.2 \n", "1.4.2"},
      {"inner blank kept", "Spring update\n", "Spring update"},
      {"only crlf", "\r\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"unicode spaces (NBSP, ideographic, hair)", "\xC2\xA0\xE3\x80\x80" "1.0\xE2\x80\x8A", "1.0"},
      {"next line U+0085", "\xC2\x85v2\xC2\x85", "v2"},
      {"invalid utf-8", "1.4.\xff", std::nullopt},
      {"overlong encoding", "\xC0\xAF", std::nullopt},
      {"lone surrogate", "\xED\xA0\x80", std::nullopt},
      {"multi-byte label", "Sommer-Update \xE2\x80\x94 B\xC3\xBChne", "Sommer-Update \xE2\x80\x94 B\xC3\xBChne"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "marker";
    write_file(path, c.bytes);
    EXPECT_EQ(read_marker(path), c.expected);
  }
  EXPECT_EQ(read_marker(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_marker(dir.path()), std::nullopt) << "a folder is not a marker";
}

// The panel's server line: the configured host with each game's own port.
// (Titles, releases paths, marker files and tile pictures are checked where
// they take effect: the tool's usage text and update runs, the game state's
// checks, the textures.)
TEST(Catalogue, ServerAddressesJoinTheConfiguredHostAndEachGamesPort) {
  const std::string& host = settings().game_server_host;
  // With an empty host the checks below could still pass on a bare ":4002", so the test stops here
  // first.
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(GAMES[0].server_address, host + ":4002");
  EXPECT_EQ(GAMES[1].server_address, host + ":4003");
}

#if !defined(_WIN32)
// POSIX paths and XDG_DATA_HOME/HOME; the Windows tests have their own.
TEST(BaseFolder, EnvironmentOrder) {
  TempDir cwd;
  auto old_cwd = std::filesystem::current_path();
  // The last resort is the working directory, so it is moved to a folder whose path the table can
  // name.
  std::filesystem::current_path(cwd.path());
  struct Case {
    const char* name;
    const char* localappdata;
    const char* xdg;
    const char* home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"LOCALAPPDATA wins", "/data/local", "/xdg", "/home/p", "/data/local"},
      {"XDG_DATA_HOME next", nullptr, "/xdg", "/home/p", "/xdg"},
      {"relative XDG_DATA_HOME ignored", nullptr, "rel", "/home/p", "/home/p/.local/share"},
      {"HOME", nullptr, nullptr, "/home/p", "/home/p/.local/share"},
      {"working directory last", nullptr, nullptr, nullptr, cwd.path()},
      {"invalid unicode LOCALAPPDATA falls through", "/bad\xff", nullptr, "/home/p", "/home/p/.local/share"},
      // Empty, it would put the games into the working directory.
      {"empty LOCALAPPDATA counts as unset", "", nullptr, "/home/p", "/home/p/.local/share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or clears all three variables; otherwise a HOME from the shell that started
    // the tests would decide the "working directory last" case.
    ScopedEnv a("LOCALAPPDATA", c.localappdata);
    ScopedEnv b("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(base_folder(), c.expected);
  }
  {
    ScopedEnv a("LOCALAPPDATA", "/Profiles/u/Local");
    EXPECT_EQ(install_dir_for(GAMES[0]), std::filesystem::path("/Profiles/u/Local/Orvanta Racing Reborn"));
    EXPECT_EQ(install_dir_for(GAMES[1]), std::filesystem::path("/Profiles/u/Local/Orvanta Brimlo Reborn"));
  }
  std::filesystem::current_path(old_cwd);
}
#endif

}  // namespace
}  // namespace orvanta
