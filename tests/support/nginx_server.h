#pragma once
// Debian's nginx as the real download server of the tests: TLS with the test
// certificate on 127.0.0.1, HTTP Basic authorization, Range requests and gzip
// for JSON, serving a document root that the test fills.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "updater/settings.h"

namespace orvanta::test {

struct NginxOptions {
  std::string user = "ovr";
  std::string password = "Test0Password0For0Nx";  // test-only credentials
  bool require_auth = true;
  const TestCertificates* certificates = nullptr;  // default: test_certificates()
  // The TLS versions nginx speaks, and its cipher list: an old server's
  // (TLS 1.0 and 1.1 also need OpenSSL's security level 0, "DEFAULT:@SECLEVEL=0").
  std::string ssl_protocols = "TLSv1.2 TLSv1.3";
  std::string ssl_ciphers;  // empty: nginx's default
  // Further directives for the server block, e.g. a location that sends a
  // file slowly after its first bytes (limit_rate_after, limit_rate).
  std::string server_config;
  // Directives at the top of the configuration, e.g. load_module.
  std::string main_config;
  // Plain HTTP on 127.0.0.1, no TLS: an origin behind a cache on the same machine.
  bool plain_http = false;
  // A server block of one's own (e.g. a shipped site, its paths the test's) in place of the built-in one: "@PORT@"
  // in it becomes the server's port. Credentials, TLS, root and server_config are then the site's own business;
  // the access log is still kept.
  std::string site;
};

// One line of the access log.
struct AccessLogEntry {
  std::string method;
  std::string uri;  // the request target as sent
  int status = 0;
  std::uint64_t body_bytes = 0;           // body bytes sent
  std::string range;                      // the Range header, "" when absent
  std::string accept_encoding;            // the Accept-Encoding header, "" when absent
  std::string user;                       // the authorized user, "" when none
  std::uint64_t connection = 0;           // serial number of the connection
  std::uint64_t connection_requests = 0;  // requests made on it so far, this one included
  std::string tls_protocol;               // "TLSv1.3", "TLSv1.2"
  std::string tls_group;                  // of the key exchange ("X25519", "secp384r1"), "" when none was made
};

class NginxServer {
 public:
  // Starts nginx on a free port and waits until it accepts connections.
  // Throws std::runtime_error when it does not start.
  explicit NginxServer(NginxOptions options = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The document root: a file written at root()/"a/b.json" is served as "/a/b.json".
  const std::filesystem::path& root() const { return root_; }
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" ("http://" with plain_http)
  std::string base_url() const;
  const NginxOptions& options() const { return options_; }
  // Settings for this server: base URL, credentials and the test CA as ca_file.
  Settings settings() const;

  // The requests served so far, in order. nginx logs a request just after
  // its response has gone out, so a client can be done before the line is
  // written: this waits (up to 10 s) until there are at least `at_least`.
  std::vector<AccessLogEntry> access_log(std::size_t at_least = 0) const;

  // Stops nginx (connections are refused from then on) and starts it again
  // on the same port with the same root and log.
  void stop();
  void start();
  bool running() const { return process_.has_value(); }

 private:
  void wait_until_listening();
  std::vector<AccessLogEntry> read_access_log() const;

  NginxOptions options_;
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path conf_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace orvanta::test
