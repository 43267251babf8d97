#pragma once
// What the transport's trust is made of, shared by the registry of contexts
// (tls_trust_registry.cpp) and the TLS library's side (tls_trust_openssl.cpp on
// OpenSSL, tls_trust_win32.cpp on Schannel). Internal to the updater.
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

// OpenSSL's X509_STORE, named without OpenSSL's headers so that the Windows
// build, which has no OpenSSL, compiles this too.
struct x509_store_st;

namespace orvanta::detail {

// Parsing the ~140 roots of the built-in list costs more than a TLS handshake
// on a fast link, so it happens once per list and process; so do the shared
// TLS session tickets and resolved names. Connections are never shared.
// On OpenSSL each thread's requests verify against a store of their own that
// holds the certificates of `store`, and share sessions and names among
// themselves only (tls_trust_openssl.cpp says why); `share` serves the other TLS
// libraries.
struct TrustContext {
  std::string pem;
  x509_store_st* store = nullptr;  // null where curl's TLS library is not OpenSSL
  // Windows: the list as a certificate store, and the chain engine that
  // trusts exactly it (HCERTSTORE, HCERTCHAINENGINE), made once; null elsewhere.
  void* roots = nullptr;
  void* engine = nullptr;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// The TLS library's reading of `pem` into a new context (`store` filled where
// that library takes one), or null when the text holds no certificate it can
// read. The share is set up by the caller.
std::unique_ptr<TrustContext> read_trust(std::string pem);

}  // namespace orvanta::detail
