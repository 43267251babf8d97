#pragma once
// Debian's OpenSSH server on 127.0.0.1, as the publisher's own server that
// rsync uploads to: a host key and a user key made at start, key login for
// the test's own user only, on a free port.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orvanta::test {

class SshServer {
 public:
  // Starts sshd and waits until it accepts connections. Throws
  // std::runtime_error when it does not start.
  SshServer();
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "{user}@127.0.0.1:{path}": an rsync destination on this server.
  std::string destination(const std::filesystem::path& path) const;
  // The environment that points ssh (and rsync through it) at this server:
  // RSYNC_RSH with the port, the user key and a known-hosts file that holds
  // this server's host key, and nothing of the user's own ssh set-up.
  std::map<std::string, std::string> client_env() const;

 private:
  TempDir dir_;
  std::string user_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace orvanta::test
