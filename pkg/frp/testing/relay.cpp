// The loopback relay: one accept task and one task per control connection,
// all jobs on the runner.
#include "pkg/frp/testing/relay.h"

#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "pkg/frp/msg.h"
#include "pkg/frp/pipe.h"
#include "pkg/frp/socket.h"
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
  std::mutex mu;  // guards sockets and stopped
  std::set<Socket*> sockets;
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
    std::unique_ptr<Pipe> pipe;
    ServeSocket(sock, pipe);
    Untrack(raw);
    // sock or pipe closes the connection here, once no Stop can reach it.
  }

  // Moves `sock` into `pipe` once it knows the session's kind.
  void ServeSocket(std::unique_ptr<Socket>& sock, std::unique_ptr<Pipe>& pipe) {
    char first = 0;
    if (!sock->ReadFull(&first, 1)) return;
    if (first == 0) {
      mux_sessions++;
      if (options.legacy) return;  // closing breaks the session off
      pipe = NewMuxServerPipe(std::move(sock), first);
    } else {
      pipe = NewPlainPipe(std::move(sock), std::string(1, first));
    }
    ServeControl(*pipe, first != 0);
    pipe->Shutdown();
  }

  void ServeControl(Pipe& pipe, bool plain) {
    auto m = ReadMessage(pipe);
    if (!m || m->type != kTypeLogin) return;
    auto login = DecodeLogin(m->body);
    if (!login) return;
    if (options.silent) {
      while (ReadMessage(pipe)) {
      }
      return;
    }
    if (plain && !options.plain_login_error.empty()) {
      (void)pipe.WriteAll(Encode(LoginResp{"0.67.0", "", options.plain_login_error}));
      return;
    }
    if (login->privilege_key != PrivilegeKey(options.token, login->timestamp)) {
      (void)pipe.WriteAll(Encode(LoginResp{"0.67.0", "", "token in login doesn't match token from configuration"}));
      return;
    }
    const int n = ++logins;
    if (!pipe.WriteAll(Encode(LoginResp{"0.67.0", fmt::format("run-{}", n), ""}))) return;
    for (;;) {
      auto msg = ReadMessage(pipe);
      if (!msg) return;
      if (msg->type == kTypePing) {
        if (!pipe.WriteAll(EncodeEmpty(kTypePong))) return;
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
      } else {
        resp.remote_addr = fmt::format(":{}", np->remote_port != 0 ? np->remote_port : next_port++);
      }
      if (!pipe.WriteAll(Encode(resp))) return;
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
  }
  impl_->listener->Close();
  impl_->tasks.Wait();
}

}  // namespace quillnest::frp::testing
