// The launcher's one-at-a-time lock on Linux: where its file lies, and that
// a second claim over the same games' folder is refused while the first
// lives, and only then.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
namespace fs = std::filesystem;

TEST(InstanceLockPath, TakesThePrivateRuntimeFolderElseTheCache) {
  TempDir dir;
  const fs::path runtime = dir / "runtime", open_runtime = dir / "open-runtime";
  fs::create_directories(runtime);
  fs::create_directories(open_runtime);
  ::chmod(runtime.c_str(), 0700);
  ::chmod(open_runtime.c_str(), 0755);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> folder;  // the folder the lock file lies in
  };
  const Case cases[] = {
      {"private runtime folder", {{"XDG_RUNTIME_DIR", runtime}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, runtime},
      // A runtime folder that others may enter is not what the XDG rules promise.
      {"runtime folder open to others", {{"XDG_RUNTIME_DIR", open_runtime}, {"XDG_CACHE_HOME", "/c"}}, "/c"},
      {"runtime folder missing", {{"XDG_RUNTIME_DIR", (dir / "none").string()}, {"HOME", "/h"}}, "/h/.cache"},
      {"relative runtime folder", {{"XDG_RUNTIME_DIR", "runtime"}, {"HOME", "/h"}}, "/h/.cache"},
      {"cache folder", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c"},
      {"relative cache folder", {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}}, "/h/.cache"},
      {"home only", {{"HOME", "/h"}}, "/h/.cache"},
      {"empty home", {{"HOME", ""}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto path = instance_lock_path("/games", env);
    ASSERT_EQ(path.has_value(), c.folder.has_value());
    if (!path) continue;
    EXPECT_EQ(path->parent_path(), *c.folder / "orvanta-launcher");
    EXPECT_TRUE(path->filename().string().starts_with("instance-")) << *path;
    EXPECT_EQ(path->extension(), ".lock");
  }
}

TEST(InstanceLockPath, OneFileForEachBaseFolderWhateverItsSpelling) {
  const auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return "/h";
    return std::nullopt;
  };
  const auto games = instance_lock_path("/srv/games", env);
  EXPECT_EQ(instance_lock_path("/srv/games/", env), games);
  EXPECT_EQ(instance_lock_path("/srv/./games", env), games);
  EXPECT_EQ(instance_lock_path("/srv/x/../games", env), games);
  EXPECT_NE(instance_lock_path("/srv/games2", env), games);
  EXPECT_NE(instance_lock_path("/srv/Games", env), games);
}

class LauncherInstance : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(runtime_.path().c_str(), 0700); }
  TempDir runtime_;
  test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
  TempDir games_;
};

TEST_F(LauncherInstance, ASecondClaimIsRefusedWhileTheFirstLivesAndTakenAfter) {
  InstanceClaim first = claim_launcher_instance(games_.path());
  ASSERT_FALSE(first.already_running);
  ASSERT_TRUE(first.lock.held());
  EXPECT_TRUE(fs::exists(*instance_lock_path(games_.path(), env_var)));

  // flock belongs to the open file: a second open in this process meets the
  // first as another process's would.
  InstanceClaim second = claim_launcher_instance(games_.path());
  EXPECT_TRUE(second.already_running);
  EXPECT_FALSE(second.lock.held());

  // Another base folder is another launcher's business.
  TempDir other;
  InstanceClaim elsewhere = claim_launcher_instance(other.path());
  EXPECT_FALSE(elsewhere.already_running);
  EXPECT_TRUE(elsewhere.lock.held());

  // Moved, the lock stays held; dropped, the next start gets it.
  InstanceLock moved = std::move(first.lock);
  EXPECT_TRUE(claim_launcher_instance(games_.path()).already_running);
  moved = InstanceLock();
  InstanceClaim again = claim_launcher_instance(games_.path());
  EXPECT_FALSE(again.already_running);
  EXPECT_TRUE(again.lock.held());
}

TEST_F(LauncherInstance, AChildStartedWhileHoldingItDoesNotKeepIt) {
  // What PLAY does: start the game, then end the launcher. The game must not
  // keep the next launcher out.
  std::optional<test::Process> game;
  {
    InstanceClaim launcher = claim_launcher_instance(games_.path());
    ASSERT_TRUE(launcher.lock.held());
    test::ProcessOptions o;
    o.argv = {"/bin/sleep", "30"};
    game.emplace(o);
    // Until its exec the forked child holds every descriptor, close-on-exec
    // or not: wait for the game to be the game.
    const fs::path exe = "/proc/" + std::to_string(game->pid()) + "/exe";
    const auto until = std::chrono::steady_clock::now() + 10s;
    std::error_code ec;
    while (fs::read_symlink(exe, ec).filename() != "sleep" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(game->running());
  InstanceClaim next = claim_launcher_instance(games_.path());
  EXPECT_FALSE(next.already_running);
  EXPECT_TRUE(next.lock.held());
}

TEST_F(LauncherInstance, WithoutAPlaceForTheLockTheLauncherRuns) {
  test::ScopedEnv no_runtime{"XDG_RUNTIME_DIR", nullptr};
  test::ScopedEnv no_cache{"XDG_CACHE_HOME", nullptr};
  test::ScopedEnv no_home{"HOME", nullptr};
  InstanceClaim claim = claim_launcher_instance(games_.path());
  EXPECT_FALSE(claim.already_running);
  EXPECT_FALSE(claim.lock.held());
  // A cache folder that cannot be made (a file is in the way): the same.
  TempDir dir;
  test::write_file(dir / "cache", "");
  test::ScopedEnv blocked_cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  InstanceClaim blocked = claim_launcher_instance(games_.path());
  EXPECT_FALSE(blocked.already_running);
  EXPECT_FALSE(blocked.lock.held());
}

// Whatever stands at the lock's names beforehand, the first start gets a
// real lock file in a real folder of the user's, and the second start meets
// it: nothing planted there lets two launchers run side by side, and no link
// is followed to change what it points at.
TEST_F(LauncherInstance, NothingPlantedAtTheLockLetsASecondLauncherRun) {
  const fs::path lock = *instance_lock_path(games_.path(), env_var);
  const fs::path folder = lock.parent_path();
  TempDir elsewhere;
  const fs::path target_file = elsewhere / "target.txt";
  const fs::path target_folder = elsewhere / "folder";
  struct Case {
    const char* name;
    void (*plant)(const fs::path& lock, const fs::path& file, const fs::path& folder);
  };
  const Case cases[] = {
      {"a link at the lock file", [](const fs::path& l, const fs::path& f,
                                      const fs::path&) { fs::create_symlink(f, l); }},
      {"a dangling link at the lock file",
       [](const fs::path& l, const fs::path& f, const fs::path&) { fs::create_symlink(f.string() + ".none", l); }},
      {"a pipe at the lock file", [](const fs::path& l, const fs::path&, const fs::path&) {
         ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0);
       }},
      {"a link at the lock folder",
       [](const fs::path& l, const fs::path&, const fs::path& d) {
         fs::remove_all(l.parent_path());
         fs::create_symlink(d, l.parent_path());
       }},
      {"a lock folder open to others",
       [](const fs::path& l, const fs::path&, const fs::path&) { ::chmod(l.parent_path().c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove(folder, ec);
    fs::create_directories(folder);
    test::write_file(target_file, "not the launcher's");
    fs::remove_all(target_folder);
    fs::create_directories(target_folder);
    ::chmod(target_folder.c_str(), 0755);
    c.plant(lock, target_file, target_folder);

    InstanceClaim first = claim_launcher_instance(games_.path());
    EXPECT_FALSE(first.already_running);
    ASSERT_TRUE(first.lock.held());
    InstanceClaim second = claim_launcher_instance(games_.path());
    EXPECT_TRUE(second.already_running);
    EXPECT_FALSE(second.lock.held());

    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::read_file(target_file), "not the launcher's");
    ASSERT_EQ(::stat(target_folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the link's target keeps its mode";
    EXPECT_TRUE(fs::is_empty(target_folder));
  }
}

// A lock folder that is not this user's (a cache folder shared more widely)
// is not used: the launcher runs unguarded rather than lock a file there.
TEST_F(LauncherInstance, ALockFolderOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the folder to another user";
  const fs::path folder = instance_lock_path(games_.path(), env_var)->parent_path();
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  InstanceClaim claim = claim_launcher_instance(games_.path());
  EXPECT_FALSE(claim.already_running);
  EXPECT_FALSE(claim.lock.held());
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace orvanta::platform
