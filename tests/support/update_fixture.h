#pragma once
// A game's releases published on nginx, its install folder, and update runs
// against them: what the tests of the delta, the packs, the seeds and the
// patches share.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_signer.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "updater/install/update_run.h"

namespace orvanta::test {

// Small chunks, so that a few megabytes make many of them.
constexpr ChunkerParams kTestChunker{4096, 16384, 65536};
constexpr std::size_t kMiB = 1 << 20;
// The big file of the releases.
inline const std::string kPath = "data/big.pak";
inline const TransportOptions kQuick{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)};

// `size` pseudo-random bytes made from `seed`.
std::string random_bytes(std::size_t size, std::uint64_t seed);

// "{:.1f}" of bytes in MiB, as the log shows sizes.
std::string mb(std::uint64_t bytes);

// `content` at `path` with a chunk index of kTestChunker, and with `pack`
// the pack of its chunks.
ReleaseFile chunked(std::string path, std::string content, bool pack);

// The environment that points orvanta-update or the launcher at `s`, its
// records under `local_app_data`.
std::map<std::string, std::string> settings_env(const Settings& s, const std::filesystem::path& local_app_data);

// What a run sent: its Log lines and Done, the Progress checked on the way.
struct RunEvents {
  std::vector<std::string> logs;
  std::optional<std::string> error;  // of a failed Done
  float last_fraction = 0.0f;
};

// A file fetched again from its start (a rebuilt file that failed its digest,
// a patch that did not make the file) starts its progress again: `restarts`
// allows that so many times.
RunEvents drain(EventReceiver& rx, int restarts = 0);

// orvanta-update for game 0 (`program`, the test program's own build of it)
// against `server`, the releases signed by `signer`, installing below `dir`
// (into "Orvanta Racing Reborn"); its output in dir/out.txt and dir/err.txt.
ProcessOptions update_tool(const std::string& program, const NginxServer& server, const ReleaseSigner& signer,
                           const TempDir& dir);

// Starts `p` and kills it (SIGKILL) at the moment `reached` first holds, or
// once it has ended by itself; false when neither came within a minute.
[[nodiscard]] bool kill_when(const ProcessOptions& p, const std::function<bool()>& reached);

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture();

  // Publishes `files` as the next version; the access log's length before
  // the run that follows.
  std::size_t publish(std::vector<ReleaseFile> files);
  std::size_t publish(ReleaseFile file) { return publish(std::vector<ReleaseFile>{std::move(file)}); }

  // A run over install_ with quick time-outs, its sleeps recorded in sleeps_;
  // `adjust` changes its options first.
  RunEvents run(const std::function<void(UpdateOptions&)>& adjust = {}, int restarts = 0);

  // The requests of the run that began at `from`, after the four of the
  // descriptors.
  std::vector<AccessLogEntry> file_requests(std::size_t from, std::size_t count) const;

  // "N.0.0", the version published last.
  std::string version() const { return std::to_string(version_) + ".0.0"; }

  NginxServer nginx_;
  ReleaseSigner signer_;
  TempDir dir_;
  std::filesystem::path install_ = dir_ / "game";
  Settings settings_;
  PublishedRelease release_;
  int version_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace orvanta::test
