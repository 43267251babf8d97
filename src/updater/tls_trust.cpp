#include "updater/tls_trust.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

#include "tls_trust_context.h"

namespace orvanta::detail {

namespace {

bool curl_uses_openssl() {
  static const bool yes = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v != nullptr && v->ssl_version != nullptr && std::strncmp(v->ssl_version, "OpenSSL", 7) == 0;
  }();
  return yes;
}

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
