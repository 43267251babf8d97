#include "updater/transport/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "tls_trust_context.h"

namespace orvanta::detail {

namespace {

// The key exchange groups, in OpenSSL's own order, whatever the machine's
// OpenSSL configuration says: a configuration that puts P-384 first makes
// every ClientHello carry a P-384 key share, generated and thrown away on a
// resumed TLS 1.2 connection and most of a TLS 1.3 handshake's cost on both
// ends, where X25519 costs a tenth of it. OpenSSL 3.0 sends a key share for
// the first group only; a server without X25519 asks for P-256 again.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:X448:P-521:P-384";

bool curl_uses_openssl() {
  static const bool yes = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v != nullptr && v->ssl_version != nullptr && std::strncmp(v->ssl_version, "OpenSSL", 7) == 0;
  }();
  return yes;
}

CURLcode install_store(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
  return CURLE_OK;
}

// The certificates of a PEM text as a store, and how many there were.
X509_STORE* parse_store(const std::string& pem, int& count) {
  count = 0;
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos != nullptr) {
    // A root's cache of its extensions (digest, key identifiers, constraints)
    // is filled here, before any request sees the certificate, rather than
    // by the first handshake that checks a chain against it. OpenSSL fills
    // it once, under the certificate's own lock, and afterwards answers from
    // it without the lock (an acquire load of a flag the filling stored with
    // release): correct, but ThreadSanitizer cannot see that ordering inside
    // a libcrypto not built for it, and took one request's filling and
    // another's comparison of key identifiers for a race. Filled up front,
    // every handshake only reads the roots. A root whose extensions do not
    // parse is still added, as curl's own loading would; the error it queues
    // is dropped.
    ERR_set_mark();
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 == nullptr) continue;
      (void)X509_check_purpose(info->x509, -1, 0);
      if (X509_STORE_add_cert(store, info->x509) == 1) ++count;
    }
    ERR_pop_to_mark();
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  // curl trusts an intermediate that is itself in the list; keep that so the
  // cached store verifies exactly as curl's own loading would.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

std::unique_ptr<TrustContext> read_trust(std::string pem) {
  auto ctx = std::make_unique<TrustContext>();
  ctx->pem = std::move(pem);
  int count = 0;
  X509_STORE* store = parse_store(ctx->pem, count);
  if (count == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  if (curl_uses_openssl()) {
    ctx->store = store;
  } else {
    X509_STORE_free(store);
  }
  return ctx;
}

namespace {

// What one thread's requests share of a context: a store holding the
// context's certificates (the objects themselves, only read once their
// caches are filled), and the TLS sessions and resolved names. Nothing of it is touched
// by another thread's handshake, for two reasons found in the libraries'
// sources:
// - curl loads its CA settings into the handshake's store lazily, on the
//   first bytes from the server (bio_cf_in_read), after the TLS context
//   callback has installed ours, so every handshake sets the verification
//   flags of the store it is given (X509_STORE_set_flags, a plain |= on the
//   store's parameters);
// - OpenSSL writes into the session a resumed TLS 1.3 handshake uses (its
//   cipher, tls13_setup_key_block and set_client_ciphersuite), so one session
//   may not be resumed by two connections at once.
// A thread's requests run one after another, and the first in each thread
// pays a full handshake instead of a resumed one.
struct ThreadTrust {
  X509_STORE* store = nullptr;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ThreadTrust() = default;
  ThreadTrust(const ThreadTrust&) = delete;
  ThreadTrust& operator=(const ThreadTrust&) = delete;
  ~ThreadTrust() {
    // A handle still using the share (one moved to another thread) keeps it:
    // curl then refuses to free it, and the store lives on in its context.
    if (share != nullptr) curl_share_cleanup(share);
    X509_STORE_free(store);
  }
};

// The locks only matter should a handle end in another thread than the one
// that made it.
void lock_thread_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ThreadTrust*>(user)->locks[data].lock();
}

void unlock_thread_share(CURL*, curl_lock_data data, void* user) {
  static_cast<ThreadTrust*>(user)->locks[data].unlock();
}

// A copy of `shared` that holds the same certificate objects: no parsing,
// one reference more on each.
X509_STORE* copy_store(X509_STORE* shared) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(shared);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr && X509_STORE_add_cert(store, cert) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// This thread's store and share for `trust`, made on its first request;
// null when out of memory.
ThreadTrust* thread_trust(const TrustContext& trust) {
  thread_local std::map<const TrustContext*, std::unique_ptr<ThreadTrust>> mine;
  auto& slot = mine[&trust];
  if (slot) return slot.get();
  auto t = std::make_unique<ThreadTrust>();
  t->store = copy_store(trust.store);
  t->share = curl_share_init();
  if (t->store == nullptr || t->share == nullptr) {
    mine.erase(&trust);
    return nullptr;
  }
  curl_share_setopt(t->share, CURLSHOPT_LOCKFUNC, lock_thread_share);
  curl_share_setopt(t->share, CURLSHOPT_UNLOCKFUNC, unlock_thread_share);
  curl_share_setopt(t->share, CURLSHOPT_USERDATA, t.get());
  curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  slot = std::move(t);
  return slot.get();
}

}  // namespace

bool unknown_authority(CURL* easy, const TlsCheck&) {
  long result = X509_V_OK;
  if (curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &result) != CURLE_OK) return false;
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

CURLcode apply_trust(CURL* easy, TrustContext& trust, TlsCheck&) {
  // OpenSSL checks in the handshake that the certificate is made for a TLS
  // server (the serverAuth purpose: a client verifying a server asks for
  // "ssl_server"), and the store's partial-chain flag lets an intermediate
  // in the list be an anchor.
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Neither the system's bundle nor its folder is ever read: only our list.
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (rc != CURLE_OK) return rc;
  if (trust.store == nullptr) {
    curl_blob blob{trust.pem.data(), trust.pem.size(), CURL_BLOB_NOCOPY};
    rc = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SHARE, trust.share);
    return rc;
  }
  ThreadTrust* mine = thread_trust(trust);
  if (mine == nullptr) return CURLE_OUT_OF_MEMORY;
  // curl hands these to SSL_CTX_set1_curves_list after the configuration
  // has been applied to the new context.
  rc = curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_store);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, mine->store);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SHARE, mine->share);
  return rc;
}

}  // namespace orvanta::detail
