// Starts sshd for a test program.
#include "pkg/actor/sshmanager/testing/sshd.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillnest::sshmanager::testing {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// The whole file comes back as one string, its final newline included. A file that can't be opened
// gives an empty string rather than an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An account with no passwd entry, as can happen in a container, falls back to "root".
std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// The configuration; "@DIR@" becomes the server's folder. SHLVL=1 keeps
// bash from reading the login user's ~/.bashrc, as it otherwise does for
// commands run by sshd, and a home folder of the server's own keeps login
// shells from reading the user's ~/.profile, so a machine's own shell
// set-up cannot stall the tests.
constexpr std::string_view kConfig =
    "ListenAddress 127.0.0.1\n"
    "HostKey @DIR@/host_key\n"
    "AuthorizedKeysFile @DIR@/authorized_keys\n"
    "PidFile none\n"
    "UsePAM no\n"
    "StrictModes no\n"
    "PasswordAuthentication no\n"
    "KbdInteractiveAuthentication no\n"
    "PermitRootLogin prohibit-password\n"
    "AllowTcpForwarding yes\n"
    "MaxSessions 64\n"
    "MaxStartups 64\n"
    "SetEnv SHLVL=1 HOME=@DIR@/home\n"
    "LogLevel ERROR\n";

}  // namespace

// The private key, the public keys and the port exist only once the server process has started, so
// the members and both known-hosts files are filled in afterwards.
zb::Result<std::unique_ptr<Sshd>> Sshd::Start(bool with_sftp) {
  std::string config(kConfig);
  // internal-sftp runs inside sshd itself, so no separate sftp-server program has to be installed.
  // Without this line sshd refuses the sftp subsystem, which forces a client onto shell commands.
  if (with_sftp) config += "Subsystem sftp internal-sftp\n";
  persist::testing::ServerOptions o;
  o.name = "sshd";
  o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", "{dir}/sshd_config", "-p", "{port}"};
  // The first step edits sshd_config in place, so that file must already be written when the steps
  // run. Its ";" lets sed run even if mkdir fails on /run/sshd, and mkdir -p still makes the home
  // folder then. The key pair other_key is never given to sshd; it only supplies the mismatching
  // known-hosts line.
  const std::vector<std::vector<std::string>> prepare{
      // sshd wants its privilege separation folder even when it runs as
      // an ordinary user; only root can make it, and only root needs it.
      {"/bin/sh", "-c", "mkdir -p /run/sshd {dir}/home 2>/dev/null; sed -i 's|@DIR@|{dir}|g' {dir}/sshd_config"},
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "{dir}/host_key"},
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "{dir}/other_key"},
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "{dir}/client_key"},
      {"/bin/cp", "{dir}/client_key.pub", "{dir}/authorized_keys"},
  };
  o.files = {{"sshd_config", config}};
  auto server = persist::testing::ServerProcess::Start(std::move(o), prepare);
  if (!server) return zb::Fail(server.error());
  auto out = std::unique_ptr<Sshd>(new Sshd());
  out->server_ = std::move(*server);
  const fs::path dir = out->server_->dir();
  out->client_key_ = ReadFile(dir / "client_key");
  const std::string name = "[127.0.0.1]:" + std::to_string(out->port());
  out->known_hosts_ = (dir / "known_hosts").string();
  out->wrong_known_hosts_ = (dir / "wrong_known_hosts").string();
  // The unnamed stream is flushed and closed at the end of the statement, so the file is complete
  // before the caller can dial.
  std::ofstream(out->known_hosts_) << name << " " << ReadFile(dir / "host_key.pub");
  std::ofstream(out->wrong_known_hosts_) << name << " " << ReadFile(dir / "other_key.pub");
  return out;
}

std::string Sshd::client_key_path() const { return (fs::path(server_->dir()) / "client_key").string(); }

// The record carries the key's text, not its path, so a login with it needs no access to the
// server's folder.
domain::SshHost Sshd::Host() const {
  domain::SshHost h;
  h.ID = "sshd-host";
  h.Name = "loopback sshd";
  h.Host = "127.0.0.1";
  h.Port = port();
  h.User = CurrentUser();
  h.AuthMethod = "key";
  h.KeyData = client_key_;
  return h;
}

namespace {

// The first variable that is set and not empty wins. With QN_NPM_DIR unset and
// XDG_CACHE_HOME=/tmp/c the result is "/tmp/c/quillnest/npm".
std::string NpmDir() {
  if (const char* dir = std::getenv("QN_NPM_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    return std::string(cache) + "/quillnest/npm";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/quillnest/npm";
}

}  // namespace

zb::Result<std::unique_ptr<PasswordServer>> PasswordServer::Start() {
  persist::testing::ServerOptions o;
  o.name = "ssh2";
  o.argv = {"node", QN_SSH2_SERVER_SCRIPT, "{port}", "{dir}/host_key"};
  // Node looks in NODE_PATH when a module isn't found beside the script, which lets the script
  // load ssh2 from the cache folder.
  o.env = {{"NODE_PATH", NpmDir() + "/node_modules"}};
  const std::vector<std::vector<std::string>> prepare{
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", "{dir}/host_key"},
  };
  auto server = persist::testing::ServerProcess::Start(std::move(o), prepare);
  if (!server) return zb::Fail(server.error());
  auto out = std::unique_ptr<PasswordServer>(new PasswordServer());
  out->server_ = std::move(*server);
  const fs::path dir = out->server_->dir();
  out->known_hosts_ = (dir / "known_hosts").string();
  std::ofstream(out->known_hosts_) << "[127.0.0.1]:" << out->port() << " " << ReadFile(dir / "host_key.pub");
  return out;
}

domain::SshHost PasswordServer::Host() const {
  domain::SshHost h;
  h.ID = "ssh2-host";
  h.Name = "loopback ssh2";
  h.Host = "127.0.0.1";
  h.Port = port();
  h.User = "tester";
  h.AuthMethod = "password";
  h.Password = "pass word";
  return h;
}

}  // namespace quillnest::sshmanager::testing
