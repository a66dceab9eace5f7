// Shared local port forwards: the table, the accept loop and the copying of
// one forwarded connection in both directions.
#include "pkg/actor/sshmanager/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/text.h"

namespace quillnest::sshmanager::tunnel {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::string_view kErrMustBeHostPort = "targetAddr {} must be host:port: {}";
constexpr std::string_view kErrEmptyHost = "targetAddr {} has an empty host";
constexpr std::string_view kErrEmptyPort = "targetAddr {} has an empty port";
constexpr std::string_view kErrConnect = "tunnel open: connect: {}";
constexpr std::string_view kErrListen = "tunnel open: listen: {}";
constexpr std::string_view kErrNotFound = "tunnel {} -> {} not found";
constexpr std::string_view kErrClosing = "tunnel open: the SSH manager is stopping";
// How long closing waits for the forwards' tasks; each ends within one
// read wait of its connection closing.
constexpr std::chrono::seconds kTaskStopWait{10};
constexpr std::chrono::milliseconds kReadWait{1000};
constexpr std::size_t kCopyBuffer = 65536;

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

zb::Error AddrError(std::string_view addr, std::string_view why) {
  return zb::Error(fmt::format("address {}: {}", addr, why));
}

// Splits "host:port" or "[host]:port" as the network library's rules do.
zb::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return zb::Fail(AddrError(hp, kMissingPort));
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return zb::Fail(AddrError(hp, "missing ']' in address"));
    if (end + 1 == hp.size()) return zb::Fail(AddrError(hp, kMissingPort));
    if (end + 1 != i) return zb::Fail(AddrError(hp, hp[end + 1] == ':' ? kTooManyColons : kMissingPort));
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return zb::Fail(AddrError(hp, kTooManyColons));
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return zb::Fail(AddrError(hp, "unexpected '[' in address"));
  if (hp.substr(k).find(']') != std::string_view::npos) return zb::Fail(AddrError(hp, "unexpected ']' in address"));
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(i + 1))};
}

// Writes all of `data` to a socket; false once the peer has gone.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

zb::Status ValidateTargetAddr(std::string_view addr) {
  zb::Result<std::pair<std::string, std::string>> parts = SplitHostPort(addr);
  if (!parts) {
    return zb::Fail(zb::Wrapf(parts.error(), fmt::runtime(kErrMustBeHostPort), zb::Quote(addr), parts.error().Text()));
  }
  if (parts->first.empty()) return zb::Fail(fmt::format(fmt::runtime(kErrEmptyHost), zb::Quote(addr)));
  if (parts->second.empty()) return zb::Fail(fmt::format(fmt::runtime(kErrEmptyPort), zb::Quote(addr)));
  return {};
}

// One shared forward. Its fields but the connection, the reference counts
// and `active` are set before it is shared and never change.
struct Table::Forward {
  std::string host_id;
  std::string target;
  std::string target_host;
  int target_port = 0;  // 0 when the port is no number: every connection then fails
  std::string local_addr;
  domain::SshHost host;  // as it was at the first open, secrets filled in
  DialFunc dial;
  // The listener, closed by the accept task as it ends; `fd_mu` keeps a
  // shutdown from reaching the number once it is closed and maybe reused.
  std::mutex fd_mu;
  int listen_fd = -1;  // guarded by fd_mu; -1 once closed
  std::shared_ptr<wc::WaitGroup> tasks;

  std::mutex mu;
  std::shared_ptr<client::Client> client;  // guarded by mu; null once closed

  std::map<std::string, std::int32_t> holders;  // guarded by Table::mu_; references by holder
  std::int32_t ref_count = 0;                   // guarded by Table::mu_; the sum of `holders`

  std::atomic<std::int32_t> active{0};  // forwarded connections in progress
  std::atomic<bool> closed{false};
  std::once_flag close_once;

  // Ends the forward once: no more accepts, and the SSH connection closed,
  // which ends every forwarded connection on it.
  void Close() {
    std::call_once(close_once, [&] {
      closed.store(true);
      // Wakes the accept loop, which closes the socket itself.
      {
        std::lock_guard lk(fd_mu);
        if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
      }
      std::shared_ptr<client::Client> c;
      {
        std::lock_guard lk(mu);
        c = std::move(client);
      }
      if (c) c->Close();
    });
  }

  void Serve(const std::shared_ptr<Forward>& self) {
    tasks->Add();
    int lfd = -1;
    {
      std::lock_guard lk(fd_mu);
      lfd = listen_fd;
    }
    wc::Go([self, lfd] {
      {
        const wc::BlockingScope blocking;
        for (;;) {
          const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) {
            if (self->closed.load() || errno == EBADF || errno == EINVAL) break;
            continue;
          }
          const int yes = 1;
          (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          self->tasks->Add();
          wc::Go([self, fd] {
            self->ForwardOne(fd);
            self->tasks->Done();
          });
        }
        std::lock_guard lk(self->fd_mu);
        ::close(self->listen_fd);
        self->listen_fd = -1;
      }
      self->tasks->Done();
    });
  }

  // A channel to the target. Any failure, a refused target included, is
  // taken as a lost connection: it is replaced once (the first forwarding
  // task to replace it wins) and the channel asked for again.
  std::unique_ptr<client::TcpChannel> DialTarget() {
    std::shared_ptr<client::Client> c;
    {
      std::lock_guard lk(mu);
      c = client;
    }
    // A port that is no number reaches nothing, whatever the connection.
    if (!c || target_port == 0) return nullptr;
    if (auto ch = c->OpenDirectTcpip(target_host, target_port)) return std::move(*ch);
    c->Close();
    zb::Result<std::shared_ptr<client::Client>> fresh = dial(host);
    if (!fresh) return nullptr;
    std::shared_ptr<client::Client> use = *fresh;
    {
      std::lock_guard lk(mu);
      if (!client) {
        use.reset();  // the forward closed meanwhile
      } else if (client == c) {
        client = use;
      } else {
        use = client;  // another task replaced it first
      }
    }
    if (use != *fresh) (*fresh)->Close();
    if (!use) return nullptr;
    auto again = use->OpenDirectTcpip(target_host, target_port);
    if (!again) return nullptr;
    return std::move(*again);
  }

  // Carries one accepted connection until either side ends.
  void ForwardOne(int fd) {
    active.fetch_add(1);
    std::shared_ptr<client::TcpChannel> ch;
    {
      const wc::BlockingScope blocking;
      ch = DialTarget();
    }
    if (!ch) {
      ::close(fd);
      active.fetch_sub(1);
      return;
    }
    // Local to target on a task of its own; at the local side's end the
    // target sees the end of its input and may still answer.
    wc::Signal upstream_done;
    tasks->Add();
    wc::Go([ch, fd, upstream_done, tasks = tasks] {
      {
        const wc::BlockingScope blocking;
        std::string buf(kCopyBuffer, '\0');
        for (;;) {
          const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n == 0) {
            ch->SendEof();
            break;
          }
          if (n < 0) break;
          if (!ch->Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
        }
      }
      upstream_done.Notify();
      tasks->Done();
    });
    // Target to local here, until the channel ends.
    for (;;) {
      std::optional<std::string> got = ch->Read(kReadWait);
      if (!got) break;
      if (!got->empty() && !SendAll(fd, *got)) break;
    }
    // Ends the other direction too: its read wakes, its writes fail.
    ::shutdown(fd, SHUT_RDWR);
    ch->Close();
    upstream_done.Wait();
    ::close(fd);
    active.fetch_sub(1);
  }
};

Table::Table(DialFunc dial) : dial_(std::move(dial)), tasks_(std::make_shared<wc::WaitGroup>()) {}

Table::~Table() { CloseAll(); }

std::string Table::Key(const std::string& host_id, const std::string& target) {
  std::string key = host_id;
  key.push_back('\0');
  key += target;
  return key;
}

zb::Result<Opened> Table::Open(const std::string& holder, const domain::SshHost& host, const std::string& target) {
  const std::string key = Key(host.ID, target);
  {
    std::lock_guard lk(mu_);
    if (closed_) return zb::Fail(std::string(kErrClosing));
    if (auto it = forwards_.find(key); it != forwards_.end()) {
      ++it->second->holders[holder];
      return Opened{it->second->local_addr, ++it->second->ref_count};
    }
  }
  zb::Result<std::shared_ptr<client::Client>> conn;
  {
    const wc::BlockingScope blocking;
    conn = dial_(host);
  }
  if (!conn) return zb::Fail(zb::Wrapf(conn.error(), fmt::runtime(kErrConnect), conn.error().Text()));

  auto listen_failed = [&](std::string why) -> zb::Error {
    (*conn)->Close();
    return zb::Error(fmt::format(fmt::runtime(kErrListen), why));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return zb::Fail(listen_failed(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return zb::Fail(listen_failed(why));
  }

  auto fwd = std::make_shared<Forward>();
  fwd->host_id = host.ID;
  fwd->target = target;
  if (auto parts = SplitHostPort(target)) {
    fwd->target_host = parts->first;
    int port = 0;
    const std::string& p = parts->second;
    if (auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        ec == std::errc() && end == p.data() + p.size() && port > 0 && port < 65536) {
      fwd->target_port = port;
    }
  }
  fwd->local_addr = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  fwd->host = host;
  fwd->dial = dial_;
  fwd->listen_fd = fd;
  fwd->tasks = tasks_;
  fwd->client = *conn;
  fwd->holders[holder] = 1;
  fwd->ref_count = 1;

  std::shared_ptr<Forward> stored;
  Opened out;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      stored = nullptr;
    } else if (auto it = forwards_.find(key); it != forwards_.end()) {
      // Another open of the same key stored its forward first: share it.
      stored = it->second;
      ++stored->holders[holder];
      out = Opened{stored->local_addr, ++stored->ref_count};
    } else {
      forwards_.emplace(key, fwd);
      out = Opened{fwd->local_addr, 1};
    }
  }
  if (out.ref_count == 0 || stored) {
    // Never served: the listener is closed here.
    fwd->Close();
    ::close(fd);
    if (out.ref_count == 0) return zb::Fail(std::string(kErrClosing));
    return out;
  }
  fwd->Serve(fwd);
  return out;
}

zb::Result<domain::SshTunnelCloseResp> Table::Release(const std::string& holder, const std::string& host_id,
                                                      const std::string& target) {
  std::shared_ptr<Forward> ended;
  domain::SshTunnelCloseResp resp;
  {
    std::lock_guard lk(mu_);
    auto it = forwards_.find(Key(host_id, target));
    if (it == forwards_.end() || !it->second->holders.contains(holder)) {
      return zb::Fail(fmt::format(fmt::runtime(kErrNotFound), zb::Quote(host_id), zb::Quote(target)));
    }
    auto held = it->second->holders.find(holder);
    if (--held->second <= 0) it->second->holders.erase(held);
    resp.RefCount = --it->second->ref_count;
    if (resp.RefCount <= 0) {
      ended = it->second;
      forwards_.erase(it);
      resp.RefCount = 0;
      resp.Closed = true;
    }
  }
  if (ended) ended->Close();
  return resp;
}

std::vector<domain::SshTunnelInfo> Table::List() const {
  std::vector<domain::SshTunnelInfo> out;
  std::lock_guard lk(mu_);
  for (const auto& [key, f] : forwards_) {
    out.push_back(domain::SshTunnelInfo{.HostID = f->host_id,
                                        .TargetAddr = f->target,
                                        .LocalAddr = f->local_addr,
                                        .RefCount = f->ref_count,
                                        .ActiveConns = f->active.load()});
  }
  return out;
}

void Table::CloseForHost(const std::string& host_id) {
  std::vector<std::shared_ptr<Forward>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = forwards_.begin(); it != forwards_.end();) {
      if (it->second->host_id == host_id) {
        ended.push_back(it->second);
        it = forwards_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& f : ended) f->Close();
}

void Table::CloseAll() {
  std::map<std::string, std::shared_ptr<Forward>> ended;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ended.swap(forwards_);
  }
  for (const auto& [key, f] : ended) f->Close();
  (void)tasks_->WaitFor(kTaskStopWait);
}

}  // namespace quillnest::sshmanager::tunnel
