// The host check of the Windows transport. The system has it: the SSL chain
// policy with the server's name. Only the policy's name check is wanted here
// (the chain was accepted against our own list, which is not the system's
// store), so every fault of the chain the policy would report on its own is
// switched off; a name that does not match is all it may say.
#include "transport/tls_host_win32.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace orvanta::detail {
namespace {

// What the policy must leave to our own engine: the chain's anchor (ours,
// where the policy would ask for a root of the system's store), the dates,
// the key usage and revocation, all checked against our list before this.
// The SSL policy reads these from its extra parameters (the SECURITY_FLAG_IGNORE_*
// flags of wininet.h)...
constexpr DWORD kIgnoreRevocation = 0x80;     // SECURITY_FLAG_IGNORE_REVOCATION
constexpr DWORD kIgnoreUnknownCa = 0x100;     // SECURITY_FLAG_IGNORE_UNKNOWN_CA
constexpr DWORD kIgnoreWrongUsage = 0x200;    // SECURITY_FLAG_IGNORE_WRONG_USAGE
constexpr DWORD kIgnoreDateInvalid = 0x2000;  // SECURITY_FLAG_IGNORE_CERT_DATE_INVALID
constexpr DWORD kSslChecksLeftToUs = kIgnoreRevocation | kIgnoreUnknownCa | kIgnoreWrongUsage | kIgnoreDateInvalid;
// ... and the base policy's part of it from the policy's own flags. Never
// CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG: the name is what is asked.
constexpr DWORD kBaseChecksLeftToUs =
    CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS | CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG |
    CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG | CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG |
    CERT_CHAIN_POLICY_IGNORE_INVALID_POLICY_FLAG | CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;

// The bytes of an IPv4 or IPv6 address written as `host`, or none for a name.
std::optional<std::vector<unsigned char>> address_of(const std::string& host) {
  unsigned char bytes[16];
  if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return std::vector<unsigned char>(bytes, bytes + 4);
  if (inet_pton(AF_INET6, host.c_str(), bytes) == 1) return std::vector<unsigned char>(bytes, bytes + 16);
  return std::nullopt;
}

// Whether the certificate lists `address` among its alternative names. An
// address is never matched against a DNS name or the common name, as the
// Linux build's TLS library does.
bool names_address(PCCERT_CONTEXT cert, const std::vector<unsigned char>& address) {
  const CERT_INFO* info = cert->pCertInfo;
  const CERT_EXTENSION* ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  bool match = false;
  for (DWORD i = 0; i < names->cAltEntry && !match; ++i) {
    const CERT_ALT_NAME_ENTRY& e = names->rgAltEntry[i];
    match = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == address.size() &&
            std::memcmp(e.IPAddress.pbData, address.data(), address.size()) == 0;
  }
  LocalFree(names);
  return match;
}

// `host` as the policy takes it: without a final dot (no certificate name
// carries one); none for a name that is not ASCII, which a request without
// IDN support never resolves and no DNS name of a certificate can match.
std::optional<std::wstring> policy_name(const std::string& host) {
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  std::wstring wide;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    wide.push_back(static_cast<wchar_t>(c));
  }
  return wide;
}

}  // namespace

std::string host_fault(PCCERT_CHAIN_CONTEXT chain, const std::string& host) {
  const std::string mismatch = "SSL: no alternative certificate subject name matches target host name '" + host + "'";
  if (chain == nullptr || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return mismatch;
  if (auto address = address_of(host)) {
    return names_address(chain->rgpChain[0]->rgpElement[0]->pCertContext, *address) ? std::string() : mismatch;
  }
  std::optional<std::wstring> name = policy_name(host);
  if (!name) return mismatch;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kSslChecksLeftToUs;
  ssl.pwszServerName = name->data();
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.dwFlags = kBaseChecksLeftToUs;
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const bool ran = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status);
  const DWORD error = ran ? status.dwError : GetLastError();
  if (ran && error == 0) return {};
  if (error == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return mismatch;
  // Anything else means the policy stopped before the name, or did not run:
  // the name was not matched, so the server is not taken for the host.
  char text[80];
  std::snprintf(text, sizeof text, "SSL certificate problem: host name check failed (0x%08lx)",
                static_cast<unsigned long>(error));
  return text;
}

}  // namespace orvanta::detail
