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

#include <memory>
#include <string_view>

#include "tls_trust_context.h"
#include "updater/tls_trust.h"

namespace orvanta::detail {

namespace {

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

}  // namespace

std::unique_ptr<TrustContext> read_trust(std::string pem) {
  if (count_certificates(pem) == 0) return nullptr;
  auto ctx = std::make_unique<TrustContext>();
  ctx->pem = std::move(pem);
  return ctx;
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
