// scripts/sign-windows on copies of the Windows programs, with a throw-away
// code-signing certificate made here: osslsigncode verifies what it signed,
// and a single changed byte breaks the signature; an installer made while
// signing packs a signed uninstaller.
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

// A throw-away code-signing certificate and its key in `dir`.
void make_certificate(const fs::path& cert, const fs::path& key) {
  std::string out;
  ASSERT_EQ(run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "2", "-subj",
                 "/CN=Orvanta test publisher", "-addext", "keyUsage=critical,digitalSignature", "-addext",
                 "extendedKeyUsage=codeSigning", "-keyout", key.string(), "-out", cert.string()},
                &out),
            0)
      << out;
}

TEST(SignWindows, SignsWhatVerifiesAndAChangedByteFails) {
  if (!windows_build_present() || !fs::exists(windows_bin() / "Orvanta Launcher Setup.exe")) {
    GTEST_SKIP() << "no Windows build with its installer (scripts/build-windows)";
  }
  TempDir dir;
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  ASSERT_NO_FATAL_FAILURE(make_certificate(cert, key));
  std::string out;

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

TEST(SignWindows, AnInstallerMadeWhileSigningPacksASignedUninstaller) {
  if (!windows_build_present() || !fs::exists(windows_bin() / "resources" / "icon.ico")) {
    GTEST_SKIP() << "no Windows build with its installer (scripts/build-windows)";
  }
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "wine's programs need the test command's X display";
  TempDir dir;
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  ASSERT_NO_FATAL_FAILURE(make_certificate(cert, key));

  // makensis as the build's installer target runs it, with the hook's
  // certificate in the environment as scripts/sign-windows sets it when it
  // remakes the installer.
  const fs::path setup = dir / "Orvanta Launcher Setup.exe";
  ProcessOptions make;
  make.argv = {"/usr/bin/makensis", "-V2", "-DVERSION=1.0.0", "-DPUBLISHER=Orvanta",
               "-DLAUNCHER_EXE=" + (windows_bin() / "Orvanta Launcher.exe").string(),
               "-DSTARTER_EXE=" + (windows_bin() / "starter" / "Orvanta Launcher.exe").string(),
               "-DICON=" + (windows_bin() / "resources" / "icon.ico").string(),
               "-DWIZARD_BITMAP=" ORVANTA_SOURCE_DIR "/assets/installer_wizard.bmp", "-DOUTFILE=" + setup.string(),
               "-DSIGN_HOOK=" ORVANTA_SOURCE_DIR "/scripts/sign-windows", ORVANTA_SOURCE_DIR "/src/win32/installer.nsi"};
  make.set_env = {{"ORVANTA_SIGN_CERT", cert.string()}, {"ORVANTA_SIGN_KEY", key.string()}};
  std::string out;
  ASSERT_EQ(run_command(make, &out, 120s), 0) << out;

  // Installed (into a folder of its own, the entry removed again after), the
  // uninstaller carries the publisher's signature.
  const std::string chosen = "C:\\OrvantaTests\\Signed";
  const fs::path folder = unix_path(chosen);
  ASSERT_EQ(run_command(wine_command(setup, {"/S", "/D=" + chosen}), &out, 120s), 0) << out;
  ASSERT_TRUE(fs::exists(folder / "Uninstall.exe"));
  EXPECT_EQ(verify(folder / "Uninstall.exe", cert, &out), 0) << out;
  EXPECT_NE(out.find("Signature verification: ok"), std::string::npos) << out;

  ASSERT_EQ(run_command(wine_command(folder / "Uninstall.exe", {"/S"}), &out, 120s), 0) << out;
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 120s));
  fs::remove_all(folder.parent_path());
}

TEST(SignWindows, TheUninstallerHookSignsNothingUnlessAsked) {
  TempDir dir;
  write_file(dir / "Uninstall.exe", "not signed");
  ProcessOptions hook;
  hook.argv = {ORVANTA_SOURCE_DIR "/scripts/sign-windows", "--uninstaller", (dir / "Uninstall.exe").string()};
  hook.unset_env = {"ORVANTA_SIGN_CERT", "ORVANTA_SIGN_KEY"};
  std::string out;
  EXPECT_EQ(run_command(hook, &out, 60s), 0) << out;
  EXPECT_EQ(read_file(dir / "Uninstall.exe"), "not signed");
}

}  // namespace
}  // namespace orvanta::test
