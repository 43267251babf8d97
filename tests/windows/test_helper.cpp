// A second process for the Windows tests, so that sharing rules between
// processes can be shown (within one process Windows applies them too, but a
// game holding a file is another process).
//
//   test_helper hold PATH SHARE READY   opens PATH for reading, sharing only what
//                                        SHARE lists (r, w, d), makes READY, waits
//   test_helper lock PATH READY          takes an exclusive LockFileEx lock on the
//                                        first byte of PATH (as an update run
//                                        locks its install folder), makes READY,
//                                        waits
//   test_helper run READY                makes READY and waits (a running game)
//   test_helper report FILE              writes its working folder and argument
//                                        count to FILE and ends
//   test_helper texts TITLE FILE         writes the texts of the window titled
//                                        TITLE and of its controls, a line each,
//                                        to FILE (2 when no such window is open)
//   test_helper run-entry KEY VALUE      runs the command line that the string
//                                        VALUE of HKEY_CURRENT_USER\KEY holds, as
//                                        Apps & features or a management tool
//                                        does, waits, passes its exit code on
//   test_helper console                  prints its console's output code page and
//                                        output mode ("console: CP MODE") and ends
//   test_helper mutex-gone NAME          waits until no process holds the mutex
//                                        NAME (its last holder has ended):
//                                        0, or 4 after two minutes
//   test_helper with-env NAME VALUE PROGRAM [ARG...]
//                                        runs PROGRAM with NAME set to VALUE in
//                                        its environment, waits, passes its
//                                        exit code on (wine sets LOCALAPPDATA
//                                        itself for every program it starts)
//   test_helper shortcut LINK FILE       writes what the shortcut LINK holds to
//                                        FILE, a line each: "target=",
//                                        "arguments=", "folder=", "icon=PATH,N"
//                                        and "app id=" (its AppUserModelID; "?"
//                                        where the system does not read it back)
// A waiting helper ends when READY.stop appears, or after two minutes.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <propsys.h>
#include <shlobj.h>

#include <string>

namespace {

bool touch(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

BOOL CALLBACK add_text(HWND window, LPARAM texts) {
  wchar_t text[512];
  const int n = GetWindowTextW(window, text, 512);
  *reinterpret_cast<std::wstring*>(texts) += std::wstring(text, static_cast<std::size_t>(n)) + L"\n";
  return TRUE;
}

bool write_utf8(const std::wstring& path, const std::wstring& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
  DWORD wrote = 0;
  const bool ok = WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &wrote, nullptr) != 0;
  CloseHandle(h);
  return ok;
}

// The lines of "shortcut": what CreateShortCut wrote, and the id that Setup
// gives the shortcut afterwards through its property store.
int describe_shortcut(const wchar_t* link_path, const wchar_t* out) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link)))) {
    return 2;
  }
  IPersistFile* file = nullptr;
  if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) ||
      FAILED(file->Load(link_path, STGM_READ))) {
    return 2;
  }
  wchar_t text[MAX_PATH * 4];
  const int size = MAX_PATH * 4;
  std::wstring lines;
  text[0] = 0;
  link->GetPath(text, size, nullptr, SLGP_RAWPATH);
  lines += L"target=" + std::wstring(text) + L"\n";
  text[0] = 0;
  link->GetArguments(text, size);
  lines += L"arguments=" + std::wstring(text) + L"\n";
  text[0] = 0;
  link->GetWorkingDirectory(text, size);
  lines += L"folder=" + std::wstring(text) + L"\n";
  text[0] = 0;
  int icon = 0;
  link->GetIconLocation(text, size, &icon);
  lines += L"icon=" + std::wstring(text) + L"," + std::to_wstring(icon) + L"\n";
  // PKEY_AppUserModel_ID.
  const PROPERTYKEY app_id{{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}}, 5};
  std::wstring id = L"?";
  IPropertyStore* store = nullptr;
  if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
    PROPVARIANT value{};
    if (store->GetValue(app_id, &value) == S_OK) {
      if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) id = value.pwszVal;
      if (value.vt == VT_EMPTY) id.clear();
      PropVariantClear(&value);
    }
    store->Release();
  }
  lines += L"app id=" + id + L"\n";
  file->Release();
  link->Release();
  return write_utf8(out, lines) ? 0 : 2;
}

int wait_for_stop(const std::wstring& ready) {
  if (!touch(ready)) return 3;
  const std::wstring stop = ready + L".stop";
  for (int i = 0; i < 6000; ++i) {
    if (GetFileAttributesW(stop.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
    Sleep(20);
  }
  return 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"hold" && argc == 5) {
    DWORD share = 0;
    for (const wchar_t* c = argv[3]; *c != 0; ++c) {
      if (*c == L'r') share |= FILE_SHARE_READ;
      if (*c == L'w') share |= FILE_SHARE_WRITE;
      if (*c == L'd') share |= FILE_SHARE_DELETE;
    }
    HANDLE h = CreateFileW(argv[2], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    const int rc = wait_for_stop(argv[4]);
    CloseHandle(h);
    return rc;
  }
  if (command == L"lock" && argc == 4) {
    HANDLE h = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return 2;
    const int rc = wait_for_stop(argv[3]);
    CloseHandle(h);
    return rc;
  }
  if (command == L"run" && argc == 3) return wait_for_stop(argv[2]);
  if (command == L"run-entry" && argc == 4) {
    wchar_t value[2048];
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, argv[2], argv[3], RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
      return 3;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, value, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 3;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
  }
  if (command == L"texts" && argc == 4) {
    HWND window = FindWindowW(nullptr, argv[2]);
    if (window == nullptr) return 2;
    std::wstring texts;
    add_text(window, reinterpret_cast<LPARAM>(&texts));
    EnumChildWindows(window, add_text, reinterpret_cast<LPARAM>(&texts));
    HANDLE h = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, texts.c_str(), static_cast<int>(texts.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, texts.c_str(), static_cast<int>(texts.size()), utf8.data(), bytes, nullptr,
                        nullptr);
    DWORD wrote = 0;
    WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &wrote, nullptr);
    CloseHandle(h);
    return 0;
  }
  if (command == L"shortcut" && argc == 4) return describe_shortcut(argv[2], argv[3]);
  if (command == L"console" && argc == 2) {
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return 2;
    const std::string line =
        "console: " + std::to_string(GetConsoleOutputCP()) + " " + std::to_string(mode) + "\n";
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
    return 0;
  }
  if (command == L"mutex-gone" && argc == 3) {
    for (int i = 0; i < 6000; ++i) {
      HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, argv[2]);
      if (h == nullptr) return 0;
      CloseHandle(h);
      Sleep(20);
    }
    return 4;
  }
  if (command == L"with-env" && argc >= 5) {
    if (!SetEnvironmentVariableW(argv[2], argv[3])) return 2;
    std::wstring cmdline;
    for (int i = 4; i < argc; ++i) cmdline += (i > 4 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[4], cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 2;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 2;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
  }
  if (argc <= 1 || (command == L"report" && argc == 3)) {
    // Started with no arguments (as a game is), it reports into started.txt.
    const std::wstring file = argc == 3 ? argv[2] : L"started.txt";
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, cwd);
    std::wstring text = std::wstring(cwd, n) + L"\n" + std::to_wstring(argc - 1) + L"\n";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 2;
    int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), bytes, nullptr, nullptr);
    DWORD wrote = 0;
    WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &wrote, nullptr);
    CloseHandle(h);
    return 0;
  }
  return 1;
}
