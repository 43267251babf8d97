// The installed launcher's folders as the starter reads them: which names a
// version folder may have, what "current" may say, and which program a start
// runs when "current" does not name one.
#include "updater/self_update/launcher_folders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

TEST(LauncherFolders, VersionFolderNamesAreVersionsAndNothingThatMovesAPath) {
  struct Case {
    std::string name;
    bool valid;
    std::string folder;  // version_folder_name of the same text
  };
  const Case cases[] = {
      {"1.2.0", true, "1.2.0"},
      {"1.2.0-beta+7", true, "1.2.0-beta+7"},
      {"1.2.0_2", true, "1.2.0_2"},
      {"10.0.1", true, "10.0.1"},
      {"", false, "0.0.0"},
      {"current", false, "0.0.0"},
      {"..", false, "0.0.0"},
      {".", false, "0.0.0"},
      {"../1.2.0", false, "0.0.0"},
      {"1.2.0/../../x", false, "1.2.0"},
      {"1.2.0\\..\\x", false, "1.2.0"},
      {"1.2.", false, "1.2.0"},
      {"1.2.0 ", false, "1.2.0"},
      {"CON", false, "0.0.0"},
      {"1:2", false, "0.0.0"},
      {"1.2.0\n", false, "1.2.0"},
      {std::string(64, '1'), true, std::string(64, '1')},
      {std::string(65, '1'), false, "0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(is_version_folder_name(c.name), c.valid);
    EXPECT_EQ(version_folder_name(c.name), c.folder);
    EXPECT_TRUE(is_version_folder_name(version_folder_name(c.name)));
  }
}

TEST(LauncherFolders, TheRootOfAVersionFolderOrOfTheRootItself) {
  test::TempDir dir;
  const fs::path root = dir / "Orvanta Launcher";
  fs::create_directories(root / "versions" / "1.0.0");
  fs::create_directories(dir / "elsewhere");
  EXPECT_EQ(launcher_root_of(root / "versions" / "1.0.0"), root);
  EXPECT_EQ(launcher_root_of(root), root);
  EXPECT_EQ(launcher_root_of(dir / "elsewhere"), std::nullopt);
  EXPECT_EQ(launcher_root_of(root / "versions"), std::nullopt);
}

// "current" names the folder to start; when it names none that holds the
// program (damage outside the launcher), the newest folder with one starts.
TEST(LauncherFolders, TheProgramToStart) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  const fs::path versions = root / "versions";
  const std::string program = "Orvanta Launcher.exe";
  struct Case {
    const char* name;
    std::vector<std::string> programs;   // version folders holding the program
    std::optional<std::string> current;  // the file's bytes; none: no file
    std::string started;                 // the folder started, or the error
  };
  const std::string none = "no Orvanta Launcher.exe in " + versions.string() +
                           " - run Orvanta Launcher Setup again to repair the launcher";
  const Case cases[] = {
      {"current", {"1.0.0", "1.1.0"}, "1.0.0", "1.0.0"},
      {"current with a line end", {"1.0.0", "1.1.0"}, "1.0.0\r\n", "1.1.0"},
      {"no current", {"1.0.0", "1.10.0", "1.9.0"}, std::nullopt, "1.10.0"},
      {"current names a folder without the program", {"1.0.0"}, "1.1.0", "1.0.0"},
      {"current climbs out", {"1.0.0"}, "../../elsewhere", "1.0.0"},
      {"current far too long", {"1.0.0", "0.9.0"}, std::string(300, '1'), "1.0.0"},
      {"nothing to start", {}, "1.0.0", none},
      {"no versions folder", {}, std::nullopt, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    if (std::string(c.name) != "no versions folder") fs::create_directories(versions / "1.1.0");
    for (const std::string& v : c.programs) test::write_file(versions / v / program, "program " + v);
    test::write_file(dir / "elsewhere" / program, "not the launcher's");
    if (c.current) test::write_file(versions / "current", *c.current);
    EXPECT_EQ(read_current_version(root).has_value(), c.current && is_version_folder_name(*c.current));
    auto started = program_to_start(root, program);
    if (started) {
      EXPECT_EQ(started->parent_path().filename().string(), c.started);
      EXPECT_EQ(started->parent_path().parent_path(), versions);
    } else {
      EXPECT_EQ(started.error(), c.started);
    }
  }
}

}  // namespace
}  // namespace orvanta
