// orvanta-publish validate, run as the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::test {
namespace {

struct ToolRun {
  int code;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Output is read back only after run_command has returned. The two file names are fixed inside
// `dir`, so runs sharing a directory must follow one another, as the loops below do.
ToolRun publish(const TempDir& dir, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {ORVANTA_PUBLISH_EXE};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdout_file = dir / "stdout";
  o.stderr_file = dir / "stderr";
  const int code = run_command(o, nullptr, std::chrono::seconds(30));
  return {code, read_file(dir / "stdout"), read_file(dir / "stderr")};
}

TEST(PublishValidate, PrintsOkOrTheReadersTextAndExitCode) {
  TempDir dir;
  write_file(dir / "latest.json",
             "{\n  \"version\": \"1.4.2\",\n  \"manifest\": \"/releases/1.4.2/manifest.json\"\n}\n");
  write_file(dir / "cut.json", "{\n  \"version\": \"1.0.0\"\n}");
  // Nine bytes, so the closing bracket is column 9. Arrays are read by position: this single
  // element gives length 1 for Latest but 2 for Manifest.
  write_file(dir / "short.json", "[\"1.4.2\"]");
  write_file(dir / "bom.json", "\xEF\xBB\xBF[\"1\",\"m\"]");
  // The file holds a backslash and an n, not a real line break. Null is accepted in second place;
  // the fifth value should be a number, and its closing quote is column 24.
  write_file(dir / "quoted.json", "[\"1\",null,\"r\",\"/\",\"a\\nb\"]");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  // A document that fails validation exits with 1 and is reported on standard output, so standard
  // error stays empty in every case.
  const Case cases[] = {
      {{"validate", "latest", (dir / "latest.json").string()}, 0, "ok\n"},
      {{"validate", "latest", (dir / "cut.json").string()}, 1, "missing field `manifest` at line 3 column 1\n"},
      {{"validate", "manifest", (dir / "short.json").string()},
       1,
       "invalid length 2, expected struct Manifest with 6 elements at line 1 column 9\n"},
      {{"validate", "latest", (dir / "short.json").string()},
       1,
       "invalid length 1, expected struct Latest with 2 elements at line 1 column 9\n"},
      {{"validate", "manifest", (dir / "bom.json").string()}, 1, "expected value at line 1 column 1\n"},
      // An error text always fits on one line: line breaks in found texts are escaped.
      {{"validate", "manifest", (dir / "quoted.json").string()},
       1,
       "invalid type: string \"a\\nb\", expected u64 at line 1 column 24\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    const ToolRun r = publish(dir, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(PublishValidate, UsageErrorsAndUnreadableFiles) {
  TempDir dir;
  const std::string usage = "usage: orvanta-publish validate latest|manifest FILE\n";
  // The overall usage lists every command; validate's line is the one this test owns.
  const std::string overall = "usage: orvanta-publish COMMAND ARGS...\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Exit code 2 means a bad command line, 1 a file that cannot be opened. Arguments are checked
  // first: x.json is never created, yet its cases expect the usage text. In the odd file name,
  // byte 9b is not valid UTF-8 and is shown as a byte, while e2 80 ae decode to one character,
  // 202e.
  const Case cases[] = {
      {{"validate"}, 2, usage},
      {{"validate", "latest"}, 2, usage},
      {{"validate", "pointer", "x.json"}, 2, usage},
      {{"validate", "latest", "x.json", "extra"}, 2, usage},
      {{"validate", "latest", (dir / "missing.json").string()},
       1,
       (dir / "missing.json").string() + ": No such file or directory (os error 2)\n"},
      // What the tool prints goes through the escaper of every text that
      // leaves the program: a name cannot clear the screen or turn a line.
      {{"validate", "latest", (dir / "m\x1b[2J\x9b\xe2\x80\xae.json").string()},
       1,
       (dir / "m\\u{1b}[2J\\x9b\\u{202e}.json").string() + ": No such file or directory (os error 2)\n"},
      {{}, 2, overall},
      {{"frobnicate"}, 2, "orvanta-publish: unknown command `frobnicate`\n" + overall},
      {{"\x1b[2Jfrob\nnicate"}, 2, "orvanta-publish: unknown command `\\u{1b}[2Jfrob\\u{a}nicate`\n" + overall},
  };
  for (const auto& c : cases) {
    // One case has no arguments, so the whole vector is printed instead of single elements.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolRun r = publish(dir, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    // True for the three cases without a known command. More text follows the overall line, so the
    // expected text is compared as a prefix.
    if (c.err.ends_with(overall)) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_NE(r.err.find("            validate latest|manifest FILE\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

}  // namespace
}  // namespace orvanta::test
