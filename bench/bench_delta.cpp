// Updating a changed big file, side by side: orvanta-update with the chunk
// index (ours; on real pairs with the patch from the release before too, and
// with the chunks alone), orvanta-update fetching the whole file, zsync 0.6.2 (plain
// HTTP: it has no HTTPS), casync (a chunk store over plain HTTP) and the size
// of xdelta3's patch, the lower bound a patch made for the pair reaches. The
// corpus is made here, in a temporary folder:
//   (a) a 1 GiB archive of assets with 1 % rewritten in scattered 4 KiB-1 MiB pieces,
//   (b) the same with a 16 MiB asset inserted in the middle,
//   (c) with 64 MiB appended,
//   (d) with 1 asset in 16 moved elsewhere, and (d*) with every asset shuffled,
//   a 40 MB program with 200 scattered small edits and a 4 KiB insertion,
//   a 64 MiB file with 16 scattered 40 KiB rewrites and 1 MiB inserted in the middle.
// Bytes are what the server sent (nginx's $body_bytes_sent), descriptors
// not counted; times are wall times of the whole client run.
//
//   bench_delta                 the table above (about 15 minutes)
//   bench_delta --sweep         chunker parameters against index size and bytes fetched, in process
//   bench_delta --memory GIB    peak resident set of orvanta-update updating a file of GIB GiB
//   bench_delta --real DIR      real pairs (bench/fetch-real-pairs DIR makes them), near and over
//                               bench/latency_proxy at 20 ms round trip and 100 Mbit/s, with the first
//                               install and zstd -19 of the new file
// ORVANTA_BENCH_DELTA_MIB sets the archive's size (1024 by default);
// ORVANTA_BENCH_DELTA_CASES="(a),(b)" runs only the cases whose names begin so.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench_common.h"
#include "latency_proxy.h"
#include "support/cached_server.h"
#include "support/nginx_server.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/catalogue.h"
#include "updater/descriptors/descriptor_writer.h"
#include "updater/descriptors/descriptors.h"
#include "updater/fetch/chunk_index.h"
#include "updater/install/verified_state.h"
#include "updater/install/verify.h"
#include "platform/file_stamp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvanta::test::read_file;
using orvanta::test::write_file;

constexpr std::uint64_t kMiB = 1 << 20;

// The fallback applies only when the variable is unset. A value that is set but does not start
// with a number reads as 0, as strtoull gives it.
std::uint64_t env_size(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoull(v, nullptr, 10) : fallback;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

// Turns a failed step into an exception that unwinds to main, which prints `what` and exits with
// 1. The temporary folders and servers are destroyed on the way out, so a failed run cleans up
// through the same destructors as a good one.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// ---------------------------------------------------------------------------
// The corpus

// Incompressible bytes, as compressed game assets are.
class Random {
 public:
  // The state must not be zero, because the shifts and xors in next() would then give zero
  // forever. The added constant keeps seed 0 away from that. Equal seeds give equal streams, which
  // is what makes an asset reproducible from its seed alone.
  explicit Random(std::uint64_t seed) : x_(seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull) {}
  std::uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_ * 0x2545f4914f6cdd1dull;
  }
  void fill(char* out, std::size_t n) {
    // Whole 8-byte words come first, then one more word covers the tail of 0 to 7 bytes. That last
    // word is drawn even when nothing is left, so filling 16 bytes advances the state three times.
    // The bytes therefore depend on how a caller cuts its output into calls, not only on the seed.
    for (; n >= 8; n -= 8, out += 8) {
      const std::uint64_t v = next();
      std::memcpy(out, &v, 8);
    }
    const std::uint64_t v = next();
    std::memcpy(out, &v, n);
  }
  // Log-uniform in [lo, hi].
  std::uint64_t log_uniform(std::uint64_t lo, std::uint64_t hi) {
    // The top 53 bits divided by 2^53 give u in [0, 1), evenly spaced and exact in a double. With
    // lo = 4 KiB and hi = 1 MiB, u = 0.5 gives about 64 KiB, the geometric mean, so small pieces
    // are as common per doubling as big ones. lo must be above zero because its logarithm is
    // taken.
    const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
    return static_cast<std::uint64_t>(
        std::exp(std::log(double(lo)) + u * (std::log(double(hi)) - std::log(double(lo)))));
  }

 private:
  std::uint64_t x_;
};

// One asset of an archive: a small text header, then its content.
struct Asset {
  // Length of the content alone; the 64-byte header comes on top of it.
  std::uint64_t size;
  // Together with the size this fixes every byte of the asset, header included, so an asset moved
  // to another place in an archive keeps identical bytes.
  std::uint64_t seed;
};

// Owns one file descriptor and closes it in the destructor, so an object must not be copied.
// Writes go straight to the descriptor with no buffer of its own. Opening truncates, so a path
// that is hard-linked elsewhere would lose its content there too.
class Writer {
 public:
  explicit Writer(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {
    check(fd_ >= 0, "cannot create " + path.string());
  }
  ~Writer() { ::close(fd_); }
  void write(const char* p, std::size_t n) {
    // ::write may accept fewer bytes than asked, so the loop goes on from where it stopped. A
    // result of zero or less throws.
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      check(w > 0, "write failed");
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  // Generates the content one block of at most 1 MiB at a time, so files of many GiB need only
  // that much memory. The block size is part of the result, since fill() draws an extra word per
  // call: changing it changes the bytes for every seed.
  void random(std::uint64_t size, std::uint64_t seed) {
    Random r(seed);
    std::string block(kMiB, '\0');
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMiB));
      r.fill(block.data(), n);
      write(block.data(), n);
      left -= n;
    }
  }

 private:
  int fd_;
};

void write_archive(const fs::path& path, const std::vector<Asset>& assets) {
  Writer w(path);
  for (const Asset& a : assets) {
    char header[64];
    // The fields add up to 6 + 20 + 1 + 16 + 1 + 18 + 1 = 63 characters, and the terminating zero
    // is the 64th byte, so the write below sends exactly the whole array. A change to the format
    // must keep that sum, because make_corpus counts 64 bytes per header.
    std::snprintf(header, sizeof header, "ASSET %020llu %016llx %18s\n", static_cast<unsigned long long>(a.size),
                  static_cast<unsigned long long>(a.seed), "");
    w.write(header, 64);
    w.random(a.size, a.seed);
  }
}

// Overwrites pieces of `size` bytes (log-uniform in [lo, hi]) at random
// places until `total` bytes are new.
void rewrite_pieces(const fs::path& path, std::uint64_t total, std::uint64_t lo, std::uint64_t hi, std::uint64_t seed,
                    std::optional<std::uint64_t> fixed = std::nullopt) {
  // The file is changed in place and keeps its length, so callers pass a copy of their own, never
  // the old file of a pair or a hard link to it.
  const std::uint64_t size = fs::file_size(path);
  const int fd = ::open(path.c_str(), O_WRONLY);
  check(fd >= 0, "cannot open " + path.string());
  Random r(seed);
  std::string piece;
  for (std::uint64_t done = 0; done < total;) {
    // The last piece is cut to what is left, so exactly `total` bytes are written. With `fixed`
    // set, lo and hi are not looked at: a total of 3,200 and a fixed size of 16 make 200 pieces.
    const std::uint64_t n = std::min(fixed ? *fixed : r.log_uniform(lo, hi), total - done);
    // The file must be longer than the piece, or the modulus would be zero. Places are drawn
    // independently, so pieces may overlap, and `total` counts bytes written rather than distinct
    // positions.
    const std::uint64_t at = r.next() % (size - n);
    piece.resize(n);
    r.fill(piece.data(), n);
    check(::pwrite(fd, piece.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n), "pwrite failed");
    done += n;
  }
  ::close(fd);
}

// `from` with `n` new bytes inserted at `at`.
void insert_bytes(const fs::path& from, const fs::path& to, std::uint64_t at, std::uint64_t n, std::uint64_t seed) {
  std::ifstream in(from, std::ios::binary);
  Writer w(to);
  std::string block(kMiB, '\0');
  auto copy = [&](std::uint64_t count) {
    // A short read at the end of the input puts the stream into a failed state, which ends the
    // loop; this is how the later call with UINT64_MAX means "the rest". gcount() holds the true
    // length of that last block.
    while (count > 0 && in) {
      in.read(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(count, kMiB)));
      w.write(block.data(), static_cast<std::size_t>(in.gcount()));
      count -= static_cast<std::uint64_t>(in.gcount());
    }
  };
  copy(at);
  w.random(n, seed);
  copy(UINT64_MAX);
}

// Several pairs may name the same old file; the sweep uses that to index it once. Neither file may
// change after the corpus is made, since the clients get them through hard links and are checked
// against them.
struct Pair {
  std::string name;
  fs::path old_file;
  fs::path new_file;
};

std::vector<Pair> make_corpus(const fs::path& dir, std::uint64_t archive_bytes) {
  fs::create_directories(dir);
  // Fixed seeds throughout make the same archive size give the same assets, so runs can be
  // compared with each other.
  Random r(2024);
  std::vector<Asset> assets;
  for (std::uint64_t total = 0; total < archive_bytes;) {
    // The last asset is cut to the space left. Since the 64 header bytes are added afterwards, the
    // archive ends up at most 64 bytes over `archive_bytes`.
    const std::uint64_t size = std::min(r.log_uniform(16 * 1024, 8 * kMiB), archive_bytes - total);
    assets.push_back({size, r.next()});
    total += size + 64;
  }
  const fs::path base = dir / "archive-old.pak";
  write_archive(base, assets);
  std::vector<Pair> pairs;

  // A real copy rather than a hard link: the next step overwrites pieces in place and would
  // otherwise change the old file as well. For 1 GiB it rewrites 10,737,418 bytes.
  fs::copy_file(base, dir / "archive-a.pak");
  rewrite_pieces(dir / "archive-a.pak", archive_bytes / 100, 4096, kMiB, 7);
  pairs.push_back({"(a) 1 % rewritten", base, dir / "archive-a.pak"});

  auto inserted = assets;
  // The middle is counted in assets, not bytes, and falls on an asset boundary. Everything behind
  // it shifts by 16 MiB plus the 64-byte header while its content stays the same.
  inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(assets.size() / 2), Asset{16 * kMiB, 8});
  write_archive(dir / "archive-b.pak", inserted);
  pairs.push_back({"(b) 16 MiB inserted", base, dir / "archive-b.pak"});

  auto appended = assets;
  appended.push_back({64 * kMiB, 9});
  write_archive(dir / "archive-c.pak", appended);
  pairs.push_back({"(c) 64 MiB appended", base, dir / "archive-c.pak"});

  auto moved = assets;
  // Each turn takes out one asset and puts it back at a random place. The same asset may be drawn
  // twice, and with fewer than 16 assets nothing moves.
  for (std::size_t i = 0; i < assets.size() / 16; ++i) {
    const std::size_t from = r.next() % moved.size();
    const Asset a = moved[from];
    moved.erase(moved.begin() + static_cast<std::ptrdiff_t>(from));
    // The asset has already been erased here, so size() + 1 counts every gap left, the end
    // included.
    moved.insert(moved.begin() + static_cast<std::ptrdiff_t>(r.next() % (moved.size() + 1)), a);
  }
  write_archive(dir / "archive-d.pak", moved);
  pairs.push_back({"(d) 1/16 of assets moved", base, dir / "archive-d.pak"});

  auto shuffled = assets;
  // The generator is seeded, but the order std::shuffle makes from it is up to the standard
  // library, so this case may differ between library implementations.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(11));
  write_archive(dir / "archive-d2.pak", shuffled);
  pairs.push_back({"(d*) all assets shuffled", base, dir / "archive-d2.pak"});

  {
    Writer w(dir / "program-old.exe");
    w.random(40'000'000, 12);
  }
  insert_bytes(dir / "program-old.exe", dir / "program-new.exe", 20'000'000, 4096, 13);
  // The edits go into the new file only after the insertion has made it, which leaves the old
  // program untouched. The total of 200 * 16 with a fixed size of 16 gives the 200 edits; the
  // bounds 4 and 32 have no effect.
  rewrite_pieces(dir / "program-new.exe", 200 * 16, 4, 32, 14, 16);
  pairs.push_back({"40 MB program", dir / "program-old.exe", dir / "program-new.exe"});

  {
    Writer w(dir / "pair64-old.pak");
    w.random(64 * kMiB, 15);
  }
  insert_bytes(dir / "pair64-old.pak", dir / "pair64-new.pak", 32 * kMiB, kMiB, 16);
  // 16 * 40 * 1024 = 655,360 bytes at a fixed 40 KiB make 16 pieces. The zero bounds are harmless
  // only because the fixed size keeps log_uniform from being called.
  rewrite_pieces(dir / "pair64-new.pak", 16 * 40 * 1024, 0, 0, 17, 40 * 1024);
  pairs.push_back({"64 MiB: 16 x 40 KiB + 1 MiB", dir / "pair64-old.pak", dir / "pair64-new.pak"});
  return pairs;
}

// ---------------------------------------------------------------------------
// Running the clients

struct Run {
  std::uint64_t bytes = 0;  // sent by the server for the file (and its index, chunks, control file)
  // Zero means that no run has been recorded yet; keep_fastest relies on it.
  double seconds = 0;
  double cpu_seconds = 0;  // of the client's process, user and system
  long peak_kib = 0;
  std::string output;
};

// The body bytes of the access log lines (the last field of each, as the
// plain server below logs them, or the TLS server's body_bytes) after `from`
// whose request matches `keep`.
struct AccessLog {
  fs::path file;
  // Callers take this count before a run and hand it to bytes_since() afterwards, so the log can
  // keep growing across runs without being reset.
  std::size_t lines() const {
    std::ifstream in(file);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }
  std::uint64_t bytes_since(std::size_t from) const {
    std::ifstream in(file);
    std::string line;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; std::getline(in, line); ++i) {
      if (i < from) continue;
      // Takes the text behind the last space, so the byte count must stay the last field of the
      // log format. Every request after the first `from` lines is counted, whatever its path.
      sum += std::strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
    }
    return sum;
  }
};

// nginx over plain HTTP for zsync and casync, serving `root`.
class PlainServer {
 public:
  // Writes a configuration that keeps the log, the pid file and all temporary paths in a folder of
  // its own, starts nginx on a free port and returns only once it answers. `root` must be ready to
  // serve, but files may be added later.
  explicit PlainServer(const fs::path& root) : root_(root) {
    port_ = orvanta::test::free_port();
    const std::string d = dir_.path().string();
    write_file(dir_ / "nginx.conf",
               "worker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                   "  log_format bytes '$request $body_bytes_sent';\n  access_log " +
                   d + "/access.log bytes;\n  client_body_temp_path " + d + "/b;\n  proxy_temp_path " + d +
                   "/p;\n  fastcgi_temp_path " + d + "/f;\n  uwsgi_temp_path " + d + "/u;\n  scgi_temp_path " + d +
                   "/s;\n  sendfile on;\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " +
                   root.string() + ";\n  }\n}\n");
    // nginx honours the user directive only when started as root, so it is added only then. It
    // belongs to the top level of the configuration, hence the prefix to the whole file.
    if (::geteuid() == 0) {
      std::string conf = read_file(dir_ / "nginx.conf");
      write_file(dir_ / "nginx.conf", "user root;\n" + conf);
    }
    orvanta::test::ProcessOptions p;
    // Without daemon mode and without a master process, the started process is the server itself,
    // so process_ holds all there is to stop.
    p.argv = {"/usr/sbin/nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"};
    p.stderr_file = dir_ / "stderr.txt";
    process_.emplace(p);
    write_file(dir_ / "access.log", "");
    // curl runs without --fail, so any HTTP answer counts as started, even an error for the folder
    // itself. These probes land in the access log too, which is one more reason why runs are
    // measured from a line count taken beforehand.
    check(orvanta::test::eventually(
              [&] {
                orvanta::test::ProcessOptions probe;
                probe.argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", url("/")};
                return orvanta::test::run_command(probe) == 0;
              },
              std::chrono::seconds(10)),
          "the plain nginx did not start");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }
  AccessLog log() const { return {dir_ / "access.log"}; }

 private:
  fs::path root_;
  // Declared before process_, so it is destroyed after it: the server is gone before its folder is
  // removed.
  orvanta::test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::optional<orvanta::test::Process> process_;
};

// Runs `args` to its end, its output into `output`. The peak resident set
// comes from GNU time, whose child starts small: a child spawned from this
// process would count this process's memory until its exec.
Run timed(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& output) {
  Run run;
  const fs::path rss = output.string() + ".rss";
  // The shell takes the path of the .rss file as $0 and the client's command as "$@", so arguments
  // may contain spaces. The output path stands unquoted in the shell text and must not contain
  // any. The exec replaces the shell with GNU time.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "exec /usr/bin/time -f '%M %U %S' -o \"$0\" \"$@\" > " + output.string() + " 2>&1",
                                   rss.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  long ignored = 0;
  const auto start = Clock::now();
  const int code = orvanta::bench::run_measured(argv, env, &ignored);
  // Wall time covers the shell and GNU time as well as the client. The output is read only after
  // the clock has stopped.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.output = read_file(output);
  double user = 0, system = 0;
  // GNU time writes the peak in KiB, then user and system seconds, in the order of the format
  // above. After a failed command its file starts with a message instead, but then the check below
  // throws and the numbers are never used.
  std::istringstream(read_file(rss)) >> run.peak_kib >> user >> system;
  run.cpu_seconds = user + system;
  check(code == 0, args[0] + " failed: " + run.output);
  return run;
}

std::string file_sha256(const fs::path& p) {
  auto d = orvanta::file_digest_hex(p);
  check(d.has_value(), "cannot hash " + p.string());
  return *d;
}

// The world the clients run in: the TLS download server with a release tree,
// the publisher's key, a player's folder; a plain server for the peers.
class Bench {
 public:
  // Makes the release key that publish() and use() sign with, then starts the plain server on a
  // folder that must exist first. The output of keygen has to begin with the public key, as its
  // first 64 characters are taken for it.
  Bench() {
    const std::string key = (dir_ / "release.key").string();
    orvanta::test::ProcessOptions p;
    p.argv = {ORVANTA_PUBLISH_EXE, "keygen", "--secret-key", key};
    std::string out;
    check(orvanta::test::run_command(p, &out) == 0, "keygen failed: " + out);
    public_key_ = out.substr(0, 64);
    fs::create_directories(dir_ / "plain");
    plain_.emplace(dir_ / "plain");
  }

  const fs::path& dir() const { return dir_.path(); }
  // The folder name has to be the one orvanta-update uses for game 0, the number given to both the
  // publisher and the updater. run_update passes the parent folder as LOCALAPPDATA.
  fs::path install() const { return dir_ / "players/Orvanta Racing Reborn"; }

  // Publishes `file` as data/big.pak of a new version; with `patches`, with
  // a patch from the version before (which stays in the tree until the next).
  void publish(const fs::path& file, bool patches = false) {
    const fs::path build = dir_ / "build";
    fs::remove_all(build);
    fs::create_directories(build / "data");
    write_file(build / "Orvanta Racing.exe", "#!/bin/sh\n");
    // A hard link avoids copying gigabytes, which requires the build folder and the file to be on
    // the same file system.
    fs::create_hard_link(file, build / "data/big.pak");
    // Drops the release before the current one, so at most two stay on disk. When 3.0.0 is about
    // to be published, version_ is still 2: 1.0.0 goes and 2.0.0 stays, as the base of a patch.
    if (version_ > 1) fs::remove_all(nginx_.root() / "releases" / (std::to_string(version_ - 1) + ".0.0"));
    ++version_;
    // Forgets the saved manifest of the version before; otherwise use() would write that one into
    // the new version's folder.
    published_ = {};
    orvanta::test::ProcessOptions p;
    p.argv = {ORVANTA_PUBLISH_EXE,
              "release",
              build.string(),
              "--tree",
              nginx_.root().string(),
              "--game",
              "0",
              "--version",
              std::to_string(version_) + ".0.0",
              "--key",
              (dir_ / "release.key").string()};
    if (!patches) p.argv.push_back("--no-patches");
    std::string out;
    check(orvanta::test::run_command(p, &out, std::chrono::minutes(30)) == 0, "publish failed: " + out);
  }

  // The current version's patch, if it has one.
  std::optional<orvanta::FilePatchRef> patch() const {
    // Reads the manifest as it lies in the tree now, so after use() with ChunksOnly or None there
    // is no patch to find. Call it right after publish(). The same goes for index_size() and the
    // None kind.
    for (auto& f : parsed_manifest(read_file(version_dir() / "manifest.json")).files) {
      if (f.patch) return f.patch;
    }
    return std::nullopt;
  }

  // The current version's manifest as published, without its patch, or
  // without the patch and the chunk indexes (signed again), for runs of each
  // kind in turn.
  enum class Ways { All, ChunksOnly, None };
  void use_index(bool with) { use(with ? Ways::All : Ways::None); }
  void use(Ways ways) {
    const bool with = ways == Ways::All;
    const fs::path manifest = version_dir() / "manifest.json";
    const fs::path sig = manifest.string() + ".sig";
    // The first call after a publish saves the manifest and its signature before anything is
    // rewritten. Later calls must not save again, since by then the files may be a reduced
    // version.
    if (published_.first.empty()) published_ = {read_file(manifest), read_file(sig)};
    if (with) {
      // Puts back the exact published bytes with their own signature, so nothing has to be signed.
      write_file(manifest, published_.first);
      write_file(sig, published_.second);
      return;
    }
    // Starts from the saved manifest, not from the one on disk, so the kinds can follow in any
    // order: going from None to ChunksOnly brings the indexes back.
    orvanta::Manifest m = parsed_manifest(published_.first);
    for (auto& f : m.files) {
      f.patch.reset();
      if (ways == Ways::ChunksOnly) continue;
      f.chunk_index.reset();
      f.chunk_pack.reset();
    }
    write_file(manifest, orvanta::manifest_json(m));
    orvanta::test::ProcessOptions p;
    // The signature covers the manifest's bytes, so a changed manifest needs a new one before a
    // client can be run against it.
    p.argv = {ORVANTA_PUBLISH_EXE, "sign", manifest.string(), "--key", (dir_ / "release.key").string()};
    std::string out;
    check(orvanta::test::run_command(p, &out) == 0, "sign failed: " + out);
  }

  std::uint64_t index_size() const {
    for (auto& f : parsed_manifest(read_file(version_dir() / "manifest.json")).files) {
      if (f.chunk_index) return f.chunk_index->size;
    }
    return 0;
  }

  // The publisher's storage of the current version beside its files: the
  // indexes and the pack.
  std::uint64_t chunks_storage() const {
    std::uint64_t sum = 0;
    const fs::path chunks = version_dir() / "chunks";
    if (!fs::exists(chunks)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(chunks)) {
      if (e.is_regular_file()) sum += e.file_size();
    }
    return sum;
  }

  // A far server: the TLS server and the plain one each behind a proxy of
  // `round_trip` and `bytes_per_second`.
  void go_far(std::chrono::microseconds round_trip, std::uint64_t bytes_per_second) {
    // Stays in force for every later update(), zsync() and casync() until come_near(). The cached
    // run does not go through these proxies.
    far_.emplace(nginx_.port(), round_trip, bytes_per_second);
    far_plain_.emplace(plain_->port(), round_trip, bytes_per_second);
  }
  void come_near() {
    far_.reset();
    far_plain_.reset();
  }
  std::string plain_url(const std::string& path) const {
    return far_plain_ ? "http://127.0.0.1:" + std::to_string(far_plain_->port()) + path : plain_->url(path);
  }

  // orvanta-update with `seed` installed as the old copy of data/big.pak.
  Run update(const fs::path& seed, const fs::path& expected) { return update(&seed, expected); }
  // ... or with none (a first install) when `seed` is null.
  Run update(const fs::path* seed, const fs::path& expected) {
    // Each run starts from a freshly laid folder, because the run before has replaced the old copy
    // with the new file. The record comes second since it needs the stamp of the copy just laid.
    lay_install(seed);
    if (seed != nullptr) vouch_for_old_copy(*seed);
    orvanta::Settings s = nginx_.settings();
    // Only the address changes; user, password and certificate stay. Bytes are still read from the
    // log of the server behind the proxy, so near and far runs are counted alike.
    if (far_) s.download_base_url = "https://127.0.0.1:" + std::to_string(far_->port());
    const auto before = nginx_.access_log().size();
    Run run = run_update(s, expected);
    const auto log = nginx_.access_log(before + 1);
    for (std::size_t i = before; i < log.size(); ++i) {
      // Searching for a part of the address also catches the signatures: "/manifest.json.sig"
      // contains "/manifest.json". What remains is the file, its index, its pack and its patch.
      if (log[i].uri.find("/latest.json") == std::string::npos &&
          log[i].uri.find("/manifest.json") == std::string::npos)
        run.bytes += log[i].body_bytes;
    }
    return run;
  }

  // The folder's verified-state record as the run that installed the old
  // copy left it: it vouches for the old copy's digest, which a patch's base
  // is found by without reading the file (its length differs from the new
  // file's, so verification does not read it either).
  void vouch_for_old_copy(const fs::path& seed) {
    auto stamp = orvanta::platform::file_stamp(install() / "data/big.pak");
    check(stamp.has_value(), "no stamp of the old copy");
    // The record has to lie where orvanta-update looks for it, under the same folder that
    // run_update passes as LOCALAPPDATA.
    const fs::path record = orvanta::verified_state_path(
        dir_ / "players" / std::string(orvanta::LAUNCHER_DATA_FOLDER) / "verified", install());
    // A record vouches only for files clearly older than itself. Dating it 10 seconds ahead
    // (10,000,000,000 ns) satisfies that at once for a copy laid a moment ago, without waiting.
    auto written = orvanta::write_verified_state(record, install(), orvanta::platform::file_time_now() + 10'000'000'000,
                                                 {{orvanta::VerifiedFile{"data/big.pak", file_sha256(seed), *stamp}}});
    check(written.has_value(), "cannot write the record");
  }

  // The same update through the shared cache of server/cache/ (Varnish, its
  // TLS edge) in front of a copy of the tree; `requests` gets the number of
  // the client's requests for the file, its index and its pack.
  Run update_through_cache(const fs::path& seed, const fs::path& expected, std::size_t* requests) {
    orvanta::test::CachedDownloadServer cache;
    // Copies the tree as it stands, so the manifest kind must be chosen with use() before. The
    // origin and cache are new for each call, so the cache starts empty.
    fs::copy(nginx_.root() / "releases", cache.origin().root() / "releases", fs::copy_options::recursive);
    lay_install(&seed);
    Run run = run_update(cache.settings(), expected);
    *requests = 0;
    for (const auto& e : cache.client_log(5)) {
      if (e.uri.find("/latest.json") != std::string::npos || e.uri.find("/manifest.json") != std::string::npos) continue;
      run.bytes += e.body_bytes;
      ++*requests;
    }
    return run;
  }

  Run zsync(const Pair& pair) {
    const fs::path root = dir_ / "plain";
    // The old names go first because a hard link cannot be made over an existing file.
    fs::remove(root / "new.bin");
    fs::remove(root / "new.zsync");
    fs::create_hard_link(pair.new_file, root / "new.bin");
    // The control file names its data by the relative address new.bin, which zsync resolves
    // against the place it got the control file from. The same control file thus works near and
    // through the far proxy. Making it is not part of the measured time.
    timed({"/usr/bin/zsyncmake", "-o", (root / "new.zsync").string(), "-u", "new.bin", (root / "new.bin").string()}, {},
          dir_ / "zsyncmake.txt");
    const fs::path out = dir_ / "zsync-out.bin";
    fs::remove(out);
    const std::size_t before = plain_->log().lines();
    Run run =
        timed({"/usr/bin/zsync", "-q", "-i", pair.old_file.string(), "-o", out.string(), plain_url("/new.zsync")}, {},
              dir_ / "zsync.txt");
    run.bytes = plain_->log().bytes_since(before);
    check(file_sha256(out) == file_sha256(pair.new_file), "zsync made another file");
    fs::remove(out);
    // zsync may leave a file it found under the output name as .zs-old; it is removed with the
    // output so that no gigabytes pile up.
    fs::remove(dir_ / "zsync-out.bin.zs-old");
    return run;
  }

  Run casync(const Pair& pair) {
    const fs::path root = dir_ / "plain";
    fs::remove(root / "new.caibx");
    // The store is kept from pair to pair. Its chunks are named by their content and the
    // extraction asks only for those in the new index, so leftovers do not add to the bytes
    // counted.
    timed({"/usr/bin/casync", "make", "--compression=zstd", "--store=" + (root / "store.castr").string(),
           (root / "new.caibx").string(), pair.new_file.string()},
          {}, dir_ / "casync-make.txt");
    const fs::path out = dir_ / "casync-out.bin";
    fs::remove(out);
    const std::size_t before = plain_->log().lines();
    // Reflinks and hard links are turned off so that the output is really written, as the other
    // clients have to do.
    Run run = timed({"/usr/bin/casync", "extract", "--seed=" + pair.old_file.string(), "--reflink=no", "--hardlink=no",
                     "--store=" + plain_url("/store.castr"), plain_url("/new.caibx"), out.string()},
                    {}, dir_ / "casync.txt");
    run.bytes = plain_->log().bytes_since(before);
    check(file_sha256(out) == file_sha256(pair.new_file), "casync made another file");
    fs::remove(out);
    return run;
  }

  std::uint64_t xdelta3(const Pair& pair) {
    const fs::path patch = dir_ / "patch.xd3";
    fs::remove(patch);
    // The source window must cover the whole old file for matches far from their old place to be
    // found. It is the next power of two, at most 1 GiB: a file of 40,000,000 bytes gets
    // 67,108,864.
    const std::uint64_t window = std::min<std::uint64_t>(std::bit_ceil(fs::file_size(pair.old_file)), 1ull << 30);
    timed({"/usr/bin/xdelta3", "-e", "-f", "-B", std::to_string(window), "-s", pair.old_file.string(),
           pair.new_file.string(), patch.string()},
          {}, dir_ / "xdelta3.txt");
    const std::uint64_t size = fs::file_size(patch);
    fs::remove(patch);
    return size;
  }

 private:
  fs::path version_dir() const { return nginx_.root() / "releases" / (std::to_string(version_) + ".0.0"); }

  static orvanta::Manifest parsed_manifest(const std::string& json) {
    auto m = orvanta::parse_manifest(json);
    check(m.has_value(), "the manifest does not read");
    return *std::move(m);
  }

  // The install folder with the game's program and, unless `seed` is null,
  // `seed` as the old copy of data/big.pak.
  void lay_install(const fs::path* seed) const {
    fs::remove_all(install());
    fs::create_directories(install() / "data");
    write_file(install() / "Orvanta Racing.exe", "#!/bin/sh\n");
    // The old copy shares its data with the pair's old file. Removing the folder only drops a
    // name, but a client that wrote into this file instead of replacing it would spoil the old
    // file for all later runs.
    if (seed != nullptr) fs::create_hard_link(*seed, install() / "data/big.pak");
  }

  // orvanta-update against the server of `s`; it must install `expected`.
  Run run_update(const orvanta::Settings& s, const fs::path& expected) const {
    Run run = timed({ORVANTA_UPDATE_EXE, "0"},
                    {"LOCALAPPDATA=" + (dir_ / "players").string(), "ORVANTA_DOWNLOAD_BASE_URL=" + s.download_base_url,
                     "ORVANTA_DOWNLOAD_USER=" + s.download_user, "ORVANTA_DOWNLOAD_PASSWORD=" + s.download_password,
                     "ORVANTA_RELEASE_PUBLIC_KEY=" + public_key_, "ORVANTA_CA_FILE=" + *s.ca_file},
                    dir_ / "update.txt");
    // Hashing happens after timed() has returned, so it does not count towards the run. A fast run
    // that installed the wrong bytes ends the benchmark instead of entering the table.
    check(file_sha256(install() / "data/big.pak") == file_sha256(expected), "orvanta-update installed another file");
    return run;
  }

  // Members are destroyed in reverse order: the proxies go before the servers they lead to, and
  // this folder, which the plain server serves from, goes last.
  orvanta::test::TempDir dir_;
  orvanta::test::NginxServer nginx_;
  std::optional<PlainServer> plain_;
  std::optional<orvanta::bench::LatencyProxy> far_;
  std::optional<orvanta::bench::LatencyProxy> far_plain_;
  std::string public_key_;
  int version_ = 0;
  std::pair<std::string, std::string> published_;  // the current manifest and its signature, as published
};

// Finds the first line in which the updater says how it got the file, by chunks, as a whole or by
// a patch, and returns the part behind the 9 characters of "big.pak: ". It depends on the
// updater's wording; a change there shows up as "(no line)".
std::string reuse_line(const std::string& output) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("MB reused") != std::string::npos || line.find("whole file") != std::string::npos ||
        line.find("patched from") != std::string::npos) {
      return line.substr(line.find("big.pak: ") + 9);
    }
  }
  return "(no line)";
}

void keep_fastest(Run& best, Run run) {
  // The whole run is replaced, so bytes, CPU time, peak and output belong to the same run as the
  // time, not to the best of each.
  if (best.seconds == 0 || run.seconds < best.seconds) best = std::move(run);
}

int table(std::uint64_t archive_bytes) {
  const int repetitions = static_cast<int>(env_size("ORVANTA_BENCH_DELTA_REPS", 3));
  Bench bench;
  std::printf("making the corpus (%.0f MiB archive) ...\n", mib(archive_bytes));
  std::fflush(stdout);
  // The corpus lies inside the bench's own folder, so it shares a file system with the build,
  // install and plain folders that hard-link to it, and it is removed with them.
  const auto pairs = make_corpus(bench.dir() / "corpus", archive_bytes);
  struct Row {
    std::string name;
    std::uint64_t size, index;
    Run ours, whole, zsync, casync;
    std::uint64_t xdelta;
    std::string line;
    Run cached;
    std::size_t cached_requests = 0;
  };
  std::vector<Row> rows;
  const std::string only = std::getenv("ORVANTA_BENCH_DELTA_CASES") ? std::getenv("ORVANTA_BENCH_DELTA_CASES") : "";
  for (const Pair& pair : pairs) {
    bool wanted = only.empty();
    // Tries each comma-separated prefix until one fits. For "(a),(b)" the first comma is at 3,
    // which gives "(a)"; the next search starts at 4, finds no comma, stops at the length 7 and
    // gives "(b)". An empty piece, as in a leading comma, is a prefix of every name and selects
    // all cases.
    for (std::size_t at = 0; !wanted && at < only.size();) {
      const std::size_t comma = std::min(only.find(',', at), only.size());
      wanted = pair.name.starts_with(only.substr(at, comma - at));
      at = comma + 1;
    }
    if (!wanted) continue;
    std::printf("%s ...\n", pair.name.c_str());
    std::fflush(stdout);
    Row row;
    row.name = pair.name;
    row.size = fs::file_size(pair.new_file);
    bench.publish(pair.new_file);
    row.index = bench.index_size();
    // Each kind of run in turn, the fastest kept: the machine may be busy
    // with other work now and then.
    for (int rep = 0; rep < repetitions; ++rep) {
      bench.use_index(true);
      keep_fastest(row.ours, bench.update(pair.old_file, pair.new_file));
      bench.use_index(false);
      keep_fastest(row.whole, bench.update(pair.old_file, pair.new_file));
    }
    row.line = reuse_line(row.ours.output);
    if (pair.name.starts_with("64 MiB")) {
      // The loop above ended with the manifest without indexes, so they are put back before the
      // tree is copied behind the cache.
      bench.use_index(true);
      row.cached = bench.update_through_cache(pair.old_file, pair.new_file, &row.cached_requests);
    }
    row.zsync = bench.zsync(pair);
    row.casync = bench.casync(pair);
    row.xdelta = bench.xdelta3(pair);
    rows.push_back(std::move(row));
  }

  std::printf(
      "\nBytes the server sent, in MiB (ours: index and ranges; zsync: control file and ranges; casync: "
      "index and chunks), and wall times in s:\n");
  std::printf("%-30s %8s %7s | %8s %6s | %8s %6s | %8s %6s | %8s %6s | %8s | %7s\n", "case", "size", "index%", "ours",
              "s", "whole", "s", "zsync", "s", "casync", "s", "xdelta3", "RSS MiB");
  for (const Row& r : rows) {
    std::printf("%-30s %8.2f %7.3f | %8.2f %6.2f | %8.2f %6.2f | %8.2f %6.2f | %8.2f %6.2f | %8.2f | %7.1f\n",
                r.name.c_str(), mib(r.size), 100.0 * double(r.index) / double(r.size), mib(r.ours.bytes),
                r.ours.seconds, mib(r.whole.bytes), r.whole.seconds, mib(r.zsync.bytes), r.zsync.seconds,
                mib(r.casync.bytes), r.casync.seconds, mib(r.xdelta), double(r.ours.peak_kib) / 1024.0);
  }
  std::printf("\nThe update's own line for each case:\n");
  for (const Row& r : rows) std::printf("  %-30s %s\n", r.name.c_str(), r.line.c_str());

  std::printf("\nGoals:\n");
  for (const Row& r : rows) {
    // Only the archive cases are held to the two ratio goals; for the other files the ratios are
    // printed without a verdict.
    const bool archive = r.name.starts_with("(");
    const double vs_casync = double(r.ours.bytes) / double(r.casync.bytes);
    // The index is added to the patch size because an update by chunks has to fetch it whatever
    // has changed.
    const double vs_patch = double(r.ours.bytes) / double(r.xdelta + r.index);
    std::printf(
        "  %-30s ours/casync %.2f%s, ours/(xdelta3+index) %.2f%s, index %.3f %% %s, time ours/whole %.2f %s (cpu "
        "%.1f s / %.1f s)\n",
        r.name.c_str(), vs_casync, archive ? (vs_casync <= 1.3 ? " met" : " MISSED") : "", vs_patch,
        archive ? (vs_patch <= 2.0 ? " met" : " MISSED") : "", 100.0 * double(r.index) / double(r.size),
        double(r.index) < 0.002 * double(r.size) ? "met" : "MISSED", r.ours.seconds / r.whole.seconds,
        r.ours.seconds <= r.whole.seconds ? "met" : "MISSED", r.ours.cpu_seconds, r.whole.cpu_seconds);
    if (r.name.starts_with("64 MiB")) {
      // 5 * kMiB / 2 is 2.5 MiB, 2,621,440 bytes, in whole numbers.
      std::printf("  %-30s ours %.2f MiB in all (goal <= 2.5 MiB): %s\n", r.name.c_str(), mib(r.ours.bytes),
                  r.ours.bytes <= 5 * kMiB / 2 ? "met" : "MISSED");
      std::printf("  %-30s through Varnish: %.2f MiB in %zu requests (goal <= 40): %s\n", r.name.c_str(),
                  mib(r.cached.bytes), r.cached_requests, r.cached_requests <= 40 ? "met" : "MISSED");
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// --real DIR: pairs of real files (bench/fetch-real-pairs), near and far

std::uint64_t zstd19_size(const fs::path& file, const fs::path& scratch) {
  // A yardstick for a first install: the size of the new file compressed at level 19. Time does
  // not matter here, so all cores are used.
  const fs::path out = scratch / "zstd19.zst";
  fs::remove(out);
  timed({"/usr/bin/zstd", "-q", "-19", "-T0", file.string(), "-o", out.string()}, {}, scratch / "zstd.txt");
  const std::uint64_t size = fs::file_size(out);
  fs::remove(out);
  return size;
}

int real(const fs::path& pairs) {
  const int repetitions = static_cast<int>(env_size("ORVANTA_BENCH_DELTA_REPS", 1));
  Bench bench;
  struct Kind {
    const char* name;
    const char* file;
  };
  constexpr Kind kinds[] = {{"game data tar", "game-data.tar"}, {"shared library", "library.so"}};
  struct Side {
    Run ours, chunks, first, whole, zsync, casync;
  };
  struct Row {
    std::string name;
    std::uint64_t old_size = 0, size = 0, storage = 0, xdelta = 0, zstd19 = 0, patch = 0;
    double publish_seconds = 0;
    Side near, far;
    std::string line, chunks_line;
  };
  std::vector<Row> rows;
  for (const Kind& k : kinds) {
    const Pair pair{k.name, pairs / "old" / k.file, pairs / "new" / k.file};
    check(fs::exists(pair.old_file) && fs::exists(pair.new_file),
          "no " + std::string(k.file) + " in " + pairs.string() + " (bench/fetch-real-pairs makes them)");
    std::printf("%s ...\n", k.name);
    std::fflush(stdout);
    Row row;
    row.name = k.name;
    row.old_size = fs::file_size(pair.old_file);
    row.size = fs::file_size(pair.new_file);
    // The old file as the release before, then the new one with its patch.
    bench.publish(pair.old_file);
    const auto start = Clock::now();
    // The old file was published just before as version 1.0.0 and is still in the tree, so the
    // publisher can make a patch from it. Swapping the two calls would leave nothing to patch
    // from.
    bench.publish(pair.new_file, true);
    row.publish_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    row.storage = bench.chunks_storage();
    if (auto patch = bench.patch()) row.patch = patch->size;
    row.xdelta = bench.xdelta3(pair);
    row.zstd19 = zstd19_size(pair.new_file, bench.dir());
    // All near runs come first, as the proxies stay once set up. The call to come_near() after
    // this loop lets the next pair start near again.
    for (Side* side : {&row.near, &row.far}) {
      // 12,500,000 bytes per second times 8 bits is 100 Mbit/s.
      if (side == &row.far) bench.go_far(std::chrono::milliseconds(20), 12'500'000);
      for (int rep = 0; rep < repetitions; ++rep) {
        bench.use(Bench::Ways::All);
        keep_fastest(side->ours, bench.update(pair.old_file, pair.new_file));
        // Without an old copy there is nothing to reuse or patch, so this measures a first install
        // against the full manifest.
        keep_fastest(side->first, bench.update(nullptr, pair.new_file));
        bench.use(Bench::Ways::ChunksOnly);
        keep_fastest(side->chunks, bench.update(pair.old_file, pair.new_file));
        bench.use(Bench::Ways::None);
        keep_fastest(side->whole, bench.update(pair.old_file, pair.new_file));
      }
      side->zsync = bench.zsync(pair);
      side->casync = bench.casync(pair);
    }
    bench.come_near();
    row.line = reuse_line(row.near.ours.output);
    row.chunks_line = reuse_line(row.near.chunks.output);
    rows.push_back(std::move(row));
  }

  std::printf(
      "\nBytes on the wire in MB (10^6; ours: the patch, or index and pack or file ranges; zsync: control file and ranges; casync: "
      "index and compressed chunks), wall times in s on loopback and over 20 ms / 100 Mbit/s:\n");
  std::printf("%-16s %-22s %10s %8s %8s\n", "pair", "client", "MB", "near s", "far s");
  auto mb = [](std::uint64_t b) { return static_cast<double>(b) / 1e6; };
  for (const Row& r : rows) {
    std::printf("%-16s %-22s %10s %8s %8s   (old %.1f MB, new %.1f MB)\n", r.name.c_str(), "", "", "", "",
                mb(r.old_size), mb(r.size));
    // Three decimals: a patch may be a few kilobytes.
    auto line = [&](const char* client, const Run& near, const Run& far) {
      std::printf("%-16s %-22s %10.3f %8.2f %8.2f\n", "", client, mb(near.bytes), near.seconds, far.seconds);
    };
    line("ours", r.near.ours, r.far.ours);
    line("ours, chunks only", r.near.chunks, r.far.chunks);
    line("plain download", r.near.whole, r.far.whole);
    line("zsync", r.near.zsync, r.far.zsync);
    line("casync", r.near.casync, r.far.casync);
    line("ours, first install", r.near.first, r.far.first);
    std::printf("%-16s %-22s %10.3f\n", "", "xdelta3 patch", mb(r.xdelta));
    std::printf("%-16s %-22s %10.3f\n", "", "zstd -19 of new file", mb(r.zstd19));
    std::printf("%-16s %-22s %10.3f   (%.1f %% of the file; publishing took %.0f s, the patch included)\n", "",
                "publisher's chunks/", mb(r.storage), 100.0 * double(r.storage) / double(r.size), r.publish_seconds);
    std::printf("%-16s %-22s %10.3f   (%s)\n", "", "publisher's patch", mb(r.patch),
                r.patch > 0 ? "kept: under half the pack" : "none kept");
    std::printf("%-16s peak RSS ours %.1f MiB; %s\n", "", double(r.near.ours.peak_kib) / 1024.0, r.line.c_str());
    std::printf("%-16s peak RSS chunks only %.1f MiB; %s\n", "", double(r.near.chunks.peak_kib) / 1024.0,
                r.chunks_line.c_str());
  }
  std::printf("\nGoals:\n");
  for (const Row& r : rows) {
    // Byte goals use the near runs, while the time goals below use the far ones, where a slow link
    // makes saved bytes count.
    const std::uint64_t ours = r.near.ours.bytes;
    const std::uint64_t peers = std::min(r.near.zsync.bytes, r.near.casync.bytes);
    std::printf("  %-16s ours <= min(zsync, casync): %.2f %s; ours <= 1.5 x xdelta3: %.2f %s; first install <= 1.2 x "
                "zstd -19: %.2f %s; far: ours/whole time %.2f %s\n",
                r.name.c_str(), double(ours) / double(peers), ours <= peers ? "met" : "MISSED",
                double(ours) / double(r.xdelta), double(ours) <= 1.5 * double(r.xdelta) ? "met" : "MISSED",
                double(r.near.first.bytes) / double(r.zstd19),
                double(r.near.first.bytes) <= 1.2 * double(r.zstd19) ? "met" : "MISSED",
                r.far.ours.seconds / r.far.whole.seconds, r.far.ours.seconds <= r.far.whole.seconds ? "met" : "MISSED");
    const std::uint64_t chunks = r.near.chunks.bytes;
    std::printf("  %-16s chunks only: <= min(zsync, casync): %.2f %s; <= 1.5 x xdelta3: %.2f %s; far time %.2f %s\n", "",
                double(chunks) / double(peers), chunks <= peers ? "met" : "MISSED", double(chunks) / double(r.xdelta),
                double(chunks) <= 1.5 * double(r.xdelta) ? "met" : "MISSED", r.far.chunks.seconds / r.far.whole.seconds,
                r.far.chunks.seconds <= r.far.whole.seconds ? "met" : "MISSED");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// --sweep: chunker parameters, in process

std::unordered_set<std::string> digests_of(const orvanta::ChunkIndex& index) {
  std::unordered_set<std::string> out;
  // The raw digest bytes serve as a string because std::string has a ready-made hash. Lookups in
  // sweep() must build their key the same way.
  for (const auto& c : index.chunks) out.emplace(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  return out;
}

int sweep(std::uint64_t archive_bytes) {
  orvanta::test::TempDir dir;
  std::printf("making the corpus (%.0f MiB archive) ...\n", mib(archive_bytes));
  std::fflush(stdout);
  const auto pairs = make_corpus(dir / "corpus", archive_bytes);
  const orvanta::ChunkerParams candidates[] = {
      {8 * 1024, 32 * 1024, 128 * 1024},  {16 * 1024, 32 * 1024, 128 * 1024},  {16 * 1024, 64 * 1024, 256 * 1024},
      {32 * 1024, 64 * 1024, 256 * 1024}, {32 * 1024, 128 * 1024, 512 * 1024},
  };
  std::printf("\n%-22s", "min/avg/max KiB");
  for (const Pair& p : pairs) std::printf(" | %-26.26s", p.name.c_str());
  std::printf("\n%-22s", "");
  for (std::size_t i = 0; i < pairs.size(); ++i) std::printf(" | %9s %8s %7s", "fetch MiB", "index%", "s");
  std::printf("\n");
  for (const auto& params : candidates) {
    std::printf("%6u/%6u/%6u    ", params.min_size / 1024, params.avg_size / 1024, params.max_size / 1024);
    std::optional<std::pair<fs::path, std::unordered_set<std::string>>> old;
    for (const Pair& p : pairs) {
      const auto start = Clock::now();
      // Pairs with the same old file stand next to each other, so its digests are kept until the
      // old file changes. The seconds printed for the first of such a group include indexing the
      // old file; those of the others cover the new file alone.
      if (!old || old->first != p.old_file) {
        auto index = orvanta::index_file(p.old_file, params);
        check(index.has_value(), "cannot index");
        old.emplace(p.old_file, digests_of(*index));
      }
      auto index = orvanta::index_file(p.new_file, params);
      check(index.has_value(), "cannot index");
      // No bytes are fetched here: the cost is worked out as the index plus each new chunk the old
      // file lacks. Chunks count at their full length, without compression, and one that occurs
      // twice in the new file counts twice.
      std::uint64_t fetched = orvanta::chunk_index_size(index->chunks.size());
      for (const auto& c : index->chunks) {
        if (!old->second.contains(std::string(reinterpret_cast<const char*>(c.digest.data()), c.digest.size())))
          fetched += c.length;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf(" | %9.2f %8.3f %7.1f", mib(fetched),
                  100.0 * double(orvanta::chunk_index_size(index->chunks.size())) / double(index->file_size), seconds);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  std::printf("(fetch: the new file's chunks missing from the old one, plus the index)\n");
  return 0;
}

// ---------------------------------------------------------------------------
// --memory GIB

int memory(std::uint64_t gib) {
  // Updates one large file twice, first with the chunk index as published and then without it, to
  // show that the peak memory does not follow the file size.
  Bench bench;
  const fs::path old_file = bench.dir() / "old.pak";
  const fs::path new_file = bench.dir() / "new.pak";
  {
    Writer w(old_file);
    w.random(gib << 30, 21);
  }
  fs::copy_file(old_file, new_file);
  // A thousandth of the file is new: for 1 GiB that is 1,073,741 bytes in pieces of 4 KiB to 1
  // MiB.
  rewrite_pieces(new_file, (gib << 30) / 1000, 4096, kMiB, 22);
  bench.publish(new_file);
  const Run ours = bench.update(old_file, new_file);
  bench.use_index(false);
  const Run whole = bench.update(old_file, new_file);
  std::printf("updating a %llu GiB file with 0.1 %% rewritten:\n", static_cast<unsigned long long>(gib));
  std::printf("  ours:  %.2f MiB fetched in %.1f s, peak resident set %.1f MiB (goal < 64 MiB): %s\n", mib(ours.bytes),
              ours.seconds, double(ours.peak_kib) / 1024.0, ours.peak_kib < 64 * 1024 ? "met" : "MISSED");
  std::printf("  whole: %.2f MiB fetched in %.1f s, peak resident set %.1f MiB\n", mib(whole.bytes), whole.seconds,
              double(whole.peak_kib) / 1024.0);
  std::printf("  %s\n", reuse_line(ours.output).c_str());
  return 0;
}

}  // namespace

// The exit code is 0 for a finished run, whether or not the goals were met, 1 for a failed step
// and 2 for wrong arguments. Scripts that care about the goals have to read the printed verdicts.
int main(int argc, char** argv) {
  try {
    const std::uint64_t archive = env_size("ORVANTA_BENCH_DELTA_MIB", 1024) * kMiB;
    if (argc == 2 && std::string(argv[1]) == "--sweep") return sweep(archive);
    if (argc == 3 && std::string(argv[1]) == "--memory") return memory(std::strtoull(argv[2], nullptr, 10));
    if (argc == 3 && std::string(argv[1]) == "--real") return real(argv[2]);
    if (argc == 1) return table(archive);
    std::fprintf(stderr, "usage: bench_delta [--sweep | --memory GIB | --real DIR]\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_delta: %s\n", e.what());
    return 1;
  }
}
