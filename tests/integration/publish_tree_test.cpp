// What orvanta-publish release does to a tree that holds releases already:
// it keeps the tree's key, shares unchanged files with the release before,
// makes an earlier release current again as a new version, and clears what
// a stopped release left. The real program against real trees; the rollback
// also against nginx and orvanta-update.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "integration/publish_fixture.h"
#include "support/nginx_server.h"
#include "support/release_signer.h"
#include "support/update_fixture.h"
#include "updater/descriptors/descriptor_writer.h"
#include "updater/descriptors/descriptors.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;

struct Inode {
  dev_t device;
  ino_t number;
  nlink_t links;
  bool operator==(const Inode& o) const { return device == o.device && number == o.number; }
};

Inode inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino, st.st_nlink};
}

class PublishTree : public PublishReleaseTest {
 protected:
  // A second key pair; returns its public key.
  std::string other_key() {
    const ToolRun run = publish({"keygen", "--key", other_key_file()});
    EXPECT_EQ(run.code, 0) << run.err;
    return run.out.substr(0, 64);
  }
  std::string other_key_file() const { return (dir_ / "other.key").string(); }
};

// A release signed with another key than the one that signs the tree would
// show every player SIGNATURE INVALID: it is refused, unless the key that
// signs the tree now is named on purpose.
TEST_F(PublishTree, AReleaseKeepsTheKeyThatSignsTheTree) {
  publish_simple("1.0.0");
  const std::string other_public = other_key();
  write_file(dir_ / "old.pub", public_key_ + "\n");
  const std::string latest = (releases() / "latest.json").string();
  const std::string prefix = "orvanta-publish release: ";
  struct Case {
    const char* name;
    std::vector<std::string> old_key;  // --old-public-key and its value, or nothing
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"another key",
       {},
       1,
       prefix + latest + ": signed with another key than the one in " + other_key_file() +
           " - launchers hold that other key and would refuse this release (SIGNATURE INVALID); sign with the "
           "tree's key, or name it with --old-public-key to change keys on purpose\n"},
      {"another key, and a wrong old one",
       {"--old-public-key", other_public},
       1,
       prefix + latest + ": signed neither with the key in " + other_key_file() +
           " nor with --old-public-key - name the key that signs the tree now\n"},
      {"an old key that is no key",
       {"--old-public-key", "abc"},
       1,
       prefix + "--old-public-key: Odd number of digits\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(tree());
    std::vector<std::string> args = {"release", build().string(), "--tree", tree().string(), "--game",
                                     "0",       "--version",      "1.1.0",  "--key",         other_key_file()};
    args.insert(args.end(), c.old_key.begin(), c.old_key.end());
    const ToolRun run = publish(args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(snapshot(tree()), before);
  }

  // Changing keys on purpose, the old key named as a file: the new release
  // is signed with the new key, and from then on the new key is the tree's.
  ToolRun run = publish({"release", build().string(), "--tree", tree().string(), "--game", "0", "--version", "1.1.0",
                         "--key", other_key_file(), "--old-public-key", (dir_ / "old.pub").string()});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(verify(other_public).code, 0);
  EXPECT_EQ(verify(public_key_).out, "SIGNATURE INVALID for /releases/latest.json - refusing to continue\n");
  run = release("1.2.0");
  EXPECT_EQ(run.code, 1);
  EXPECT_TRUE(run.err.starts_with(prefix + latest + ": signed with another key than the one in " + key_file()))
      << run.err;
}

// Files a release has in common with the release before it are stored once:
// hard links, whatever their paths, unless the earlier copy was changed on
// disk since it was published.
TEST_F(PublishTree, UnchangedFilesAreSharedWithTheReleaseBefore) {
  write_file(build() / "Orvanta Racing.exe", "game");
  write_file(build() / "data/tracks.pak", "tracks");
  write_file(build() / "data/cars.pak", "cars 1");
  write_file(build() / "data/music.ogg", "music");
  write_file(build() / "readme.txt", "readme");
  ASSERT_EQ(release("1.0.0").code, 0);
  // Changed after it was published: no longer what the manifest lists.
  write_file(releases() / "1.0.0/files/readme.txt", "README");

  write_file(build() / "data/cars.pak", "cars 2");                     // changed
  fs::rename(build() / "data/music.ogg", build() / "data/theme.ogg");  // moved
  const ToolRun run = release("1.1.0");
  ASSERT_EQ(run.code, 0) << run.err;

  const fs::path v1 = releases() / "1.0.0/files";
  const fs::path v2 = releases() / "1.1.0/files";
  struct Case {
    const char* path;
    const char* shares_with;  // nullptr: a file of its own
  };
  const Case cases[] = {
      {"Orvanta Racing.exe", "Orvanta Racing.exe"},
      {"data/tracks.pak", "data/tracks.pak"},
      {"data/theme.ogg", "data/music.ogg"},
      {"data/cars.pak", nullptr},
      {"readme.txt", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read_file(v2 / c.path), read_file(build() / c.path));
    if (c.shares_with != nullptr) {
      EXPECT_EQ(inode_of(v2 / c.path), inode_of(v1 / c.shares_with));
      EXPECT_EQ(inode_of(v2 / c.path).links, 2u);
    } else {
      EXPECT_EQ(inode_of(v2 / c.path).links, 1u);
    }
  }
  EXPECT_EQ(verify(public_key_).code, 0);
}

// Rolling back: a player who has 1.1.0 refuses a latest.json that names 1.0.0
// again, however well signed, so the files of 1.0.0 are published as 1.1.1.
// The real publisher, nginx and orvanta-update.
TEST_F(PublishTree, AnEarlierReleaseComesBackAsANewVersion) {
  NginxServer nginx;
  const std::string t = nginx.root().string();
  auto release_into_server = [&](const std::string& version, std::vector<std::string> extra) {
    std::vector<std::string> args = {"release", "--tree", t, "--game", "0", "--version", version, "--key", key_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  };
  TempDir player;
  auto update = [&] {
    ProcessOptions p;
    p.argv = {ORVANTA_UPDATE_EXE, "0"};
    Settings s = nginx.settings();
    s.release_public_key = public_key_;
    p.set_env = settings_env(s, player.path());
    std::string output;
    const int code = run_command(p, &output, 60s);
    return std::pair{code, output.substr(output.rfind('\n', output.size() - 2) + 1)};
  };
  const fs::path installed = player / "Orvanta Racing Reborn";

  write_file(build() / "Orvanta Racing.exe", "game 1.0.0");
  write_file(build() / "data/tracks.pak", "tracks");
  ASSERT_EQ(release_into_server("1.0.0", {build().string()}).code, 0);
  write_file(build() / "Orvanta Racing.exe", "game 1.1.0, which crashes");
  ASSERT_EQ(release_into_server("1.1.0", {build().string()}).code, 0);
  EXPECT_EQ(update(), std::pair(0, std::string("done: ok 1.1.0\n")));

  // The tempting way: latest.json pointed back at 1.0.0 and signed again.
  const fs::path latest = nginx.root() / "releases/latest.json";
  const std::string pointer_1_1_0 = read_file(latest);
  write_file(latest, latest_json(Latest{"1.0.0", "/releases/1.0.0/manifest.json"}));
  resign(latest);
  EXPECT_EQ(update(), std::pair(1, std::string("done: error server offers 1.0.0 but 1.1.0 is installed - refusing "
                                               "downgrade\n")));
  write_file(latest, pointer_1_1_0);
  resign(latest);

  // The way that works: 1.0.0's files as 1.1.1, no build needed.
  const ToolRun run = release_into_server("1.1.1", {"--from", "1.0.0", "--label", "1.0.0 again"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "published 1.1.1: 2 files, 16 bytes; /releases/latest.json now names "
            "/releases/1.1.1/manifest.json\n");
  EXPECT_EQ(inode_of(nginx.root() / "releases/1.1.1/files/Orvanta Racing.exe"),
            inode_of(nginx.root() / "releases/1.0.0/files/Orvanta Racing.exe"));
  EXPECT_EQ(update(), std::pair(0, std::string("done: ok 1.1.1\n")));
  EXPECT_EQ(read_file(installed / "Orvanta Racing.exe"), "game 1.0.0");
  EXPECT_EQ(read_file(installed / ".ovr_label"), "1.0.0 again");

  // What cannot come back.
  write_file(nginx.root() / "releases/1.0.0/files/data/tracks.pak", "TRACKS");
  const std::string prefix = "orvanta-publish release: --from ";
  struct Case {
    const char* from;
    std::string err;
  };
  const Case cases[] = {
      {"0.9.0", prefix + "0.9.0: no such release in " + t + "/releases\n"},
      {"latest.json", prefix + "latest.json: not a release version\n"},
      {"1.0.0", "orvanta-publish release: " + t +
                    "/releases/1.0.0/files/data/tracks.pak: not the file its release lists (expected 6 bytes with "
                    "SHA-256 " +
                    sha256_hex("tracks") + ", found 6 bytes with " + sha256_hex("TRACKS") + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const auto before = snapshot(nginx.root());
    const ToolRun refused = release_into_server("1.2.0", {"--from", c.from});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, c.err);
    EXPECT_EQ(snapshot(nginx.root()), before);
  }
  // A build folder and --from together make no sense.
  EXPECT_EQ(release_into_server("1.2.0", {build().string(), "--from", "1.0.0"}).code, 2);
}

// A release stopped half-way (killed, a power cut) leaves its work under
// names the server hides; the next release clears it. While a release runs,
// a second one in the same releases folder is refused and touches nothing.
TEST_F(PublishTree, WorkLeftByAStoppedReleaseGoesAndOneReleaseRunsAtATime) {
  publish_simple("1.0.0");
  write_file(releases() / ".orvanta-publish-1.1.0-4242/files/Orvanta Racing.exe", "half");
  write_file(releases() / ".orvanta-publish-latest.json-4242", "{}");

  // Another release holds the folder.
  const int held = ::open(releases().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto before = snapshot(tree());
  ToolRun run = release("1.1.0");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "orvanta-publish release: another release is running in " + releases().string() +
                         " - wait for it to finish\n");
  EXPECT_EQ(snapshot(tree()), before);
  ::close(held);

  run = release("1.1.0");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err,
            "orvanta-publish release: note: removed .orvanta-publish-1.1.0-4242, left by a release that was stopped\n"
            "orvanta-publish release: note: removed .orvanta-publish-latest.json-4242, left by a release that was "
            "stopped\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(releases())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.0.0", "1.1.0", "latest.json", "latest.json.sig"}));
  EXPECT_EQ(verify(public_key_).code, 0);
}

}  // namespace
}  // namespace orvanta::test
#endif  // _WIN32
