// The Windows transport's host check against certificates made here, each
// self-signed (so its chain ends at a root no system store trusts, as ours
// do: the check must say nothing about that): names and wildcards are the
// system's SSL policy's to match, IP addresses match the certificate's own
// addresses only.
#include "transport/tls_host_win32.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::detail {
namespace {

// A subject alternative name: a DNS name, or an address as text.
struct AltName {
  // Chooses the kind of entry in the certificate: true has the text parsed into raw address bytes,
  // false stores it as a DNS name without checking whether it looks like an address.
  bool address;
  const char* text;
};
AltName dns(const char* name) { return {false, name}; }
AltName ip(const char* address) { return {true, address}; }

// A self-signed server certificate for `common_name` with `names` (none: no
// alternative names at all), its key made for the moment.
class Certificate {
 public:
  // Makes a key, encodes the subject and the alternative names, signs the certificate with its own
  // key and builds the chain that host_fault reads. Any step that fails throws, so a test never
  // runs against a half-made certificate.
  Certificate(const wchar_t* common_name, const std::vector<AltName>& names) {
    // CRYPT_VERIFYCONTEXT keeps the key out of any stored key container. The upper 16 bits of the
    // CryptGenKey flags carry the key length, hence 1024 shifted by 16.
    if (!CryptAcquireContextW(&provider_, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptGenKey(provider_, AT_SIGNATURE, 1024U << 16, &key_)) {
      throw std::runtime_error("no key for a test certificate");
    }
    std::wstring subject = std::wstring(L"CN=") + common_name;
    BYTE encoded_name[512];
    CERT_NAME_BLOB name{sizeof encoded_name, encoded_name};
    // cbData goes in as the buffer's capacity, 512, and comes out as the encoded length, which the
    // signing call then uses.
    if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, nullptr, name.pbData, &name.cbData,
                        nullptr)) {
      throw std::runtime_error("cannot encode the subject");
    }
    std::vector<std::wstring> dns_names;
    std::vector<std::vector<BYTE>> addresses;
    // The entries keep raw pointers into these elements. Without the reserve, growing dns_names
    // would move its strings, and a short one that stores its characters inline would leave its
    // entry dangling.
    dns_names.reserve(names.size());
    addresses.reserve(names.size());
    std::vector<CERT_ALT_NAME_ENTRY> entries;
    for (const AltName& n : names) {
      CERT_ALT_NAME_ENTRY e{};
      if (n.address) {
        BYTE bytes[16];
        const bool v4 = inet_pton(AF_INET, n.text, bytes) == 1;
        if (!v4 && inet_pton(AF_INET6, n.text, bytes) != 1) throw std::invalid_argument(n.text);
        addresses.emplace_back(bytes, bytes + (v4 ? 4 : 16));
        e.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
        e.IPAddress = {static_cast<DWORD>(addresses.back().size()), addresses.back().data()};
      } else {
        dns_names.emplace_back(n.text, n.text + std::char_traits<char>::length(n.text));
        e.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
        e.pwszDNSName = dns_names.back().data();
      }
      entries.push_back(e);
    }
    CERT_ALT_NAME_INFO alt{static_cast<DWORD>(entries.size()), entries.data()};
    BYTE* alt_bytes = nullptr;
    DWORD alt_size = 0;
    // With no names this is skipped and the extension count below is 0, so the certificate has no
    // alternative name extension at all rather than an empty one. The common name cases depend on
    // that.
    if (!names.empty() && !CryptEncodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, &alt, CRYPT_ENCODE_ALLOC_FLAG,
                                               nullptr, &alt_bytes, &alt_size)) {
      throw std::runtime_error("cannot encode the alternative names");
    }
    CERT_EXTENSION extension{const_cast<char*>(szOID_SUBJECT_ALT_NAME2), FALSE, {alt_size, alt_bytes}};
    CERT_EXTENSIONS extensions{names.empty() ? 0U : 1U, &extension};
    cert_ = OwnedCertificate(
        CertCreateSelfSignCertificate(provider_, &name, 0, nullptr, nullptr, nullptr, nullptr, &extensions));
    // The encoder allocated this buffer with LocalAlloc; it can go once the certificate holds its
    // encoded copy. When no names were given it is null, which LocalFree accepts.
    LocalFree(alt_bytes);
    if (!cert_) throw std::runtime_error("cannot make a test certificate");
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // An untrusted root does not make this call fail; it is only recorded in the chain's trust
    // status. Failure here means that no chain could be built.
    if (!CertGetCertificateChain(nullptr, cert_.get(), nullptr, nullptr, &para, 0, nullptr, &chain)) {
      throw std::runtime_error("cannot build the chain");
    }
    chain_ = OwnedChain(chain);
  }
  // The key has to be destroyed before the provider it belongs to is released.
  ~Certificate() {
    if (key_ != 0) CryptDestroyKey(key_);
    if (provider_ != 0) CryptReleaseContext(provider_, 0);
  }
  // A copy would destroy the same key and release the same provider a second time.
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The pointer is borrowed and is good only while this Certificate lives.
  PCCERT_CHAIN_CONTEXT chain() const { return chain_.get(); }

 private:
  HCRYPTPROV provider_ = 0;
  HCRYPTKEY key_ = 0;
  OwnedCertificate cert_;
  OwnedChain chain_;
};

// The exact text expected from host_fault, with the host spelled as the caller gave it.
std::string mismatch(const std::string& host) {
  return "SSL: no alternative certificate subject name matches target host name '" + host + "'";
}

// Each case makes a certificate and asks host_fault about one host; an empty string means a match.
// The common name counts only when there are no alternative names, and an address matches only an
// address entry, never the same text as a DNS name or common name. The non-ASCII host is expected
// to fail even though the certificate holds an xn-- name.
TEST(TlsHost, NamesAreTheSystemsToMatchAddressesTheCertificatesOwn) {
  struct Case {
    const char* name;
    const wchar_t* common_name;
    std::vector<AltName> names;
    std::string host;
    bool matches;
  };
  const Case cases[] = {
      {"the name itself", L"server", {dns("localhost")}, "localhost", true},
      {"in other letter case", L"server", {dns("localhost")}, "LocalHost", true},
      {"with a final dot", L"server", {dns("localhost")}, "localhost.", true},
      {"among several", L"server", {dns("elsewhere.test"), dns("files.example.test")}, "files.example.test", true},
      {"another name", L"server", {dns("elsewhere.test")}, "localhost", false},
      {"a wildcard for one label", L"server", {dns("*.example.test")}, "files.example.test", true},
      {"a wildcard for the name below it", L"server", {dns("*.example.test")}, "example.test", false},
      {"a wildcard for two labels", L"server", {dns("*.example.test")}, "a.files.example.test", false},
      {"a wildcard for the bare name", L"server", {dns("*.localhost")}, "localhost", false},
      {"the common name without alternative names", L"localhost", {}, "localhost", true},
      {"the common name beside other alternative names", L"localhost", {dns("elsewhere.test")}, "localhost", false},
      {"a name that is not ASCII", L"server", {dns("xn--bcher-kva.test")}, "b\u00fccher.test", false},
      {"the certificate's address", L"server", {dns("localhost"), ip("127.0.0.1")}, "127.0.0.1", true},
      {"another address", L"server", {ip("127.0.0.2")}, "127.0.0.1", false},
      {"an address written as a DNS name", L"server", {dns("127.0.0.1")}, "127.0.0.1", false},
      {"an address as the common name", L"127.0.0.1", {}, "127.0.0.1", false},
      {"the certificate's IPv6 address", L"server", {ip("::1")}, "::1", true},
      {"an IPv4 address against an IPv6 one", L"server", {ip("::ffff:127.0.0.1")}, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Certificate cert(c.common_name, c.names);
    EXPECT_EQ(host_fault(cert.chain(), c.host), c.matches ? "" : mismatch(c.host));
  }
}

// A null chain must give the ordinary mismatch text, since an empty result would read as a match.
TEST(TlsHost, NoChainNamesNoHost) { EXPECT_EQ(host_fault(nullptr, "localhost"), mismatch("localhost")); }

}  // namespace
}  // namespace orvanta::detail
