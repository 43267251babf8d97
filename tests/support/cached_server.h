#pragma once
// The download server behind a shared cache, as a publisher at scale serves
// it: TLS and the credentials at an edge (server/cache/edge.conf run by
// Debian's nginx), Debian's Varnish running server/cache/orvanta.vcl, and the
// origin nginx serving the tree over plain HTTP. Every process listens on
// 127.0.0.1 only, in the fixture's own folder, and ends with the fixture.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "updater/settings.h"

namespace orvanta::test {

class CachedDownloadServer {
 public:
  // Throws std::runtime_error when a server cannot start (or the shipped
  // configuration no longer holds a line the fixture fills in).
  explicit CachedDownloadServer(NginxOptions origin = {});
  ~CachedDownloadServer();
  CachedDownloadServer(const CachedDownloadServer&) = delete;
  CachedDownloadServer& operator=(const CachedDownloadServer&) = delete;

  // origin().root() is the tree; origin().access_log() what reached the origin.
  NginxServer& origin() { return origin_; }
  // "https://127.0.0.1:{edge port}"
  std::string base_url() const;
  // Base URL, the credentials and the test CA as ca_file.
  Settings settings() const;
  // Every request the client made, as the edge answered it (status, Range
  // header, body bytes), in order; waits (up to 10 s) until there are at
  // least `at_least`.
  std::vector<AccessLogEntry> client_log(std::size_t at_least = 0) const;

 private:
  void start_varnish(const std::string& vcl);

  TempDir dir_;
  NginxServer origin_;
  std::uint16_t cache_port_ = 0;
  std::optional<Process> cache_;
  std::optional<NginxServer> edge_;
};

}  // namespace orvanta::test
