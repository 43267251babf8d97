// Descriptor verification against its peer in the same run: libsodium's bare
// Ed25519 verification of the same bytes. The difference is what our key
// decoding (hex and the point-encoding test) adds to each descriptor.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>

#include "publish/signing.h"
#include "updater/descriptors/signature.h"

namespace {

// One signed message that the benchmarks share. The key is kept in both forms because
// verify_descriptor takes it as hex while libsodium's call takes the raw bytes.
struct Fixture {
  std::string body;
  std::string signature;
  std::string key_hex;
  orvanta::PublicKey key;

  Fixture() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();
    body.assign(4096, 'x');  // a manifest of a few dozen files
    const auto pair = orvanta::generate_keypair();
    const auto sig = orvanta::sign_bytes(pair.secret_key, body);
    signature.assign(reinterpret_cast<const char*>(sig.data()), sig.size());
    key = pair.public_key;
    key_hex = orvanta::public_key_hex(key);
  }
};

// Built on the first call. Each benchmark calls it before its timed loop, so key generation and
// signing stay out of the measured time.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyDescriptor(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto ok = orvanta::verify_descriptor("/releases/manifest.json", f.body, f.signature, f.key_hex);
    if (!ok) state.SkipWithError("did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyDescriptor);

void BM_SodiumVerifyPeer(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    int rc =
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(f.signature.data()),
                                    reinterpret_cast<const unsigned char*>(f.body.data()), f.body.size(), f.key.data());
    if (rc != 0) state.SkipWithError("did not verify");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_SodiumVerifyPeer);

// Times the hex key's decoding alone, to set beside the gap between the two verification
// benchmarks.
void BM_DecodePublicKey(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::decode_public_key(f.key_hex));
}
BENCHMARK(BM_DecodePublicKey);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Adjusted CPU time is per iteration, so runs with different iteration counts compare
    // directly. A later run under the same name replaces the earlier one.
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    auto ours = times_.find("BM_VerifyDescriptor");
    auto peer = times_.find("BM_SodiumVerifyPeer");
    // A benchmark filter can leave out either side, and then no ratio is printed. With both
    // present, 60 against 50 prints 1.20.
    if (ours == times_.end() || peer == times_.end() || peer->second <= 0) return;
    std::printf("verify_descriptor / bare libsodium verification (CPU time): %.2f\n", ours->second / peer->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The times are gathered while the benchmarks run, so this has to come after them.
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
