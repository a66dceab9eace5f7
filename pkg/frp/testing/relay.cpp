// The loopback relay: one accept task and one task per control connection,
// one per proxy listener and one per visitor, all jobs on the runner.
#include "pkg/frp/testing/relay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pkg/frp/msg.h"
#include "pkg/frp/pipe.h"
#include "pkg/frp/socket.h"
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
  std::mutex mu;  // guards sockets, pool and stopped
  std::condition_variable pool_cv;  // a work connection arrived, or Stop
  std::set<Socket*> sockets;
  // Idle work connections by the run id of the client that opened them.
  std::map<std::string, std::deque<std::shared_ptr<Socket>>> pool;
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
    Socket* raw = sock.get();
    if (!Track(raw)) return;
    ServeSocket(sock);
    Untrack(raw);
    // sock or pipe closes the connection here, once no Stop can reach it.
  }

  // Tells a control session from a work connection by its first message.
  void ServeSocket(std::unique_ptr<Socket>& sock) {
    char first = 0;
    if (!sock->ReadFull(&first, 1)) return;
    std::shared_ptr<Pipe> pipe;
    if (first == 0) {
      mux_sessions++;
      if (options.legacy) return;  // closing breaks the session off
      pipe = NewMuxServerPipe(std::move(sock), first);
    } else if (first == kTypeNewWorkConn) {
      ServeWorkConn(std::move(sock), first);
      return;
    } else {
      pipe = NewPlainPipe(std::move(sock), std::string(1, first));
    }
    ServeControl(pipe, first != 0);
    pipe->Shutdown();
  }

  // A work connection waits in its run's pool until a visitor claims it.
  void ServeWorkConn(std::unique_ptr<Socket> sock, char first) {
    auto reader = NewBorrowedPipe(*sock, std::string(1, first));
    auto m = ReadMessage(*reader);
    if (!m || m->type != kTypeNewWorkConn) return;
    auto hello = DecodeNewWorkConn(m->body);
    if (!hello || hello->privilege_key != PrivilegeKey(options.token, hello->timestamp)) return;
    std::lock_guard<std::mutex> lk(mu);
    if (stopped) return;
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

  // One visitor of a tcp proxy: ask the client for a work connection and
  // join the two.
  void ServeVisitor(std::shared_ptr<Pipe> control, std::string run_id, std::string proxy_name,
                    std::unique_ptr<Socket> visitor) {
    if (!Track(visitor.get())) return;
    if (control->WriteAll(EncodeEmpty(kTypeReqWorkConn))) {
      std::shared_ptr<Socket> work = TakeWorkConn(run_id);
      if (work && Track(work.get())) {
        StartWorkConn start;
        start.proxy_name = proxy_name;
        start.src_addr = "127.0.0.1";
        if (work->WriteAll(Encode(start))) Splice(*visitor, *work);
        Untrack(work.get());
      }
    }
    Untrack(visitor.get());
  }

  // Opens the relay side of a tcp proxy: a loopback listener whose
  // visitors reach the client through work connections.
  zb::Result<int> OpenTcpProxy(const std::shared_ptr<Pipe>& control, const std::string& run_id,
                               const std::string& name, int remote_port,
                               std::vector<std::shared_ptr<Listener>>& listeners) {
    auto l = Listener::Listen("127.0.0.1", remote_port);
    if (!l) return zb::Fail(l.error());
    std::shared_ptr<Listener> listener = std::move(*l);
    listeners.push_back(listener);
    const int port = listener->Port();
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
      while (ReadMessage(*pipe)) {
      }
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
    ServeProxies(pipe, run_id, listeners);
    for (const auto& l : listeners) l->Close();
  }

  void ServeProxies(const std::shared_ptr<Pipe>& pipe, const std::string& run_id,
                    std::vector<std::shared_ptr<Listener>>& listeners) {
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
      } else if (np->proxy_type == "tcp" && options.open_ports) {
        auto port = OpenTcpProxy(pipe, run_id, np->proxy_name, np->remote_port, listeners);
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
    impl_->pool_cv.notify_all();
  }
  impl_->listener->Close();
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
