/*
 * Drives the download of single files against a local HTTP server with scripted replies and checks
 * what is left behind: the returned error, the bytes in the part file, the Range header of the
 * requests, the waits between attempts and the progress events. A fixture holds the server, a
 * temporary install folder, the options and the event queue, and its sleep hook records waits
 * instead of taking them. Table tests reset the folder, queue and waits before a case and note how
 * many requests the server has seen, since that record keeps growing. The test at the end repeats
 * a resume against nginx, so that range handling is not judged by the scripted server alone.
 */
#include "updater/fetch/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater/install/replace.h"
#include "updater/install/verify.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using test::FaultServer;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
namespace reply = test::reply;
using Sleeps = std::vector<std::chrono::milliseconds>;

// The read limit is swapped for 400 ms by the case with a stalled body and put back right after
// that download.
const TransportOptions kQuick{5000ms, 5000ms};
const std::string kBase = "/releases/1.0.0/files/";
// The wait after a failed attempt is 2000 ms times the attempt's number, and the fifth and last
// attempt is followed by one too. A run whose first attempt ended without a wait therefore starts
// its list at 4000 ms.
const Sleeps kBackoff = {2000ms, 4000ms, 6000ms, 8000ms, 10000ms};

// Gives two lower-case digits per byte, high half first, so 64 characters for SHA-256. The
// expected hash mismatch messages contain this text, so its case and digit order must match what
// the download prints.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Bytes whose pattern shows a shifted, repeated or lost piece. `seed` makes
// another file of the same length.
std::string pattern(std::size_t size, unsigned seed = 0) {
  std::string s(size, '\0');
  // The step of 7 makes neighbours differ, and i / 251 moves the letters on by one every 251
  // bytes, which breaks the plain 26-byte cycle. For seed 0, byte 0 is 'a', byte 1 is 'h' and byte
  // 251 is 'q' (1757 + 1 = 1758, remainder 16). Seeds that differ by less than 26 give files that
  // differ at every byte, so a mix of two contents cannot pass as either.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
  return s;
}

// Size and digest both come from `content`, so an entry is consistent in itself. A test creates a
// mismatch by serving other bytes than the ones it passes here.
FileEntry entry_for(const std::string& path, const std::string& content) {
  return FileEntry{path, content.size(), sha256_hex(content)};
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() { return test::free_port(); }

class Download : public ::testing::Test {
 protected:
  Download() {
    settings_ = server_.settings();
    // The options keep a pointer, so the settings must outlive the download, and a test that
    // points them elsewhere has to put this address back.
    options_.settings = &settings_;
    options_.transport = kQuick;
    // Recording the waits lets a test check their exact order and length without spending the
    // time: five back-offs alone would add up to 30 seconds.
    options_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    fs::create_directories(install());
  }

  fs::path install() const { return dir_ / "game"; }
  // The result is dereferenced without a check, so pass only manifest paths that local_path
  // accepts.
  fs::path local(const std::string& manifest_path) const { return *local_path(install(), manifest_path); }
  // The part name replaces the extension, so Game.exe and Game.dll both lead to Game.part.
  fs::path part(const std::string& manifest_path) const { return part_path(local(manifest_path)); }
  std::string url(const std::string& manifest_path) const { return server_.url(kBase + manifest_path); }
  // The path is registered exactly as given. A name that is percent-encoded in the request has to
  // be registered in its encoded form, straight on the server.
  void serve(const std::string& manifest_path, test::FaultHandler handler) {
    server_.on(kBase + manifest_path, std::move(handler));
  }

  // The update run's counters when this is the only file of the run.
  Result<void> download(const FileEntry& e) { return download(e, {0, e.size == 0 ? 1 : e.size}); }
  // The first counter is what earlier files of the run have contributed, the second the run's
  // total. The one-argument form passes a total of 1 for an empty file, because the fraction
  // divides by the total.
  Result<void> download(const FileEntry& e, DownloadProgress progress) {
    return download_file(e, local(e.path), kBase, channel_.first, progress, options_);
  }

  // The Progress events sent so far, taken from the queue.
  std::vector<event::Progress> progress_events() {
    std::vector<event::Progress> out;
    UpdateEvent e;
    // Stops at the first status other than Item and drops events of other kinds. Draining takes
    // the events out, so a second call returns only what was sent since.
    while (channel_.second.try_receive(e) == ReceiveStatus::Item) {
      if (auto* p = std::get_if<event::Progress>(&e)) out.push_back(*p);
    }
    return out;
  }

  // The Range header of each request from request `from` on ("" when absent).
  std::vector<std::string> ranges_since(std::size_t from = 0) const {
    std::vector<std::string> out;
    // The record covers the whole test, not just the current case, so callers pass the count they
    // noted before the download.
    const auto seen = server_.requests();
    for (std::size_t i = from; i < seen.size(); ++i) out.push_back(seen[i].header("Range").value_or(""));
    return out;
  }

  // Starts the next case of a table from an empty folder, queue and record.
  void next_case() {
    // Handlers and the request record stay as they are on the server. A case therefore installs
    // its own reply where it needs one and counts requests from a noted start.
    fs::remove_all(install());
    fs::create_directories(install());
    sleeps_.clear();
    (void)progress_events();
  }

  FaultServer server_;
  test::TempDir dir_;
  Settings settings_;
  DownloadOptions options_;
  Sleeps sleeps_;
  // The sender is `first` and goes into the download; the receiver is `second` and stays with the
  // test.
  std::pair<EventSender, EventReceiver> channel_ = make_channel<UpdateEvent>();
};

// Progress events of one attempt that starts with `from` bytes in the part
// file: one per chunk, counting up from there to `to`.
void expect_progress(const std::vector<event::Progress>& events, DownloadProgress counters, std::uint64_t from,
                     std::uint64_t to) {
  // An ASSERT leaves only this helper, not the test that called it. It still has to come first,
  // because front() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  std::uint64_t last = counters.bytes_done + from;
  // The subtraction is unsigned: an event below the expected start wraps to a huge number and
  // fails as well. With 5000 bytes done earlier and a part file of n bytes, the first event must
  // lie no more than one chunk above 5000 + n.
  EXPECT_LE(events.front().bytes_done - last, CHUNK_SIZE) << "the first chunk did not start from the part file";
  for (const auto& e : events) {
    EXPECT_GT(e.bytes_done, last);
    EXPECT_LE(e.bytes_done - last, CHUNK_SIZE);
    EXPECT_EQ(e.bytes_total, counters.bytes_total);
    // Exact float equality works here because both sides are the same division of the same two
    // numbers in float.
    EXPECT_EQ(e.fraction, static_cast<float>(e.bytes_done) / static_cast<float>(counters.bytes_total));
    last = e.bytes_done;
  }
  // The last event has to land exactly on the end, which shows that the final, shorter chunk was
  // reported too.
  EXPECT_EQ(last, counters.bytes_done + to);
}

TEST_F(Download, OneRequestStartsFromWhatThePartFileHolds) {
  // Several receive buffers long, so that resuming and truncating show.
  const std::string content = pattern(2 * CHUNK_SIZE + 12345);
  // Seventeen bytes past a chunk boundary, so a resume that rounds to whole chunks gives wrong
  // bytes. What remains is CHUNK_SIZE + 12328 bytes, so more than one chunk is still to come.
  const std::size_t n = CHUNK_SIZE + 17;
  const std::string range = "bytes=" + std::to_string(n) + "-";
  struct Case {
    const char* name;
    // No value means no file at all, while "" means a file of zero bytes. Both must lead to a
    // request without a Range header, not to "bytes=0-".
    std::optional<std::string> part_before;
    bool server_honours_range;
    std::string range_sent;
    // Where counting starts, which is not always the offset asked for: when the server answers a
    // range with the whole file, the request still says n but progress begins at 0.
    std::uint64_t progress_from;
  };
  const Case cases[] = {
      {"no part file", std::nullopt, true, "", 0},
      {"an empty part file", "", true, "", 0},
      {"a partial part file, 206", content.substr(0, n), true, range, n},
      // The bytes on disk differ from the file's: only a truncation to zero
      // and a write from byte 0 gives the right result.
      {"a partial part file, the server ignores the range", pattern(n, 5), false, range, 0},
  };
  const FileEntry entry = entry_for("Game.exe", content);
  // Another file of the run is already installed.
  const DownloadProgress counters{5000, 5000 + content.size() + 700};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    if (c.part_before) write_file(part("Game.exe"), *c.part_before);
    serve("Game.exe", reply::file(content, c.server_honours_range));
    const std::size_t before = server_.requests().size();

    auto result = download(entry, counters);

    ASSERT_TRUE(result) << result.error();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents, which are more
    // than two chunks long.
    EXPECT_TRUE(read_file(part("Game.exe")) == content) << "the part file differs";
    EXPECT_FALSE(fs::exists(local("Game.exe"))) << "moving it in is not the download's job";
    EXPECT_EQ(ranges_since(before), std::vector<std::string>{c.range_sent});
    EXPECT_EQ(server_.requests().back().target, kBase + "Game.exe");
    EXPECT_TRUE(server_.requests().back().header("Authorization").has_value());
    EXPECT_EQ(sleeps_, Sleeps{});
    expect_progress(progress_events(), counters, c.progress_from, content.size());
  }
}

// A missing part file and an empty entry both amount to 0 bytes, yet the file must not count as
// complete: one request has to go out so that a part file exists to be hashed. No chunk arrives,
// hence no progress event.
TEST_F(Download, EmptyFileIsFetchedOnceAndPassesTheDigestOfEmptyInput) {
  serve("data/empty.cfg", reply::file(""));
  auto result = download(entry_for("data/empty.cfg", ""));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(fs::is_regular_file(part("data/empty.cfg")));
  EXPECT_EQ(fs::file_size(part("data/empty.cfg")), 0u);
  EXPECT_EQ(ranges_since(), std::vector<std::string>{""});
  EXPECT_TRUE(progress_events().empty());
}

// Length alone decides that no request is needed at first, and the digest then decides whether the
// bytes are kept. A mismatch in bytes that were not fetched in this run is no error yet; it leads
// to one fetch from byte 0.
TEST_F(Download, CompletePartFileGoesStraightToTheDigestCheck) {
  const std::string content = pattern(70000);
  const std::string other = pattern(70000, 3);
  const FileEntry entry = entry_for("data/levels.pak", content);
  struct Case {
    const char* name;
    std::string part_before;
  };
  const Case cases[] = {
      {"the right bytes", content},
      // Left by a run of an older release: fetched once more, whole.
      {"other bytes of the same length", other},
  };
  serve("data/levels.pak", reply::file(content));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    const std::size_t before = server_.requests().size();
    write_file(part("data/levels.pak"), c.part_before);

    auto result = download(entry);

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_file(part("data/levels.pak")) == content);
    // Matching bytes cause neither a request nor a progress event. Stale ones cause exactly one
    // request, without a Range because the old part file no longer counts.
    const bool stale = c.part_before != content;
    EXPECT_EQ(ranges_since(before), stale ? std::vector<std::string>{""} : std::vector<std::string>{});
    EXPECT_EQ(progress_events().empty(), !stale);
  }
}

TEST_F(Download, WrongDigestDiscardsThePartSoTheNextRunStartsOver) {
  const std::string content = pattern(300000);
  const std::string damaged = pattern(300000, 1);
  // The good file comes second on purpose. If the first run retried after the mismatch, it would
  // receive this reply and succeed, and the assertion that it fails would catch that.
  serve("Game.exe", reply::sequence({reply::file(damaged), reply::file(content)}));
  const FileEntry entry = entry_for("Game.exe", content);

  auto first = download(entry);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(),
            "Game.exe: hash mismatch (expected " + entry.sha256 + ", got " + sha256_hex(damaged) + ") - discarded");
  EXPECT_FALSE(fs::exists(part("Game.exe")));

  auto second = download(entry);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(read_file(part("Game.exe")) == content);
  // The second request carries no Range either, which shows that nothing of the damaged 300000
  // bytes was carried over.
  EXPECT_EQ(ranges_since(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(sleeps_, Sleeps{});
}

TEST_F(Download, PartResumedFromAnEarlierRunIsFetchedOnceMoreWhenItsDigestFails) {
  // An interrupted download of an older release left the first bytes of
  // another content under the same part path.
  const std::string old_release = pattern(80000, 4);
  const std::string content = pattern(80000, 9);
  const std::string damaged = pattern(80000, 11);
  struct Case {
    const char* name;
    test::FaultHandler reply;
    std::string expected_error;  // "" for success
  };
  const Case cases[] = {
      {"the new release's file", reply::file(content), ""},
      // Fetched whole in this run and still wrong: that is the error.
      {"a server that keeps serving damaged bytes", reply::file(damaged),
       "Game.exe: hash mismatch (expected " + sha256_hex(content) + ", got " + sha256_hex(damaged) + ") - discarded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    serve("Game.exe", c.reply);
    const std::size_t before = server_.requests().size();
    // The request asks from byte 30000 and receives the other 50000 bytes. The result has the
    // right length of 80000 but mixes two contents, so only the digest can reveal it.
    write_file(part("Game.exe"), old_release.substr(0, 30000));

    auto result = download(entry_for("Game.exe", content));

    if (c.expected_error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(read_file(part("Game.exe")) == content);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected_error);
      EXPECT_FALSE(fs::exists(part("Game.exe")));
    }
    // One resumed request, then one for the whole file, and no third even if the digest fails
    // again. The error in the second case names the digest of the wholly fetched bytes, not that
    // of the mix.
    EXPECT_EQ(ranges_since(before), (std::vector<std::string>{"bytes=30000-", ""}));
    EXPECT_EQ(sleeps_, Sleeps{});
  }
}

// The part file holds 50005 bytes for a 50000-byte entry. Deleting it uses up the first attempt
// without a request or a wait, so attempts two to five make the four requests, and the waits run
// from 4000 to 10000 ms.
TEST_F(Download, PartFileLongerThanTheFileIsDeletedAndCostsAnAttempt) {
  const std::string content = pattern(50000);
  struct Case {
    const char* name;
    test::FaultHandler reply;
    std::string expected_error;  // "" for success
    std::size_t requests;
    Sleeps sleeps;
  };
  const Case cases[] = {
      {"the server delivers", reply::file(content), "", 1, {}},
      // Only four attempts are left for requests.
      {"the server keeps failing",
       reply::status(503),
       "GET Game.exe: " + url("Game.exe") + ": status code 503",
       4,
       {4000ms, 6000ms, 8000ms, 10000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    write_file(part("Game.exe"), content + "extra");
    serve("Game.exe", c.reply);
    const std::size_t before = server_.requests().size();

    auto result = download(entry_for("Game.exe", content));

    if (c.expected_error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_TRUE(read_file(part("Game.exe")) == content);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected_error);
    }
    EXPECT_EQ(ranges_since(before), std::vector<std::string>(c.requests, ""));
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

// 200 with a body that never ends: sends `piece` until the client goes away.
test::FaultHandler endless(std::string piece) {
  return [piece](const test::HttpRequest&, test::FaultConnection& connection) {
    // The head is given no body length, so the client cannot tell from it that too much is coming
    // and has to count the bytes as they arrive.
    if (!connection.send(test::response_head(200, {{"Connection", "close"}}))) return;
    // A failed send is the only way out of the loop, so the handler returns only once the client
    // has closed the connection.
    while (connection.send(piece)) {
    }
  };
}

// The entry lists 40000 bytes and the finite body has 40008. The surplus ends the download with no
// further wait, and 40001 bytes stay in the part file.
TEST_F(Download, BodyLongerThanTheFileStopsOneBytePastItsSizeAndSaysSo) {
  const std::string content = pattern(40000);
  const std::string longer = content + "and more";
  struct Case {
    const char* name;
    test::FaultHandler reply;
    std::string served;  // what the body begins with
    std::string expected_error;
    Sleeps sleeps;
  };
  // The check compares the first 40001 bytes of what was served with the part file, so one piece
  // must be at least that long.
  const std::string piece = pattern(CHUNK_SIZE, 5);
  const Case cases[] = {
      {"at the first attempt",
       reply::file(longer),
       longer,
       "Game.exe: the server sent more than the listed 40000 bytes",
       {}},
      // The failed attempt's text gives way to what ended the download.
      {"after a failed attempt",
       reply::sequence({reply::status(502), reply::file(longer)}),
       longer,
       "Game.exe: the server sent more than the listed 40000 bytes",
       {2000ms}},
      // A hostile server: without the stop it would fill the disk.
      {"a body without end", endless(piece), piece, "Game.exe: the server sent more than the listed 40000 bytes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    serve("Game.exe", c.reply);

    auto result = download(entry_for("Game.exe", content));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected_error);
    // One byte more than the file is kept: enough to know it is too long.
    EXPECT_EQ(fs::file_size(part("Game.exe")), content.size() + 1);
    EXPECT_TRUE(read_file(part("Game.exe")) == c.served.substr(0, content.size() + 1));
    EXPECT_EQ(sleeps_, c.sleeps);
    // The fraction goes past 1 with the surplus byte.
    const auto events = progress_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().bytes_done, content.size() + 1);
    // 40001 / 40000 is about 1.000025, which a float can still tell from 1.
    EXPECT_GT(events.back().fraction, 1.0f);
  }
}

// In each case five attempts fail and the fifth supplies the message: of the statuses 500, 502,
// 503, 504 and 429, the error names 429. The table also separates failures that are followed by a
// wait from short but complete replies, which are not.
TEST_F(Download, AttemptsUsedUpEndWithTheLastAttemptsMessage) {
  const std::string content = pattern(20000);
  const std::string head = content.substr(0, 1000);
  // The port is picked once, because the same address goes into the settings and into the expected
  // error text.
  const std::string refused_base = "https://127.0.0.1:" + std::to_string(closed_port());
  // A different status each time shows which attempt's text is reported.
  auto statuses = [] {
    return reply::sequence(
        {reply::status(500), reply::status(502), reply::status(503), reply::status(504), reply::status(429)});
  };
  // The first request finds no part file. Its reply leaves 1000 bytes, and none of the later
  // replies makes the file longer, so the other four requests all ask from byte 1000.
  const std::vector<std::string> resumed = {"", "bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=1000-"};
  struct Case {
    const char* name;
    FileEntry entry;
    std::optional<std::string> part_before;
    // Called once per case, so each case that uses the statuses gets a fresh sequence beginning
    // with 500.
    std::function<test::FaultHandler()> reply;
    bool refused;  // nothing listens on the server's port
    std::string expected_error;
    // What the server saw, which is nothing for refused connections although five attempts were
    // made; there only the waits show the count.
    std::vector<std::string> ranges;
    // The wait depends on the attempt's number, not on how many waits came before. With a server
    // file of 1000 bytes, the first attempt ends as a short read without a wait, and the four 416
    // replies then wait 4000 to 10000 ms.
    Sleeps sleeps;
    std::optional<std::string> part_after;  // none: no part file
  };
  const Case cases[] = {
      {"error statuses, the partial part file is kept", entry_for("Game.exe", content), content.substr(0, 7000),
       statuses, false, "GET Game.exe: " + url("Game.exe") + ": status code 429",
       std::vector<std::string>(5, "bytes=7000-"), kBackoff, content.substr(0, 7000)},
      // No part file is ever made, so there is nothing to hash afterwards.
      {"an empty file whose requests all fail", entry_for("empty.cfg", ""), std::nullopt, statuses, false,
       "GET empty.cfg: " + url("empty.cfg") + ": status code 429", std::vector<std::string>(5, ""), kBackoff,
       std::nullopt},
      {"refused connections",
       entry_for("Game.exe", content),
       std::nullopt,
       statuses,
       true,
       "GET Game.exe: " + refused_base + kBase +
           "Game.exe: Connection Failed: Connect error: Connection refused (os error 111)",
       {},
       kBackoff,
       std::nullopt},
      {"bodies cut short of their length", entry_for("Game.exe", content), std::nullopt,
       [&] { return reply::cut_short(head, content.size()); }, false,
       "Game.exe: response body closed before all bytes were read", resumed, kBackoff, head},
      // Complete responses, each truncating the part file again: no back-off.
      {"short bodies that ignore the range",
       entry_for("Game.exe", content),
       std::nullopt,
       [&] { return reply::status(200, head); },
       false,
       "Game.exe: short read (1000 of 20000 bytes)",
       resumed,
       {},
       head},
      // The server's copy is shorter than the manifest says: the resumed
      // request asks beyond its end.
      {"a server file shorter than its entry",
       entry_for("Game.exe", content),
       std::nullopt,
       [&] { return reply::file(head); },
       false,
       "GET Game.exe: " + url("Game.exe") + ": status code 416",
       resumed,
       {4000ms, 6000ms, 8000ms, 10000ms},
       head},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    if (c.part_before) write_file(part(c.entry.path), *c.part_before);
    serve(c.entry.path, c.reply());
    Settings refused_settings = settings_;
    refused_settings.download_base_url = refused_base;
    if (c.refused) options_.settings = &refused_settings;
    const std::size_t before = server_.requests().size();

    auto result = download(c.entry);
    // Put back before the asserts: they can leave the test, and the copy with the refused address
    // ends with this pass of the loop.
    options_.settings = &settings_;

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected_error);
    EXPECT_EQ(ranges_since(before), c.ranges);
    EXPECT_EQ(sleeps_, c.sleeps);
    if (c.part_after) {
      EXPECT_EQ(read_file(part(c.entry.path)), *c.part_after);
    } else {
      EXPECT_FALSE(fs::exists(part(c.entry.path)));
    }
  }
}

// In each case the first attempt fails in its own way and the second is given the good file. The
// run must then count as a success, with no trace of the first failure in the result.
TEST_F(Download, FailedAttemptIsResumedByTheNextOneAndItsMessageIsNotShown) {
  const std::string content = pattern(CHUNK_SIZE + 5000);
  const std::string head = content.substr(0, 1000);
  struct Case {
    const char* name;
    test::FaultHandler first_reply;
    std::chrono::milliseconds read_timeout;
    // The replies that deliver 1000 bytes before failing leave them in the part file, even after a
    // time-out, so the second request asks from there. An error status delivers nothing to keep,
    // so its second request has no Range.
    std::vector<std::string> ranges;
    Sleeps sleeps;
  };
  const Case cases[] = {
      // A complete response that is shorter than the file: at once, no back-off.
      {"a short body", reply::status(200, head), kQuick.read_timeout, {"", "bytes=1000-"}, {}},
      {"a body cut before its Content-Length",
       reply::cut_short(head, content.size()),
       kQuick.read_timeout,
       {"", "bytes=1000-"},
       {2000ms}},
      {"a connection dropped mid-body",
       reply::cut_short(head, content.size(), false),
       kQuick.read_timeout,
       {"", "bytes=1000-"},
       {2000ms}},
      {"a body that stalls past the read time-out",
       reply::stall(head, content.size()),
       400ms,
       {"", "bytes=1000-"},
       {2000ms}},
      {"an error status", reply::status(500), kQuick.read_timeout, {"", ""}, {2000ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    // The second reply honours the range, so the final comparison also shows that the rest was
    // appended at byte 1000 rather than written over the start.
    serve("Game.exe", reply::sequence({c.first_reply, reply::file(content)}));
    options_.transport.read_timeout = c.read_timeout;
    const std::size_t before = server_.requests().size();

    auto result = download(entry_for("Game.exe", content));
    options_.transport = kQuick;

    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(read_file(part("Game.exe")) == content) << "the part file differs";
    EXPECT_EQ(ranges_since(before), c.ranges);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

TEST_F(Download, MissingParentFolderIsMadeAndOneThatCannotBeGivesTheSystemText) {
  struct Case {
    const char* name;
    std::string path;
    // Where the file sits decides the error. For data/levels.pak the folder to be made is "data"
    // itself, which gives "File exists"; for data/tracks/alpine.pak it would lie below that file,
    // which gives "Not a directory".
    std::string in_the_way;  // a plain file written first, "" for none
    std::string expected_error;
  };
  const Case cases[] = {
      {"two missing folders", "data/tracks/alpine.pak", "", ""},
      {"a file named like the folder", "data/levels.pak", "data", "File exists (os error 17)"},
      {"a file named like an ancestor", "data/tracks/alpine.pak", "data", "Not a directory (os error 20)"},
  };
  const std::string content = "track";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    if (!c.in_the_way.empty()) write_file(install() / c.in_the_way, "not a folder");
    serve(c.path, reply::file(content));
    const std::size_t before = server_.requests().size();

    auto result = download(entry_for(c.path, content));

    if (c.expected_error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(read_file(part(c.path)), content);
      EXPECT_EQ(ranges_since(before).size(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected_error);
      // The parent folder is made before the request, so a failure there never reaches the server.
      EXPECT_EQ(ranges_since(before).size(), 0u);
    }
  }
}

TEST_F(Download, FolderAtThePartPathCannotBeClearedAndEndsTheRun) {
  // Whatever the file's size, a folder in the way is neither a partial nor a
  // complete part file.
  struct Case {
    // A folder has a reported size of its own that varies between file systems. Entries of 0, 100
    // and 100000 bytes check that this number is not taken for the length of a part file.
    std::size_t size;
  };
  const Case cases[] = {{0}, {100}, {100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    next_case();
    const std::string content = pattern(c.size);
    // The inner folder makes the one at the part path non-empty, so a plain, non-recursive delete
    // cannot clear it away.
    fs::create_directories(part("Game.exe") / "inside");
    serve("Game.exe", reply::file(content));
    const std::size_t before = server_.requests().size();

    auto result = download(entry_for("Game.exe", content));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Game.exe: cannot write " + platform::path_to_utf8(install()) +
                                  "/Game.part - a folder is in its place; remove it, then retry");
    // The obstacle shows only when the part file is to be opened, after the reply has come in. One
    // request is therefore spent, and no second attempt follows.
    EXPECT_EQ(ranges_since(before), std::vector<std::string>{""});
    EXPECT_TRUE(fs::is_directory(part("Game.exe") / "inside"));
    EXPECT_EQ(sleeps_, Sleeps{});
  }
}

TEST_F(Download, StalePartThatCannotBeOpenedIsDeletedAndRetriedAfterAPause) {
  // A link into a folder that does not exist: opening it for writing fails,
  // deleting it works.
  const std::string content = pattern(60000);
  // The link's target does not exist, so there is no part file to resume and the first request has
  // no Range.
  fs::create_symlink(dir_ / "gone" / "Game.part", part("Game.exe"));
  serve("Game.exe", reply::file(content));

  auto result = download(entry_for("Game.exe", content));

  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::is_symlink(part("Game.exe")));
  EXPECT_TRUE(read_file(part("Game.exe")) == content);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_EQ(ranges_since(), (std::vector<std::string>{"", ""}));
  // The pause after clearing a stale part is a fixed 300 ms, separate from the back-off that grows
  // with the attempt.
  EXPECT_EQ(sleeps_, Sleeps{300ms});
}

TEST_F(Download, StalePartThatKeepsComingBackEndsWithTheClearedMessage) {
  // Something re-creates the link while each request is on its way.
  const std::string content = pattern(60000);
  const fs::path stale = part("Game.exe");
  const fs::path target = dir_ / "gone" / "Game.part";
  auto file = reply::file(content);
  // The link is put back before any byte of the reply is sent, so it is in place when the client
  // opens the part file. The paths and the reply are captured by value, which keeps the handler
  // independent of this function's locals.
  serve("Game.exe", [stale, target, file](const test::HttpRequest& request, test::FaultConnection& connection) {
    std::error_code ec;
    // The overload with an error code does not throw if a link is still there, so the reply goes
    // out in any case.
    fs::create_symlink(target, stale, ec);
    file(request, connection);
  });

  auto result = download(entry_for("Game.exe", content));

  ASSERT_FALSE(result);
  // The link is never followed: opening it fails at the link itself.
  EXPECT_EQ(result.error(), "Game.exe: Too many levels of symbolic links (os error 40) - cleared stale part, retrying");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(ranges_since(), std::vector<std::string>(5, ""));
  // The fifth attempt is followed by a pause as well, just as with the back-off.
  EXPECT_EQ(sleeps_, Sleeps(5, 300ms));
}

TEST_F(Download, WriteFailureEndsTheRunWithTheSystemText) {
  // A file size limit makes the write fail as a full disk would, with a
  // system error of its own (the signal it would raise is ignored).
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // The soft limit cannot be set above the hard one, so a hard limit under 20000 leaves no way to
  // set up this case.
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 20000) GTEST_SKIP() << "file size limit too low";
  serve("Game.exe", reply::file(pattern(30000)));
  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit returns
  // error 27 to the caller.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  // Only the soft limit is lowered, because a process without privileges may raise that again but
  // not a lowered hard limit. The first 20000 of the 30000 bytes fit, so the failure comes in the
  // middle of the file.
  limit.rlim_cur = 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  // The limit holds for the whole process while this runs, so it and the signal handler are put
  // back before the asserts, which may leave the test.
  auto result = download(entry_for("Game.exe", pattern(30000)));

  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "File too large (os error 27)");
  // A failed write is not retried: one request and no wait.
  EXPECT_EQ(ranges_since(), std::vector<std::string>{""});
  EXPECT_EQ(sleeps_, Sleeps{});
}

TEST_F(Download, ExeAndDllShareOnePartFile) {
  const std::string exe = pattern(90000, 1);
  const std::string dll = pattern(120000, 2);
  serve("Game.exe", reply::file(exe));
  serve("Game.dll", reply::file(dll));
  ASSERT_EQ(part("Game.exe"), part("Game.dll"));

  // An interrupted run left the first 40000 bytes of the executable; the
  // library resumes them, its digest check refuses the mix, and the library
  // is fetched once more from its first byte.
  write_file(part("Game.exe"), exe.substr(0, 40000));
  auto mixed = download(entry_for("Game.dll", dll));
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_TRUE(read_file(part("Game.dll")) == dll);
  // The download leaves its finished part file in place. Without this line the 90000-byte
  // executable would find 120000 bytes at the shared path and lose an attempt to deleting them.
  fs::remove(part("Game.dll"));

  // One after the other, each moved into place before the next, both work.
  for (const auto& [path, content] : {std::pair{"Game.exe", exe}, std::pair{"Game.dll", dll}}) {
    SCOPED_TRACE(path);
    auto result = download(entry_for(path, content));
    ASSERT_TRUE(result) << result.error();
    // Moving the part file into place frees the shared name, so the library that follows starts
    // without a Range.
    ASSERT_TRUE(replace_file(path, part(path), local(path)));
  }
  EXPECT_TRUE(read_file(local("Game.exe")) == exe);
  EXPECT_TRUE(read_file(local("Game.dll")) == dll);
  // The first two requests belong to the library: the resumed one and the whole fetch after the
  // digest failed. The other two are the executable and the library in turn.
  EXPECT_EQ(ranges_since(), (std::vector<std::string>{"bytes=40000-", "", "", ""}));
}

TEST_F(Download, BlankInThePathIsPercentEncodedOnTheWire) {
  const std::string content = "MZ launcher";
  // Registered under the encoded name, while the entry and the part file on disk keep the blank.
  server_.on(kBase + "Orvanta%20Racing.exe", reply::file(content));
  auto result = download(entry_for("Orvanta Racing.exe", content));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(read_file(install() / "Orvanta Racing.part"), content);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, kBase + "Orvanta%20Racing.exe");
}

TEST_F(Download, GoesOnWhenNobodyReceivesTheProgress) {
  const std::string content = pattern(3 * CHUNK_SIZE);
  serve("Game.exe", reply::file(content));
  // Assigning a new receiver drops the one that belongs to the sender. At least three progress
  // events then have no taker, and failing to deliver them must not stop the download.
  channel_.second = EventReceiver();
  auto result = download(entry_for("Game.exe", content));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(read_file(part("Game.exe")) == content);
}

// nginx as the real download server: its own Range handling.
TEST(DownloadFromNginx, ResumesWhereThePartFileEnds) {
  test::NginxServer server;
  test::TempDir dir;
  const Settings s = server.settings();
  const std::string content = pattern(3 * CHUNK_SIZE + 777);
  write_file(server.root() / "releases/1.0.0/files/data/tracks.pak", content);
  const FileEntry entry = entry_for("data/tracks.pak", content);
  const fs::path local = *local_path(dir.path(), entry.path);
  // The offset must stay below the content's 3 * CHUNK_SIZE + 777 bytes, or the part file would
  // count as complete and no request would be made.
  write_file(part_path(local), content.substr(0, 1500000));
  auto [tx, rx] = make_channel<UpdateEvent>();
  // FAIL() returns from the function it stands in, so it needs a lambda that returns nothing. It
  // marks the test as failed, but the download itself goes on.
  DownloadOptions options{&s, kQuick, [](std::chrono::milliseconds) { FAIL() << "no back-off expected"; }};

  auto result = download_file(entry, local, kBase, tx, {0, content.size()}, options);

  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(read_file(part_path(local)) == content);
  const auto log = server.access_log(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].uri, "/releases/1.0.0/files/data/tracks.pak");
  EXPECT_EQ(log[0].range, "bytes=1500000-");
  EXPECT_EQ(log[0].status, 206);
  // nginx sent only the rest, which together with status 206 shows that the first 1500000 bytes
  // were not transferred again.
  EXPECT_EQ(log[0].body_bytes, content.size() - 1500000);
  EXPECT_EQ(log[0].user, "ovr");
  // Offsets, sizes and the digest all count the file's plain bytes, so the request must not invite
  // a compressed body.
  EXPECT_EQ(log[0].accept_encoding, "");
}

}  // namespace
}  // namespace orvanta
