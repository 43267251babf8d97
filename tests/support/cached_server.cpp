#include "support/cached_server.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/ports.h"

namespace orvanta::test {
namespace {

namespace fs = std::filesystem;

std::string shipped(const char* name) { return read_file(fs::path(ORVANTA_SOURCE_DIR) / "server/cache" / name); }

// Fills in one line of a shipped file; a file that no longer holds it
// exactly once would run something other than what the publisher gets.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::runtime_error("the shipped cache configuration does not hold \"" + from + "\" once");
  }
  text.replace(at, from.size(), to);
}

NginxOptions as_origin(NginxOptions options) {
  options.plain_http = true;
  return options;
}

std::string htpasswd_line(const NginxOptions& options) {
  std::string hash;
  ProcessOptions p;
  p.argv = {"/usr/bin/openssl", "passwd", "-apr1", options.password};
  if (run_command(p, &hash) != 0) throw std::runtime_error("openssl passwd failed: " + hash);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return options.user + ":" + hash + "\n";
}

}  // namespace

CachedDownloadServer::CachedDownloadServer(NginxOptions origin) : origin_(as_origin(std::move(origin))) {
  const NginxOptions& o = origin_.options();
  const TestCertificates& certs = o.certificates != nullptr ? *o.certificates : test_certificates();

  std::string vcl = shipped("orvanta.vcl");
  replace_once(vcl, ".port = \"8080\";", ".port = \"" + std::to_string(origin_.port()) + "\";");
  start_varnish(vcl);

  // The edge checks the same credentials the origin would.
  write_file(dir_ / "htpasswd", htpasswd_line(o));
  std::string site = shipped("edge.conf");
  replace_once(site, "server 127.0.0.1:6081;", "server 127.0.0.1:" + std::to_string(cache_port_) + ";");
  replace_once(site, "listen 443 ssl;", "listen 127.0.0.1:@PORT@ ssl;");
  replace_once(site, "listen [::]:443 ssl;", "");
  replace_once(site, "/etc/ssl/orvanta/fullchain.pem", certs.server_cert.string());
  replace_once(site, "/etc/ssl/orvanta/privkey.pem", certs.server_key.string());
  replace_once(site, "/etc/nginx/orvanta.htpasswd", (dir_ / "htpasswd").string());
  NginxOptions edge;
  edge.user = o.user;
  edge.password = o.password;
  edge.certificates = o.certificates;
  edge.require_auth = false;  // the site's own auth_basic
  edge.site = site;
  edge_.emplace(edge);
}

CachedDownloadServer::~CachedDownloadServer() {
  edge_.reset();
  if (cache_) {
    cache_->signal(SIGTERM);
    if (!cache_->wait_for(std::chrono::seconds(10))) cache_->signal(SIGKILL);
    cache_.reset();
  }
}

void CachedDownloadServer::start_varnish(const std::string& vcl) {
  write_file(dir_ / "orvanta.vcl", vcl);
  // The free port is only known to be free until varnishd binds it: a lost
  // race picks a new one.
  for (int attempt = 1;; ++attempt) {
    cache_port_ = free_port();
    const fs::path out = dir_ / "varnishd.out";
    ProcessOptions p;
    // In the foreground, as the test's own user (no jail), without the
    // management port, with a small shared-memory log: many may run at once.
    p.argv = {"/usr/sbin/varnishd",
              "-F",
              "-j",
              "none",
              "-n",
              (dir_ / "varnish").string(),
              "-a",
              "127.0.0.1:" + std::to_string(cache_port_),
              "-T",
              "none",
              "-f",
              (dir_ / "orvanta.vcl").string(),
              "-s",
              "malloc,256m",
              "-p",
              "vsl_space=1M"};
    p.stdout_file = out;
    p.stderr_file = out;
    cache_.emplace(p);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts_connections(cache_port_) && cache_->running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (cache_->running() && accepts_connections(cache_port_)) return;
    cache_.reset();
    const std::string log = read_file(out);
    if (attempt == 3 || log.find("Address already in use") == std::string::npos) {
      throw std::runtime_error("varnishd did not start: " + log);
    }
  }
}

std::string CachedDownloadServer::base_url() const { return edge_->base_url(); }

Settings CachedDownloadServer::settings() const { return edge_->settings(); }

std::vector<AccessLogEntry> CachedDownloadServer::client_log(std::size_t at_least) const {
  return edge_->access_log(at_least);
}

}  // namespace orvanta::test
