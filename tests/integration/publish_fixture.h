#pragma once
// What the tests of orvanta-publish share: the real program run against a
// server tree, a build and a key in a temporary folder, and ways to look at
// the tree. The tool is POSIX-only, like its key files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta::test {

namespace fs = std::filesystem;

struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

inline std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every path below `root` with its content ("/" for a folder, "-> target"
// for a link): two equal snapshots mean nothing was touched.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = read_file(it->path());
    }
  }
  return out;
}

class PublishReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ToolRun run = publish({"keygen", "--secret-key", key_file()});
    ASSERT_EQ(run.code, 0) << run.err;
    public_key_ = run.out.substr(0, 64);
    fs::create_directories(tree());
    fs::create_directories(build());
  }

  ToolRun publish(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.set_env = std::move(env);
    options.argv = {ORVANTA_PUBLISH_EXE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdout_file = dir_ / "stdout.txt";
    options.stderr_file = dir_ / "stderr.txt";
    // A guard against a hang only: a launcher release of the real program,
    // packed under a sanitizer on a busy machine, takes more than 30 s.
    const int code = run_command(options, nullptr, std::chrono::minutes(2));
    return ToolRun{code, read_file(dir_ / "stdout.txt"), read_file(dir_ / "stderr.txt")};
  }

  ToolRun release(const std::string& version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"release",   build().string(), "--tree", tree().string(), "--releases-path",
                                     "/releases", "--version",      version,  "--key",         key_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }

  ToolRun verify(const std::string& public_key) {
    return publish({"verify", tree().string(), "--releases-path", "/releases", "--public-key", public_key});
  }

  // Publishes `version` from a build of two files; fails the test otherwise.
  void publish_simple(const std::string& version) {
    write_file(build() / "Orvanta Racing.exe", "game " + version);
    write_file(build() / "data/tracks.pak", "tracks");
    const ToolRun run = release(version);
    ASSERT_EQ(run.code, 0) << run.err;
  }

  Manifest read_manifest(const std::string& version) {
    auto m = parse_manifest(read_file(releases() / version / "manifest.json"));
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    return m ? *m : Manifest{};
  }

  // Signs a file of the tree again, as a publisher editing it by hand would.
  void resign(const fs::path& file) {
    const ToolRun run = publish({"sign", file.string(), "--key", key_file()});
    ASSERT_EQ(run.code, 0) << run.err;
  }

  std::string key_file() const { return (dir_ / "release.key").string(); }
  fs::path tree() const { return dir_ / "tree"; }
  fs::path releases() const { return tree() / "releases"; }
  fs::path build() const { return dir_ / "build"; }

  TempDir dir_;
  std::string public_key_;
};

// Sets or clears a file's immutable attribute: a file that can be read but
// not replaced. False where the file system or the user cannot.
inline bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

}  // namespace orvanta::test
