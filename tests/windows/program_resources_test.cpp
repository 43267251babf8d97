// The resources of the shipped programs, read back the way Windows reads
// them: the icon group (type 14, its images type 3), the version information
// and the manifest (type 24). The W forms of the RT_ names need UNICODE.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "helper_process.h"
#include "updater/settings.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;

// The programs lie beside the test programs.
fs::path program(const wchar_t* name) { return test::helper_exe().parent_path() / name; }

// Maps a program for reading its resources only: with these flags LoadLibraryExW neither runs its
// code nor resolves its imports, so the tests can inspect the launcher without starting it. A
// failed load leaves a null handle, so the tests assert on get() before they read anything.
class Module {
 public:
  explicit Module(const fs::path& path)
      : h_(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (h_ != nullptr) FreeLibrary(h_);
  }
  HMODULE get() const { return h_; }
  // Takes the type before the name, the reverse of FindResourceW. The bytes are copied out with
  // their stored size, since a resource may hold zero bytes and the locked memory belongs to the
  // module. A resource that is not there gives an empty string.
  std::string resource(LPCWSTR type, LPCWSTR name) const {
    HRSRC r = FindResourceW(h_, name, type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(h_, r);
    const char* p = static_cast<const char*>(LockResource(g));
    return p == nullptr ? std::string() : std::string(p, SizeofResource(h_, r));
  }

 private:
  HMODULE h_;
};

#pragma pack(push, 2)
struct GroupIconDir {
  WORD reserved, type, count;
};
// Two-byte packing keeps an entry at the 14 bytes it has in the resource: 4 single bytes, 2 words,
// a DWORD and the id. Default alignment would pad it to 16, and every entry after the first would
// be read from the wrong place.
struct GroupIconEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// Tells two failures apart: a file with no version block gives the text in brackets, a block
// without the key gives an empty string.
std::wstring version_string(const fs::path& file, const wchar_t* key) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  std::vector<unsigned char> data(size);
  if (size == 0 || !GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return L"(no version information)";
  wchar_t* value = nullptr;
  UINT len = 0;
  // Only this one string table is searched; a value stored under another language's table alone
  // counts as absent.
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + key;
  if (!VerQueryValueW(data.data(), path.c_str(), reinterpret_cast<void**>(&value), &len) || len == 0) return L"";
  // The length counts the closing null, so "Orvanta" comes back as 8 and 7 characters are kept.
  // The value points into data, hence the copy.
  return std::wstring(value, len - 1);
}

TEST(ProgramFiles, LauncherHasAnIconGroupOfSevenPngImages) {
  Module launcher(program(L"Orvanta Launcher.exe"));
  ASSERT_NE(launcher.get(), nullptr);
  const std::string group = launcher.resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), sizeof(GroupIconDir));
  const auto* dir = reinterpret_cast<const GroupIconDir*>(group.data());
  ASSERT_EQ(dir->count, 7);
  // The exact size, 6 + 7 * 14 = 104 bytes, makes the loop's reads of seven entries stay inside
  // the string.
  ASSERT_EQ(group.size(), sizeof(GroupIconDir) + 7 * sizeof(GroupIconEntry));
  const auto* entries = reinterpret_cast<const GroupIconEntry*>(group.data() + sizeof(GroupIconDir));
  const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(sizes[i]);
    // A single byte cannot hold 256, so the icon format stores that size as 0.
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]);
    EXPECT_EQ(entries[i].height == 0 ? 256 : entries[i].height, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
    // The group holds no pixels: each entry's id names a separate image resource, whose length
    // must agree with the entry.
    const std::string image = launcher.resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entries[i].id));
    ASSERT_EQ(image.size(), entries[i].bytes);
    EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n")) << "a PNG image";
  }
}

TEST(ProgramFiles, VersionInformationNamesProductVersionAndPublisher) {
  struct Case {
    const wchar_t* file;
    const wchar_t* description;
  };
  const Case cases[] = {{L"Orvanta Launcher.exe", L"Orvanta Launcher"},
                        {L"orvanta-update.exe", L"Orvanta update tool"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.file)));
    const fs::path file = program(c.file);
    EXPECT_EQ(version_string(file, L"ProductName"), L"Orvanta Launcher");
    // The number the launcher's own update runs with, as Windows shows it.
    const std::wstring built_in(LAUNCHER_VERSION.begin(), LAUNCHER_VERSION.end());
    // The version is widened char by char, which is right only for ASCII text.
    EXPECT_EQ(version_string(file, L"ProductVersion"), built_in);
    EXPECT_EQ(version_string(file, L"FileVersion"), built_in);
    EXPECT_EQ(version_string(file, L"CompanyName"), L"Orvanta");
    EXPECT_EQ(version_string(file, L"FileDescription"), c.description);
    EXPECT_EQ(version_string(file, L"OriginalFilename"), c.file);
  }
}

TEST(ProgramFiles, ManifestAsksForPerMonitorDpiLongPathsNoElevationAndWindows10) {
  for (const wchar_t* name : {L"Orvanta Launcher.exe", L"orvanta-update.exe"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    Module m(program(name));
    ASSERT_NE(m.get(), nullptr);
    const std::string manifest = m.resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    // These are matched as plain text, so another attribute order or spacing in the manifest fails
    // here even if its meaning is the same.
    for (const char* needle : {"<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
                               ">PerMonitorV2, PerMonitor</dpiAwareness>", ">true</longPathAware>",
                               "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
      EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
    }
    // Windows 10 and 11 only: no older system's identifier.
    for (const char* older : {"{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                              "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"}) {
      EXPECT_EQ(manifest.find(older), std::string::npos) << older;
    }
  }
}

}  // namespace
}  // namespace orvanta
