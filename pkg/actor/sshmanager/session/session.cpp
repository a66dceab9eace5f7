// A shell session on a saved host.
#include "pkg/actor/sshmanager/session/session.h"

#include <fmt/format.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/session/terminal_text.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::sshmanager::session {

namespace zb = zarvo::base;

zb::Result<SessionPtr> Session::Open(const domain::SshHost& host, std::string id, int cols, int rows) {
  zb::Result<std::unique_ptr<client::Client>> dialled = client::Client::Dial(host);
  if (!dialled) return zb::Fail(dialled.error());
  std::shared_ptr<client::Client> conn = std::move(*dialled);
  zb::Result<std::unique_ptr<client::Shell>> shell =
      conn->OpenShell(kTerminalType, cols == 0 ? kDefaultCols : cols, rows == 0 ? kDefaultRows : rows);
  if (!shell) {
    conn->Close();
    return zb::Fail(shell.error());
  }
  SessionPtr s(new Session());
  s->id_ = std::move(id);
  s->host_id_ = host.ID;
  s->host_name_ = host.Name;
  s->host_addr_ = fmt::format("{}:{}", host.Host, host.Port);
  s->user_ = host.User;
  s->connected_ = true;
  s->client_ = std::move(conn);
  s->shell_ = std::move(*shell);
  s->StartReader();
  return s;
}

Session::~Session() { Close(); }

bool Session::IsConnected() const {
  std::lock_guard lk(mu_);
  return connected_ && client_ != nullptr;
}

std::shared_ptr<client::Client> Session::Connection() const {
  std::lock_guard lk(mu_);
  return client_;
}

zb::Status Session::Write(std::string_view data) {
  std::shared_ptr<client::Shell> shell;
  {
    std::lock_guard lk(mu_);
    shell = shell_;
  }
  if (!shell) return zb::Fail("channel closed");
  return shell->Write(data);
}

zb::Status Session::Resize(int cols, int rows) {
  std::shared_ptr<client::Shell> shell;
  {
    std::lock_guard lk(mu_);
    shell = shell_;
  }
  // Without a shell channel there is nothing to resize.
  if (!shell) return {};
  return shell->Resize(cols, rows);
}

std::vector<std::string> Session::TakeTypedLines(std::string_view input) {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  std::string joined = std::move(line_buf_);
  joined.append(input);
  std::size_t start = 0;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '\r' || joined[i] == '\n') {
      lines.push_back(joined.substr(start, i - start));
      start = i + 1;
    }
  }
  line_buf_ = joined.substr(start);
  return lines;
}

bool Session::AwaitsSecret() const { return EndsWithSecretPrompt(out_->Tail()); }

void Session::Close() {
  std::shared_ptr<client::Client> conn;
  std::shared_ptr<client::Shell> shell;
  {
    std::lock_guard lk(mu_);
    connected_ = false;
    out_->Close();
    shell = std::move(shell_);
    conn = std::move(client_);
  }
  // The network goes outside the lock.
  if (shell) shell->Close();
  if (conn) conn->Close();
}

void Session::StartReader() {
  // The reader keeps the shell and the connection it reads alive on its
  // own, so Close from any thread only ends its reads.
  std::shared_ptr<client::Shell> shell = shell_;
  std::shared_ptr<client::Client> conn = client_;
  std::weak_ptr<Session> weak = weak_from_this();
  wendrel::concurrency::Go([weak, shell, conn, out = out_, done = reader_done_]() mutable {
    auto next_keepalive = std::chrono::steady_clock::now() + kKeepaliveEvery;
    bool keepalive = true;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_keepalive) {
        next_keepalive = now + kKeepaliveEvery;
        if (keepalive && !conn->SendKeepalive()) keepalive = false;
      }
      std::optional<std::string> got = shell->Read(
          std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - std::chrono::steady_clock::now()));
      if (!got) break;
      if (!got->empty()) out->Write(*got);
    }
    // The shell ended (exit, signal or a broken connection), or the
    // session was closed.
    if (SessionPtr s = weak.lock()) {
      s->Close();
    } else {
      out->Close();
      shell->Close();
      conn->Close();
    }
    // Done means the reader holds nothing of the connection any more.
    shell.reset();
    conn.reset();
    done.Notify();
  });
}

}  // namespace quillnest::sshmanager::session
