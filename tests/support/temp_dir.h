#pragma once
// A fresh folder under the system's temporary folder, removed with its content.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Every regular file below `dir`, as its path relative to `dir`, sorted;
// none when `dir` cannot be read.
std::vector<std::string> files_below(const std::filesystem::path& dir);
// The same, each as "path=bytes".
std::vector<std::string> files_with_bytes_below(const std::filesystem::path& dir);

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

}  // namespace orvanta::test
