// The publisher's keygen and sign commands, run as the real program. The tool
// works with POSIX key files and is not built for Windows.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "publish/signing.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/descriptors/signature.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs the publisher in a temporary folder and checks what keygen, pubkey, sign and release print,
// return and leave on disk. One helper starts the tool and brings back its exit code and both
// output streams; the tests compare these with exact texts. Keys and signatures are then checked
// in-process with decode_public_key, SecretKey and verify_descriptor, so the tool does not vouch
// for itself. The tables of cases share one folder per test, so a loop removes what an earlier
// case left before it looks for new output.
struct ToolRun {
  int code;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture object for each test, so a key or signature made in one test
// does not exist in the next.
class PublishKeysTest : public ::testing::Test {
 protected:
  // Puts the program first and the arguments after it, runs it, then reads both streams back from
  // files in the test folder. The arguments go over as separate strings, so "Orvanta Racing.exe"
  // would need no quoting.
  ToolRun publish(std::vector<std::string> args) {
    test::ProcessOptions options;
    options.argv = {ORVANTA_PUBLISH_EXE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The tool runs inside the test folder, so the tests can pass relative names such as
    // "release.key", and the error texts they expect hold the same short names.
    options.cwd = dir_.path();
    options.stdout_file = dir_ / "stdout.txt";
    options.stderr_file = dir_ / "stderr.txt";
    const int code = test::run_command(options, nullptr, std::chrono::seconds(30));
    // The next run writes to the same two files, so their contents are copied into strings before
    // this returns.
    return ToolRun{code, read_file(dir_ / "stdout.txt"), read_file(dir_ / "stderr.txt")};
  }

  // Follows links, since it uses stat. The mask drops the file type and keeps the permission bits:
  // a regular file's 0100600 becomes 0600. If stat fails, the zeroed struct gives 0 and the test
  // is marked as failed.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  // The public key printed by a successful keygen of `name`.
  std::string keygen(const std::string& name) {
    const ToolRun run = publish({"keygen", "--secret-key", name});
    EXPECT_EQ(run.code, 0) << run.err;
    // 64 hexadecimal digits and one line feed make 65 characters; the line feed is cut off below,
    // so callers get the bare key.
    EXPECT_EQ(run.out.size(), 65u);
    return run.out.substr(0, 64);
  }

  TempDir dir_;
};

TEST_F(PublishKeysTest, KeygenWritesAPrivateKeyFileAndPrintsOnlyThePublicKey) {
  // A permissive umask must not widen the key file's mode.
  const mode_t old_umask = ::umask(0);
  // The umask is inherited by a child process, so setting it to 0 here reaches the tool. With no
  // bits masked, the 0600 checked below can come only from the mode the tool asks for.
  const ToolRun run = publish({"keygen", "--secret-key", "release.key"});
  ::umask(old_umask);

  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.size(), 65u);
  EXPECT_EQ(run.out.back(), '\n');
  const std::string printed = run.out.substr(0, 64);
  // Only lower-case digits pass, although a key file may hold upper-case ones.
  EXPECT_EQ(printed.find_first_not_of("0123456789abcdef"), std::string::npos) << printed;
  EXPECT_TRUE(decode_public_key(printed).has_value());

  const fs::path key_file = dir_ / "release.key";
  EXPECT_EQ(mode_of(key_file), 0600u);
  const std::string content = read_file(key_file);
  ASSERT_EQ(content.size(), 65u);
  auto seed = decode_hex(content.substr(0, 64));
  ASSERT_TRUE(seed.has_value());
  // A span of fixed size trusts the pointer and checks no length. The size check above makes sure
  // that 64 digits were decoded, which give 32 bytes.
  const SecretKey key(std::span<const unsigned char, SECRET_SEED_BYTES>(seed->data(), SECRET_SEED_BYTES));
  EXPECT_EQ(public_key_hex(key.public_key()), printed) << "the printed key is the file's public half";
  EXPECT_EQ(run.out.find(content.substr(0, 64)), std::string::npos) << "the secret is never printed";

  // Two runs make two different keys.
  EXPECT_NE(keygen("second.key"), printed);
}

TEST_F(PublishKeysTest, KeygenNeverReplacesAnExistingFile) {
  const std::string old_content = "keep me\n";
  write_file(dir_ / "existing.key", old_content);
  // The link's target does not exist. A tool that looked for the file through the link would find
  // nothing and create elsewhere.key behind it, so the link itself has to count as an existing
  // file.
  fs::create_symlink(dir_ / "elsewhere.key", dir_ / "dangling.key");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit code 1 stands for a command that was understood but could not be done, and 2 for wrong
  // usage, where the usage line is the whole message.
  const Case cases[] = {
      {"an existing file",
       {"keygen", "--secret-key", "existing.key"},
       1,
       "orvanta-publish keygen: existing.key: already exists - refusing to overwrite it\n"},
      {"a link to a file that does not exist yet",
       {"keygen", "--secret-key", "dangling.key"},
       1,
       "orvanta-publish keygen: dangling.key: already exists - refusing to overwrite it\n"},
      {"a folder that does not exist",
       {"keygen", "--secret-key", "no/such/dir.key"},
       1,
       "orvanta-publish keygen: no/such/dir.key: No such file or directory (os error 2)\n"},
      {"no file named", {"keygen"}, 2, "usage: orvanta-publish keygen --key SECRET_KEY_FILE\n"},
      {"an unknown option",
       {"keygen", "--key", "a.key", "--force"},
       2,
       "usage: orvanta-publish keygen --key SECRET_KEY_FILE\n"},
      {"the file named twice, under both names",
       {"keygen", "--key", "a.key", "--secret-key", "a.key"},
       2,
       "usage: orvanta-publish keygen --key SECRET_KEY_FILE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = publish(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(read_file(dir_ / "existing.key"), old_content);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.key"));
  // The usage cases name a.key, so its absence shows that the arguments are judged before a key is
  // written.
  EXPECT_FALSE(fs::exists(dir_ / "a.key"));
}

// --key names the secret-key file in every command, and --secret-key, its
// older name, does the same.
TEST_F(PublishKeysTest, EveryCommandTakesTheKeyFileAsKeyOrSecretKey) {
  const std::string public_key = keygen("release.key");
  write_file(dir_ / "file.txt", "signed");
  // The release below is for game 0, which needs this file at the top of its build.
  write_file(dir_ / "build/Orvanta Racing.exe", "game");
  struct Case {
    std::vector<std::string> args;  // the key option follows
    std::string out;
  };
  // The expected output is only a prefix. The empty one for sign matches whatever is printed, so
  // that command is judged by its exit code here and by the signature check at the end of the
  // test.
  const Case cases[] = {
      {{"pubkey"}, public_key + "\n"},
      {{"sign", "file.txt"}, ""},
      {{"release", "build", "--tree", "tree", "--game", "0", "--version", "1"}, "published 1: "},
  };
  for (const std::string option : {"--key", "--secret-key"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(option + " " + c.args[0]);
      // The second round publishes version 1 again, which would be refused as not higher than the
      // current release if the first round's tree were still there.
      fs::remove_all(dir_ / "tree");
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {option, "release.key"});
      const ToolRun run = publish(args);
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    }
    // The option becomes part of the name, giving made--key.key and made--secret-key.key, so the
    // second keygen does not meet the first one's file.
    const ToolRun made = publish({"keygen", option, "made" + option + ".key"});
    EXPECT_EQ(made.code, 0) << made.err;
    EXPECT_EQ(mode_of(dir_ / ("made" + option + ".key")), 0600u);
  }
  // Both rounds signed file.txt, so the signature read here is the one written last, with
  // --secret-key.
  EXPECT_TRUE(verify_descriptor("/file.txt", "signed", read_file(dir_ / "file.txt.sig"), public_key).has_value());
}

TEST_F(PublishKeysTest, SignWritesTheSignatureOfTheExactBytes) {
  const std::string public_key = keygen("release.key");
  // No final newline, CRLF and a NUL: signed exactly as they are.
  const std::string body = std::string("{\"version\":\"1.4.2\",\r\n\"x\":\"\0\"}", 26);
  write_file(dir_ / "releases/latest.json", body);
  // A signature already there has to be replaced as a whole: this text is 16 bytes long, and the
  // result must have the length of a real signature.
  write_file(dir_ / "releases/latest.json.sig", "an old signature");

  const ToolRun run = publish({"sign", "releases/latest.json", "--key", "release.key"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  const std::string signature = read_file(dir_ / "releases/latest.json.sig");
  ASSERT_EQ(signature.size(), SIGNATURE_BYTES);
  EXPECT_FALSE(fs::exists(dir_ / "releases/latest.json.sig.tmp"));
  auto verified = verify_descriptor("/releases/latest.json", body, signature, public_key);
  EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error());
  // One line feed more than was signed must be enough to fail, so neither side may trim or
  // normalise the text.
  auto with_newline = verify_descriptor("/releases/latest.json", body + "\n", signature, public_key);
  ASSERT_FALSE(with_newline.has_value());
  EXPECT_EQ(with_newline.error(), "SIGNATURE INVALID for /releases/latest.json - refusing to continue");

  // The option may also come first.
  write_file(dir_ / "manifest.json", "{}");
  ASSERT_EQ(publish({"sign", "--key", "release.key", "manifest.json"}).code, 0);
  EXPECT_TRUE(verify_descriptor("/manifest.json", "{}", read_file(dir_ / "manifest.json.sig"), public_key).has_value());
}

TEST_F(PublishKeysTest, SignRefusesAKeyFileOthersCanRead) {
  keygen("release.key");
  write_file(dir_ / "latest.json", "{}");
  write_file(dir_ / "not-a-key", "hello\n");
  ::chmod((dir_ / "not-a-key").c_str(), 0600);

  struct Case {
    const char* name;
    // Set before each run, also for the cases that use another key file, so a mode from an earlier
    // case does not carry over.
    unsigned mode;  // of release.key
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<std::string> sign = {"sign", "latest.json", "--key", "release.key"};
  // The modes test the group and the others bits separately: 0640 opens only the group's, 0604
  // only the others'. Either is enough for a refusal, while 0400 shows that the owner's write bit
  // is not needed.
  const Case cases[] = {
      {"world-readable", 0644, sign, 1,
       "orvanta-publish sign: release.key: secret key file is readable by others (mode 0644) - refusing to use it; "
       "make it private with chmod 600\n"},
      {"group-readable", 0640, sign, 1,
       "orvanta-publish sign: release.key: secret key file is readable by others (mode 0640) - refusing to use it; "
       "make it private with chmod 600\n"},
      {"readable by others only", 0604, sign, 1,
       "orvanta-publish sign: release.key: secret key file is readable by others (mode 0604) - refusing to use it; "
       "make it private with chmod 600\n"},
      {"owner read-only", 0400, sign, 0, ""},
      {"owner read-write", 0600, sign, 0, ""},
      {"not a key",
       0600,
       {"sign", "latest.json", "--key", "not-a-key"},
       1,
       "orvanta-publish sign: not-a-key: not a secret key file (expected 64 hexadecimal digits)\n"},
      {"a missing key file",
       0600,
       {"sign", "latest.json", "--key", "missing.key"},
       1,
       "orvanta-publish sign: missing.key: No such file or directory (os error 2)\n"},
      {"a missing file to sign",
       0600,
       {"sign", "missing.json", "--key", "release.key"},
       1,
       "orvanta-publish sign: missing.json: No such file or directory (os error 2)\n"},
      {"no key named", 0600, {"sign", "latest.json"}, 2, "usage: orvanta-publish sign FILE --key SECRET_KEY_FILE\n"},
      {"two files",
       0600,
       {"sign", "a", "b", "--key", "release.key"},
       2,
       "usage: orvanta-publish sign FILE --key SECRET_KEY_FILE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cases succeed and leave a signature. Without this a later refusal would seem to have
    // signed.
    fs::remove(dir_ / "latest.json.sig");
    ASSERT_EQ(::chmod((dir_ / "release.key").c_str(), c.mode), 0);
    const ToolRun run = publish(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(fs::exists(dir_ / "latest.json.sig"), c.code == 0 && c.args[1] == "latest.json");
  }
}

// A key file is 64 hexadecimal digits of the seed and at most one final line
// feed; anything else is refused before any key is made from it.
TEST_F(PublishKeysTest, SignTakesAKeyFileOf64HexDigitsOnly) {
  // RFC 8032's first test key.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // The public half is written down rather than derived, so a signature that verifies against it
  // shows that the seed was read digit by digit as given.
  const std::string public_key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = seed;
  // Moves a to f into upper case and leaves the decimal digits alone: 'd' - 'a' + 'A' is 'D'.
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  write_file(dir_ / "latest.json", "{}");
  const std::string refused = "orvanta-publish sign: key: not a secret key file (expected 64 hexadecimal digits)\n";

  struct Case {
    const char* name;
    std::string content;
    bool accepted;
  };
  // The bad contents often keep the right length, so a length check alone would let them through.
  // The blank gives 32 + 1 + 31 = 64 characters before the line feed, and the line feed among the
  // digits gives 32 + 1 + 32 = 65 in all, as many as a good file.
  const Case cases[] = {
      {"as keygen writes it", seed + "\n", true},
      {"without the final line feed", seed, true},
      {"upper-case digits", upper + "\n", true},
      {"empty", "", false},
      {"only a line feed", "\n", false},
      {"63 digits", seed.substr(1) + "\n", false},
      {"62 digits", seed.substr(2) + "\n", false},
      {"65 digits", seed + "0\n", false},
      {"66 digits", seed + "00\n", false},
      {"a letter past f", seed.substr(0, 63) + "g\n", false},
      {"a blank among the digits", seed.substr(0, 32) + " " + seed.substr(33) + "\n", false},
      {"a line feed among the digits", seed.substr(0, 32) + "\n" + seed.substr(32), false},
      {"a CR LF ending", seed + "\r\n", false},
      {"two line feeds", seed + "\n\n", false},
      {"a leading blank", " " + seed + "\n", false},
      {"a NUL among the digits", seed.substr(0, 10) + std::string(1, '\0') + seed.substr(11) + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "key");
    fs::remove(dir_ / "latest.json.sig");
    write_file(dir_ / "key", c.content);
    // The mode is made private first, because a readable file would be refused for its mode and
    // its content would go untested.
    ASSERT_EQ(::chmod((dir_ / "key").c_str(), 0600), 0);
    const ToolRun run = publish({"sign", "latest.json", "--key", "key"});
    if (c.accepted) {
      EXPECT_EQ(run.code, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(verify_descriptor("/latest.json", "{}", read_file(dir_ / "latest.json.sig"), public_key).has_value());
    } else {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, refused);
      EXPECT_FALSE(fs::exists(dir_ / "latest.json.sig"));
    }
  }
}

}  // namespace
}  // namespace orvanta
#endif  // _WIN32
