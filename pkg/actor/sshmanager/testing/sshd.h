// A real OpenSSH server for the SSH manager's tests: sshd on 127.0.0.1 and
// a free port, with its own host key, configuration and one authorized
// client key in a temporary folder, and a known-hosts file listing it.
// Logins are by key only, as the current user. SFTP is offered only when
// asked for, so the file code's shell fallback runs against the other.
#pragma once

#include <memory>
#include <string>

#include "pkg/domain/gen/sshmanager_part1.h"
#include "pkg/persist/testing/server_process.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::testing {

class Sshd {
 public:
  static zarvo::base::Result<std::unique_ptr<Sshd>> Start(bool with_sftp = false);

  int port() const { return server_->port(); }
  // The authorized client key's private text (OpenSSH format) and path.
  const std::string& client_key() const { return client_key_; }
  std::string client_key_path() const;
  // A known-hosts file that lists this server's key for 127.0.0.1:port.
  const std::string& known_hosts_path() const { return known_hosts_; }
  // One that lists another key for it.
  const std::string& wrong_known_hosts_path() const { return wrong_known_hosts_; }
  // A saved host record that logs in with the client key text.
  domain::SshHost Host() const;
  std::string Log() const { return server_->Log(); }

 private:
  std::unique_ptr<persist::testing::ServerProcess> server_;
  std::string client_key_;
  std::string known_hosts_;
  std::string wrong_known_hosts_;
};

// An SSH server from npm's ssh2 that logs in "tester" with the password
// "pass word" and answers every command with "ran: <command>".
class PasswordServer {
 public:
  static zarvo::base::Result<std::unique_ptr<PasswordServer>> Start();
  int port() const { return server_->port(); }
  const std::string& known_hosts_path() const { return known_hosts_; }
  // A saved host record that logs in with the password.
  domain::SshHost Host() const;

 private:
  std::unique_ptr<persist::testing::ServerProcess> server_;
  std::string known_hosts_;
};

}  // namespace quillnest::sshmanager::testing
