// The launcher's one-at-a-time mutex and its Apps & features version on
// Windows, run under wine by the test command.
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/single_instance.h"
#include "platform/uninstall_entry.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// The whole cycle runs in one process, because a named mutex exists system-wide for as long as
// some handle to it is open. A claim made while the name exists comes back with already_running
// set and no lock, and once the holder lets go the next claim succeeds.
TEST(LauncherInstanceWin32, ASecondClaimIsRefusedWhileTheFirstLivesAndTakenAfter) {
  platform::InstanceClaim first = platform::claim_launcher_instance({});
  ASSERT_FALSE(first.already_running);
  ASSERT_TRUE(first.lock.held());
  // What the uninstaller asks for.
  HANDLE seen = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\OrvantaLauncher.Instance");
  EXPECT_NE(seen, nullptr);
  // The probe's own handle would keep the mutex alive too; left open, it would make the name still
  // openable after the first lock is dropped.
  if (seen != nullptr) CloseHandle(seen);

  // This refused claim stays in scope to the end of the test, so it must not keep a mutex handle:
  // one left in it would break the null check below.
  platform::InstanceClaim second = platform::claim_launcher_instance({});
  EXPECT_TRUE(second.already_running);
  EXPECT_FALSE(second.lock.held());

  // Assigning an empty lock makes the first claim give up its mutex now, instead of at the end of
  // the scope.
  first.lock = platform::InstanceLock();
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\OrvantaLauncher.Instance"), nullptr);
  platform::InstanceClaim again = platform::claim_launcher_instance({});
  EXPECT_FALSE(again.already_running);
  EXPECT_TRUE(again.lock.held());
}

TEST(LauncherInstanceWin32, NoWindowToBringForwardIsReported) {
  EXPECT_FALSE(platform::bring_launcher_forward("Orvanta Launcher (no such window)"));
}

// A key of the test's own under HKEY_CURRENT_USER, removed at the end: its
// name carries the test's name and the process, since ctest runs these tests
// in parallel processes that share one registry under one wineserver.
class UninstallEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    key_utf8_ = std::string("Software\\OrvantaTests\\UninstallEntry\\") + info->name() + "." +
                std::to_string(GetCurrentProcessId());
    key_.assign(key_utf8_.begin(), key_utf8_.end());  // ASCII only
    // Both constants point into the member strings, so key_ and key_utf8_ must not change after
    // this.
    KEY = key_.c_str();
    KEY_UTF8 = key_utf8_;
  }
  // The result is ignored, since a test may end without the key ever having been made.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, KEY); }
  // Creates the key when it is absent, so the first write after a delete also makes the entry.
  void write(const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The registry counts bytes, terminator included: "1.0.0" is 6 wide characters, so 12 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  // An absent value gives nullopt while an empty one gives an empty string, which lets the cases
  // tell the two apart.
  std::optional<std::wstring> read(const wchar_t* name) {
    wchar_t buf[512];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, KEY, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return std::wstring(buf);
  }
  std::string key_utf8_;
  std::wstring key_;
  const wchar_t* KEY = nullptr;
  std::string_view KEY_UTF8;
  test::TempDir dir_;
};

TEST_F(UninstallEntry, FollowsTheProgramOnlyInTheFolderTheEntryNames) {
  const fs::path folder = dir_.path();
  std::wstring spelled_otherwise = folder.native();
  for (auto& c : spelled_otherwise) c = static_cast<wchar_t>(towupper(c));
  spelled_otherwise += L"\\";

  struct Case {
    const char* name;
    std::optional<std::wstring> location;  // InstallLocation; none: no such value
    std::wstring version_before;
    bool writes;
  };
  const Case cases[] = {
      {"the folder as the installer wrote it", folder.native(), L"1.0.0", true},
      {"another case and a trailing separator", spelled_otherwise, L"1.0.0", true},
      {"the version already right", folder.native(), L"2.5.0", false},
      {"another install's folder", (folder / "other").native(), L"1.0.0", false},
      {"no InstallLocation", std::nullopt, L"1.0.0", false},
      {"an empty InstallLocation", L"", L"1.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh key, the InstallLocation of an earlier case would remain in the "no
    // InstallLocation" case.
    RegDeleteTreeW(HKEY_CURRENT_USER, KEY);
    write(L"DisplayVersion", c.version_before);
    if (c.location) write(L"InstallLocation", *c.location);
    // True means that the version was written, not just that it is right: an entry already at
    // 2.5.0 expects false.
    EXPECT_EQ(platform::follow_uninstall_entry_version(KEY_UTF8, folder, "2.5.0"), c.writes);
    EXPECT_EQ(read(L"DisplayVersion"), c.writes ? L"2.5.0" : c.version_before);
    EXPECT_EQ(read(L"InstallLocation"), c.location);
  }
}

TEST_F(UninstallEntry, NoEntryIsMadeWhereNoneIs) {
  EXPECT_FALSE(platform::follow_uninstall_entry_version(KEY_UTF8, dir_.path(), "2.5.0"));
  HKEY key = nullptr;
  // The call must not create the key as a side effect of looking for it.
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, KEY, 0, KEY_READ, &key), ERROR_SUCCESS);
}

}  // namespace
}  // namespace orvanta
