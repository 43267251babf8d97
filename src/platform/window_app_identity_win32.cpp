#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <propsys.h>
#include <shellapi.h>

#include <string>

#include "platform/app_identity.h"
#include "win32_text.h"

namespace orvanta::platform {
namespace {

using detail::utf8_to_wide;

// The taskbar's keys (PKEY_AppUserModel_* of propkey.h), spelled out here so
// that this source defines none of the shell's GUIDs for the whole program.
constexpr GUID kAppUserModel{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
constexpr PROPERTYKEY kRelaunchCommand{kAppUserModel, 2};
constexpr PROPERTYKEY kRelaunchIconResource{kAppUserModel, 3};
constexpr PROPERTYKEY kRelaunchDisplayNameResource{kAppUserModel, 4};
constexpr PROPERTYKEY kId{kAppUserModel, 5};

// The window's property store, released when it goes; empty when the shell
// has none to give.
class WindowStore {
 public:
  explicit WindowStore(void* window) {
    if (window == nullptr || FAILED(SHGetPropertyStoreForWindow(static_cast<HWND>(window), IID_PPV_ARGS(&store_)))) {
      store_ = nullptr;
    }
  }
  ~WindowStore() {
    if (store_ != nullptr) store_->Release();
  }
  WindowStore(const WindowStore&) = delete;
  WindowStore& operator=(const WindowStore&) = delete;

  bool valid() const { return store_ != nullptr; }
  // The store keeps a copy of the text.
  bool set(const PROPERTYKEY& key, const std::wstring& text) {
    PROPVARIANT value{};
    value.vt = VT_LPWSTR;
    value.pwszVal = const_cast<wchar_t*>(text.c_str());
    return SUCCEEDED(store_->SetValue(key, value));
  }
  // An empty value takes the property off.
  void clear(const PROPERTYKEY& key) {
    PROPVARIANT empty{};
    (void)store_->SetValue(key, empty);
  }

 private:
  IPropertyStore* store_ = nullptr;
};

}  // namespace

WindowAppIdentity::WindowAppIdentity(void* window, const std::filesystem::path& relaunch, std::string_view display_name)
    : window_(window) {
  // S_FALSE (already initialised on this thread) is to be balanced too.
  com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  WindowStore store(window);
  if (!store.valid()) return;
  // What a pin starts, then the id that the taskbar reads them with.
  if (!relaunch.empty()) {
    relaunch_ = true;
    (void)store.set(kRelaunchCommand, L"\"" + relaunch.native() + L"\"");
    (void)store.set(kRelaunchDisplayNameResource, utf8_to_wide(display_name));
    (void)store.set(kRelaunchIconResource, relaunch.native() + L",0");
  }
  applied_ = store.set(kId, utf8_to_wide(LAUNCHER_APP_ID));
}

WindowAppIdentity::~WindowAppIdentity() {
  if (applied_ || relaunch_) {
    WindowStore store(window_);
    if (store.valid()) {
      store.clear(kId);
      if (relaunch_) {
        for (const PROPERTYKEY& key : {kRelaunchCommand, kRelaunchDisplayNameResource, kRelaunchIconResource}) {
          store.clear(key);
        }
      }
    }
  }
  if (com_) CoUninitialize();
}

}  // namespace orvanta::platform
