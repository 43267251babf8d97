// The shipped Windows programs as files: 64-bit, the right subsystem, and
// importing nothing but DLLs every Windows has (everything else is linked in).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "support/process.h"
#include "wine_support.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;

TEST(WindowsProgramFiles, SixtyFourBitStaticWithTheirSubsystem) {
  if (!windows_build_present()) GTEST_SKIP() << "no Windows build (scripts/build-windows)";
  // ole32: COM, for the window's taskbar properties.
  const std::set<std::string> system_dlls = {"ADVAPI32.dll", "bcrypt.dll",  "CRYPT32.dll", "GDI32.dll",
                                             "KERNEL32.dll", "msvcrt.dll",  "ole32.dll",   "OPENGL32.dll",
                                             "Secur32.dll",  "SHELL32.dll", "USER32.dll",  "WS2_32.dll"};
  struct Case {
    const char* file;
    // Written as objdump prints it, brackets included; the check below also picks the expected
    // number from its tenth character.
    const char* subsystem;
  };
  const Case cases[] = {{"Orvanta Launcher.exe", "(Windows GUI)"},
                        {"starter/Orvanta Launcher.exe", "(Windows GUI)"},
                        {"orvanta-update.exe", "(Windows CUI)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ProcessOptions o;
    o.argv = {"/usr/bin/x86_64-w64-mingw32-objdump", "-p", (windows_bin() / c.file).string()};
    std::string out;
    // A failed run ends the whole test here, so the programs after it in the table go unchecked.
    ASSERT_EQ(run_command(o, &out, 60s), 0) << out;
    EXPECT_NE(out.find("Magic\t\t\t020b\t(PE32+)"), std::string::npos);
    // Index 9 of "(Windows GUI)" is 'G', which gives 00000002; "(Windows CUI)" has 'C' there and
    // gives 00000003.
    EXPECT_NE(out.find(std::string("Subsystem\t\t0000000") + (c.subsystem[9] == 'G' ? "2\t" : "3\t") + c.subsystem),
              std::string::npos);
    std::vector<std::string> imported;
    for (const auto& line : lines_of(out)) {
      // The prefix is 10 characters long, so "DLL Name: USER32.dll" yields "USER32.dll".
      const auto at = line.find("DLL Name: ");
      if (at != std::string::npos) imported.push_back(line.substr(at + 10));
    }
    // With no names found, the loop below would pass without having checked anything.
    EXPECT_FALSE(imported.empty());
    for (const auto& dll : imported) EXPECT_TRUE(system_dlls.contains(dll)) << dll << " is not a system DLL";
  }
}

}  // namespace
}  // namespace orvanta::test
