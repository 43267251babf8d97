// The Windows demo's stand-in for the game: shows that it started, where, and
// with what, as scripts/demo-files/game.sh does on Linux. The release's
// version comes from data/version.txt next to it.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  wchar_t cwd[4096];
  DWORD n = GetCurrentDirectoryW(4096, cwd);
  std::wstring version = L"Orvanta Racing demo";
  HANDLE f = CreateFileW(L"data\\version.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    char buf[256];
    DWORD got = 0;
    if (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) {
      while (got > 0 && (buf[got - 1] == '\n' || buf[got - 1] == '\r')) --got;
      int w = MultiByteToWideChar(CP_UTF8, 0, buf, static_cast<int>(got), nullptr, 0);
      version.assign(static_cast<std::size_t>(w), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, buf, static_cast<int>(got), version.data(), w);
    }
    CloseHandle(f);
  }
  int argc = 0;
  LocalFree(CommandLineToArgvW(GetCommandLineW(), &argc));
  const std::wstring msg = version + L" started in " + std::wstring(cwd, n) + L" with " +
                           std::to_wstring(argc > 0 ? argc - 1 : 0) + L" argument(s)";
  MessageBoxW(nullptr, msg.c_str(), L"Orvanta Racing", MB_OK | MB_ICONINFORMATION);
  return 0;
}
