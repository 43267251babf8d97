// Reading a manifest of 100,000 files: our reader straight into the records
// against RapidJSON building its document tree of the same bytes, in one run.
// Prints the ratio of CPU times (the machine is shared, so wall time is noisy)
// and, per parse, the heap bytes held by the result and the peak of live heap
// bytes, both relative to the document's size: the difference is what the
// parse needs beyond its result (a copy of the document would be 1.0 more).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "updater/descriptors/descriptors.h"

namespace {

// Live and peak heap bytes of this program, for the memory figures.
std::size_t g_live = 0;
std::size_t g_peak = 0;

void note_alloc(void* p) {
  if (!p) return;
  g_live += malloc_usable_size(p);
  if (g_live > g_peak) g_peak = g_live;
}

}  // namespace

// The replaced operator new takes its memory from malloc, so free is the
// matching release; GCC's check, which sees free where the standard library
// inlines operator delete, does not know the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p) g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr int FILES = 100'000;

const std::string& manifest_text() {
  static const std::string text = [] {
    std::string s =
        "{\n  \"version\": \"1.4.2\",\n  \"label\": \"Spring update\",\n  \"released\": \"2024-05-01\",\n"
        "  \"base_url\": \"/releases/1.4.2/files/\",\n  \"total_bytes\": 123456789012,\n  \"files\": [\n";
    static const char* HEX = "0123456789abcdef";
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < FILES; ++i) {
      std::string digest;
      for (int k = 0; k < 64; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        digest += HEX[x & 15];
      }
      char line[256];
      std::snprintf(line, sizeof line,
                    "    { \"path\": \"data/tracks/track_%06d.pak\", \"size\": %llu,\n      \"sha256\": \"%s\" }%s\n",
                    i, static_cast<unsigned long long>(x % 100'000'000), digest.c_str(), i + 1 < FILES ? "," : "");
      s += line;
    }
    s += "  ]\n}\n";
    return s;
  }();
  return text;
}

// RapidJSON takes its memory from malloc, not operator new: count it too.
struct CountingAllocator {
  static const bool kNeedFree = true;
  void* Malloc(std::size_t n) {
    if (!n) return nullptr;
    void* p = std::malloc(n);
    note_alloc(p);
    return p;
  }
  void* Realloc(void* old, std::size_t, std::size_t n) {
    if (old) g_live -= malloc_usable_size(old);
    if (!n) {
      std::free(old);
      return nullptr;
    }
    void* p = std::realloc(old, n);
    note_alloc(p);
    return p;
  }
  static void Free(void* p) {
    if (p) g_live -= malloc_usable_size(p);
    std::free(p);
  }
};
using Document =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingAllocator>, CountingAllocator>;

double per_doc_byte(std::size_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(manifest_text().size());
}

// `held`: heap bytes held by the result at the end of one parse.
void set_counters(benchmark::State& state, std::size_t baseline, std::size_t held) {
  state.counters["peak_heap_per_doc_byte"] = per_doc_byte(g_peak - baseline);
  state.counters["result_heap_per_doc_byte"] = per_doc_byte(held);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest_text().size()));
}

void BM_ours_parse_manifest(benchmark::State& state) {
  const std::string& text = manifest_text();
  const std::size_t baseline = g_live;
  g_peak = g_live;
  std::size_t held = 0;
  for (auto _ : state) {
    auto m = orvanta::parse_manifest(text);
    if (!m || m->files.size() != FILES) state.SkipWithError("manifest not read");
    held = g_live - baseline;
    benchmark::DoNotOptimize(m);
  }
  set_counters(state, baseline, held);
}
BENCHMARK(BM_ours_parse_manifest)->Unit(benchmark::kMillisecond);

void BM_rapidjson_dom(benchmark::State& state) {
  const std::string& text = manifest_text();
  const std::size_t baseline = g_live;
  g_peak = g_live;
  std::size_t held = 0;
  for (auto _ : state) {
    Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError() || d["files"].Size() != FILES) state.SkipWithError("document not read");
    held = g_live - baseline;
    benchmark::DoNotOptimize(d);
  }
  set_counters(state, baseline, held);
}
BENCHMARK(BM_rapidjson_dom)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.aggregate_name.empty())
        times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  manifest_text();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto ours = reporter.times.find("BM_ours_parse_manifest");
  const auto peer = reporter.times.find("BM_rapidjson_dom");
  if (ours != reporter.times.end() && peer != reporter.times.end() && ours->second > 0) {
    std::printf(
        "manifest of %d files, %zu bytes: CPU time ours %.2f ms, RapidJSON DOM %.2f ms, ratio RapidJSON/ours = %.2f\n",
        FILES, manifest_text().size(), ours->second, peer->second, peer->second / ours->second);
  }
  return 0;
}
