/*
 * Runs a private nginx as a child process for the life of one object. The constructor lays out a
 * temporary folder with the document root, password file and configuration, then start() launches
 * the server and polls its port until it answers. When the port has been taken, the exception from
 * wait_until_listening() sends the constructor round again with a new one. A later stop() and
 * start() reuse the configuration file as last written, which keeps port, root and log the same.
 * The access log is parsed by field position, so log_format and read_access_log() have to change
 * together.
 */
#include "support/nginx_server.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ports.h"

namespace orvanta::test {
namespace {

// nginx logs an empty variable as "-"; callers get an empty string instead.
std::string field(const std::string& value) { return value == "-" ? std::string() : value; }

// The built-in server block: the tree over TLS with the test certificate, or
// over plain HTTP as an origin behind a cache; or the test's own site.
std::string server_block(const NginxOptions& options, const TestCertificates& certs, const std::filesystem::path& root,
                         const std::string& auth) {
  if (!options.site.empty()) return options.site + "\n";
  std::ostringstream block;
  block << "  server {\n";
  if (options.plain_http) {
    // The port stays a placeholder because it is chosen after this text is built and may change
    // between attempts.
    block << "    listen 127.0.0.1:@PORT@;\n"
          << "    server_name localhost 127.0.0.1;\n";
  } else {
    block << "    listen 127.0.0.1:@PORT@ ssl;\n"
          << "    server_name localhost 127.0.0.1;\n"
          << "    ssl_certificate " << certs.server_cert.string() << ";\n"
          << "    ssl_certificate_key " << certs.server_key.string() << ";\n"
          << "    ssl_protocols " << options.ssl_protocols << ";\n"
          << (options.ssl_ciphers.empty() ? std::string() : "    ssl_ciphers " + options.ssl_ciphers + ";\n")
          << "    ssl_session_cache shared:orvanta_tls:1m;\n"
          << "    ssl_session_timeout 1h;\n";
  }
  // auth is either empty or whole lines with their newlines, so it needs no separator.
  // server_config lands beside "location /", so it may add other locations, but a second "location
  // /" makes nginx refuse the configuration.
  block << "    root " << root.string() << ";\n"
        << auth << "    gzip on;\n"
        << "    gzip_types application/json;\n"
        << "    location / { }\n"
        << options.server_config << "\n"
        << "  }\n";
  return block.str();
}

}  // namespace

NginxServer::NginxServer(NginxOptions options) : options_(std::move(options)) {
  const TestCertificates& certs = options_.certificates != nullptr ? *options_.certificates : test_certificates();
  root_ = dir_ / "root";
  std::filesystem::create_directories(root_);
  // nginx creates the last folder of each temp path itself but not its parent, so "temp" has to
  // exist first.
  std::filesystem::create_directories(dir_ / "temp");
  std::string auth;
  if (options_.require_auth) {
    std::string hash;
    ProcessOptions p;
    p.argv = {"/usr/bin/openssl", "passwd", "-apr1", options_.password};
    // The output holds the hash on success and the error text on failure, hence its use in the
    // message.
    if (run_command(p, &hash) != 0) throw std::runtime_error("openssl passwd failed: " + hash);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    write_file(dir_ / "htpasswd", options_.user + ":" + hash + "\n");
    auth = "    auth_basic \"Orvanta downloads\";\n    auth_basic_user_file " + (dir_ / "htpasswd").string() + ";\n";
  }

  const std::string d = dir_.path().string();
  std::ostringstream conf;
  // Everything (pid, logs, temp folders) lives in the fixture's folder, so any
  // number of servers can run side by side with a system nginx. TLS is set up
  // as a current server's: TLS 1.3, and sessions a client may resume.
  conf << options_.main_config << "\n";
  // Only a server started as root heeds this directive; naming root keeps nginx from falling back
  // to its unprivileged default account.
  if (::geteuid() == 0) conf << "user root;\n";
  // The doubled backslashes leave \t for nginx, which turns it into a tab. nginx escapes control
  // characters in logged values, so a tab inside a header cannot add a field.
  conf << "worker_processes 1;\n"
       << "pid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log warn;\n"
       << "events { worker_connections 512; }\n"
       << "http {\n"
       << "  types { application/json json; text/plain txt; }\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format orvanta '$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t"
          "$http_range\\t$http_accept_encoding\\t$remote_user\\t$connection\\t$connection_requests\\t"
          "$ssl_protocol\\t$ssl_curve';\n"
       << "  access_log " << d << "/access.log orvanta;\n"
       << "  client_body_temp_path " << d << "/temp/body;\n"
       << "  proxy_temp_path " << d << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
       << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << d << "/temp/scgi;\n"
       << "  sendfile on;\n"
       << "  keepalive_requests 100000;\n"
       << server_block(options_, certs, root_, auth) << "}\n";
  conf_ = dir_ / "nginx.conf";
  // The free port is only known to be free until nginx binds it: another
  // test may take it in between, so a lost race picks a new one.
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    // Each attempt starts from a fresh copy, in which the placeholders are still present.
    std::string text = conf.str();
    for (auto at = text.find("@PORT@"); at != std::string::npos; at = text.find("@PORT@", at)) {
      text.replace(at, 6, std::to_string(port_));
    }
    write_file(conf_, text);
    try {
      start();
      return;
    } catch (const std::runtime_error& e) {
      // The phrase comes from nginx's own log, which wait_until_listening() puts into the
      // exception. Other failures, such as a bad directive on the first start, go straight to the
      // caller, and so does the third failure in a row.
      if (attempt == 3 || std::string(e.what()).find("Address already in use") == std::string::npos) throw;
    }
  }
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::base_url() const {
  return (options_.plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

Settings NginxServer::settings() const {
  Settings s;
  s.download_base_url = base_url();
  s.download_user = options_.user;
  s.download_password = options_.password;
  const TestCertificates& certs = options_.certificates != nullptr ? *options_.certificates : test_certificates();
  s.ca_file = certs.ca_cert.string();
  return s;
}

void NginxServer::start() {
  // process_ stays set even when nginx exits by itself, so such a server needs stop() before
  // start() does anything.
  if (process_) return;
  ProcessOptions p;
  // Without "daemon off" the launched process would fork and exit, and process_ would follow the
  // wrong one. "master_process off" leaves a single process, so signals reach the server itself.
  p.argv = {"/usr/sbin/nginx",
            "-p",
            dir_.path().string() + "/",
            "-c",
            conf_.string(),
            "-e",
            (dir_ / "error.log").string(),
            "-g",
            "daemon off; master_process off;"};
  p.stdout_file = dir_ / "nginx.out";
  p.stderr_file = dir_ / "nginx.out";
  process_.emplace(p);
  wait_until_listening();
}

void NginxServer::wait_until_listening() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts_connections(port_)) {
    // Checking the child as well makes a configuration error fail at once instead of after 20
    // seconds.
    if (!process_->running() || std::chrono::steady_clock::now() > end) {
      std::string log;
      // A log that cannot be read must not hide the real failure; the message then just lacks it.
      try {
        log = read_file(dir_ / "error.log") + read_file(dir_ / "nginx.out");
      } catch (const std::exception&) {
      }
      // Emptying process_ before the throw lets the constructor's next start() launch again rather
      // than return early.
      process_.reset();
      throw std::runtime_error("nginx did not start: " + log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void NginxServer::stop() {
  if (!process_) return;
  // A fast shutdown: open connections are cut, as when a server goes away.
  process_->signal(SIGTERM);
  // An empty result means still running; an exit code of 0 counts as ended.
  if (!process_->wait_for(std::chrono::seconds(10))) process_->signal(SIGKILL);
  process_.reset();
}

std::vector<AccessLogEntry> NginxServer::access_log(std::size_t at_least) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto entries = read_access_log();
    // On timeout the shorter list is returned without an error, so the caller has to check its
    // size.
    if (entries.size() >= at_least || std::chrono::steady_clock::now() > end) return entries;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<AccessLogEntry> NginxServer::read_access_log() const {
  std::vector<AccessLogEntry> out;
  std::ifstream in(dir_ / "access.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t at = 0;
    // Empty fields are kept, so positions hold: "a\t\tb" gives "a", "" and "b".
    for (;;) {
      auto tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    // The indexes below need exactly the 11 fields of log_format; a line cut short is skipped.
    if (f.size() != 11) continue;
    AccessLogEntry e;
    e.method = f[0];
    e.uri = f[1];
    e.status = std::stoi(f[2]);
    e.body_bytes = std::stoull(f[3]);
    e.range = field(f[4]);
    e.accept_encoding = field(f[5]);
    e.user = field(f[6]);
    e.connection = std::stoull(f[7]);
    e.connection_requests = std::stoull(f[8]);
    e.tls_protocol = field(f[9]);
    e.tls_group = field(f[10]);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvanta::test
