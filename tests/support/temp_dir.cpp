/*
 * Gives tests a private folder that lives as long as its TempDir, whole-file reads and writes,
 * sorted listings of a tree, and an environment variable changed for one scope. TempDir and
 * ScopedEnv undo their work in their destructors, so a TempDir must outlive whatever still uses
 * its files. The listing with contents takes its paths from files_below and joins them to the same
 * folder again to read them.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace orvanta::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
#if defined(_WIN32)
  std::random_device random;
  // CreateDirectoryW fails on a name that exists, so success means the folder is new. Attempts 0
  // to 100 make 101 tries before the throw.
  for (int attempt = 0;; ++attempt) {
    auto candidate = base / ("orvanta-test-" + std::to_string(random()));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      break;
    }
    if (attempt == 100) throw std::runtime_error("cannot make a temporary folder");
  }
#else
  // mkdtemp replaces the X's in this buffer, so the string must be writable and holds the real
  // name only after the call.
  std::string templ = (base / "orvanta-test-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only files behind; give write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has an empty parent, which create_directories must not be given.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Forward slashes on every platform, so one expected list serves them all.
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> files_with_bytes_below(const std::filesystem::path& dir) {
  std::vector<std::string> out = files_below(dir);
  for (std::string& f : out) f += "=" + read_file(dir / f);
  // Sorted as the whole text: "a.b=..." before "a=...".
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
void set_env(const char* name, const char* value) {
#if defined(_WIN32)
  // The CRT's copy and the process environment (which the launcher reads
  // through GetEnvironmentVariableW) both change.
  _putenv_s(name, value != nullptr ? value : "");
  if (value == nullptr) SetEnvironmentVariableA(name, nullptr);
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells a variable that was unset from one set to an empty text; old_ is empty in both cases.
  had_old_ = old != nullptr;
  // Copied, because the set_env below may invalidate the pointer that getenv returned.
  if (had_old_) old_ = old;
  set_env(name, value);
}

ScopedEnv::~ScopedEnv() { set_env(name_.c_str(), had_old_ ? old_.c_str() : nullptr); }

}  // namespace orvanta::test
