/*
 * Runs check_release and fetch_verified against a real nginx whose document root is filled with
 * signed or deliberately broken release files, then compares results, exact error texts and the
 * server's access log. The fixture puts its signer's public key into the settings, so files from
 * put_signed verify until put replaces one half of a pair. Table cases depend on their order of
 * steps: clear the root, lay out the files, note the log size, call, then read the log from that
 * size. Reading the log sends a marker request of its own, which the next case's size already
 * includes.
 */
#include "updater/descriptors/release_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/release_signer.h"
#include "support/temp_dir.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::NginxServer;
using test::ReleaseSigner;
namespace fs = std::filesystem;

// Short enough that a hang fails quickly, long enough for a sanitizer build.
const TransportOptions kQuick{5000ms, 5000ms};

// manifest_json pairs these with sizes 3 and 0. The listed files are never put on the server: the
// tests only expect the entries back as written.
const char* const kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The same arguments give the same bytes, so a case can call this again to sign exactly what
// publish wrote, or change one argument to get a signature that does not fit. Nothing is escaped,
// so the arguments must not contain quotes or backslashes.
std::string latest_json(const std::string& version, const std::string& manifest) {
  return "{\n  \"version\": \"" + version + "\",\n  \"manifest\": \"" + manifest + "\"\n}\n";
}

// A manifest with two real files and enough padding in an unknown key that
// the server compresses it: the signature must hold for the decoded bytes.
std::string manifest_json(const std::string& version) {
  // The total of 3 is the sum of the two sizes below. The base URL stays under /releases even when
  // the manifest is published for another game, and the success test expects it so.
  return "{\n  \"version\": \"" + version + "\",\n  \"label\": \"Spring update\",\n  \"released\": \"2024-05-01\",\n" +
         "  \"base_url\": \"/releases/" + version + "/files/\",\n  \"total_bytes\": 3,\n" + "  \"notes\": \"" +
         std::string(4000, 'n') + "\",\n  \"files\": [\n" +
         "    { \"path\": \"data/version.txt\", \"size\": 3, \"sha256\": \"" + kAbcDigest + "\" },\n" +
         "    { \"path\": \"data/empty.cfg\", \"size\": 0, \"sha256\": \"" + kEmptyDigest + "\" }\n  ]\n}\n";
}

// For example, 1.2.0 gives /releases/1.2.0/manifest.json. The pointer document carries this path
// and the access log is compared with it.
std::string manifest_path(const std::string& version, const std::string& releases = "/releases") {
  return releases + "/" + version + "/manifest.json";
}

class ReleaseCheck : public ::testing::Test {
 protected:
  ReleaseCheck() { settings_.release_public_key = signer_.public_key_hex(); }

  // The leading slash has to go: joining a path with an absolute one discards the left side, and
  // the file would land outside the document root. Server paths must therefore start with a slash.
  fs::path on_disk(const std::string& server_path) const { return server_.root() / server_path.substr(1); }

  // Writes one file and leaves its signature partner alone, which is how cases break a pair that
  // publish has just laid out.
  void put(const std::string& server_path, const std::string& bytes) const {
    test::write_file(on_disk(server_path), bytes);
  }
  void put_signed(const std::string& server_path, const std::string& body) const {
    signer_.write_signed(server_.root(), server_path, body);
  }

  // A pointer document under `releases` for `version` and the manifest it
  // names, both signed.
  void publish(const std::string& releases, const std::string& version,
               const std::string& manifest_version = {}) const {
    put_signed(releases + "/latest.json", latest_json(version, manifest_path(version, releases)));
    // A separate manifest version changes only the text inside the manifest, not its path. With
    // 1.2.0 and 1.2, the file at /releases/1.2.0/manifest.json says 1.2, and both signatures still
    // hold.
    put_signed(manifest_path(version, releases), manifest_json(manifest_version.empty() ? version : manifest_version));
  }

  // Empties the document root, for the next case of a table.
  void clear_root() const {
    for (const auto& e : fs::directory_iterator(server_.root())) fs::remove_all(e.path());
  }

  // The access log from entry `from` on, complete: a marker request sent
  // afterwards is logged after everything before it.
  std::vector<test::AccessLogEntry> served_since(std::size_t from) const {
    // No test creates a file of this name. The result of the request is ignored, since only its
    // log entry counts.
    const std::string marker = "/end-of-case";
    (void)fetch_bytes(marker, settings_, kQuick);
    // Asks for an entry beyond `from`, because the last one before it may be the marker of the
    // previous case.
    auto log = server_.access_log(from + 1);
    while (log.empty() || log.back().uri != marker) {
      auto more = server_.access_log(log.size() + 1);
      // A log that did not grow ends the wait with a test failure instead of looping forever.
      if (more.size() == log.size()) {
        ADD_FAILURE() << "the marker request never reached the access log";
        break;
      }
      log = std::move(more);
    }
    if (!log.empty() && log.back().uri == marker) log.pop_back();
    // The marker is already dropped here. If the first case made four requests, its marker was the
    // fifth entry, so the second case starts at 5 and gets entries 5 to 8. The minimum keeps the
    // start inside a log that came back shorter than `from`.
    return {log.begin() + static_cast<std::ptrdiff_t>(std::min(from, log.size())), log.end()};
  }
  std::vector<std::string> uris_since(std::size_t from) const {
    std::vector<std::string> uris;
    for (const auto& e : served_since(from)) uris.push_back(e.uri);
    return uris;
  }
  std::size_t log_size() const { return server_.access_log().size(); }
  // Expected GET errors name both the server path and this full address.
  std::string url(const std::string& path) const { return server_.base_url() + path; }

  // Declaration order matters: settings_ is initialized from server_, and the constructor body
  // then adds the key from signer_.
  NginxServer server_;
  ReleaseSigner signer_;
  Settings settings_ = server_.settings();
};

TEST_F(ReleaseCheck, SucceedsWithExactlyFourRequestsForEveryAcceptedInstalledVersion) {
  struct Case {
    const char* name;
    std::string releases;
    std::string server_version;
    std::optional<std::string> installed;
  };
  const Case cases[] = {
      {"nothing installed", "/releases", "1.4.2", std::nullopt},
      {"the second game, same key", "/releases-ovb", "1.4.2", std::nullopt},
      {"the same version", "/releases", "1.4.2", "1.4.2"},
      {"an older version", "/releases", "1.10.0", "1.9.0"},
      {"1.2 and 1.2.0 are equal triples", "/releases", "1.2.0", "1.2"},
      {"a fourth piece is ignored", "/releases", "1.2.3.0", "1.2.3.4"},
      {"an installed text without numbers", "/releases", "0.0.1", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_root();
    publish(c.releases, c.server_version);
    // Counted after the files are laid out and right before the call, so the entries from here on
    // belong to this case.
    const std::size_t before = log_size();

    auto manifest = check_release(c.releases, c.installed, settings_, kQuick);

    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version, c.server_version);
    EXPECT_EQ(manifest->label, "Spring update");
    EXPECT_EQ(manifest->released, "2024-05-01");
    EXPECT_EQ(manifest->base_url, "/releases/" + c.server_version + "/files/");
    EXPECT_EQ(manifest->total_bytes, 3u);
    const std::vector<FileEntry> files = {{"data/version.txt", 3, kAbcDigest}, {"data/empty.cfg", 0, kEmptyDigest}};
    EXPECT_EQ(manifest->files, files);

    const auto served = served_since(before);
    const std::string pointer = c.releases + "/latest.json";
    const std::string m = manifest_path(c.server_version, c.releases);
    // Each document is followed by its signature, and the manifest is requested only after the
    // pointer document's pair.
    const std::vector<std::string> expected = {pointer, pointer + ".sig", m, m + ".sig"};
    // Must stop the test on a mismatch, since the loop and the checks on served[2] index by
    // position.
    ASSERT_EQ(served.size(), expected.size());
    for (std::size_t i = 0; i < served.size(); ++i) {
      SCOPED_TRACE(expected[i]);
      EXPECT_EQ(served[i].uri, expected[i]);
      EXPECT_EQ(served[i].status, 200);
      EXPECT_EQ(served[i].user, "ovr");
    }
    // The manifest came compressed and its signature still held: it is
    // checked over the decoded bytes.
    EXPECT_EQ(served[2].accept_encoding, "gzip");
    // The padding alone is 4000 bytes of one letter, so a body sent uncompressed could not be
    // smaller than the text.
    EXPECT_LT(served[2].body_bytes, manifest_json(c.server_version).size());
  }
}

TEST_F(ReleaseCheck, StopsAtTheFirstFailureWithItsTextUnchanged) {
  const std::string pointer = "/releases/latest.json";
  const std::string manifest = manifest_path("1.2.0");
  const std::string bad_sig = "SIGNATURE INVALID for /releases/latest.json - refusing to continue";
  const std::string valid_key = signer_.public_key_hex();
  // The expected request lists show how far a check got. Key and downgrade errors also come after
  // both pointer requests, but before the manifest is asked for.
  const std::vector<std::string> pointer_pair = {pointer, pointer + ".sig"};
  const std::vector<std::string> all_four = {pointer, pointer + ".sig", manifest, manifest + ".sig"};

  struct Case {
    const char* name;
    std::function<void()> prepare;  // lays out the document root
    std::optional<std::string> installed;
    std::string key;
    std::string expected;
    std::vector<std::string> requested;
  };
  // Cutting one digit from the key leaves an odd count, cutting two leaves 31 bytes, and replacing
  // the first digit with g keeps the length, so each case reaches a different error.
  const Case cases[] = {
      // Before the manifest.
      {"a game not released yet",
       [] {},
       std::nullopt,
       valid_key,
       "GET /releases/latest.json: " + url(pointer) + ": status code 404",
       {pointer}},
      {"a downgrade, compared as numbers", [&] { publish("/releases", "1.9.0"); }, "1.10.0", valid_key,
       "server offers 1.9.0 but 1.10.0 is installed - refusing downgrade", pointer_pair},
      {"a server version without numbers", [&] { publish("/releases", "beta"); }, "1.0.0", valid_key,
       "server offers beta but 1.0.0 is installed - refusing downgrade", pointer_pair},
      {"another descriptor's signature",
       [&] {
         publish("/releases", "1.2.0");
         // A genuine signature from the right key, but over a pointer document for 1.2.1.
         put(pointer + ".sig", signer_.sign(latest_json("1.2.1", manifest_path("1.2.1"))));
       },
       std::nullopt, valid_key, bad_sig, pointer_pair},
      {"a final newline added after signing",
       [&] {
         publish("/releases", "1.2.0");
         put(pointer, latest_json("1.2.0", manifest) + "\n");
       },
       std::nullopt, valid_key, bad_sig, pointer_pair},
      {"signed with another key",
       [&] {
         publish("/releases", "1.2.0");
         // A new ReleaseSigner has its own key, so the signature is well formed but does not match
         // the configured one.
         put(pointer + ".sig", ReleaseSigner().sign(latest_json("1.2.0", manifest)));
       },
       std::nullopt, valid_key, bad_sig, pointer_pair},
      {"a signature with a trailing newline",
       [&] {
         publish("/releases", "1.2.0");
         // 64 bytes plus the newline make 65, which still fits the read limit, so the length check
         // reports it. The 128 hex digits of the next case exceed the limit and fail while being
         // read.
         put(pointer + ".sig", signer_.sign(latest_json("1.2.0", manifest)) + "\n");
       },
       std::nullopt, valid_key, "/releases/latest.json.sig: expected 64 bytes, got 65", pointer_pair},
      // A signature file is read up to one byte past a signature's length.
      {"a signature written as 128 hex digits",
       [&] {
         publish("/releases", "1.2.0");
         const std::string raw = signer_.sign(latest_json("1.2.0", manifest));
         static constexpr char kHex[] = "0123456789abcdef";
         std::string hex;
         // Going through unsigned char keeps the index from turning negative for bytes above 127.
         // Byte af becomes the digits a and f.
         for (unsigned char b : raw) hex += std::string{kHex[b >> 4], kHex[b & 15]};
         put(pointer + ".sig", hex);
       },
       std::nullopt, valid_key, "read /releases/latest.json.sig: response body larger than 65 bytes", pointer_pair},
      {"an empty signature file",
       [&] {
         publish("/releases", "1.2.0");
         put(pointer + ".sig", "");
       },
       std::nullopt, valid_key, "/releases/latest.json.sig: expected 64 bytes, got 0", pointer_pair},
      {"no signature file",
       [&] {
         publish("/releases", "1.2.0");
         fs::remove(on_disk(pointer + ".sig"));
       },
       std::nullopt, valid_key, "GET /releases/latest.json.sig: " + url(pointer + ".sig") + ": status code 404",
       pointer_pair},
      {"a key with an odd number of digits", [&] { publish("/releases", "1.2.0"); }, std::nullopt, valid_key.substr(1),
       "Odd number of digits", pointer_pair},
      {"a key with a letter that is no digit", [&] { publish("/releases", "1.2.0"); }, std::nullopt,
       "g" + valid_key.substr(1), "Invalid character 'g' at position 0", pointer_pair},
      {"a key of 31 bytes", [&] { publish("/releases", "1.2.0"); }, std::nullopt, valid_key.substr(2),
       "bad pubkey length", pointer_pair},
      {"a key that is no curve point", [&] { publish("/releases", "1.2.0"); }, std::nullopt,
       "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "signature error: Cannot decompress Edwards point", pointer_pair},
      {"a pointer document that does not parse", [&] { put_signed(pointer, "{\"version\":\"1.0.0\"}"); }, std::nullopt,
       valid_key, "missing field `manifest` at line 1 column 19", pointer_pair},
      // After the pointer document.
      {"a pointer naming a missing manifest",
       [&] { put_signed(pointer, latest_json("1.2.0", manifest)); },
       std::nullopt,
       valid_key,
       "GET " + manifest + ": " + url(manifest) + ": status code 404",
       {pointer, pointer + ".sig", manifest}},
      {"a manifest whose signature fails",
       [&] {
         publish("/releases", "1.2.0");
         put(manifest + ".sig", signer_.sign(manifest_json("1.2.1")));
       },
       std::nullopt, valid_key, "SIGNATURE INVALID for " + manifest + " - refusing to continue", all_four},
      {"a manifest without signature",
       [&] {
         publish("/releases", "1.2.0");
         fs::remove(on_disk(manifest + ".sig"));
       },
       std::nullopt, valid_key, "GET " + manifest + ".sig: " + url(manifest + ".sig") + ": status code 404", all_four},
      {"versions that differ only in writing", [&] { publish("/releases", "1.2.0", "1.2"); }, std::nullopt, valid_key,
       "manifest version does not match latest.json", all_four},
      {"a manifest that does not parse",
       [&] {
         put_signed(pointer, latest_json("1.2.0", manifest));
         // The signature is valid here, so the error comes from parsing, which happens only after
         // the manifest's signature has been fetched.
         put_signed(manifest, "[\"1.4.2\"]");
       },
       std::nullopt, valid_key, "invalid length 2, expected struct Manifest with 6 elements at line 1 column 9",
       all_four},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_root();
    c.prepare();
    // Works on a copy, so a broken key does not carry over into the next case.
    Settings s = settings_;
    s.release_public_key = c.key;
    const std::size_t before = log_size();

    auto result = check_release("/releases", c.installed, s, kQuick);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
    // Also proves that nothing more was requested after the failure.
    EXPECT_EQ(uris_since(before), c.requested);
  }
}

TEST_F(ReleaseCheck, FetchVerifiedReturnsTheExactBytesThatWereSigned) {
  // Line endings, a byte-order mark and trailing blanks are part of what was
  // signed and come back untouched.
  const std::string body = "\xef\xbb\xbf{\r\n\"version\": \"1.0.0\" }  \n\n";
  // The byte-order mark makes this invalid as JSON, so success also shows that fetch_verified does
  // not parse what it returns.
  put_signed("/releases/latest.json", body);
  auto bytes = fetch_verified("/releases/latest.json", settings_, kQuick);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(*bytes, body);
}

TEST_F(ReleaseCheck, WrongCredentialsAreAStatusErrorWithoutA404) {
  publish("/releases", "1.2.0");
  Settings s = settings_;
  // The files exist and are signed, so the credentials are the only thing that can fail.
  s.download_password = "Wrong0Password0For0N";
  auto result = check_release("/releases", std::nullopt, s, kQuick);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "GET /releases/latest.json: " + url("/releases/latest.json") + ": status code 401");
  // The error text quotes the address, and the password must not show up in it.
  EXPECT_EQ(result.error().find(s.download_password), std::string::npos);
}

}  // namespace
}  // namespace orvanta
