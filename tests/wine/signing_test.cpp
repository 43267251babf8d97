// scripts/sign-windows on copies of the Windows programs, with a throw-away
// code-signing certificate made here: osslsigncode verifies what it signed,
// and a single changed byte breaks the signature.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"
#include "wine_support.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int run(std::vector<std::string> argv, std::string* out = nullptr) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return run_command(o, out, 120s);
}

int verify(const fs::path& file, const fs::path& ca, std::string* out) {
  return run({"/usr/bin/osslsigncode", "verify", "-CAfile", ca.string(), "-in", file.string()}, out);
}

TEST(SignWindows, SignsWhatVerifiesAndAChangedByteFails) {
  if (!windows_build_present() || !fs::exists(windows_bin() / "Orvanta Launcher Setup.exe")) {
    GTEST_SKIP() << "no Windows build with its installer (scripts/build-windows)";
  }
  TempDir dir;
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  std::string out;
  ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "2", "-subj",
                 "/CN=Orvanta test publisher", "-addext", "keyUsage=critical,digitalSignature", "-addext",
                 "extendedKeyUsage=codeSigning", "-keyout", key.string(), "-out", cert.string()},
                &out),
            0)
      << out;

  const std::vector<std::string> names = {"Orvanta Launcher.exe", "orvanta-update.exe", "Orvanta Launcher Setup.exe"};
  std::vector<std::string> argv = {ORVANTA_SOURCE_DIR "/scripts/sign-windows", cert.string(), key.string()};
  for (const auto& n : names) {
    fs::copy_file(windows_bin() / n, dir / n);
    argv.push_back((dir / n).string());
  }
  ASSERT_EQ(run(argv, &out), 0) << out;
  std::vector<std::uintmax_t> sizes;
  for (const auto& n : names) sizes.push_back(fs::file_size(dir / n));
  // Signing again replaces the signature rather than nesting a second one.
  ASSERT_EQ(run(argv, &out), 0) << out;
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fs::file_size(dir / names[i]), sizes[i]) << names[i];

  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(verify(dir / n, cert, &out), 0) << out;
    EXPECT_NE(out.find("Signature verification: ok"), std::string::npos) << out;
  }

  // One byte of the program's code changed after signing.
  std::string bytes = read_file(dir / names[0]);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  write_file(dir / names[0], bytes);
  EXPECT_NE(verify(dir / names[0], cert, &out), 0) << out;
}

}  // namespace
}  // namespace orvanta::test
