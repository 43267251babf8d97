// SHA-256 over the same files with the Windows build's digest (CNG, through
// the updater's Sha256) and with OpenSSL's, read the same way (1 MiB reads).
// Built and run under wine by scripts/bench-windows-sha256.
#include <openssl/evp.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "updater/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
// The buffer gets this size once in wmain, and hash_file asks for a full buffer on each read, so
// this one number sets the read size for both libraries.
constexpr std::size_t kChunk = 1048576;

// Passes the file to feed chunk by chunk and returns how many bytes it passed. Both contenders
// share this loop, so the cost of opening and reading is the same for each. A file that cannot be
// opened counts as 0 bytes.
template <class Feed>
std::uint64_t hash_file(const wchar_t* path, std::vector<unsigned char>& buffer, Feed feed) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  std::uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the file.
    if (!ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) || got == 0) break;
    feed(buffer.data(), got);
    total += got;
  }
  CloseHandle(h);
  return total;
}

// Adds to bytes without clearing it, so the caller sets it to 0 before a pass it wants to measure.
double run_cng(int argc, wchar_t** argv, std::vector<unsigned char>& buffer, std::uint64_t& bytes) {
  const auto t0 = Clock::now();
  for (int i = 1; i < argc; ++i) {
    orvanta::Sha256 sha;
    bytes += hash_file(argv[i], buffer, [&](const void* p, std::size_t n) { sha.update(p, n); });
    (void)sha.finish();
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double run_openssl(int argc, wchar_t** argv, std::vector<unsigned char>& buffer, std::uint64_t& bytes) {
  // Fetched once before the clock starts, so looking up the algorithm is not part of the time.
  const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const auto t0 = Clock::now();
  for (int i = 1; i < argc; ++i) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    bytes += hash_file(argv[i], buffer, [&](const void* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<unsigned char> buffer(kChunk);
  // Warm the page cache and both code paths once, then take the best of five.
  std::uint64_t bytes = 0;
  run_cng(argc, argv, buffer, bytes);
  run_openssl(argc, argv, buffer, bytes);
  // Far longer than a real pass, so the first round replaces both values.
  double best_cng = 1e9, best_ossl = 1e9;
  for (int round = 0; round < 5; ++round) {
    bytes = 0;
    best_cng = std::min(best_cng, run_cng(argc, argv, buffer, bytes));
    // A separate counter keeps bytes at the size of one pass, which is what the speeds below
    // divide.
    std::uint64_t b2 = 0;
    best_ossl = std::min(best_ossl, run_openssl(argc, argv, buffer, b2));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("files: %d, %.1f MB\n", argc - 1, mb);
  std::printf("CNG (BCrypt)   %8.1f MB/s\n", mb / best_cng);
  std::printf("OpenSSL %s %8.1f MB/s\n", OPENSSL_VERSION_STR, mb / best_ossl);
  // Both passes read the same files, so the inverse ratio of times is the ratio of speeds: 0.5 s
  // for OpenSSL and 0.4 s for CNG give 1.25.
  std::printf("CNG / OpenSSL  %8.2f\n", best_ossl / best_cng);
  return 0;
}
