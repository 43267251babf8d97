// orvanta-publish release and verify, run as the real program against server
// trees in temporary folders. The tool is POSIX-only, like its key files.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "integration/publish_fixture.h"
#include "support/nginx_server.h"
#include "updater/descriptors/descriptors.h"
#include "updater/descriptors/signature.h"
#include "updater/fetch/chunk_index.h"
#include "updater/fetch/file_patch.h"
#include "updater/settings.h"

namespace orvanta::test {
namespace {

// Runs the publisher's commands against a temporary build and server tree, and compares exit
// codes, both output streams and the resulting files with exact expectations. Most tests are
// tables: a case prepares the build or damages a published tree, the tool runs, and its text must
// match to the byte. Refused releases are also held against a snapshot of the tree, or the tree
// must still be empty. Cases in a table share the fixture's folders, so the loops rebuild or
// restore them where one case would disturb the next. Published files are read back with the
// updater's own parsers and signature check, using the key pair made in SetUp.
TEST_F(PublishReleaseTest, ReleaseWritesASignedReleaseThatVerifies) {
  struct BuildFile {
    std::string path;
    std::string content;
  };
  // In the byte order of their UTF-8 paths: upper case before lower case,
  // "." before "/", multi-byte characters last.
  const BuildFile files[] = {
      {"Orvanta Racing.exe", std::string("MZ\0\x90", 4)},
      {"Zebra.txt", "z"},
      {"a.txt", "a"},
      {"a/b.txt", "b"},
      {"data/empty.cfg", ""},
      {"data/version.txt", "abc"},
      {"\xC3\xA9t\xC3\xA9 (\xC3\xB1)/x y.dat", "accented"},
  };
  for (const auto& f : files) write_file(build() / f.path, f.content);
  // Quotes, a backslash and a two-byte character all need care in JSON. The label must come back
  // unchanged from the manifest here and from verify's output further down.
  const std::string label = "Spring \"update\" \\ end \xC3\xA9";

  // A private umask must not keep the web server from reading the release.
  const mode_t old_umask = ::umask(077);
  // The tool inherits the umask of 077. Files and folders created with default modes would come
  // out as 0600 and 0700, so the 0644 and 0755 expected below need modes set explicitly.
  const ToolRun run = release("1.4.2", {"--label", label, "--released", "2024-05-01"});
  ::umask(old_umask);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The total is the sum of the contents: 4 + 1 + 1 + 1 + 0 + 3 + 8 = 18 bytes.
  EXPECT_EQ(run.out,
            "published 1.4.2: 7 files, 18 bytes; /releases/latest.json now names /releases/1.4.2/manifest.json\n");

  Manifest expected{"1.4.2", label, "2024-05-01", "/releases/1.4.2/files/", 18, {}};
  // Appended in the order of the table, so the comparison of whole manifests checks the order of
  // the files as well as their sizes and digests.
  for (const auto& f : files) expected.files.push_back({f.path, f.content.size(), sha256_hex(f.content)});
  EXPECT_EQ(read_manifest("1.4.2"), expected);
  // The expected manifest is computed with sha256_hex itself, so one digest written out in full
  // pins that function down.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_EQ(read_file(releases() / "latest.json"),
            "{\n  \"version\": \"1.4.2\",\n  \"manifest\": \"/releases/1.4.2/manifest.json\"\n}\n");
  struct Signed {
    std::string server_path;
    fs::path file;
  };
  const Signed descriptors[] = {{"/releases/latest.json", releases() / "latest.json"},
                                {"/releases/1.4.2/manifest.json", releases() / "1.4.2/manifest.json"}};
  for (const auto& d : descriptors) {
    SCOPED_TRACE(d.server_path);
    fs::path sig = d.file;
    // The += of a path appends plain text, giving latest.json.sig. The / operator would make a
    // child of latest.json instead.
    sig += ".sig";
    // The server path goes in beside the bytes because it is the name the error text uses for the
    // document.
    auto ok = verify_descriptor(d.server_path, read_file(d.file), read_file(sig), public_key_);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    EXPECT_EQ(mode_of(d.file), 0644u);
    // The validate command has to be told which kind of document it reads, and latest.json and
    // manifest.json have different fields.
    const ToolRun valid =
        publish({"validate", d.server_path.ends_with("latest.json") ? "latest" : "manifest", d.file.string()});
    EXPECT_EQ(valid.out, "ok\n");
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read_file(releases() / "1.4.2/files" / f.path), f.content);
    EXPECT_EQ(mode_of(releases() / "1.4.2/files" / f.path), 0644u);
  }
  // The empty name stands for the releases folder itself, so the tool's own top folder is checked
  // along with the ones below it.
  for (const char* folder : {"", "1.4.2", "1.4.2/files", "1.4.2/files/data"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(mode_of(releases() / folder), 0755u);
  }
  // Nothing but the release and the pointer: no work files left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(releases())) names.push_back(entry.path().filename().string());
  // A directory iterator gives its entries in no fixed order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1.4.2", "latest.json", "latest.json.sig"}));

  const ToolRun checked = verify(public_key_);
  EXPECT_EQ(checked.code, 0) << checked.out;
  // Verify prints the label unescaped: the C++ escapes here are the label's real quotes and
  // backslash.
  EXPECT_EQ(checked.out,
            "ok: /releases/latest.json names 1.4.2 (Spring \"update\" \\ end \xC3\xA9), 7 "
            "files, 18 bytes; signatures, sizes and digests check out\n");
  EXPECT_EQ(checked.err, "");
}

TEST_F(PublishReleaseTest, WithoutLabelOrDateTheLabelIsLeftOutAndTheDateIsTodayInUtc) {
  // A folder with no files in it: nothing to list, and the publisher is told.
  fs::create_directories(build() / "saves");
  write_file(build() / "Orvanta Racing.exe", "");
  // The date is taken before and after the run, because midnight UTC may fall between the two. The
  // manifest may then carry either day.
  const std::string before = today_utc();
  const ToolRun run = release("2", {"--allow-empty"});
  const std::string after = today_utc();
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "published 2: 1 files, 0 bytes; /releases/latest.json now names /releases/2/manifest.json\n");
  // The note goes to standard error although the release succeeds with exit code 0, so standard
  // output holds the result line alone.
  EXPECT_EQ(run.err, "orvanta-publish release: note: saves/: an empty folder - a release lists files only\n");

  const std::string text = read_file(releases() / "2/manifest.json");
  // The key itself must be missing from the text. An empty or null label would also be read by
  // some parsers as no label, so the parsed value alone would not show this.
  EXPECT_EQ(text.find("label"), std::string::npos) << text;
  const Manifest m = read_manifest("2");
  EXPECT_EQ(m.label, std::nullopt);
  EXPECT_TRUE(m.released == before || m.released == after) << m.released;
  EXPECT_EQ(m.total_bytes, 0u);
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_EQ(verify(public_key_).code, 0);
}

TEST_F(PublishReleaseTest, AHigherReleaseTakesOverLatestAndLeavesTheEarlierOneAlone) {
  publish_simple("1.4.2");
  // Taken before the second release, so that any file of the first one that is rewritten, added or
  // removed shows up below.
  const auto first = snapshot(releases() / "1.4.2");
  // 1.10.0 is higher than 1.4.2 as numbers, though lower as text.
  write_file(build() / "data/new.pak", "new");
  // Compared piece by piece, 10 is more than 4. As text, "1.10.0" sorts before "1.4.2", since "1"
  // comes before "4".
  const ToolRun run = release("1.10.0");
  ASSERT_EQ(run.code, 0) << run.err;

  auto latest = parse_latest(read_file(releases() / "latest.json"));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(*latest, (Latest{"1.10.0", "/releases/1.10.0/manifest.json"}));
  EXPECT_EQ(snapshot(releases() / "1.4.2"), first);
  // The build folder still holds the two files of the first release, so the new one lists those
  // and data/new.pak.
  EXPECT_EQ(read_manifest("1.10.0").files.size(), 3u);
  const ToolRun checked = verify(public_key_);
  // "game 1.4.2" is 10 bytes, "tracks" 6 and "new" 3, which makes 19. This release has no label,
  // so no brackets follow the version.
  EXPECT_EQ(checked.out,
            "ok: /releases/latest.json names 1.10.0, 3 files, 19 bytes; signatures, sizes and digests check out\n");

  // And 1.9.0, higher as text, is lower as numbers.
  const ToolRun lower = release("1.9.0");
  EXPECT_EQ(lower.code, 1);
  // The message names the pointer by its path on disk, whereas verify names it by its path on the
  // server.
  EXPECT_EQ(lower.err, "orvanta-publish release: 1.9.0 is not higher than 1.10.0, the current release in " +
                           (releases() / "latest.json").string() + "\n");
}

TEST_F(PublishReleaseTest, AStopBetweenTheTwoRenamesIsRepairedBySigningAgain) {
  publish_simple("1.4.2");
  // The old signature cannot be replaced, and only it.
  const fs::path sig = releases() / "latest.json.sig";
  // An immutable file cannot be replaced by a rename, so the step that puts the new signature in
  // place fails while the new latest.json is already there. Without the rights to set the
  // attribute this state cannot be made, and the test is skipped.
  if (!set_immutable(sig, true)) GTEST_SKIP() << "no immutable files here (needs root and ext4 or the like)";
  const ToolRun run = release("2.0.0");
  // Cleared right after the run, before the other checks. An assertion that ended the test earlier
  // would leave a file the temporary folder could not delete.
  ASSERT_TRUE(set_immutable(sig, false));
  const std::string latest = (releases() / "latest.json").string();
  // Both error messages end with this command, spelled with the real paths so that it can be
  // copied as it stands.
  const std::string sign_again = "sign it again with: orvanta-publish sign " + latest + " --key " + key_file() + "\n";
  EXPECT_EQ(run.code, 1);
  // Two lines are expected: first the system's reason, then the state the tree is in and the way
  // out of it.
  EXPECT_EQ(run.err, "orvanta-publish release: " + latest + ".sig: Operation not permitted (os error 1)\n" +
                         "orvanta-publish release: " + latest + " names 2.0.0 but its signature is the earlier one; " +
                         sign_again);
  std::vector<std::string> work;
  for (const auto& entry : fs::directory_iterator(releases())) {
    // Work files carry this prefix. The failed run must have removed its own, so the list stays
    // empty.
    if (entry.path().filename().string().starts_with(".orvanta-publish-")) work.push_back(entry.path().string());
  }
  EXPECT_EQ(work, std::vector<std::string>{});

  // The next release says what happened rather than blaming the key.
  const auto before = snapshot(tree());
  // The new release reads the current pointer first and finds that it does not match its
  // signature, so it stops before it changes anything.
  const ToolRun next = release("3.0.0");
  EXPECT_EQ(next.code, 1);
  EXPECT_EQ(next.err, "orvanta-publish release: " + latest +
                          ": does not match its signature (a release stopped between its last two steps, or an "
                          "edit by hand); " +
                          sign_again);
  EXPECT_EQ(snapshot(tree()), before);

  // Doing what it says makes the tree whole.
  resign(releases() / "latest.json");
  const ToolRun checked = verify(public_key_);
  EXPECT_EQ(checked.code, 0) << checked.out;
  // Signing the pointer is all that was missing: the files and the manifest of 2.0.0 were in place
  // before the pointer was renamed.
  EXPECT_TRUE(checked.out.starts_with("ok: /releases/latest.json names 2.0.0, ")) << checked.out;
  // The version refused above now goes through, so the failed attempt left nothing that counts as
  // version 3.0.0.
  EXPECT_EQ(release("3.0.0").code, 0);
}

TEST_F(PublishReleaseTest, RefusalsLeaveTheTreeAsItWas) {
  const std::string prefix = "orvanta-publish release: ";
  const std::string latest = (releases() / "latest.json").string();
  // Shared by the four malformed versions below; each expected message puts the version as typed
  // in front of it.
  const std::string bad_version =
      ": not a version the launcher reads in full - write one to three numbers with dots between them, such as "
      "1.4.2\n";
  struct Case {
    const char* name;
    // Extra preparation for a case, or null when the tree of 1.4.2 is enough.
    std::function<void()> make;
    std::string version;
    std::string err;
  };
  // Versions are compared as numbers, so 1.04.2 equals 1.4.2 and is refused as not higher.
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number holds. For 2.0.0 a
  // bare folder is enough to count as published, even though latest.json does not name it.
  const Case cases[] = {
      {"a lower version", nullptr, "1.4.1",
       prefix + "1.4.1 is not higher than 1.4.2, the current release in " + latest + "\n"},
      {"the same version", nullptr, "1.4.2",
       prefix + "1.4.2 is not higher than 1.4.2, the current release in " + latest + "\n"},
      {"the same version written otherwise", nullptr, "1.04.2",
       prefix + "1.04.2 is not higher than 1.4.2, the current release in " + latest + "\n"},
      {"a version published before", [&] { fs::create_directories(releases() / "2.0.0"); }, "2.0.0",
       prefix + (releases() / "2.0.0").string() + ": already exists - version 2.0.0 is already published\n"},
      {"a version with a letter", nullptr, "1.2.x", prefix + "1.2.x" + bad_version},
      {"a version of four numbers", nullptr, "1.2.3.4", prefix + "1.2.3.4" + bad_version},
      {"a version with an empty piece", nullptr, "2..0", prefix + "2..0" + bad_version},
      {"a version too large", nullptr, "4294967296.0.0", prefix + "4294967296.0.0" + bad_version},
  };
  publish_simple("1.4.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case makes this folder; it is removed so that it is not part of the tree the next cases
    // start from.
    fs::remove_all(releases() / "2.0.0");
    // Calling an empty std::function throws, so the null entries have to be passed over.
    if (c.make) c.make();
    // Taken after the case's preparation, so the folder made for it does not count as a change by
    // the tool.
    const auto before = snapshot(tree());
    const ToolRun run = release(c.version);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(snapshot(tree()), before);
  }
}

// Everything in a build that a launcher could not install, found in one run
// and reported one line each, sorted.
TEST_F(PublishReleaseTest, RefusesBuildsALauncherCouldNotInstall) {
  // The cases are not run one by one. Each adds its oddity to one shared build and names the line
  // it must cause, and a single run has to report them all.
  struct Case {
    const char* name;
    std::function<void(const fs::path& build)> make;
    std::string line;
  };
  const Case cases[] = {
      {"a link to a file", [](const fs::path& b) { fs::create_symlink(b / "game.exe", b / "link.exe"); },
       "link.exe: a symbolic link - put the file itself into the build"},
      {"a link to a folder deep down",
       [](const fs::path& b) {
         // The folders have to exist before the link can be made in the lowest one. The report
         // must name the link by its whole path in the build.
         fs::create_directories(b / "data/maps");
         fs::create_directory_symlink("/tmp", b / "data/maps/more");
       },
       "data/maps/more: a symbolic link - put the file itself into the build"},
      {"a pipe", [](const fs::path& b) { ::mkfifo((b / "pipe").c_str(), 0644); }, "pipe: not a regular file"},
      {"a colon", [](const fs::path& b) { write_file(b / "a:b", ""); },
       "a:b: a colon in a name - Windows takes it for a drive or stream name"},
      {"a backslash", [](const fs::path& b) { write_file(b / "data\\x.pak", ""); },
       "data\\x.pak: a backslash in a name - the launcher takes it for a folder separator"},
      {"names that differ in case",
       [](const fs::path& b) {
         // Both files can exist side by side here because the test's file system tells upper from
         // lower case; on Windows the second would overwrite the first.
         write_file(b / "README.txt", "1");
         write_file(b / "readme.txt", "2");
       },
       "README.txt and readme.txt: the same file on Windows, which ignores case in names"},
      {"accented names that differ in case",
       [](const fs::path& b) {
         // The bytes C3 89 and C3 A9 are the upper and lower case of the same accented letter, so
         // folding only A to Z would miss the pair. These files also create the folder maps/,
         // which the file Maps of the next case collides with.
         write_file(b / "maps/\xC3\x89t\xC3\xA9.map", "1");
         write_file(b / "maps/\xC3\xA9t\xC3\xA9.map", "2");
       },
       "maps/\xC3\x89t\xC3\xA9.map and maps/\xC3\xA9t\xC3\xA9.map: the same file on Windows, which ignores case in "
       "names"},
      // Reported once, however many files the folder holds.
      {"a file and a folder that differ in case", [](const fs::path& b) { write_file(b / "Maps", "1"); },
       "Maps and maps: the same file on Windows, which ignores case in names"},
      {"a name Windows refuses", [](const fs::path& b) { write_file(b / "what?.txt", ""); },
       "what?.txt: the character `?` is not allowed in a Windows file name"},
      {"a device name", [](const fs::path& b) { write_file(b / "data/Con.cfg", ""); },
       "data/Con.cfg: `Con` is a device name on Windows"},
      {"a name ending in a dot", [](const fs::path& b) { write_file(b / "notes.", ""); },
       "notes.: a name ending in a dot or a blank - Windows drops those"},
      // Two lines: the name itself, and the file it is one with on Windows.
      {"another's name with a trailing blank",
       [](const fs::path& b) {
         // The second name differs only by a blank at its end. It breaks two rules at once, so the
         // following case adds no file and only names the second line.
         write_file(b / "credits.txt", "1");
         write_file(b / "credits.txt ", "2");
       },
       "credits.txt and credits.txt : the same file on Windows, which drops trailing dots and blanks from names"},
      {"another's name with a trailing blank, itself", [](const fs::path&) {},
       "credits.txt : a name ending in a dot or a blank - Windows drops those"},
      {"a name that changes its URL", [](const fs::path& b) { write_file(b / "100%.txt", ""); },
       "100%.txt: the character `%` would change the file's URL"},
      {"a name that is not UTF-8", [](const fs::path& b) { write_file(b / "\xFF.bin", ""); },
       "\\xff.bin: not a UTF-8 name"},
  };
  // Publishes a good release first, so the refusal is tested on a tree that has something to lose.
  // Its two files stay in the build and must not be reported.
  publish_simple("1.4.2");
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    c.make(build());
    // The name in the last case holds a byte that is not valid UTF-8, and its expected line shows
    // that byte as the four characters \xff.
    lines.push_back("orvanta-publish release: " + c.line + "\n");
  }
  // The table is ordered by topic and the tool reports in sorted order. All lines share one
  // prefix, so sorting them whole orders them by path.
  std::sort(lines.begin(), lines.end());
  std::string expected;
  for (const auto& line : lines) expected += line;

  const auto before = snapshot(tree());
  const ToolRun run = release("2.0.0");
  EXPECT_EQ(run.code, 1);
  // The whole text is compared, so an extra line, such as a second report for a folder's other
  // files, fails the test too.
  EXPECT_EQ(run.err, expected);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(snapshot(tree()), before);
}

// Names the launcher's update run uses next to each file it installs, texts
// that would reach a terminal raw, and a build with nothing in it.
TEST_F(PublishReleaseTest, RefusesNamesTheUpdateRunUsesControlCharactersAndEmptyBuilds) {
  const std::string prefix = "orvanta-publish release: ";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    // Further options for the release command, used by the cases about the label and the date.
    std::vector<std::string> extra;
    int code;
    std::string err;
  };
  // Several refused builds have no Orvanta Racing.exe, yet only the name or the lack of files is
  // reported: those checks come before the one for the executable. The part file's name replaces
  // the extension, so Game.dll and Game.exe both give Game.part. That costs only a repeated
  // download, so it is a warning and the release goes out with code 0.
  const Case cases[] = {
      {"a leftover's name",
       {"Orvanta Racing.exe", "notes.old-update"},
       {},
       1,
       prefix + "notes.old-update: a name ending in .old-update - the launcher deletes such files as leftovers of its "
                "updates\n"},
      {"a leftover's name in a folder, in other case",
       {"data/a.OLD-UPDATE"},
       {},
       1,
       prefix + "data/a.OLD-UPDATE: a name ending in .old-update - the launcher deletes such files as leftovers of "
                "its updates\n"},
      {"another file's part file",
       {"Game.exe", "Game.part"},
       {},
       1,
       prefix + "Game.part: the part file of Game.exe - the launcher downloads Game.exe into it\n"},
      {"the update lock",
       {".ovr_lock", "Orvanta Racing.exe"},
       {},
       1,
       prefix + ".ovr_lock: the name of the launcher's update lock file\n"},
      {"two files with one part file",
       {"Game.dll", "Game.exe", "Orvanta Racing.exe"},
       {},
       0,
       prefix + "warning: Game.dll and Game.exe: one part file (Game.part) for both - an interrupted download of one "
                "is fetched again by the other\n"},
      {"an escape sequence in the label",
       {"Orvanta Racing.exe"},
       {"--label", "Spring\x1b[2J"},
       1,
       prefix + "--label: a control character in the text\n"},
      {"a line end in the date",
       {"Orvanta Racing.exe"},
       {"--released", "2024-05-01\ndone: ok 9.9.9"},
       1,
       prefix + "--released: a control character in the text\n"},
      {"no files",
       {},
       {},
       1,
       prefix + build().string() + ": no files to publish - pass --allow-empty to publish a release without files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Build and tree start empty for each case, since the same version 1.0.0 is released again and
    // one case succeeds. The key lies beside these folders and stays.
    fs::remove_all(build());
    fs::remove_all(tree());
    fs::create_directories(build());
    fs::create_directories(tree());
    for (const auto& f : c.files) write_file(build() / f, "content of " + f);
    const auto before = snapshot(tree());
    const ToolRun run = release("1.0.0", c.extra);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    // The case with the warning publishes, so its tree is meant to change.
    if (c.code != 0) {
      EXPECT_EQ(snapshot(tree()), before);
    }
  }
}

// A link planted where an earlier version wrote its work file is not written
// through: the signature gets a work file of its own.
TEST_F(PublishReleaseTest, SignNeverWritesThroughAPlantedLink) {
  publish_simple("1.0.0");
  const fs::path latest = releases() / "latest.json";
  const fs::path victim = dir_ / "victim.txt";
  write_file(victim, "keep me");
  fs::path planted = latest;
  // Gives latest.json.sig.tmp, a fixed name that anyone able to write to the folder could predict.
  planted += ".sig.tmp";
  fs::create_symlink(victim, planted);

  // Succeeds although the link is in the way: resign ends with an assertion on exit code 0.
  resign(latest);

  EXPECT_EQ(read_file(victim), "keep me");
  // Looks at the link itself without following it, so a tool that had replaced it with a regular
  // file would fail here.
  EXPECT_TRUE(fs::is_symlink(planted));
  fs::path sig = latest;
  sig += ".sig";
  auto ok = verify_descriptor("/releases/latest.json", read_file(latest), read_file(sig), public_key_);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(releases())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The planted link is the only extra name, so the work file the signature really went through is
  // gone again.
  EXPECT_EQ(names, (std::vector<std::string>{"1.0.0", "latest.json", "latest.json.sig", "latest.json.sig.tmp"}));
}

TEST_F(PublishReleaseTest, RefusesKeysOthersCanReadAndOddArguments) {
  // A valid build, so that the key or the arguments are the only thing left to refuse.
  write_file(build() / "Orvanta Racing.exe", "game");
  const std::string usage =
      "usage: orvanta-publish release (BUILD_DIR | --from VERSION) --tree TREE (--game GAME | --releases-path PATH "
      "[--custom-path] | --launcher [--platform windows|linux] [--releases-path PATH [--custom-path]]) --version "
      "VERSION --key SECRET_KEY_FILE [--label TEXT] [--released TEXT] [--allow-empty] [--old-public-key KEY] "
      "[--no-patches]\n";
  // One message for three different faults: no leading slash, a final slash and a ".." part. The
  // tool puts the path as typed before it.
  const std::string bad_path =
      ": not a releases path - write it like /releases: a leading \"/\", no final \"/\", no empty, \".\" or \"..\" "
      "parts, and none of ? # % \\ or control characters\n";
  const std::string b = build().string();
  const std::string t = tree().string();
  const std::string k = key_file();
  struct Case {
    const char* name;
    unsigned key_mode;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // The usage cases name /r, a path that no game of the launcher has. They still end with code 2
  // and the usage text, so the form of the command line is judged before the values in it.
  const Case cases[] = {
      {"a world-readable key",
       0644,
       {"release", b, "--tree", t, "--releases-path", "/releases", "--version", "1.0.0", "--key", k},
       1,
       "orvanta-publish release: " + k +
           ": secret key file is readable by others (mode 0644) - refusing to use it; make it private with chmod "
           "600\n"},
      {"a relative releases path",
       0600,
       {"release", b, "--tree", t, "--releases-path", "releases", "--version", "1.0.0", "--key", k},
       1,
       "orvanta-publish release: releases" + bad_path},
      {"a releases path with a final slash",
       0600,
       {"release", b, "--tree", t, "--releases-path", "/releases/", "--version", "1.0.0", "--key", k},
       1,
       "orvanta-publish release: /releases/" + bad_path},
      {"a releases path climbing out",
       0600,
       {"release", b, "--tree", t, "--releases-path", "/a/../b", "--version", "1.0.0", "--key", k},
       1,
       "orvanta-publish release: /a/../b" + bad_path},
      {"a tree that is a file",
       0600,
       {"release", b, "--tree", b + "/Orvanta Racing.exe", "--releases-path", "/releases", "--version", "1.0.0",
        "--key", k},
       1,
       "orvanta-publish release: " + b + "/Orvanta Racing.exe: not a folder\n"},
      {"no key", 0600, {"release", b, "--tree", t, "--releases-path", "/releases", "--version", "1.0.0"}, 2, usage},
      {"an unknown option",
       0600,
       {"release", b, "--tree", t, "--releases-path", "/r", "--version", "1", "--key", k, "--force"},
       2,
       usage},
      {"two builds",
       0600,
       {"release", b, b, "--tree", t, "--releases-path", "/r", "--version", "1", "--key", k},
       2,
       usage},
      {"an option twice",
       0600,
       {"release", b, "--tree", t, "--tree", t, "--releases-path", "/r", "--version", "1", "--key", k},
       2,
       usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves the key at 0644, which would make the later ones fail for the wrong
    // reason if the mode were not set each time.
    ASSERT_EQ(::chmod(key_file().c_str(), c.key_mode), 0);
    const ToolRun run = publish(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    // SetUp made this folder and nothing was published into it, so even an empty releases folder
    // would show up.
    EXPECT_TRUE(fs::is_empty(tree()));
  }
}

TEST_F(PublishReleaseTest, VerifyReportsEveryProblemALauncherWouldMeet) {
  const std::string files = "/releases/1.4.2/files/";
  const std::string tracks_digest = sha256_hex("tracks");
  struct Case {
    const char* name;
    // Changes the published tree in place. A case that should get past the signature check has to
    // sign the changed document again.
    std::function<void()> damage;
    std::string out;
  };
  // "TRACKS" is as long as "tracks", so only the digest can tell them apart, while "track" already
  // fails on its size. A size mismatch is reported alone, without a digest.
  const Case cases[] = {
      {"a changed file", [&] { write_file(releases() / "1.4.2/files/data/tracks.pak", "TRACKS"); },
       files + "data/tracks.pak: hash mismatch (expected " + tracks_digest + ", got " + sha256_hex("TRACKS") + ")\n"},
      {"a file of another size", [&] { write_file(releases() / "1.4.2/files/data/tracks.pak", "track"); },
       files + "data/tracks.pak: size mismatch (expected 6 bytes, got 5)\n"},
      {"a missing file and a folder in place of a file",
       [&] {
         // One file goes missing and a folder takes the place of the other. Both are reported, so
         // a bad file does not end the check, and the lines follow the manifest's order, upper
         // case first.
         fs::remove(releases() / "1.4.2/files/data/tracks.pak");
         fs::remove(releases() / "1.4.2/files/Orvanta Racing.exe");
         fs::create_directory(releases() / "1.4.2/files/Orvanta Racing.exe");
       },
       files + "Orvanta Racing.exe: not a regular file\n" + files +
           "data/tracks.pak: No such file or directory (os error 2)\n"},
      {"a changed byte of latest.json",
       [&] { write_file(releases() / "latest.json", read_file(releases() / "latest.json") + "\n"); },
       "SIGNATURE INVALID for /releases/latest.json - refusing to continue\n"},
      {"a manifest signature of the wrong length",
       [&] { write_file(releases() / "1.4.2/manifest.json.sig", std::string(65, 'x')); },
       "/releases/1.4.2/manifest.json.sig: expected 64 bytes, got 65\n"},
      {"no latest.json", [&] { fs::remove(releases() / "latest.json"); },
       "/releases/latest.json: No such file or directory (os error 2)\n"},
      {"versions that disagree",
       [&] {
         // Both documents are validly signed here, so the disagreement between 1.4.3 and the
         // manifest's 1.4.2 is the only fault.
         write_file(releases() / "latest.json",
                    "{\"version\": \"1.4.3\", \"manifest\": \"/releases/1.4.2/manifest.json\"}");
         resign(releases() / "latest.json");
       },
       "manifest version does not match latest.json\n"},
      {"a manifest path climbing out, and another differing only in case",
       [&] {
         const fs::path m = releases() / "1.4.2/manifest.json";
         std::string text = read_file(m);
         // The numbers are the lengths of the quoted names: 15 + 2 for data/tracks.pak and 18 + 2
         // for Orvanta Racing.exe. A longer name in publish_simple would need both to change.
         text.replace(text.find("\"data/tracks.pak\""), 17, "\"data/../../x\"");
         text.replace(text.find("\"Orvanta Racing.exe\""), 20, "\"DATA\"");
         write_file(m, text);
         // Holds the same bytes as the file whose entry was renamed, so its size and digest still
         // match and only the two paths are at fault.
         write_file(releases() / "1.4.2/files/DATA", "game 1.4.2");
         resign(m);
       },
       "data/../../x: refusing a path outside the install folder\nDATA and data: the same file on Windows, which "
       "ignores case in names\n"},
      {"a latest.json whose signature fails, naming a manifest that is not there",
       [&] {
         // Left unsigned on purpose. The missing manifest of 9.9.9 is not mentioned, which shows
         // that nothing in a document is followed before its signature holds.
         write_file(releases() / "latest.json",
                    "{\"version\": \"9.9.9\", \"manifest\": \"/releases/9.9.9/manifest.json\"}");
       },
       "SIGNATURE INVALID for /releases/latest.json - refusing to continue\n"},
      {"a manifest of another releases path",
       [&] {
         // The manifest really exists at the other path, so the refusal comes from the path alone.
         // "/releases-ovb/" begins with "/releases" but not with "/releases/", so the comparison
         // has to include the final slash.
         fs::create_directories(tree() / "releases-ovb");
         fs::copy(releases() / "1.4.2", tree() / "releases-ovb/1.4.2", fs::copy_options::recursive);
         write_file(releases() / "latest.json",
                    "{\"version\": \"1.4.2\", \"manifest\": \"/releases-ovb/1.4.2/manifest.json\"}");
         resign(releases() / "latest.json");
       },
       "latest.json names /releases-ovb/1.4.2/manifest.json, which is not below /releases/ - refusing\n"},
      {"a manifest that is not there",
       [&] {
         // Lies below /releases/ and is signed, so verify goes on to look for it and reports the
         // missing file.
         write_file(releases() / "latest.json", "{\"version\": \"1.4.2\", \"manifest\": \"/releases/1.4.2/nothing\"}");
         resign(releases() / "latest.json");
       },
       "/releases/1.4.2/nothing: No such file or directory (os error 2)\n"},
  };
  publish_simple("1.4.2");
  const fs::path published = dir_ / "published";
  // A clean copy kept outside the tree. Each case is restored from it, which is quicker than
  // publishing again and brings the same signatures back.
  fs::copy(tree(), published, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree());
    fs::copy(published, tree(), fs::copy_options::recursive);
    c.damage();
    const ToolRun run = verify(public_key_);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, c.out);
    // The problems verify finds in a tree are its result and go to standard output; standard error
    // stays empty even though the exit code is 1.
    EXPECT_EQ(run.err, "");
  }

  // A tree signed with another key fails both signatures.
  fs::remove_all(tree());
  fs::copy(published, tree(), fs::copy_options::recursive);
  const ToolRun other_key = publish({"keygen", "--secret-key", (dir_ / "other.key").string()});
  ASSERT_EQ(other_key.code, 0);
  // The printed key is 64 digits and a line feed, so the line feed is cut off before it is passed
  // on.
  const ToolRun other = verify(other_key.out.substr(0, 64));
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.out, "SIGNATURE INVALID for /releases/latest.json - refusing to continue\n");
}

// Without a releases path every one that launchers ask is checked; one that
// fails stops at its failure, as a launcher's check does, and the next one
// is checked all the same.
TEST_F(PublishReleaseTest, VerifyOfEveryReleasesPathGoesOnAfterOneFails) {
  publish_simple("1.4.2");
  // Added to the build that already holds game 0's two files, so game 1's release has 3 files of
  // 10 + 6 + 6 = 22 bytes.
  write_file(build() / "Orvanta Brimlo.exe", "brimlo");
  // No releases path is given: the game's number alone leads to /releases-ovb.
  ASSERT_EQ(publish({"release", build().string(), "--tree", tree().string(), "--game", "1", "--version", "2.0.0",
                     "--key", key_file()})
                .code,
            0);
  // Game 0's pointer is changed by hand and not signed again.
  write_file(releases() / "latest.json", "{\"version\": \"9.9.9\", \"manifest\": \"/releases/9.9.9/manifest.json\"}");
  // The key as a file, as keygen printed it.
  write_file(dir_ / "release.pub", public_key_ + "\n");

  // The public key is given as a file name here; elsewhere the same option takes the digits
  // themselves.
  const ToolRun run = publish({"verify", tree().string(), "--public-key", (dir_ / "release.pub").string()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "");
  const std::string lp(LAUNCHER_RELEASES_PATH);
  // One path fails, one is fine and one has no release yet. The single failure makes the exit code
  // 1, and a launcher path without a release is reported without counting as a failure.
  EXPECT_EQ(run.out,
            "ORVANTA RACING (/releases):\n"
            "  SIGNATURE INVALID for /releases/latest.json - refusing to continue\n"
            "ORVANTA BRIMLO (/releases-ovb):\n"
            "  ok: /releases-ovb/latest.json names 2.0.0, 3 files, 22 bytes; signatures, sizes and digests "
            "check out\n"
            "the launcher (" +
                lp + "):\n  no release yet: " + lp + "/latest.json is not in the tree\n");
}

// Every file above 1 MiB gets a chunk index beside the release's files (never
// among them), named in its manifest entry; verify checks each index as a
// launcher reads it and against the file it describes.
TEST_F(PublishReleaseTest, LargeFilesGetAChunkIndexThatVerifyChecks) {
  // Well above the limit of 1,048,576 bytes.
  std::string big(3'000'000, '\0');
  std::uint64_t x = 7;
  for (char& c : big) {
    // A linear congruential generator: the unsigned product wraps modulo 2 to the power of 64,
    // which is well defined, so the same seed gives the same file in each run. The byte comes from
    // the top bits, since the low bits of such a generator repeat after a short while.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  write_file(build() / "Orvanta Racing.exe", "game");
  write_file(build() / "data/big pak.bin", big);
  // Exactly 1,048,576 bytes, so this file must go without an index: the limit itself does not
  // count as above it.
  write_file(build() / "data/edge.pak", std::string(1 << 20, 'e'));  // not above the threshold
  const ToolRun run = release("1.0.0");
  ASSERT_EQ(run.code, 0) << run.err;

  const Manifest m = read_manifest("1.0.0");
  // Needed before the entries are used by position. In byte order they are the executable,
  // data/big pak.bin and data/edge.pak, so the large file is number 1.
  ASSERT_EQ(m.files.size(), 3u);
  const std::string index_path = "/releases/1.0.0/chunks/data/big pak.bin.chunks";
  const fs::path index_file_path = releases() / "1.0.0/chunks/data/big pak.bin.chunks";
  const std::string index = read_file(index_file_path);
  EXPECT_EQ(m.files[1].chunk_index, (ChunkIndexRef{index_path, index.size(), sha256_hex(index)}));
  EXPECT_EQ(m.files[0].chunk_index, std::nullopt);
  EXPECT_EQ(m.files[2].chunk_index, std::nullopt);
  EXPECT_EQ(mode_of(index_file_path), 0644u);
  // A 500th of 3,000,000 bytes is 6,000 bytes.
  EXPECT_LT(index.size(), big.size() / 500) << "under 0.2 % of the file";
  auto parsed = parse_chunk_index(index, big.size());
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Computed afresh from the build's file with the default settings. Equality shows that the
  // publisher cut the file with these same settings and lost nothing in writing the index.
  auto expected = index_file(build() / "data/big pak.bin", DEFAULT_CHUNKER);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*parsed, *expected);
  EXPECT_FALSE(fs::exists(releases() / "1.0.0/files/data/big pak.bin.chunks"));
  ASSERT_EQ(verify(public_key_).code, 0) << verify(public_key_).out;

  // The index listing another chunk where the file has its own, in a
  // manifest that vouches for it: what a broken publisher would make.
  std::string other = index;
  // Skips the header and the first record and flips one bit in the second one. Counted from 0 that
  // is chunk 1, the number in the message expected below. The length stays the same.
  other[CHUNK_INDEX_HEADER + CHUNK_INDEX_RECORD + 4] ^= 1;
  const fs::path manifest_file = releases() / "1.0.0/manifest.json";
  const std::string published_manifest = read_file(manifest_file);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string out;
  };
  const Case cases[] = {
      {"a changed index", [&] { write_file(index_file_path, other); },
       index_path + ": hash mismatch (expected " + sha256_hex(index) + ", got " + sha256_hex(other) + ")\n"},
      {"a missing index", [&] { fs::remove(index_file_path); },
       index_path + ": No such file or directory (os error 2)\n"},
      {"an index that does not describe its file",
       [&] {
         write_file(index_file_path, other);
         std::string text = published_manifest;
         // The index is listed by its digest of 64 digits, which is swapped for the altered
         // index's. Its listed size still holds, because only one bit was flipped. With the
         // signature renewed, only a comparison with the file itself can find the fault.
         text.replace(text.find(sha256_hex(index)), 64, sha256_hex(other));
         write_file(manifest_file, text);
         resign(manifest_file);
       },
       index_path + ": chunk 1 is not the file's\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(index_file_path, index);
    write_file(manifest_file, published_manifest);
    // The last case signs a manifest of its own, so bringing back the text alone would leave a
    // signature that does not fit it.
    resign(manifest_file);
    c.damage();
    const ToolRun checked = verify(public_key_);
    EXPECT_EQ(checked.code, 1);
    EXPECT_EQ(checked.out, c.out);
  }
}

// A file that the release before lists with other content gets a patch from
// that release's file, beside the packs, named by its own digest and in the
// file's manifest entry, when it is under half the file's pack; verify applies
// each patch to its base as a launcher does and refuses one that does not
// give the file.
TEST_F(PublishReleaseTest, ChangedFilesGetAPatchFromTheReleaseBeforeThatVerifyChecks) {
  // Generated content has little in it for a compressor, so the file's pack stays large and a
  // patch for a few edits is far below half of it.
  std::string v1(3'000'000, '\0');
  std::uint64_t x = 11;
  for (char& c : v1) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>(x >> 56);
  }
  std::string v2 = v1;
  // Starts at 1,000 and moves on by 400,000, so the last edit is at 2,801,000: eight edits in all.
  // Each replaces 30 bytes with 30 others, so the file keeps its length.
  for (std::size_t at = 1000; at < v2.size(); at += 400000) v2.replace(at, 30, std::string(30, 'n'));
  write_file(build() / "Orvanta Racing.exe", "game 1");
  write_file(build() / "data/big pak.bin", v1);
  ASSERT_EQ(release("1.0.0").code, 0);
  write_file(build() / "Orvanta Racing.exe", "game 2");
  write_file(build() / "data/big pak.bin", v2);
  // The new release finds its base in the tree: the file that 1.0.0 lists under the same path with
  // another digest.
  const ToolRun run = release("2.0.0");
  ASSERT_EQ(run.code, 0) << run.err;

  const Manifest m = read_manifest("2.0.0");
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[0].patch, std::nullopt) << "six bytes: no patch is under half of them";
  ASSERT_TRUE(m.files[1].patch.has_value());
  // Refers into m, which lives to the end of the test, so the reference stays valid.
  const FilePatchRef& ref = *m.files[1].patch;
  const fs::path patch_file = releases() / ("2.0.0/patches/" + ref.sha256 + ".patch");
  const std::string patch = read_file(patch_file);
  // Ties the entry together: the digest of the old file it applies to, the patch's own path, size
  // and digest, and the server path of the old file.
  EXPECT_EQ(ref, (FilePatchRef{sha256_hex(v1), "/releases/2.0.0/patches/" + ref.sha256 + ".patch", patch.size(),
                               sha256_hex(patch), "/releases/1.0.0/files/data/big pak.bin"}));
  EXPECT_LT(patch.size(), 2000u) << "eight edits of 30 bytes";
  EXPECT_EQ(mode_of(patch_file), 0644u);
  // Searched for rather than compared, because the note goes on with the time taken, which differs
  // from run to run.
  EXPECT_NE(run.err.find("orvanta-publish release: note: data/big pak.bin: a patch from 1.0.0 of " +
                         std::to_string(patch.size()) + " bytes, made in "),
            std::string::npos)
      << run.err;
  ASSERT_EQ(verify(public_key_).code, 0) << verify(public_key_).out;

  // A patch made for other content, which the manifest vouches for: what a
  // broken publisher would make.
  std::string other = v2;
  // Offset 5 lies before the first edit at 1,000, so this content shares all eight edits with v2
  // and differs from it in this one byte.
  other[5] = 'o';
  auto made = make_patch({reinterpret_cast<const unsigned char*>(v1.data()), v1.size()},
                         {reinterpret_cast<const unsigned char*>(other.data()), other.size()}, PatchMaking{.level = 3});
  // The result has two layers, an error or a success and within that a patch or none, so both are
  // checked before it is taken out twice.
  ASSERT_TRUE(made && *made);
  const std::string wrong = **made;
  const fs::path manifest_file = releases() / "2.0.0/manifest.json";
  const fs::path base_file = releases() / "1.0.0/files/data/big pak.bin";
  const std::string published_manifest = read_file(manifest_file);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string out;
  };
  // The first case expects a size mismatch, so it relies on the wrong patch differing in length
  // from the published one. The third lists the wrong patch's own size and digest, so the file is
  // accepted as listed and the fault shows only when it is applied to its base.
  const Case cases[] = {
      {"a changed patch", [&] { write_file(patch_file, wrong); },
       ref.path + ": size mismatch (expected " + std::to_string(patch.size()) + " bytes, got " +
           std::to_string(wrong.size()) + ")\n"},
      {"a missing patch", [&] { fs::remove(patch_file); }, ref.path + ": No such file or directory (os error 2)\n"},
      {"a patch that does not give the file",
       [&] {
         write_file(patch_file, wrong);
         // The patch keeps its name; the manifest lists the wrong one's size and digest.
         std::string text = published_manifest;
         // Size and digest are searched for as one piece of text. The digest alone would not do,
         // because it is also part of the patch's file name in the same entry.
         const std::string listed = "\"size\": " + std::to_string(patch.size()) + ", \"sha256\": \"" + ref.sha256;
         text.replace(text.find(listed), listed.size(),
                      "\"size\": " + std::to_string(wrong.size()) + ", \"sha256\": \"" + sha256_hex(wrong));
         write_file(manifest_file, text);
         resign(manifest_file);
       },
       ref.path + ": applied to /releases/1.0.0/files/data/big pak.bin it does not give data/big pak.bin (expected " +
           sha256_hex(v2) + ", got " + sha256_hex(other) + ")\n"},
      {"another base", [&] { write_file(base_file, other); },
       ref.path + ": its base /releases/1.0.0/files/data/big pak.bin is another file (expected " + sha256_hex(v1) +
           ", got " + sha256_hex(other) + ")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(patch_file, patch);
    // The last case changes the base inside the older release, so patch, base and manifest are all
    // put back before each case.
    write_file(base_file, v1);
    write_file(manifest_file, published_manifest);
    resign(manifest_file);
    c.damage();
    const ToolRun checked = verify(public_key_);
    EXPECT_EQ(checked.code, 1);
    EXPECT_EQ(checked.out, c.out);
  }

  // The server's copy is checked the same way: its patch and its base are
  // fetched and the one applied to the other.
  NginxServer server;
  write_file(patch_file, patch);
  // The loop ended with the altered base in place, so everything is restored once more before the
  // tree is copied to the server.
  write_file(base_file, v1);
  write_file(manifest_file, published_manifest);
  resign(manifest_file);
  fs::copy(releases(), server.root() / "releases", fs::copy_options::recursive);
  const Settings s = server.settings();
  auto verify_server = [&] {
    // The address of the server takes the place of the tree. The user, the password and the file
    // with the test server's certificate authority are passed in the environment, not on the
    // command line.
    return publish({"verify", server.base_url(), "--releases-path", "/releases", "--public-key", public_key_},
                   {{"ORVANTA_DOWNLOAD_USER", s.download_user},
                    {"ORVANTA_DOWNLOAD_PASSWORD", s.download_password},
                    {"ORVANTA_CA_FILE", *s.ca_file}});
  };
  const ToolRun served = verify_server();
  EXPECT_EQ(served.code, 0) << served.out << served.err;
  // Only the server's copy is altered and the local tree stays whole, so the refusal shows that
  // verify really fetched the base over the network.
  write_file(server.root() / "releases/1.0.0/files/data/big pak.bin", other);
  const ToolRun refused = verify_server();
  EXPECT_EQ(refused.code, 1);
  // Only the line about the base is looked for; whatever else verify prints for the altered file
  // is left open.
  EXPECT_NE(refused.out.find(ref.path + ": its base /releases/1.0.0/files/data/big pak.bin is another file (expected " +
                             sha256_hex(v1) + ", got " + sha256_hex(other) + ")\n"),
            std::string::npos)
      << refused.out;
}

TEST_F(PublishReleaseTest, VerifyRefusesArgumentsItCannotUse) {
  const std::string usage =
      "usage: orvanta-publish verify (TREE | https://HOST[:PORT]) [--game GAME | --releases-path PATH "
      "[--custom-path] | --launcher [--releases-path PATH [--custom-path]]] [--public-key KEY]\n";
  const std::string t = tree().string();
  const std::string odd_key_file = (dir_ / "odd.pub").string();
  // Three digits do not make whole bytes. The same text is tried on the command line and in this
  // file, and for the file the message adds its path.
  write_file(odd_key_file, "abc\n");
  const std::string not_an_origin =
      ": not an https origin - write it like https://downloads.example.com (launchers add the paths themselves)\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // "abc" fails as hexadecimal, while "abcd" decodes to two bytes and fails for its length. The
  // addresses are refused for their form, with no word of a connection, and the trees named here
  // hold no release, so the arguments alone are what is judged.
  const Case cases[] = {
      {"an odd key",
       {"verify", t, "--releases-path", "/releases", "--public-key", "abc"},
       1,
       "orvanta-publish verify: --public-key: Odd number of digits\n"},
      {"a short key",
       {"verify", t, "--releases-path", "/releases", "--public-key", "abcd"},
       1,
       "orvanta-publish verify: --public-key: bad pubkey length\n"},
      {"no tree",
       {"verify", t + "/nope", "--releases-path", "/releases", "--public-key", public_key_},
       1,
       "orvanta-publish verify: " + t + "/nope: No such file or directory (os error 2)\n"},
      {"a key file that holds no key",
       {"verify", t, "--game", "0", "--public-key", odd_key_file},
       1,
       "orvanta-publish verify: --public-key: " + odd_key_file + ": Odd number of digits\n"},
      {"a server without https",
       {"verify", "http://127.0.0.1:1", "--game", "0", "--public-key", public_key_},
       1,
       "orvanta-publish verify: http://127.0.0.1:1" + not_an_origin},
      {"a server URL with a path",
       {"verify", "https://127.0.0.1:1/releases", "--game", "0", "--public-key", public_key_},
       1,
       "orvanta-publish verify: https://127.0.0.1:1/releases" + not_an_origin},
      {"no tree or server", {"verify", "--game", "0", "--public-key", public_key_}, 2, usage},
      {"two trees", {"verify", t, t, "--releases-path", "/r", "--public-key", public_key_}, 2, usage},
      {"the launcher and a game", {"verify", t, "--launcher", "--game", "0", "--public-key", public_key_}, 2, usage},
      {"the launcher at a game's path",
       {"verify", t, "--launcher", "--releases-path", "/releases-ovb", "--public-key", public_key_},
       1,
       "orvanta-publish verify: --releases-path /releases-ovb: that is ORVANTA BRIMLO's - a launcher release has a "
       "path of its own (" +
           std::string(LAUNCHER_RELEASES_PATH) + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = publish(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

// A release lands where a launcher asks and holds what PLAY starts: the
// releases paths and executables are the launcher's catalogue's.
TEST_F(PublishReleaseTest, ReleasesAreCheckedAgainstTheLaunchersCatalogue) {
  const std::string prefix = "orvanta-publish release: ";
  const std::string b = build().string();
  // Starts with the closing quote, because the cases put the opening quote and the name of the
  // executable before it.
  const std::string not_found =
      "\" at the top of the build - the launcher starts that file, and PLAY would say \"Not found\"\n";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // the build
    std::vector<std::string> where;  // --game / --releases-path / --custom-path
    int code;
    std::string out_or_err;  // stdout on success, stderr on refusal
  };
  // Each build file holds one byte, so the byte total equals the number of files. A catalogue path
  // picks its game even without --game, and with it the executable to look for. A custom path
  // alone belongs to no game and needs no executable, but adding --game brings that check back.
  // The executable must sit at the top of the build with its exact case.
  const Case cases[] = {
      {"game 0 by number",
       {"Orvanta Racing.exe"},
       {"--game", "0"},
       0,
       "published 1.0.0: 1 files, 1 bytes; /releases/latest.json now names /releases/1.0.0/manifest.json\n"},
      {"game 1 by its name in any case",
       {"Orvanta Brimlo.exe", "data/a.pak"},
       {"--game", "orvanta Brimlo"},
       0,
       "published 1.0.0: 2 files, 2 bytes; /releases-ovb/latest.json now names /releases-ovb/1.0.0/manifest.json\n"},
      {"a catalogue path names its game",
       {"Orvanta Brimlo.exe"},
       {"--releases-path", "/releases-ovb"},
       0,
       "published 1.0.0: 1 files, 1 bytes; /releases-ovb/latest.json now names /releases-ovb/1.0.0/manifest.json\n"},
      {"a custom path of no game, without an executable",
       {"readme.txt"},
       {"--releases-path", "/staging/racing", "--custom-path"},
       0,
       "published 1.0.0: 1 files, 1 bytes; /staging/racing/latest.json now names "
       "/staging/racing/1.0.0/manifest.json\n"},
      {"a custom path for a game still wants its executable",
       {"readme.txt"},
       {"--game", "1", "--releases-path", "/staging/brimlo", "--custom-path"},
       1,
       prefix + b + ": no \"Orvanta Brimlo.exe" + not_found},
      {"a path no launcher asks",
       {"Orvanta Racing.exe"},
       {"--releases-path", "/release"},
       1,
       prefix + "--releases-path /release: no game of the launcher asks there (/releases for ORVANTA RACING, "
                "/releases-ovb for ORVANTA BRIMLO) - add --custom-path to use it all the same\n"},
      {"a game that is not there",
       {"Orvanta Racing.exe"},
       {"--game", "2"},
       1,
       prefix + "--game 2: not one of the launcher's games - 0 or \"ORVANTA RACING\", 1 or \"ORVANTA BRIMLO\"\n"},
      {"the other game's path",
       {"Orvanta Racing.exe"},
       {"--game", "0", "--releases-path", "/releases-ovb"},
       1,
       prefix + "--releases-path /releases-ovb: that is ORVANTA BRIMLO's, not ORVANTA RACING's (/releases)\n"},
      {"no executable", {"data/tracks.pak"}, {"--game", "0"}, 1, prefix + b + ": no \"Orvanta Racing.exe" + not_found},
      {"the executable in a folder",
       {"bin/Orvanta Racing.exe"},
       {"--releases-path", "/releases"},
       1,
       prefix + b + ": no \"Orvanta Racing.exe" + not_found},
      {"the other game's executable",
       {"Orvanta Brimlo.exe"},
       {"--game", "ORVANTA RACING"},
       1,
       prefix + b + ": no \"Orvanta Racing.exe" + not_found},
      {"a name that differs in case",
       {"orvanta racing.exe"},
       {"--game", "0"},
       1,
       prefix + b + ": no \"Orvanta Racing.exe" + not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(build());
    fs::remove_all(tree());
    fs::create_directories(tree());
    // Each case lists at least one file, so the removed build folder comes back with the first of
    // them.
    for (const auto& f : c.files) write_file(build() / f, "x");
    std::vector<std::string> args = {"release",   b,       "--tree", tree().string(),
                                     "--version", "1.0.0", "--key",  key_file()};
    args.insert(args.end(), c.where.begin(), c.where.end());
    const ToolRun run = publish(args);
    EXPECT_EQ(run.code, c.code);
    // One column serves both streams: a success is judged by its result line, a refusal by its
    // error.
    EXPECT_EQ(c.code == 0 ? run.out : run.err, c.out_or_err);
    if (c.code != 0) {
      EXPECT_TRUE(fs::is_empty(tree()));
    }
  }
}

// A launcher build goes under the launcher's own releases path and must hold
// the program of the system it is for; the games' paths are never its.
TEST_F(PublishReleaseTest, LauncherReleasesHaveTheirOwnPathAndProgram) {
  const std::string prefix = "orvanta-publish release: ";
  const std::string b = build().string();
  const std::string lp(LAUNCHER_RELEASES_PATH);
  // Differs from the text for games: a launcher release without its program would install and
  // change nothing, rather than leave PLAY with nothing to start.
  const std::string no_program =
      "\" at the top of the build - launchers would install the release and go on starting the program they have\n";
  struct Case {
    const char* name;
    std::vector<std::string> files;  // the build
    std::vector<std::string> where;  // after --launcher
    int code;
    std::string out_or_err;  // stdout on success, stderr otherwise
  };
  const Case cases[] = {
      {"windows by default",
       {"Orvanta Launcher.exe", "resources/a.dat"},
       {},
       0,
       "published 1.0.0: 2 files, 67 bytes; " + lp + "/latest.json now names " + lp + "/1.0.0/manifest.json\n"},
      {"linux",
       {"orvanta-launcher"},
       {"--platform", "linux"},
       0,
       "published 1.0.0: 1 files, 66 bytes; " + lp + "/latest.json now names " + lp + "/1.0.0/manifest.json\n"},
      {"a linux build for windows",
       {"orvanta-launcher"},
       {},
       1,
       prefix + b + ": no \"Orvanta Launcher.exe" + no_program},
      {"a windows build for linux",
       {"Orvanta Launcher.exe"},
       {"--platform", "linux"},
       1,
       prefix + b + ": no \"orvanta-launcher" + no_program},
      {"the program in a folder",
       {"bin/Orvanta Launcher.exe"},
       {"--platform", "windows"},
       1,
       prefix + b + ": no \"Orvanta Launcher.exe" + no_program},
      {"another system",
       {"orvanta-launcher"},
       {"--platform", "macos"},
       1,
       prefix + "--platform macos: windows or linux\n"},
      {"a game's path, even on purpose",
       {"Orvanta Launcher.exe"},
       {"--releases-path", "/releases", "--custom-path"},
       1,
       prefix + "--releases-path /releases: that is ORVANTA RACING's - a launcher release has a path of its own (" +
           lp + ")\n"},
      {"a path launchers do not ask",
       {"Orvanta Launcher.exe"},
       {"--releases-path", "/staging-launcher"},
       1,
       prefix + "--releases-path /staging-launcher: launchers ask " + lp +
           " for their own releases - add --custom-path to use it all the same\n"},
      {"that path on purpose",
       {"Orvanta Launcher.exe"},
       {"--releases-path", "/staging-launcher", "--custom-path"},
       0,
       "published 1.0.0: 1 files, 66 bytes; /staging-launcher/latest.json now names "
       "/staging-launcher/1.0.0/manifest.json\n"},
      {"a game as well", {"Orvanta Launcher.exe"}, {"--game", "0"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(build());
    fs::remove_all(tree());
    fs::create_directories(tree());
    // Each program file built as 1.0.0.
    for (const auto& f : c.files)
      write_file(build() / f, f.ends_with(".dat") ? "x" : as_launcher_version("x", "1.0.0"));
    // The options common to all cases end with --launcher, so the case's own options simply
    // follow.
    std::vector<std::string> args = {"release", b,       "--tree",   tree().string(), "--version",
                                     "1.0.0",   "--key", key_file(), "--launcher"};
    args.insert(args.end(), c.where.begin(), c.where.end());
    const ToolRun run = publish(args);
    EXPECT_EQ(run.code, c.code);
    // The usage text is tested in full elsewhere, so only its beginning is compared here and the
    // case leaves its expected text empty.
    if (c.code == 2) {
      EXPECT_TRUE(run.err.starts_with("usage: orvanta-publish release ")) << run.err;
    } else {
      EXPECT_EQ(c.code == 0 ? run.out : run.err, c.out_or_err);
    }
    if (c.code != 0) {
      EXPECT_TRUE(fs::is_empty(tree()));
    }
  }

  // What was published reads back as a launcher reads it, and --platform
  // belongs to launcher builds only.
  fs::remove_all(build());
  fs::remove_all(tree());
  write_file(build() / "orvanta-launcher", as_launcher_version("launcher", "1.2.0"));
  ASSERT_EQ(publish({"release", b, "--tree", tree().string(), "--version", "1.2.0", "--key", key_file(), "--launcher",
                     "--platform", "linux"})
                .code,
            0);
  // No releases path is given, so verify has to find the release under the launcher's own path by
  // itself.
  const ToolRun checked = publish({"verify", tree().string(), "--launcher", "--public-key", public_key_});
  EXPECT_EQ(checked.code, 0) << checked.out;
  EXPECT_TRUE(checked.out.starts_with("ok: ")) << checked.out;
  // The version is higher and the key is good, so only --platform beside --game is left to explain
  // the usage error.
  EXPECT_EQ(publish({"release", b, "--tree", tree().string(), "--version", "1.3.0", "--key", key_file(), "--game", "0",
                     "--platform", "linux"})
                .code,
            2);
}

// A launcher release holds a program built as its version: launchers that
// install it take that version for their own, and one built as another
// would find itself older than the release and fetch it at every start. A
// real program of this build (orvanta-update carries the same record as the
// launcher) and stand-ins.
TEST_F(PublishReleaseTest, ALauncherReleaseHoldsAProgramBuiltAsItsVersion) {
  const std::string built_in(LAUNCHER_VERSION);
  const std::string real = read_file(ORVANTA_UPDATE_EXE);
  const fs::path program = build() / "orvanta-launcher";
  const std::string prefix = "orvanta-publish release: " + program.string() + ": ";
  struct Case {
    const char* name;
    std::string program;
    std::string version;
    std::string err;  // empty: published
  };
  // The version asked for and the recorded one are compared as numbers, so "2" fits a program
  // built as 2.0.0. The script that only mentions the record's name is no program with a record.
  // Two records are refused even though the first is the right one, since it would be unclear
  // which of them the program reports.
  const Case cases[] = {
      {"the real program at its version", real, built_in, ""},
      {"the real program at another version", real, "9.9.9",
       prefix + "built as version " + built_in +
           ", not 9.9.9 - launchers would fetch this release again at every start; build it with "
           "-DORVANTA_VERSION=9.9.9\n"},
      {"the real program made another version", as_launcher_version(real, "9.9.9"), "9.9.9", ""},
      {"the same version written shorter", as_launcher_version("x", "2.0.0"), "2", ""},
      {"no record", "#!/bin/sh\necho orvanta-launcher-version=9.9.9\n", "9.9.9",
       prefix + "no version record - not a launcher built from this source\n"},
      {"two records", as_launcher_version("x", "9.9.9") + as_launcher_version("y", "1.0.0").substr(1), "9.9.9",
       prefix + "more than one version (9.9.9, 1.0.0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The versions do not rise through the table: 2 comes after 9.9.9 and would be refused as
    // lower if the tree were kept.
    fs::remove_all(tree());
    write_file(program, c.program);
    const ToolRun run = publish({"release", build().string(), "--tree", tree().string(), "--launcher", "--platform",
                                 "linux", "--version", c.version, "--key", key_file()});
    // The exit code is not in the table: it follows from whether an error text is expected.
    EXPECT_EQ(run.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(PublishReleaseTest, AMissingTreeIsMadeOnlyForARelease) {
  fs::remove_all(tree());
  // Two levels below a folder that does not exist either, so the release has to create the whole
  // chain.
  const fs::path nested = tree() / "srv" / "orvanta";
  // The build still lacks the game's executable, so the first attempt must fail.
  write_file(build() / "data/tracks.pak", "tracks");
  const std::vector<std::string> args = {"release", build().string(), "--tree", nested.string(), "--game",
                                         "0",       "--version",      "1.0.0",  "--key",         key_file()};
  // Refused: nothing is made.
  ToolRun run = publish(args);
  EXPECT_EQ(run.code, 1);
  // Looks at the topmost missing folder, so a refusal that had created only part of the chain
  // would be noticed.
  EXPECT_FALSE(fs::exists(tree()));

  write_file(build() / "Orvanta Racing.exe", "game");
  const mode_t old_umask = ::umask(077);
  run = publish(args);
  ::umask(old_umask);
  ASSERT_EQ(run.code, 0) << run.err;
  // The umask of 077 would give 0700, and a web server under another user could not pass even one
  // such folder. So the mode matters for the parents the tool created as well as for the releases
  // folder.
  for (const fs::path& folder : {tree(), tree() / "srv", nested, nested / "releases"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(mode_of(folder), 0755u);
  }
  const ToolRun checked = publish({"verify", nested.string(), "--game", "0", "--public-key", public_key_});
  EXPECT_EQ(checked.code, 0) << checked.out;
  EXPECT_TRUE(checked.out.starts_with("ok: /releases/latest.json names 1.0.0, 2 files")) << checked.out;
}

TEST_F(PublishReleaseTest, VerifyOfAGameWithoutAReleaseSaysSo) {
  publish_simple("1.4.2");
  struct Case {
    const char* name;
    std::vector<std::string> where;
    int code;
    std::string out;
  };
  // A game without a release is a normal state, so verify ends with 0 and a plain line, in
  // whichever way the game is named. The released game counts 10 + 6 = 16 bytes.
  const Case cases[] = {
      {"the unreleased game by number",
       {"--game", "1"},
       0,
       "no release yet: /releases-ovb/latest.json is not in the tree\n"},
      {"the unreleased game by path",
       {"--releases-path", "/releases-ovb"},
       0,
       "no release yet: /releases-ovb/latest.json is not in the tree\n"},
      {"the released game",
       {"--game", "0"},
       0,
       "ok: /releases/latest.json names 1.4.2, 2 files, 16 bytes; signatures, sizes and digests check out\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"verify", tree().string(), "--public-key", public_key_};
    args.insert(args.end(), c.where.begin(), c.where.end());
    const ToolRun run = publish(args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // A signature left without its document is a damaged release, not none.
  fs::remove(releases() / "latest.json");
  const ToolRun run = verify(public_key_);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "/releases/latest.json: No such file or directory (os error 2)\n");
}

TEST_F(PublishReleaseTest, PubkeyPrintsThePublicKeyAgain) {
  ToolRun run = publish({"pubkey", "--secret-key", key_file()});
  EXPECT_EQ(run.code, 0) << run.err;
  // The key kept by SetUp has no line feed, so it is added back to match what is printed.
  EXPECT_EQ(run.out, public_key_ + "\n");
  EXPECT_EQ(run.err, "");

  const std::string usage = "usage: orvanta-publish pubkey --key SECRET_KEY_FILE\n";
  struct Case {
    const char* name;
    unsigned key_mode;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A key file given without its option is wrong usage and gets code 2, just as no argument at all
  // does.
  const Case cases[] = {
      {"a key others can read",
       0644,
       {"pubkey", "--secret-key", key_file()},
       1,
       "orvanta-publish pubkey: " + key_file() +
           ": secret key file is readable by others (mode 0644) - refusing to use it; make it private with chmod "
           "600\n"},
      {"no key file",
       0600,
       {"pubkey", "--secret-key", key_file() + ".none"},
       1,
       "orvanta-publish pubkey: " + key_file() + ".none: No such file or directory (os error 2)\n"},
      {"no option", 0600, {"pubkey", key_file()}, 2, usage},
      {"nothing", 0600, {"pubkey"}, 2, usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case opens the key to others, so the mode is set again for those that follow.
    ASSERT_EQ(::chmod(key_file().c_str(), c.key_mode), 0);
    run = publish(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(PublishReleaseTest, HelpAndVersionGoToStandardOutput) {
  const ToolRun help = publish({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  // The pieces begin with two blanks, as the list of commands and options is indented, so a
  // mention of the same word inside a sentence does not count.
  for (const char* line :
       {"usage: orvanta-publish COMMAND ARGS...\n", "  keygen ", "  pubkey ", "  release ", "  verify ", "  sign ",
        "  validate ", "  --game GAME ", "  --custom-path ", "  --launcher ", "  --platform "}) {
    SCOPED_TRACE(line);
    EXPECT_NE(help.out.find(line), std::string::npos) << help.out;
  }
  // Wrong usage shows the same text, on standard error, with exit code 2.
  const ToolRun wrong = publish({"publish"});
  EXPECT_EQ(wrong.code, 2);
  // The expected text is built from the help printed above, so the two cannot drift apart.
  EXPECT_EQ(wrong.err, "orvanta-publish: unknown command `publish`\n" + help.out);

  const ToolRun version = publish({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "orvanta-publish " + std::string(LAUNCHER_VERSION) + "\n");

  const ToolRun command = publish({"pubkey", "--help"});
  EXPECT_EQ(command.code, 0);
  // The same usage line that a wrong pubkey call gets on standard error with code 2; asked for, it
  // goes to standard output with code 0.
  EXPECT_EQ(command.out, "usage: orvanta-publish pubkey --key SECRET_KEY_FILE\n");
  EXPECT_EQ(command.err, "");
}

}  // namespace
}  // namespace orvanta::test
#endif  // _WIN32
