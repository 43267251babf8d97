#pragma once
// A certificate authority made at test time, and a server certificate from it
// for 127.0.0.1 and localhost. Tests trust the CA through Settings::ca_file.
#include <filesystem>
#include <string>

namespace orvanta::test {

struct TestCertificates {
  std::filesystem::path ca_cert;      // PEM: the authority, what a client trusts
  std::filesystem::path server_cert;  // PEM: by default for IP:127.0.0.1, DNS:localhost (then the intermediate, if any)
  std::filesystem::path server_key;   // PEM: the server certificate's private key
  std::filesystem::path intermediate_cert;  // PEM: the intermediate authority alone; empty when there is none
};

struct CertificateOptions {
  // The server certificate is signed by an intermediate authority that the
  // root signed; the server sends both.
  bool intermediate = false;
  // The server certificate's extended key usage (OpenSSL's names).
  std::string extended_key_usage = "serverAuth";
  // When set, the server certificate names this URL as its revocation list
  // and its OCSP responder (e.g. an address where nothing answers).
  std::string revocation_url;
  // The server certificate's subject alternative names (OpenSSL's form).
  std::string subject_alt_name = "IP:127.0.0.1,DNS:localhost";
};

// Makes a new authority named `ca_name` (P-256 keys, valid from an hour ago
// for two days) and a server certificate signed by it, as PEM files in `dir`.
// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& ca_name,
                                        const CertificateOptions& options = {});

// The test program's certificates, made on first use in a temporary folder
// that is removed when the program ends.
const TestCertificates& test_certificates();

}  // namespace orvanta::test
