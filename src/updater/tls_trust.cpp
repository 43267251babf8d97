#include "updater/tls_trust.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "orvanta_ca_bundle.h"
#include "platform/platform.h"

namespace orvanta::detail {

// Parsing the ~140 roots of the built-in list costs more than a TLS handshake
// on a fast link, so it happens once per list and process; so do the shared
// TLS session tickets and resolved names. Connections are never shared.
struct TrustContext {
  std::string pem;
  X509_STORE* store = nullptr;  // null when curl's TLS library is not OpenSSL
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

bool curl_uses_openssl() {
  static const bool yes = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v != nullptr && v->ssl_version != nullptr && std::strncmp(v->ssl_version, "OpenSSL", 7) == 0;
  }();
  return yes;
}

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<TrustContext*>(user)->locks[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) { static_cast<TrustContext*>(user)->locks[data].unlock(); }

CURLcode install_store(CURL*, void* ssl_ctx, void* user) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<TrustContext*>(user)->store);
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
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++count;
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  // curl trusts an intermediate that is itself in the list; keep that so the
  // cached store verifies exactly as curl's own loading would.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

std::unique_ptr<TrustContext> make_context(std::string pem) {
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
  ctx->share = curl_share_init();
  curl_share_setopt(ctx->share, CURLSHOPT_LOCKFUNC, lock_shared);
  curl_share_setopt(ctx->share, CURLSHOPT_UNLOCKFUNC, unlock_shared);
  curl_share_setopt(ctx->share, CURLSHOPT_USERDATA, ctx.get());
  curl_share_setopt(ctx->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(ctx->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return ctx;
}

struct Registry {
  std::mutex mutex;
  std::unique_ptr<TrustContext> built_in;
  // Keyed by the file's content: a test may write another CA to the same path.
  std::map<std::string, std::unique_ptr<TrustContext>> files;
};

// Never destroyed: detached worker threads may still be mid-request while
// the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Result<TrustContext*> trust_context(const std::optional<std::string>& ca_file) {
  Registry& r = registry();
  if (!ca_file) {
    std::lock_guard lock(r.mutex);
    if (!r.built_in) {
      r.built_in = make_context(std::string(reinterpret_cast<const char*>(CA_BUNDLE_PEM), CA_BUNDLE_PEM_SIZE));
      if (!r.built_in) return fail("the built-in list of root authorities is empty");
    }
    return r.built_in.get();
  }
  std::string error;
  auto pem = platform::read_file_bytes(platform::path_from_utf8(*ca_file), &error);
  if (!pem) return fail("CA file " + *ca_file + ": " + error);
  std::lock_guard lock(r.mutex);
  auto& slot = r.files[*pem];
  if (!slot) {
    slot = make_context(*pem);
    if (!slot) {
      r.files.erase(*pem);
      return fail("CA file " + *ca_file + ": no certificate found");
    }
  }
  return slot.get();
}

CURLcode apply_trust(CURL* easy, TrustContext& trust) {
  // Neither the system's bundle nor its folder is ever read: only our list.
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (rc == CURLE_OK && trust.store != nullptr) {
    rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, install_store);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &trust);
  } else if (rc == CURLE_OK) {
    curl_blob blob{trust.pem.data(), trust.pem.size(), CURL_BLOB_NOCOPY};
    rc = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SHARE, trust.share);
  return rc;
}

}  // namespace orvanta::detail
