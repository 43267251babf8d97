// The root certificates of a trust context are shared by the handshakes of
// every thread's requests (each thread verifies against a store of its own
// that holds them). What matters here is that a handshake only reads them:
// checked under scripts/tsan, which sees a write to a root by one thread and
// a read of it by another that no lock orders.
#include "updater/transport/tls_trust.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/nginx_server.h"
#include "support/test_pki.h"

namespace orvanta {
namespace {

using test::NginxServer;

X509* read_certificate(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return x;
}

// What a request through the context saw of its TLS connection.
struct Handshake {
  CURLcode result = CURLE_OK;
  X509_STORE* store = nullptr;  // the store it verified against
  bool resumed = false;         // whether it resumed an earlier session
};

// One GET of `url` on a handle set up by apply_trust, as the transport's own.
Handshake handshake(const std::string& url, detail::TrustContext& trust) {
  struct Kept {
    CURL* easy;
    Handshake seen;
    bool looked = false;
  } kept{curl_easy_init(), {}};
  auto on_header = +[](char*, size_t size, size_t count, void* user) -> size_t {
    auto* k = static_cast<Kept*>(user);
    const curl_tlssessioninfo* info = nullptr;
    if (!k->looked && curl_easy_getinfo(k->easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
      auto* ssl = static_cast<SSL*>(info->internals);
      k->seen.store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
      k->seen.resumed = SSL_session_reused(ssl) == 1;
      k->looked = true;
    }
    return size * count;
  };
  auto discard = +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; };
  detail::TlsCheck check{kept.easy, &trust, {}};
  kept.seen.result = detail::apply_trust(kept.easy, trust, check);
  if (kept.seen.result == CURLE_OK) {
    curl_easy_setopt(kept.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(kept.easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(kept.easy, CURLOPT_HEADERDATA, &kept);
    curl_easy_setopt(kept.easy, CURLOPT_WRITEFUNCTION, discard);
    kept.seen.result = curl_easy_perform(kept.easy);
  }
  curl_easy_cleanup(kept.easy);
  return kept.seen;
}

// OpenSSL fills a certificate's cache of its extensions (the key identifiers
// among them) the first time a chain is checked against it, under the
// certificate's own lock; later readers skip that lock through an atomic
// load inside libcrypto, which ThreadSanitizer cannot see. One thread here
// verifies the server in a real handshake through the shared context; the
// other then checks the server's certificate against the context's root,
// ordered after it only by a relaxed flag. Were the handshake the first to
// fill the root's cache, the second thread's read of the root's key
// identifier would be a race that no lock orders.
TEST(TrustContext, AHandshakeOnlyReadsTheSharedRoots) {
  NginxServer nginx;
  Settings settings = nginx.settings();
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  auto trust = detail::trust_context(settings.ca_file);
  ASSERT_TRUE(trust) << trust.error();
  std::unique_ptr<X509, decltype(&X509_free)> server(read_certificate(test::test_certificates().server_cert),
                                                     X509_free);
  ASSERT_NE(server, nullptr);

  // 0 while the handshake runs, 1 when it found no single root in its store,
  // else that root: the certificate object every thread's store holds.
  std::atomic<std::uintptr_t> seen{0};
  std::atomic<bool> checked{false};
  Handshake first;
  std::thread verifier([&] {
    first = handshake(settings.download_base_url + "/", **trust);
    std::uintptr_t root = 1;
    if (first.store != nullptr) {
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(first.store);
      if (sk_X509_OBJECT_num(objects) == 1) {
        root = reinterpret_cast<std::uintptr_t>(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0)));
      }
    }
    seen.store(root, std::memory_order_relaxed);
    // Ending the thread would take OpenSSL's lock of its threads' states,
    // which would order everything done here before the reader's next call.
    while (!checked.load(std::memory_order_relaxed)) std::this_thread::yield();
  });

  int issued = -1;
  std::thread reader([&] {
    // What takes a lock is done first: the thread's error state, and the
    // server certificate's own cache (its digest fetches SHA-1). After the
    // wait, nothing here orders the handshake's writes before the reads.
    ERR_clear_error();
    X509_check_purpose(server.get(), -1, 0);
    std::uintptr_t s;
    while ((s = seen.load(std::memory_order_relaxed)) == 0) std::this_thread::yield();
    if (s != 1) issued = X509_check_issued(reinterpret_cast<X509*>(s), server.get());
    checked.store(true, std::memory_order_relaxed);
  });
  verifier.join();
  reader.join();

  ASSERT_EQ(first.result, CURLE_OK) << curl_easy_strerror(first.result);
  ASSERT_NE(seen.load(), 1u) << "the handshake's store holds not just the test authority";
  EXPECT_EQ(issued, X509_V_OK) << "the test authority is the context's only root, the server's issuer";
}

// Each thread keeps its TLS sessions to itself (one session resumed by two
// connections at once is written to by both), but a run's requests, one
// after another in one thread, still resume theirs: a TLS 1.3 resumption
// skips checking the server's chain again.
TEST(TrustContext, ARequestResumesTheSessionOfItsThreadsLastOne) {
  NginxServer nginx;
  Settings settings = nginx.settings();
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  auto trust = detail::trust_context(settings.ca_file);
  ASSERT_TRUE(trust) << trust.error();
  const std::string url = settings.download_base_url + "/";
  Handshake a, b, c;
  std::thread([&] {
    a = handshake(url, **trust);
    b = handshake(url, **trust);
  }).join();
  std::thread([&] { c = handshake(url, **trust); }).join();
  for (const Handshake* h : {&a, &b, &c}) ASSERT_EQ(h->result, CURLE_OK) << curl_easy_strerror(h->result);
  EXPECT_FALSE(a.resumed);
  EXPECT_TRUE(b.resumed) << "the second request of a thread resumes the first one's session";
  EXPECT_FALSE(c.resumed) << "another thread's sessions are not handed over";
}

}  // namespace
}  // namespace orvanta
