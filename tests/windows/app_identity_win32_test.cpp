// The launcher's identity on the taskbar: the process's explicit
// AppUserModelID and a window's properties, which name what a pin of the
// window starts. Wine accepts every one of these calls and keeps nothing
// (reading back answers E_NOTIMPL): there the tests show that the calls
// succeed and that a window without a store is no failure, and skip the
// reading back, which only Windows answers.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <propsys.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <optional>
#include <string>

#include "platform/app_identity.h"

namespace orvanta::platform {
namespace {

constexpr GUID kAppUserModel{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};

// A window of the test's own, destroyed with the object.
struct TestWindow {
  HWND handle = CreateWindowExW(0, L"STATIC", L"app identity test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                nullptr, nullptr, nullptr);
  ~TestWindow() { DestroyWindow(handle); }
};

// The window's properties by their numbers (2 relaunch command, 3 its icon,
// 4 its display name, 5 the id): the text, "" when it is not set, or none
// when the system does not read them back.
std::optional<std::wstring> window_property(HWND window, DWORD number) {
  IPropertyStore* store = nullptr;
  if (FAILED(SHGetPropertyStoreForWindow(window, IID_PPV_ARGS(&store)))) return std::nullopt;
  PROPVARIANT value{};
  const HRESULT got = store->GetValue(PROPERTYKEY{kAppUserModel, number}, &value);
  store->Release();
  if (got != S_OK) return std::nullopt;
  std::wstring text = value.vt == VT_LPWSTR && value.pwszVal != nullptr ? value.pwszVal : L"";
  PropVariantClear(&value);
  return text;
}

TEST(AppIdentity, TheProcessClaimsTheLaunchersId) {
  ASSERT_TRUE(claim_launcher_app_id());
  PWSTR id = nullptr;
  if (GetCurrentProcessExplicitAppUserModelID(&id) == E_NOTIMPL) {
    GTEST_SKIP() << "this system does not read the process's id back (wine)";
  }
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::wstring(id), L"Orvanta.Launcher");
  CoTaskMemFree(id);
}

// A pin of the window starts the starter, with its icon and the launcher's
// name; all of it goes before the window does.
TEST(AppIdentity, AWindowCarriesTheIdAndTheStartersRelaunchWhileTheIdentityLives) {
  const TestWindow window;
  ASSERT_NE(window.handle, nullptr);
  const std::wstring starter = L"C:\\Users\\p\\AppData\\Local\\Programs\\Orvanta Launcher\\Orvanta Launcher.exe";
  {
    const WindowAppIdentity identity(window.handle, starter, "Orvanta Launcher");
    EXPECT_TRUE(identity.applied());
    if (!window_property(window.handle, 5))
      GTEST_SKIP() << "this system does not read a window's properties back (wine)";
    EXPECT_EQ(window_property(window.handle, 5), L"Orvanta.Launcher");
    EXPECT_EQ(window_property(window.handle, 2), L"\"" + starter + L"\"");
    EXPECT_EQ(window_property(window.handle, 3), starter + L",0");
    EXPECT_EQ(window_property(window.handle, 4), L"Orvanta Launcher");
  }
  for (DWORD number : {2, 3, 4, 5}) EXPECT_EQ(window_property(window.handle, number), L"") << number;
}

// Started outside an install folder there is no starter to name: the window
// gets the id only, and Windows relaunches the running program. No window
// at all is no failure either.
TEST(AppIdentity, WithoutAStarterOrAWindow) {
  const TestWindow window;
  {
    const WindowAppIdentity identity(window.handle, {}, "Orvanta Launcher");
    EXPECT_TRUE(identity.applied());
    if (window_property(window.handle, 5)) {
      EXPECT_EQ(window_property(window.handle, 5), L"Orvanta.Launcher");
      EXPECT_EQ(window_property(window.handle, 2), L"");
    }
  }
  const WindowAppIdentity none(nullptr, L"C:\\x\\Orvanta Launcher.exe", "Orvanta Launcher");
  EXPECT_FALSE(none.applied());
}

}  // namespace
}  // namespace orvanta::platform
