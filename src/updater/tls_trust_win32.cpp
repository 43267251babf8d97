// Windows side of the transport's trust: curl talks TLS through Schannel and
// checks the server against our root list, handed over as a PEM blob (curl
// then builds an exclusive chain engine from it). The system's certificate
// store is never consulted, so a Windows machine trusts exactly what a Linux
// one does.
// winsock2.h (curl's header includes it) must come before windows.h, and
// wincrypt.h after it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "orvanta_ca_bundle.h"
#include "platform/platform.h"
#include "updater/tls_trust.h"

namespace orvanta::detail {

struct TrustContext {
  std::string pem;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

namespace {

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<TrustContext*>(user)->locks[data].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) { static_cast<TrustContext*>(user)->locks[data].unlock(); }

// The number of certificates of a PEM text that the system can read.
int count_certificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  std::size_t at = 0;
  for (;;) {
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
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      continue;
    }
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der.data()), size);
    if (cert != nullptr) {
      ++count;
      CertFreeCertificateContext(cert);
    }
  }
  return count;
}

std::unique_ptr<TrustContext> make_context(std::string pem) {
  if (count_certificates(pem) == 0) return nullptr;
  auto ctx = std::make_unique<TrustContext>();
  ctx->pem = std::move(pem);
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
  // Schannel has no CA folder (curl refuses CURLOPT_CAPATH there), and this
  // curl is built with neither a bundle nor a folder of its own.
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  if (rc == CURLE_OK) {
    curl_blob blob{trust.pem.data(), trust.pem.size(), CURL_BLOB_NOCOPY};
    rc = curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Revocation, best effort: a certificate its authority has revoked is
  // refused, but an authority that publishes no revocation list (a
  // publisher's own CA) or whose list cannot be reached (a firewalled
  // network) does not stop updates. The Linux build, on OpenSSL without
  // CRLs, checks no revocation at all.
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SHARE, trust.share);
  return rc;
}

}  // namespace orvanta::detail
