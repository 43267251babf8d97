// The scripts' rule for build folders (scripts/build-lib.sh): they configure
// a folder they made, or a new one, and never one configured by hand, such as
// a publisher's release build. CMake itself is replaced by a function that
// notes how it was called.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;

// What one bash run left behind, for the tests to compare whole.
struct ScriptRun {
  // Exit status as run_command returns it; the refusals below expect exactly 1.
  int code;
  // Everything run_command captured, compared byte for byte where a refusal is expected.
  std::string output;
};

// Runs `commands` in bash with the library loaded, in `dir`, with `cmake`
// recorded into dir/cmake-calls.txt instead of run.
ScriptRun with_build_lib(const fs::path& dir, const std::string& commands, const std::string& build_dir = "") {
  ProcessOptions o;
  // The cmake function is defined before the library is sourced, and bash looks up functions
  // before programs on the PATH, so calls the library makes by plain name land in it. The notes go
  // to a relative path, which is why the working folder below has to be `dir`. `$*` joins the
  // arguments with spaces, so each call becomes one line.
  o.argv = {"/bin/bash", "-c",
            "set -euo pipefail; cmake() { echo \"cmake $*\" >> cmake-calls.txt; }; . '" ORVANTA_SOURCE_DIR
            "/scripts/build-lib.sh'; " +
                commands};
  o.cwd = dir;
  // An empty `build_dir` removes the variable instead of leaving it alone; otherwise a value in
  // the developer's own environment would reach the script and change what is tested.
  if (build_dir.empty()) {
    o.unset_env = {"ORVANTA_BUILD_DIR"};
  } else {
    o.set_env = {{"ORVANTA_BUILD_DIR", build_dir}};
  }
  ScriptRun r;
  r.code = run_command(o, &r.output, std::chrono::seconds(30));
  return r;
}

// No file means cmake was not called at all, which reads as "" so that a test can compare both
// outcomes the same way.
std::string calls(const fs::path& dir) {
  return fs::exists(dir / "cmake-calls.txt") ? read_file(dir / "cmake-calls.txt") : "";
}

TEST(BuildScripts, ConfigureOnlyFoldersTheyMadeOrThatHoldTheirSettings) {
  // Compared with the whole record, so a second cmake call or an extra argument fails the test
  // too.
  const std::string configure = "cmake -S . -B b -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_WERROR=ON\n";
  const std::string refusal =
      "b was configured by hand, and the scripts leave it as it is.\n"
      "Move it away, or point the script at another folder (ORVANTA_BUILD_ROOT for scripts/test and\n"
      "scripts/tsan, ORVANTA_BUILD_DIR for scripts/run, scripts/demo-publish and scripts/screenshot).\n";
  // Appended to every cache below, so the cases differ only in build type and options, not in
  // generator.
  const std::string ninja = "CMAKE_GENERATOR:INTERNAL=Ninja\n";
  struct Case {
    const char* name;
    const char* cache;  // nullptr: no folder yet
    // Whether the folder already holds the scripts' marker file, .made-by-scripts.
    bool marked;
    // The expected outcome: configured and marked, or refused and untouched.
    bool configured;
  };
  const Case cases[] = {
      {"a new folder", nullptr, false, true},
      {"the scripts' own folder, whatever it holds", "CMAKE_BUILD_TYPE:STRING=Debug\n", true, true},
      {"a folder of the same settings", "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\nORVANTA_WERROR:BOOL=ON\n", false,
       true},
      {"a publisher's release build", "CMAKE_BUILD_TYPE:STRING=Release\nORVANTA_BUILD_TESTS:BOOL=OFF\n", false, false},
      {"the same build type without warnings as errors", "CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.cache != nullptr) write_file(dir / "b/CMakeCache.txt", std::string(c.cache) + ninja);
    if (c.marked) write_file(dir / "b/.made-by-scripts", "");
    const std::string before = c.cache != nullptr ? read_file(dir / "b/CMakeCache.txt") : "";
    // The recorded cmake creates nothing, so mkdir gives the "new folder" case a place for the
    // marker; for the other cases -p leaves the folder as it was. The array comes from the
    // library, and its quoted expansion passes each element as one argument.
    const ScriptRun r = with_build_lib(dir.path(), "mkdir -p b; scripts_configure b \"${SCRIPTS_RELEASE_ARGS[@]}\"");
    if (c.configured) {
      EXPECT_EQ(r.code, 0) << r.output;
      EXPECT_EQ(calls(dir.path()), configure);
      // Holds for the unmarked folder of the same settings as well: once the scripts have
      // configured it, it carries their marker.
      EXPECT_TRUE(fs::exists(dir / "b/.made-by-scripts"));
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.output, refusal);
      EXPECT_EQ(calls(dir.path()), "");
      // A refused folder must not gain the marker: as the second case shows, a marked folder is
      // configured whatever its cache holds, so the next run would overwrite the build refused
      // here.
      EXPECT_FALSE(fs::exists(dir / "b/.made-by-scripts"));
      EXPECT_EQ(read_file(dir / "b/CMakeCache.txt"), before);
    }
  }
}

TEST(BuildScripts, AFolderNamedByOrvantaBuildDirIsOnlyBuilt) {
  TempDir dir;
  write_file(dir / "mine/CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=Release\nCMAKE_GENERATOR:INTERNAL=Ninja\n");
  // The folder has a Release cache and no marker, which scripts_configure refuses above. Named
  // through the variable it is accepted, and the record holds a single --build call with no
  // configure before it.
  ScriptRun r = with_build_lib(dir.path(), "scripts_build_programs mine", "mine");
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(calls(dir.path()), "cmake --build mine --target orvanta-launcher orvanta-publish orvanta-update\n");

  // One that is not configured is not configured for it either.
  fs::remove(dir / "cmake-calls.txt");
  // The record of the first run had to be deleted, since the function appends and the check for no
  // calls would otherwise see the old line.
  r = with_build_lib(dir.path(), "scripts_build_programs none", "none");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.output, "ORVANTA_BUILD_DIR=none is not a configured build folder\n");
  EXPECT_EQ(calls(dir.path()), "");
}

// The scripts that fetch Debian sources take the archive from the machine's
// own apt configuration (here a configuration of the test's, through
// APT_CONFIG), never from an address of their own.
TEST(BuildScripts, TheDebianArchiveComesFromTheMachinesAptSources) {
  struct Case {
    const char* name;
    const char* sources;  // a deb822 file in the parts folder, "" for none
    const char* list;     // the one-line sources.list, "" for none
    const char* override_archive;
    int code;
    const char* printed;
  };
  // Order alone does not decide. In the first case the bookworm-security stanza precedes the one
  // that lists bookworm itself, and the later one is expected; in the fourth, trixie is taken
  // although trixie-security comes first.
  constexpr Case kCases[] = {
      {"deb822 with a snapshot comment; the security archive is not taken",
       "Types: deb\n# http://snapshot.example/archive/debian-security/2025\nURIs: http://security.example/debian-security\n"
       "Suites: bookworm-security\nComponents: main\n\n"
       "Types: deb deb-src\n# http://snapshot.example/archive/debian/2025\nURIs: http://mirror.example/debian/\n"
       "Suites: bookworm bookworm-updates\nComponents: main\n",
       "", "", 0, "http://mirror.example/debian\n"},
      {"a disabled source is skipped",
       "Types: deb\nURIs: http://old.example/debian\nSuites: bookworm\nEnabled: no\n\n"
       "Types: deb\nURIs: http://new.example/debian\nSuites: bookworm\n",
       "", "", 0, "http://new.example/debian\n"},
      {"the one-line form with options", "",
       "# deb http://commented.example/debian bookworm main\n"
       "deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] http://line.example/debian bookworm main\n",
       "", 0, "http://line.example/debian\n"},
      {"another release's archive when none names the suite",
       "Types: deb\nURIs: http://sec.example/ds\nSuites: trixie-security\n\n"
       "Types: deb\nURIs: http://trixie.example/debian\nSuites: trixie\n",
       "", "", 0, "http://trixie.example/debian\n"},
      {"no source at all", "", "", "", 1, ""},
      {"the override wins", "Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm\n", "",
       "http://override.example/debian", 0, "http://override.example/debian\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "parts");
    // Only the first character is tested, so "" writes no file. With no source at all, apt.conf
    // names a sources.list that does not exist and an empty parts folder, and the script has to
    // end with 1 and print nothing.
    if (*c.sources) write_file(dir / "parts/debian.sources", c.sources);
    if (*c.list) write_file(dir / "sources.list", c.list);
    // Both places are redirected; with one left out, the sources of the machine running the test
    // could show up in the answer.
    write_file(dir / "apt.conf", "Dir::Etc::sourcelist \"" + (dir / "sources.list").string() +
                                     "\";\nDir::Etc::sourceparts \"" + (dir / "parts").string() + "\";\n");
    ProcessOptions o;
    o.argv = {"/bin/bash", "-c",
              "set -euo pipefail; . '" ORVANTA_SOURCE_DIR "/scripts/apt-archive.sh'; debian_archive bookworm"};
    o.set_env = {{"APT_CONFIG", (dir / "apt.conf").string()}};
    // The last case shows that this variable beats the apt sources, so it is removed for the
    // others in case the environment sets it. The entry is added after set_env was assigned above,
    // because that assignment replaces the whole map.
    if (*c.override_archive) {
      o.set_env["ORVANTA_DEBIAN_ARCHIVE"] = c.override_archive;
    } else {
      o.unset_env = {"ORVANTA_DEBIAN_ARCHIVE"};
    }
    std::string out;
    EXPECT_EQ(run_command(o, &out, std::chrono::seconds(30)), c.code) << out;
    EXPECT_EQ(out, c.printed);
  }
}

}  // namespace
}  // namespace orvanta::test
#endif  // _WIN32
