// Windows side of the transport's trust: curl talks TLS through Schannel, and
// the server's certificate is checked here, between the handshake and the
// request (curl's pre-request callback), against our root list. The system's
// certificate store is never consulted, so a Windows machine trusts exactly
// what a Linux one does.
//
// Why not curl's own check: curl 7.88's Schannel code parses the whole PEM
// list and builds a chain engine again for every connection (curl 8 keeps
// the store, but per multi handle, and every request here has its own), asks
// for no key usage (a certificate made only for TLS clients passed), and
// trusts only self-signed anchors (an intermediate in the list did not).
// Here the list is parsed and its chain engine built once per process. The
// host name is the system's to match (tls_host_win32.cpp).
// clang-format off
#include "transport/crypt_objects_win32.h"
#define SECURITY_WIN32
#include <sspi.h>
#include <schannel.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tls_trust_context.h"
#include "transport/tls_host_win32.h"
#include "updater/transport/tls_trust.h"

namespace orvanta::detail {

namespace {

// Calls `use(der, size)` with each certificate block of a PEM text that
// decodes, in order.
template <class Use>
void for_each_certificate(std::string_view pem, Use use) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<BYTE> der;
  for (std::size_t at = 0;;) {
    const std::size_t begin = pem.find(kBegin, at);
    if (begin == std::string_view::npos) break;
    const std::size_t end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    at = end + kEnd.size();
    const std::string_view block = pem.substr(begin, at - begin);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
      continue;
    }
    der.resize(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &size, nullptr, nullptr)) {
      continue;
    }
    use(der.data(), size);
  }
}

// The number of certificates of a PEM text that the system can read.
int count_certificates(std::string_view pem) {
  int count = 0;
  for_each_certificate(pem, [&](const BYTE* der, DWORD size) {
    if (OwnedCertificate(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, size))) ++count;
  });
  return count;
}

// The certificates of a PEM text as a new memory store.
OwnedStore store_of(std::string_view pem) {
  OwnedStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return store;
  for_each_certificate(pem, [&](const BYTE* der, DWORD size) {
    CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der, size, CERT_STORE_ADD_USE_EXISTING, nullptr);
  });
  return store;
}

// CERT_CHAIN_ENGINE_CONFIG as Windows 8 and later read it, spelled out:
// mingw's header leaves the last fields out for older targets.
struct EngineConfig {
  DWORD cbSize;
  HCERTSTORE hRestrictedRoot;
  HCERTSTORE hRestrictedTrust;
  HCERTSTORE hRestrictedOther;
  DWORD cAdditionalStore;
  HCERTSTORE* rghAdditionalStore;
  DWORD dwFlags;
  DWORD dwUrlRetrievalTimeout;
  DWORD MaximumCachedCertificates;
  DWORD CycleDetectionModulus;
  HCERTSTORE hExclusiveRoot;
  HCERTSTORE hExclusiveTrustedPeople;
  DWORD dwExclusiveFlags;
};
constexpr DWORD kExclusiveEnableCa = 0x1;  // CERT_CHAIN_EXCLUSIVE_ENABLE_CA_FLAG

// An engine that trusts `roots` only, whatever the machine's stores hold.
OwnedEngine engine_for(HCERTSTORE roots) {
  EngineConfig config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = roots;
  config.dwExclusiveFlags = kExclusiveEnableCa;
  HCERTCHAINENGINE engine = nullptr;
  if (CertCreateCertificateChainEngine(reinterpret_cast<CERT_CHAIN_ENGINE_CONFIG*>(&config), &engine)) {
    return OwnedEngine(engine);
  }
  // A system that knows the Windows 7 form only (wine): the anchors are
  // then found below, among the chain's elements.
  config.cbSize = offsetof(EngineConfig, dwExclusiveFlags);
  if (CertCreateCertificateChainEngine(reinterpret_cast<CERT_CHAIN_ENGINE_CONFIG*>(&config), &engine)) {
    return OwnedEngine(engine);
  }
  return OwnedEngine();
}

bool in_store(HCERTSTORE store, PCCERT_CONTEXT cert) {
  return static_cast<bool>(
      OwnedCertificate(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr)));
}

// What is wrong with the chain up to and including its anchor, in the words
// the Linux build's TLS library uses; empty when nothing.
std::string chain_fault(DWORD status) {
  if (status == 0) return {};
  if (status & CERT_TRUST_IS_REVOKED) return "SSL certificate problem: certificate revoked";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "SSL certificate problem: certificate signature failure";
  if (status & CERT_TRUST_IS_NOT_TIME_VALID)
    return "SSL certificate problem: certificate has expired or is not yet valid";
  if (status & (CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_INVALID_BASIC_CONSTRAINTS))
    return "SSL certificate problem: unsuitable certificate purpose";
  char text[80];
  std::snprintf(text, sizeof text, "SSL certificate problem: chain error 0x%08lx", static_cast<unsigned long>(status));
  return text;
}

// No revocation check, as on Linux (OpenSSL without lists). Asking the
// authorities' servers holds up a connection by the network's time-out
// wherever they are blocked: under wine a run against a certificate whose
// servers never answer did not end within two minutes, even with the
// cache-only flag, which wine does not honour; on Windows each connection
// may wait up to CryptNet's 15 s per URL, and every file here is a new
// connection.
constexpr DWORD kRevocation = 0;
constexpr DWORD kUnknownRevocation = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
// Not faults up to an anchor of our own: where the chain went on from it.
constexpr DWORD kBeyondAnchor =
    CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_NOT_TIME_NESTED;

// Server certificates whose chain was found sound and which name the host,
// each until the first of its chain's certificates expires, and for ten
// minutes at most (a long run checks its server's chain again now and then).
// Building a chain costs more than the rest of a resumed handshake, and every
// file is a new connection to the same server. Keyed by the list's context,
// the certificate's bytes and the host.
struct VerifiedChains {
  std::mutex mutex;
  std::map<std::tuple<const TrustContext*, std::string, std::string>, ULONGLONG> until;  // FILETIME ticks
};
VerifiedChains& verified_chains() {
  static VerifiedChains* v = new VerifiedChains;  // never destroyed, as the contexts
  return *v;
}
constexpr ULONGLONG kRecheckAfter = 10ULL * 60 * 10'000'000;  // ten minutes in FILETIME ticks

ULONGLONG ticks(const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
ULONGLONG now_ticks() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ticks(now);
}

// The server certificate `server` (with the chain the server sent in its
// store) against our list; empty when it is trusted for `host`.
// `unknown_authority` tells whether the chain reached no certificate of the list.
std::string check_server(TrustContext& trust, PCCERT_CONTEXT server, const std::string& host, bool& unknown_authority) {
  auto key =
      std::make_tuple(static_cast<const TrustContext*>(&trust),
                      std::string(reinterpret_cast<const char*>(server->pbCertEncoded), server->cbCertEncoded), host);
  VerifiedChains& verified = verified_chains();
  {
    std::lock_guard lock(verified.mutex);
    auto it = verified.until.find(key);
    if (it != verified.until.end() && now_ticks() < it->second) return {};
  }
  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(trust.engine), server, nullptr, server->hCertStore, &para,
                               kRevocation, nullptr, &built)) {
    return "SSL certificate problem: the chain cannot be built";
  }
  const OwnedChain chain(built);
  std::string fault = "SSL certificate problem: unable to get local issuer certificate";
  unknown_authority = true;
  ULONGLONG sound_until = 0;
  const CERT_SIMPLE_CHAIN* simple = chain.get()->cChain > 0 ? chain.get()->rgpChain[0] : nullptr;
  for (DWORD i = 0; simple != nullptr && i < simple->cElement; ++i) {
    if (!in_store(static_cast<HCERTSTORE>(trust.roots), simple->rgpElement[i]->pCertContext)) continue;
    unknown_authority = false;
    // Anchored at element i: everything from the server's certificate up to
    // it must be sound; what lies beyond it does not count.
    DWORD status = 0;
    ULONGLONG until = now_ticks() + kRecheckAfter;
    for (DWORD j = 0; j <= i; ++j) {
      status |= simple->rgpElement[j]->TrustStatus.dwErrorStatus;
      until = std::min(until, ticks(simple->rgpElement[j]->pCertContext->pCertInfo->NotAfter));
    }
    fault = chain_fault(status & ~(kBeyondAnchor | kUnknownRevocation));
    sound_until = until;
    break;
  }
  // The chain is ours to judge, the name the system's.
  if (fault.empty()) fault = host_fault(chain.get(), host);
  if (fault.empty()) {
    std::lock_guard lock(verified.mutex);
    verified.until[key] = sound_until;
  }
  return fault;
}

// The host of the transfer's URL, without an IPv6 address's brackets.
std::string host_of(CURL* easy) {
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  std::string host;
  CURLU* u = curl_url();
  char* part = nullptr;
  if (u != nullptr && url != nullptr && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// curl's pre-request callback: the connection, TLS included, is up and no
// byte of the request has gone out yet.
int verify_server(void* user, char*, char*, int, int) {
  auto& check = *static_cast<TlsCheck*>(user);
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(check.easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
    check.failure = "no TLS session to check";
    return CURL_PREREQFUNC_ABORT;
  }
  PCCERT_CONTEXT received = nullptr;
  const SECURITY_STATUS queried =
      QueryContextAttributesA(static_cast<CtxtHandle*>(session->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received);
  const OwnedCertificate server(queried == SEC_E_OK ? received : nullptr);
  if (!server) {
    check.failure = "the server sent no certificate";
    return CURL_PREREQFUNC_ABORT;
  }
  check.failure = check_server(*check.trust, server.get(), host_of(check.easy), check.unknown_authority);
  return check.failure.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

bool unknown_authority(CURL*, const TlsCheck& check) { return check.unknown_authority; }

std::unique_ptr<TrustContext> read_trust(std::string pem) {
  if (count_certificates(pem) == 0) return nullptr;
  OwnedStore roots = store_of(pem);
  if (!roots) return nullptr;
  OwnedEngine engine = engine_for(roots.get());
  if (!engine) return nullptr;
  auto ctx = std::make_unique<TrustContext>();
  ctx->pem = std::move(pem);
  // The context lives as long as the process (tls_trust_registry.cpp).
  ctx->roots = roots.release();
  ctx->engine = engine.release();
  return ctx;
}

CURLcode apply_trust(CURL* easy, TrustContext& trust, TlsCheck& check) {
  check.easy = easy;
  check.trust = &trust;
  // TLS 1.2 at least; curl offers 1.3 too where Schannel has it (Windows 11
  // and Server 2022).
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // With curl's peer and host checks off, curl asks Schannel for manual
  // validation (Schannel checks nothing) and reads no CA list itself;
  // verify_server checks the chain, the usage and the host before the
  // request goes out. The host name still goes out as SNI.
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, verify_server);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_PREREQDATA, &check);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SHARE, trust.share);
  return rc;
}

}  // namespace orvanta::detail
