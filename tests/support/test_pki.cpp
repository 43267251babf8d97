/*
 * Makes throwaway certificate chains with OpenSSL and writes them as PEM files for a test server
 * and its clients. Keys are made first, then certificates from the root down, because signing
 * needs the issuer's certificate and key. One routine builds all three roles, which differ in
 * their extensions and in who signs. OpenSSL failures go through check, which turns them into
 * exceptions, while the smart pointers free keys and certificates on the way out.
 */
#include "support/test_pki.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "support/temp_dir.h"

namespace orvanta::test {
namespace {

// With these deleters a throw from check halfway through a chain still frees the keys and
// certificates made so far.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context lets OpenSSL work out values from the certificates: "hash" digests the public key of
// cert, and "keyid:always" copies the issuer's subject key identifier. So the public key must be
// set before the first call, and an issuer must already carry its own identifier.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  // X509_add_ext stores a copy, so ext stays ours to free; -1 appends it at the end.
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

bool has_full_length_signature(const X509* x) {
  const ASN1_BIT_STRING* bits = nullptr;
  X509_get0_signature(&bits, nullptr, x);
  // The bytes still belong to the certificate. d2i_ECDSA_SIG moves the der pointer forward but
  // allocates the signature it returns, which is why only sig is freed.
  const unsigned char* der = ASN1_STRING_get0_data(bits);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(bits));
  check(sig != nullptr, "d2i_ECDSA_SIG");
  // BN_num_bytes leaves out leading zero bytes: an r whose top byte is 0 counts as 31 or fewer,
  // and the signature is refused.
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == 32 && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == 32;
  ECDSA_SIG_free(sig);
  return full;
}

enum class Role { Root, Intermediate, Server };

// A certificate for `key` named `common_name`, signed by `issuer` (itself
// when null); a server certificate's usage and revocation URLs from `options`.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, Role role,
               const CertificateOptions& options = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* x = cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "X509_set_version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  // With the top bit clear the serial needs no leading zero byte in DER and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr, "serial number");
  BN_free(bn);
  // Both offsets are in seconds from now: an hour back, so that a slightly slow clock still
  // accepts the certificate, and 48 hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 2 * 24 * 3600);
  check(X509_set_pubkey(x, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvanta Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A root is its own signer. Its subject name must therefore be complete before it is copied as
  // the issuer name below.
  X509* signer = issuer != nullptr ? issuer : x;
  check(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "X509_set_issuer_name");
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
  if (role == Role::Root) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else if (role == Role::Intermediate) {
    // pathlen:0 lets the intermediate sign server certificates but no further authority below it.
    add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer, NID_ext_key_usage, options.extended_key_usage.c_str());
    add_extension(x, signer, NID_subject_alt_name, options.subject_alt_name.c_str());
    // One URL serves as both the revocation list and the OCSP address; when it is empty neither
    // extension is added.
    if (!options.revocation_url.empty()) {
      add_extension(x, signer, NID_crl_distribution_points, ("URI:" + options.revocation_url).c_str());
      add_extension(x, signer, NID_info_access, ("OCSP;URI:" + options.revocation_url).c_str());
    }
  }
  // Signed again until both halves of the signature fill 32 bytes. Under wine
  // the Windows programs' certificate chain check was seen to fail now and
  // then with "signature not valid" (error mask 0x8) on certificates made
  // here; about one P-256 signature in a hundred has a shorter r or s, the
  // likely culprit. Each signing draws a new nonce, so this ends at once.
  do {
    // The signature covers all the fields above, so signing comes last; a change to the
    // certificate after this would invalidate it. Without an issuer key the certificate's own key
    // signs.
    check(X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  } while (!has_full_length_signature(x));
  return cert;
}

// Writes `certs` one after the other, or `key` when there are none.
void write_pem(const std::filesystem::path& path, std::initializer_list<X509*> certs, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "fopen");
  bool ok = true;
  for (X509* cert : certs) ok = ok && PEM_write_X509(f, cert) == 1;
  // The null cipher writes the private key unencrypted, so a server can load it without a
  // passphrase.
  if (certs.size() == 0) ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition so that the file is closed even after a failed write. It
  // also flushes, so a full disk may show only here.
  ok = std::fclose(f) == 0 && ok;
  check(ok, "writing a PEM file");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& ca_name,
                                        const CertificateOptions& options) {
  std::filesystem::create_directories(dir);
  Key ca_key = new_key();
  Cert ca = make_cert(ca_key.get(), ca_name, nullptr, nullptr, Role::Root);
  // Declared outside the branch because signer and signer_key below borrow from them until the
  // server certificate is signed.
  Key intermediate_key;
  Cert intermediate;
  if (options.intermediate) {
    intermediate_key = new_key();
    intermediate =
        make_cert(intermediate_key.get(), ca_name + " Intermediate", ca.get(), ca_key.get(), Role::Intermediate);
  }
  X509* signer = intermediate ? intermediate.get() : ca.get();
  EVP_PKEY* signer_key = intermediate ? intermediate_key.get() : ca_key.get();
  Key server_key = new_key();
  Cert server = make_cert(server_key.get(), "localhost", signer, signer_key, Role::Server, options);
  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server.key", {}};
  write_pem(out.ca_cert, {ca.get()}, nullptr);
  if (intermediate) {
    out.intermediate_cert = dir / "intermediate.pem";
    write_pem(out.intermediate_cert, {intermediate.get()}, nullptr);
    // The server's own certificate goes first and its issuer after it, the order TLS servers
    // expect in a chain file. The root is left out, since clients have it from ca.pem.
    write_pem(out.server_cert, {server.get(), intermediate.get()}, nullptr);
  } else {
    write_pem(out.server_cert, {server.get()}, nullptr);
  }
  write_pem(out.server_key, {}, server_key.get());
  return out;
}

const TestCertificates& test_certificates() {
  // Declared before certs, so the folder exists when the files are written. If making them throws,
  // certs stays uninitialised and the next call tries again.
  static TempDir dir;
  static const TestCertificates certs = make_test_certificates(dir.path(), "Orvanta Test CA");
  return certs;
}

}  // namespace orvanta::test
