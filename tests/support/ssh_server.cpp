#include "support/ssh_server.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/ports.h"

namespace orvanta::test {
namespace {

void keygen(const std::filesystem::path& key) {
  ProcessOptions p;
  p.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "orvanta-test", "-f", key.string()};
  std::string output;
  if (run_command(p, &output, std::chrono::seconds(30)) != 0) throw std::runtime_error("ssh-keygen: " + output);
}

}  // namespace

SshServer::SshServer() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) throw std::runtime_error("no user name for this process");
  user_ = pw->pw_name;
  keygen(dir_ / "host_key");
  keygen(dir_ / "user_key");
  std::filesystem::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
  // sshd started by root separates its privileges into this folder, which
  // the system's service makes at boot; a machine without the service
  // running has none yet.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  const std::string d = dir_.path().string();
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    // Key login for this user only, from and to 127.0.0.1, and none of the
    // system's own configuration.
    write_file(dir_ / "sshd_config",
               "ListenAddress 127.0.0.1\n"
               "Port " +
                   std::to_string(port_) +
                   "\n"
                   "HostKey " +
                   d +
                   "/host_key\n"
                   "AuthorizedKeysFile " +
                   d +
                   "/authorized_keys\n"
                   "PidFile " +
                   d +
                   "/sshd.pid\n"
                   "AllowUsers " +
                   user_ +
                   "\n"
                   "PermitRootLogin prohibit-password\n"
                   "PasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\n"
                   "UsePAM no\n"
                   // The test's temporary folders are not the user's home.
                   "StrictModes no\n"
                   "LogLevel ERROR\n");
    ProcessOptions p;
    p.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"};
    p.stdout_file = p.stderr_file = dir_ / "sshd.log";
    process_.emplace(p);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts_connections(port_) && process_->running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (accepts_connections(port_)) break;
    const std::string log = read_file(dir_ / "sshd.log");
    process_.reset();
    // The port was free a moment ago: another test may have taken it since.
    if (attempt == 3 || log.find("Address already in use") == std::string::npos) {
      throw std::runtime_error("sshd did not start: " + log);
    }
  }
  write_file(dir_ / "known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(dir_ / "host_key.pub"));
}

SshServer::~SshServer() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->wait_for(std::chrono::seconds(10))) process_->signal(SIGKILL);
}

std::string SshServer::destination(const std::filesystem::path& path) const {
  return user_ + "@127.0.0.1:" + path.string();
}

std::map<std::string, std::string> SshServer::client_env() const {
  const std::string d = dir_.path().string();
  return {{"RSYNC_RSH", "ssh -F /dev/null -p " + std::to_string(port_) + " -i " + d +
                            "/user_key -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile=" + d +
                            "/known_hosts -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes"}};
}

}  // namespace orvanta::test
