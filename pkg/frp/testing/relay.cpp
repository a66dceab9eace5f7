// The loopback relay: one accept task and one task per control connection,
// one per proxy listener and one per visitor, all jobs on the runner.
#include "pkg/frp/testing/relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/frp/msg.h"
#include "pkg/frp/pipe.h"
#include "pkg/frp/socket.h"
#include "pkg/frp/tls.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::frp::testing {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

struct LoopbackRelay::Impl : std::enable_shared_from_this<Impl> {
  RelayOptions options;
  std::unique_ptr<Listener> listener;
  wc::WaitGroup tasks;
  std::atomic<int> logins{0};
  std::atomic<int> mux_sessions{0};
  std::atomic<int> next_port{30000};
  std::mutex mu;                    // guards sockets, pool, tcp_ports and stopped
  std::condition_variable pool_cv;  // a work connection arrived, or Stop
  std::set<Socket*> sockets;
  // Idle work connections by the run id of the client that opened them.
  std::map<std::string, std::deque<std::shared_ptr<Socket>>> pool;
  // The https proxies by custom domain.
  struct Vhost {
    std::shared_ptr<Pipe> control;
    std::string run_id;
    std::string proxy_name;
  };
  std::map<std::string, Vhost> vhosts;
  // The tcp proxies' listeners by port (guarded by mu): a client that logs
  // in again takes over the ports its earlier session still holds, since
  // that session may not have seen its connection close yet.
  std::map<int, std::weak_ptr<Listener>> tcp_ports;
  std::unique_ptr<Listener> vhost_listener;  // set at start with open_ports
  bool stopped = false;

  void AcceptLoop() {
    for (;;) {
      auto sock = listener->Accept();
      if (!sock) return;
      tasks.Add();
      auto holder = std::make_shared<std::unique_ptr<Socket>>(std::move(*sock));
      wc::Go([self = shared_from_this(), holder] {
        self->Serve(std::move(*holder));
        self->tasks.Done();
      });
    }
  }

  // A socket stays tracked (for Stop to wake it) until Serve is done with it.
  bool Track(Socket* s) {
    std::lock_guard<std::mutex> lk(mu);
    if (stopped) return false;
    sockets.insert(s);
    return true;
  }
  void Untrack(Socket* s) {
    std::lock_guard<std::mutex> lk(mu);
    sockets.erase(s);
  }

  void Serve(std::unique_ptr<Socket> sock) {
    if (!options.tls_cert_file.empty() && !options.tls_key_file.empty()) {
      auto tls = TlsServer(std::move(sock), options.tls_cert_file, options.tls_key_file, std::chrono::seconds(5));
      if (!tls) return;
      sock = std::move(*tls);
    }
    Socket* raw = sock.get();
    if (!Track(raw)) return;
    ServeSocket(std::move(sock), raw);
  }

  // Tells a control session from a work connection by its first message.
  // `raw` is untracked before the connection can close, so that no Stop
  // reaches a closed socket.
  void ServeSocket(std::unique_ptr<Socket> sock, Socket* raw) {
    char first = 0;
    if (!sock->ReadFull(&first, 1)) {
      Untrack(raw);
      return;
    }
    std::shared_ptr<Pipe> pipe;
    if (first == 0) {
      mux_sessions++;
      if (options.legacy) {  // closing breaks the session off
        Untrack(raw);
        return;
      }
      pipe = NewMuxServerPipe(std::move(sock), first);
    } else if (first == kTypeNewWorkConn) {
      ServeWorkConn(std::move(sock), first, raw);
      return;
    } else {
      pipe = NewPlainPipe(std::move(sock), std::string(1, first));
    }
    ServeControl(pipe, first != 0);
    pipe->Shutdown();
    Untrack(raw);
  }

  // A work connection waits in its run's pool until a visitor claims it.
  // An idle one is not tracked: Stop closes the pool.
  void ServeWorkConn(std::unique_ptr<Socket> sock, char first, Socket* raw) {
    auto reader = NewBorrowedPipe(*sock, std::string(1, first));
    auto m = ReadMessage(*reader);
    std::optional<NewWorkConn> hello;
    if (m && m->type == kTypeNewWorkConn) {
      if (auto h = DecodeNewWorkConn(m->body); h && h->privilege_key == PrivilegeKey(options.token, h->timestamp)) {
        hello = std::move(*h);
      }
    }
    std::lock_guard<std::mutex> lk(mu);
    sockets.erase(raw);
    if (stopped || !hello) return;
    pool[hello->run_id].push_back(std::shared_ptr<Socket>(std::move(sock)));
    pool_cv.notify_all();
  }

  // Waits for a work connection of `run_id`, at most 10 seconds.
  std::shared_ptr<Socket> TakeWorkConn(const std::string& run_id) {
    std::unique_lock<std::mutex> lk(mu);
    const wc::BlockingScope blocking;
    pool_cv.wait_for(lk, std::chrono::seconds(10), [&] { return stopped || !pool[run_id].empty(); });
    if (stopped || pool[run_id].empty()) return nullptr;
    std::shared_ptr<Socket> s = pool[run_id].front();
    pool[run_id].pop_front();
    return s;
  }

  // One visitor of a proxy: ask the client for a work connection, send
  // what the visitor sent already, and join the two.
  void ServeVisitor(std::shared_ptr<Pipe> control, std::string run_id, std::string proxy_name,
                    std::unique_ptr<Socket> visitor, const std::string& prefix = {}) {
    if (!Track(visitor.get())) return;
    if (control->WriteAll(EncodeEmpty(kTypeReqWorkConn))) {
      std::shared_ptr<Socket> work = TakeWorkConn(run_id);
      if (work && Track(work.get())) {
        StartWorkConn start;
        start.proxy_name = proxy_name;
        start.src_addr = "127.0.0.1";
        if (work->WriteAll(Encode(start) + prefix)) Splice(*visitor, *work);
        Untrack(work.get());
      }
    }
    Untrack(visitor.get());
  }

  // A visitor of the HTTPS port: its TLS hello names the proxy.
  void ServeVhostVisitor(std::unique_ptr<Socket> visitor) {
    if (!Track(visitor.get())) return;
    std::string hello(5, '\0');
    std::optional<Vhost> route;
    if (visitor->ReadFull(hello.data(), 5)) {
      const std::size_t len = (static_cast<unsigned char>(hello[3]) << 8) | static_cast<unsigned char>(hello[4]);
      hello.resize(5 + len);
      if (hello[0] == 0x16 && visitor->ReadFull(hello.data() + 5, len)) {
        const std::string name = ServerName(hello);
        std::lock_guard<std::mutex> lk(mu);
        if (auto it = vhosts.find(name); it != vhosts.end()) route = it->second;
      }
    }
    Untrack(visitor.get());
    if (route) ServeVisitor(route->control, route->run_id, route->proxy_name, std::move(visitor), hello);
  }

  // The server name of a TLS ClientHello record; empty when it has none.
  static std::string ServerName(const std::string& rec) {
    auto u8 = [&](std::size_t at) -> std::size_t { return at < rec.size() ? static_cast<unsigned char>(rec[at]) : 0; };
    auto u16 = [&](std::size_t at) { return (u8(at) << 8) | u8(at + 1); };
    std::size_t at = 5;
    if (u8(at) != 1) return {};  // not a ClientHello
    at += 4 + 2 + 32;            // handshake header, version, random
    at += 1 + u8(at);            // session id
    at += 2 + u16(at);           // cipher suites
    at += 1 + u8(at);            // compression methods
    const std::size_t end = std::min(rec.size(), at + 2 + u16(at));
    at += 2;
    while (at + 4 <= end) {
      const std::size_t type = u16(at), len = u16(at + 2);
      at += 4;
      if (type == 0 && at + 5 <= end && u8(at + 2) == 0) {
        const std::size_t n = u16(at + 3);
        if (at + 5 + n <= end) return rec.substr(at + 5, n);
        return {};
      }
      at += len;
    }
    return {};
  }

  // Opens the relay side of a udp proxy: a loopback socket whose first
  // datagram asks the client for the proxy's one work connection, which
  // then carries every visitor's datagrams both ways until the session
  // ends.
  zb::Result<int> OpenUdpProxy(const std::shared_ptr<Pipe>& control, const std::string& run_id, const std::string& name,
                               int remote_port, const std::shared_ptr<std::atomic<bool>>& ended) {
    auto bound = UdpSocket::Bind("127.0.0.1", remote_port);
    if (!bound) return zb::Fail(bound.error());
    std::shared_ptr<UdpSocket> udp = std::move(*bound);
    const int port = udp->Port();
    tasks.Add();
    wc::Go([self = shared_from_this(), udp, control, run_id, name, ended] {
      self->ServeUdp(*udp, control, run_id, name, *ended);
      self->tasks.Done();
    });
    return port;
  }

  void ServeUdp(UdpSocket& udp, const std::shared_ptr<Pipe>& control, const std::string& run_id,
                const std::string& name, const std::atomic<bool>& ended) {
    std::string from;
    std::optional<std::string> first;
    while (!ended && !first) {
      auto got = udp.Recv(std::chrono::milliseconds(100), &from);
      if (!got) return;
      first = std::move(*got);
    }
    if (!first || !control->WriteAll(EncodeEmpty(kTypeReqWorkConn))) return;
    std::shared_ptr<Socket> work = TakeWorkConn(run_id);
    if (!work || !Track(work.get())) return;
    StartWorkConn start;
    start.proxy_name = name;
    if (work->WriteAll(Encode(start)) && work->WriteAll(Encode(UdpPacket{*first, "", from}))) {
      wc::WaitGroup answers;
      answers.Add();
      wc::Go([&] {
        auto reader = NewBorrowedPipe(*work);
        for (;;) {
          auto m = ReadMessage(*reader);
          if (!m) break;
          if (m->type != kTypeUdpPacket) continue;
          auto packet = DecodeUdpPacket(m->body);
          if (!packet) break;
          (void)udp.SendTo(packet->content, packet->remote_addr);
        }
        answers.Done();
      });
      while (!ended) {
        auto got = udp.Recv(std::chrono::milliseconds(100), &from);
        if (!got) break;
        if (*got && !work->WriteAll(Encode(UdpPacket{std::move(**got), "", from}))) break;
      }
      work->Shutdown();
      answers.Wait();
    }
    Untrack(work.get());
  }

  // Opens the relay side of a tcp proxy: a loopback listener whose
  // visitors reach the client through work connections.
  zb::Result<int> OpenTcpProxy(const std::shared_ptr<Pipe>& control, const std::string& run_id, const std::string& name,
                               int remote_port, std::vector<std::shared_ptr<Listener>>& listeners) {
    auto l = Listener::Listen("127.0.0.1", remote_port);
    if (!l && remote_port != 0) {
      std::shared_ptr<Listener> earlier;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (auto it = tcp_ports.find(remote_port); it != tcp_ports.end()) earlier = it->second.lock();
      }
      if (earlier) {
        earlier->Close();  // no longer listening: the port may be bound again
        l = Listener::Listen("127.0.0.1", remote_port);
      }
    }
    if (!l) return zb::Fail(l.error());
    std::shared_ptr<Listener> listener = std::move(*l);
    listeners.push_back(listener);
    const int port = listener->Port();
    {
      std::lock_guard<std::mutex> lk(mu);
      tcp_ports[port] = listener;
    }
    tasks.Add();
    wc::Go([self = shared_from_this(), listener, control, run_id, name] {
      for (;;) {
        auto visitor = listener->Accept();
        if (!visitor) break;
        self->tasks.Add();
        auto holder = std::make_shared<std::unique_ptr<Socket>>(std::move(*visitor));
        wc::Go([self, control, run_id, name, holder] {
          self->ServeVisitor(control, run_id, name, std::move(*holder));
          self->tasks.Done();
        });
      }
      self->tasks.Done();
    });
    return port;
  }

  void ServeControl(const std::shared_ptr<Pipe>& pipe, bool plain) {
    auto m = ReadMessage(*pipe);
    if (!m || m->type != kTypeLogin) return;
    auto login = DecodeLogin(m->body);
    if (!login) return;
    if (options.silent) {
      while (ReadMessage(*pipe)) {}
      return;
    }
    if (plain && !options.plain_login_error.empty()) {
      (void)pipe->WriteAll(Encode(LoginResp{"0.67.0", "", options.plain_login_error}));
      return;
    }
    if (login->privilege_key != PrivilegeKey(options.token, login->timestamp)) {
      (void)pipe->WriteAll(Encode(LoginResp{"0.67.0", "", "token in login doesn't match token from configuration"}));
      return;
    }
    const int n = ++logins;
    const std::string run_id = fmt::format("run-{}", n);
    if (!pipe->WriteAll(Encode(LoginResp{"0.67.0", run_id, ""}))) return;
    // The session's proxy listeners close with it.
    std::vector<std::shared_ptr<Listener>> listeners;
    auto ended = std::make_shared<std::atomic<bool>>(false);  // tells the udp proxies
    ServeProxies(pipe, run_id, listeners, ended);
    for (const auto& l : listeners) l->Close();
    *ended = true;
    std::lock_guard<std::mutex> lk(mu);
    std::erase_if(vhosts, [&](const auto& e) { return e.second.run_id == run_id; });
  }

  void ServeProxies(const std::shared_ptr<Pipe>& pipe, const std::string& run_id,
                    std::vector<std::shared_ptr<Listener>>& listeners,
                    const std::shared_ptr<std::atomic<bool>>& ended) {
    for (;;) {
      auto msg = ReadMessage(*pipe);
      if (!msg) return;
      if (msg->type == kTypePing) {
        if (!pipe->WriteAll(EncodeEmpty(kTypePong))) return;
        continue;
      }
      if (msg->type != kTypeNewProxy) continue;
      auto np = DecodeNewProxy(msg->body);
      if (!np) return;
      if (options.hold_proxies.contains(np->proxy_name)) continue;
      NewProxyResp resp;
      resp.proxy_name = np->proxy_name;
      if (np->proxy_type == "https") {
        resp.remote_addr = np->custom_domains.empty() ? "" : np->custom_domains.front();
        if (options.open_ports) {
          std::lock_guard<std::mutex> lk(mu);
          for (const auto& d : np->custom_domains) vhosts[d] = Vhost{pipe, run_id, np->proxy_name};
        }
      } else if (np->proxy_type == "tcp" && options.open_ports) {
        auto port = OpenTcpProxy(pipe, run_id, np->proxy_name, np->remote_port, listeners);
        if (port) {
          resp.remote_addr = fmt::format(":{}", *port);
        } else {
          resp.error = fmt::format("port unavailable: {}", port.error().Text());
        }
      } else if (np->proxy_type == "udp" && options.open_ports) {
        auto port = OpenUdpProxy(pipe, run_id, np->proxy_name, np->remote_port, ended);
        if (port) {
          resp.remote_addr = fmt::format(":{}", *port);
        } else {
          resp.error = fmt::format("port unavailable: {}", port.error().Text());
        }
      } else {
        resp.remote_addr = fmt::format(":{}", np->remote_port != 0 ? np->remote_port : next_port++);
      }
      if (!pipe->WriteAll(Encode(resp))) return;
    }
  }
};

zb::Result<std::unique_ptr<LoopbackRelay>> LoopbackRelay::Start(RelayOptions options) {
  return StartOn(0, std::move(options));
}

zb::Result<std::unique_ptr<LoopbackRelay>> LoopbackRelay::StartOn(int port, RelayOptions options) {
  auto l = Listener::Listen("127.0.0.1", port);
  if (!l) return zb::Fail(l.error());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->listener = std::move(*l);
  if (impl->options.open_ports) {
    auto vl = Listener::Listen("127.0.0.1", 0);
    if (!vl) return zb::Fail(vl.error());
    impl->vhost_listener = std::move(*vl);
    impl->tasks.Add();
    wc::Go([impl] {
      for (;;) {
        auto visitor = impl->vhost_listener->Accept();
        if (!visitor) break;
        impl->tasks.Add();
        auto holder = std::make_shared<std::unique_ptr<Socket>>(std::move(*visitor));
        wc::Go([impl, holder] {
          impl->ServeVhostVisitor(std::move(*holder));
          impl->tasks.Done();
        });
      }
      impl->tasks.Done();
    });
  }
  impl->tasks.Add();
  wc::Go([impl] {
    impl->AcceptLoop();
    impl->tasks.Done();
  });
  return std::unique_ptr<LoopbackRelay>(new LoopbackRelay(impl));
}

LoopbackRelay::~LoopbackRelay() { Stop(); }

int LoopbackRelay::Port() const { return impl_->listener->Port(); }
std::string LoopbackRelay::Addr() const { return fmt::format("127.0.0.1:{}", Port()); }
int LoopbackRelay::VhostHttpsPort() const { return impl_->vhost_listener ? impl_->vhost_listener->Port() : 0; }
int LoopbackRelay::Logins() const { return impl_->logins.load(); }
int LoopbackRelay::MuxSessions() const { return impl_->mux_sessions.load(); }

void LoopbackRelay::Stop() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Shutdown only wakes the tasks; each closes its own socket.
    for (Socket* s : impl_->sockets) s->Shutdown();
    impl_->pool.clear();
    impl_->vhosts.clear();
    impl_->pool_cv.notify_all();
  }
  impl_->listener->Close();
  if (impl_->vhost_listener) impl_->vhost_listener->Close();
  impl_->tasks.Wait();
}

struct EchoServer::Impl : std::enable_shared_from_this<Impl> {
  std::unique_ptr<Listener> listener;
  wc::WaitGroup tasks;
  std::mutex mu;  // guards sockets and stopped
  std::set<Socket*> sockets;
  bool stopped = false;

  void Echo(std::unique_ptr<Socket> sock) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopped) return;
      sockets.insert(sock.get());
    }
    std::string buf(64 * 1024, '\0');
    for (;;) {
      auto got = sock->ReadSome(buf.data(), buf.size());
      if (!got || *got == 0) break;
      if (!sock->WriteAll(std::string_view(buf.data(), *got))) break;
    }
    std::lock_guard<std::mutex> lk(mu);
    sockets.erase(sock.get());
  }
};

zb::Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
  auto l = Listener::Listen("127.0.0.1", 0);
  if (!l) return zb::Fail(l.error());
  auto impl = std::make_shared<Impl>();
  impl->listener = std::move(*l);
  impl->tasks.Add();
  wc::Go([impl] {
    for (;;) {
      auto sock = impl->listener->Accept();
      if (!sock) break;
      impl->tasks.Add();
      auto holder = std::make_shared<std::unique_ptr<Socket>>(std::move(*sock));
      wc::Go([impl, holder] {
        impl->Echo(std::move(*holder));
        impl->tasks.Done();
      });
    }
    impl->tasks.Done();
  });
  return std::unique_ptr<EchoServer>(new EchoServer(impl));
}

EchoServer::~EchoServer() { Stop(); }

int EchoServer::Port() const { return impl_->listener->Port(); }

void EchoServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (Socket* s : impl_->sockets) s->Shutdown();
  }
  impl_->listener->Close();
  impl_->tasks.Wait();
}

}  // namespace quillnest::frp::testing
