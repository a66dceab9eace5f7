// The relay client's service: login, proxy requests, heartbeats of the
// control connection and reconnection after a lost session.
#include "pkg/frp/service.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/frp/https2http.h"
#include "pkg/frp/msg.h"
#include "pkg/frp/pipe.h"
#include "pkg/frp/socket.h"
#include "pkg/frp/tls.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/wait_group.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::frp {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
using namespace std::chrono_literals;

LogSink::~LogSink() = default;
Service::~Service() = default;

namespace {

struct LogState {
  std::mutex mu;  // guards both fields
  std::shared_ptr<LogSink> sink;
  bool caller = false;
};

LogState& Log() {
  static zb::NoDestructor<LogState> state;
  return *state;
}

// Formats one line and hands it to the current sink, outside the lock.
void Logf(char level, std::string_view where, const std::string& msg) {
  std::shared_ptr<LogSink> sink;
  bool caller = false;
  {
    std::lock_guard<std::mutex> lk(Log().mu);
    sink = Log().sink;
    caller = Log().caller;
  }
  if (!sink) return;
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::string line = fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03d} [{}] ", tm, ms, level);
  if (caller) line += fmt::format("[{}] ", where);
  line += msg;
  line += '\n';
  sink->Write(line);
}

constexpr wc::Duration kDialTimeout = 10s;
constexpr wc::Duration kFirstBackoff = 1s;
constexpr wc::Duration kMaxBackoff = 20s;

const char* KindName(ProxyKind k) {
  switch (k) {
    case ProxyKind::kTcp: return "tcp";
    case ProxyKind::kUdp: return "udp";
    case ProxyKind::kHttps: return "https";
  }
  return "tcp";
}

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(ClientSettings s, std::vector<ProxyConfig> proxies) : s_(std::move(s)), proxies_(std::move(proxies)) {
    for (const auto& p : proxies_) states_[p.name] = ProxyState{kPhaseNew, "", ""};
  }

  zb::Status Run(const wc::ContextPtr& ctx) override {
    const wc::Signal done = ctx->Done();
    const auto cb = done.OnNotify([w = weak_from_this()] {
      if (auto self = w.lock()) self->Interrupt();
    });
    bool first = true;
    wc::Duration backoff = kFirstBackoff;
    std::optional<zb::Error> fail;
    while (!Ended(*ctx)) {
      bool logged_in = false;
      zb::Status st = Session(logged_in);
      if (Ended(*ctx)) break;
      if (!logged_in && first && s_.login_fail_exit) {
        const zb::Error& cause = st ? zb::Error("connection closed") : st.error();
        fail = zb::Wrapf(cause,
                         "login to the server failed: {}. With loginFailExit enabled, no additional retries "
                         "will be attempted",
                         cause.Text());
        Logf('W', "service", fail->Text());
        break;
      }
      if (logged_in) {
        first = false;
        backoff = kFirstBackoff;
      }
      Logf('W', "service",
           fmt::format("connection to the server lost: {}, trying again in {}s", st ? "closed" : st.error().Text(),
                       std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
      SetPhases(kPhaseWaitStart, "");
      (void)wake_.WaitFor(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
    done.RemoveOnNotify(cb);
    // The run's work connections end with it, so nothing of this service
    // outlives Run.
    ShutdownWork();
    work_.Wait();
    SetPhases(kPhaseClosed, "");
    if (fail) return zb::Fail(*fail);
    return {};
  }

  void GracefulClose(wc::Duration /*drain*/) override {
    std::shared_ptr<Pipe> pipe;
    std::vector<std::string> open;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return;
      closed_ = true;
      pipe = pipe_;
      for (const auto& [name, st] : states_) {
        if (st.phase == kPhaseRunning) open.push_back(name);
      }
    }
    // Tell the relay which proxies end, then end the connection: nothing
    // else is in flight on the control stream that a drain would wait for.
    if (pipe) {
      for (const auto& name : open) {
        if (!pipe->WriteAll(Encode(CloseProxy{name}))) break;
      }
      pipe->Shutdown();
    }
    ShutdownWork();
    wake_.Notify();
  }

  std::optional<ProxyState> State(const std::string& name) const override {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = states_.find(name);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool Ended(const wc::Context& ctx) {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_ || ctx.Err().has_value();
  }

  // The run context ended: wake the session's reads and the back-off wait.
  void Interrupt() {
    std::shared_ptr<Pipe> pipe;
    {
      std::lock_guard<std::mutex> lk(mu_);
      interrupted_ = true;
      pipe = pipe_;
    }
    if (pipe) pipe->Shutdown();
    ShutdownWork();
    wake_.Notify();
  }

  void ShutdownWork() {
    std::lock_guard<std::mutex> lk(mu_);
    for (Socket* s : work_socks_) s->Shutdown();
  }

  // A socket of the data path stays tracked while a job uses it, so that an
  // end of the service can wake it. False once the service has ended.
  bool TrackWork(Socket* s) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || interrupted_) return false;
    work_socks_.insert(s);
    return true;
  }
  void UntrackWork(Socket* s) {
    std::lock_guard<std::mutex> lk(mu_);
    work_socks_.erase(s);
  }

  const ProxyConfig* FindProxy(const std::string& name) const {
    for (const auto& p : proxies_) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }

  // A connection to the relay, in TLS when the settings say so.
  zb::Result<std::unique_ptr<Socket>> DialRelay() {
    auto sock = Dial(s_.server_host, s_.server_port, kDialTimeout);
    if (!sock || !s_.tls) return sock;
    return TlsClient(std::move(*sock), s_.server_host, s_.tls_ca_file, kDialTimeout);
  }

  // The relay asked for a work connection: open one, name our run, and once
  // the relay says which proxy it carries, join it to that proxy's local
  // address. Work connections are connections of their own to the relay,
  // also when the control stream is multiplexed.
  void ServeWorkConn(const std::string& run_id) {
    auto relay = DialRelay();
    if (!relay) {
      Logf('W', "work", fmt::format("work connection: {}", relay.error().Text()));
      return;
    }
    std::unique_ptr<Socket> conn = std::move(*relay);
    if (!TrackWork(conn.get())) return;
    const ProxyConfig* p = StartWork(*conn, run_id);
    if (p == nullptr) {
      UntrackWork(conn.get());
      return;
    }
    if (p->kind == ProxyKind::kUdp) {
      ServeUdp(*conn, *p);
      UntrackWork(conn.get());
      return;
    }
    if (p->kind == ProxyKind::kHttps) {
      // The visitor's TLS ends here; what it carries goes on as HTTP.
      UntrackWork(conn.get());
      auto visitor = TlsServer(std::move(conn), p->crt_path, p->key_path, kDialTimeout);
      if (!visitor) {
        Logf('W', "work", fmt::format("[{}] tls: {}", p->name, visitor.error().Text()));
        return;
      }
      conn = std::move(*visitor);
      if (!TrackWork(conn.get())) return;
    }
    JoinLocal(*conn, *p);
    UntrackWork(conn.get());
  }

  // Names our run on a new work connection and reads which proxy it
  // carries; null when the relay named none of ours.
  const ProxyConfig* StartWork(Socket& relay, const std::string& run_id) {
    NewWorkConn hello;
    hello.run_id = run_id;
    hello.timestamp = static_cast<std::int64_t>(std::time(nullptr));
    hello.privilege_key = PrivilegeKey(s_.token, hello.timestamp);
    if (!relay.WriteAll(Encode(hello))) return nullptr;
    auto reader = NewBorrowedPipe(relay);
    auto raw = ReadMessage(*reader);
    if (!raw || raw->type != kTypeStartWorkConn) return nullptr;
    auto start = DecodeStartWorkConn(raw->body);
    if (!start || !start->error.empty()) return nullptr;
    const ProxyConfig* p = FindProxy(start->proxy_name);
    if (p == nullptr) {
      Logf('W', "work", fmt::format("work connection for unknown proxy [{}]", start->proxy_name));
      return nullptr;
    }
    return p;
  }

  // A udp proxy's work connection: each visitor's datagrams go to the
  // local address from a socket of its own, and the answers come back
  // addressed to that visitor. Ends with the work connection.
  void ServeUdp(Socket& relay, const ProxyConfig& p) {
    const std::string ip = p.local_ip.empty() ? "127.0.0.1" : p.local_ip;
    std::mutex write_mu;  // one message at a time on the work connection
    std::atomic<bool> done{false};
    wc::WaitGroup readers;
    std::map<std::string, std::unique_ptr<UdpSocket>> locals;  // by visitor; this thread's
    auto reader = NewBorrowedPipe(relay);
    for (;;) {
      auto m = ReadMessage(*reader);
      if (!m) break;
      if (m->type != kTypeUdpPacket) continue;
      auto packet = DecodeUdpPacket(m->body);
      if (!packet) break;
      auto it = locals.find(packet->remote_addr);
      if (it == locals.end()) {
        auto local = UdpSocket::Connect(ip, p.local_port);
        if (!local) {
          Logf('W', "work",
               fmt::format("[{}] udp to {}: {}", p.name, JoinHostPort(ip, p.local_port), local.error().Text()));
          continue;
        }
        it = locals.emplace(packet->remote_addr, std::move(*local)).first;
        readers.Add();
        wc::Go([&relay, &write_mu, &done, &readers, sock = it->second.get(), visitor = packet->remote_addr] {
          while (!done) {
            auto got = sock->Recv(std::chrono::milliseconds(200), nullptr);
            if (!got) break;
            if (!*got) continue;
            std::lock_guard<std::mutex> lk(write_mu);
            if (!relay.WriteAll(Encode(UdpPacket{std::move(**got), "", visitor}))) break;
          }
          readers.Done();
        });
      }
      (void)it->second->Send(packet->content);
    }
    done = true;
    readers.Wait();
  }

  // Joins a visitor's stream to the proxy's local address.
  void JoinLocal(Socket& visitor, const ProxyConfig& p) {
    std::string ip = p.local_ip.empty() ? "127.0.0.1" : p.local_ip;
    int port = p.local_port;
    if (p.kind == ProxyKind::kHttps) {
      const auto colon = p.plugin_local_addr.rfind(':');
      ip = colon == std::string::npos ? p.plugin_local_addr : p.plugin_local_addr.substr(0, colon);
      port = colon == std::string::npos ? 0 : std::atoi(p.plugin_local_addr.c_str() + colon + 1);
      if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    }
    auto local = Dial(ip, port, kDialTimeout);
    if (!local) {
      Logf('W', "work",
           fmt::format("[{}] connect to local service {}: {}", p.name, JoinHostPort(ip, port), local.error().Text()));
      return;
    }
    if (!TrackWork(local->get())) return;
    if (p.kind == ProxyKind::kHttps) {
      ServeHttpsToHttp(visitor, **local, p.host_header_rewrite);
    } else {
      Splice(visitor, **local);
    }
    UntrackWork(local->get());
  }

  void SetPhases(const char* phase, const std::string& remote_addr) {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [name, st] : states_) {
      st.phase = phase;
      st.err.clear();
      st.remote_addr = remote_addr;
    }
  }

  // One connection: dial, log in, ask for the proxies and serve the control
  // stream until it ends. `logged_in` tells whether the relay accepted us.
  zb::Status Session(bool& logged_in) {
    auto sock = DialRelay();
    if (!sock) return zb::Fail(sock.error());
    std::shared_ptr<Pipe> pipe = s_.tcp_mux ? NewMuxClientPipe(std::move(*sock)) : NewPlainPipe(std::move(*sock));
    {
      std::lock_guard<std::mutex> lk(mu_);
      // An end that came before the pipe was installed found nothing to wake.
      if (closed_ || interrupted_) return {};
      pipe_ = pipe;
    }
    zb::Status st = Serve(*pipe, logged_in);
    pipe->Shutdown();
    std::lock_guard<std::mutex> lk(mu_);
    pipe_.reset();
    return st;
  }

  zb::Status Serve(Pipe& pipe, bool& logged_in) {
    Login login;
    login.version = std::string(kClientVersion).substr(1);
    login.os = "linux";
    login.timestamp = static_cast<std::int64_t>(std::time(nullptr));
    login.privilege_key = PrivilegeKey(s_.token, login.timestamp);
    login.run_id = run_id_;
    login.pool_count = 1;
    if (auto st = pipe.WriteAll(Encode(login)); !st) return st;
    auto raw = ReadMessage(pipe);
    if (!raw) return zb::Fail(raw.error());
    if (raw->type != kTypeLoginResp) return zb::Fail(zb::Errorf("unexpected message type {:?}", raw->type));
    auto resp = DecodeLoginResp(raw->body);
    if (!resp) return zb::Fail(resp.error());
    if (!resp->error.empty()) return zb::Fail(zb::Error(resp->error));
    logged_in = true;
    run_id_ = resp->run_id;
    Logf('I', "service", fmt::format("login to server success, get run id [{}]", run_id_));
    for (const auto& p : proxies_) {
      NewProxy np;
      np.proxy_name = p.name;
      np.proxy_type = KindName(p.kind);
      np.remote_port = p.remote_port;
      np.custom_domains = p.custom_domains;
      {
        std::lock_guard<std::mutex> lk(mu_);
        states_[p.name] = ProxyState{kPhaseWaitStart, "", ""};
      }
      if (auto st = pipe.WriteAll(Encode(np)); !st) return st;
    }
    for (;;) {
      auto m = ReadMessage(pipe);
      if (!m) return zb::Fail(m.error());
      switch (m->type) {
        case kTypeNewProxyResp: {
          auto r = DecodeNewProxyResp(m->body);
          if (!r) return zb::Fail(r.error());
          bool known = false;
          {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = states_.find(r->proxy_name);
            if (it != states_.end()) {
              known = true;
              it->second = r->error.empty() ? ProxyState{kPhaseRunning, "", r->remote_addr}
                                            : ProxyState{kPhaseStartError, r->error, ""};
            }
          }
          if (known && r->error.empty()) {
            Logf('I', "service", fmt::format("[{}] start proxy success", r->proxy_name));
          } else if (known) {
            Logf('W', "service", fmt::format("[{}] start error: {}", r->proxy_name, r->error));
          }
          break;
        }
        case kTypePing:
          if (auto st = pipe.WriteAll(EncodeEmpty(kTypePong)); !st) return st;
          break;
        case kTypeReqWorkConn: {
          work_.Add();
          wc::Go([self = shared_from_this(), run_id = run_id_] {
            self->ServeWorkConn(run_id);
            self->work_.Done();
          });
          break;
        }
        default: break;  // messages this client does not use
      }
    }
  }

  const ClientSettings s_;
  const std::vector<ProxyConfig> proxies_;
  std::string run_id_;     // the run task's
  wc::Signal wake_;        // set once the service is closed or its context ends
  mutable std::mutex mu_;  // guards states_, pipe_, closed_, interrupted_ and work_socks_
  std::map<std::string, ProxyState> states_;
  std::shared_ptr<Pipe> pipe_;
  bool closed_ = false;
  bool interrupted_ = false;      // the run context has ended
  std::set<Socket*> work_socks_;  // sockets of the data path in use
  wc::WaitGroup work_;            // the work-connection jobs running
};

}  // namespace

zb::Result<std::shared_ptr<Service>> Service::Create(ClientSettings settings, std::vector<ProxyConfig> proxies) {
  if (settings.server_host.empty()) return zb::Fail(zb::Error("frp: server host is empty"));
  if (settings.server_port < 0 || settings.server_port > 65535) {
    return zb::Fail(zb::Errorf("frp: server port {} out of range", settings.server_port));
  }
  for (const auto& p : proxies) {
    if (p.name.empty()) return zb::Fail(zb::Error("frp: proxy name is empty"));
    if (p.kind == ProxyKind::kHttps && (p.crt_path.empty() || p.key_path.empty())) {
      return zb::Fail(zb::Errorf("frp: proxy {:?} needs certificate and key files", p.name));
    }
  }
  std::shared_ptr<Service> svc = std::make_shared<ServiceImpl>(std::move(settings), std::move(proxies));
  return svc;
}

void SetLogSink(std::shared_ptr<LogSink> sink, bool caller_position) {
  std::lock_guard<std::mutex> lk(Log().mu);
  Log().sink = std::move(sink);
  Log().caller = caller_position;
}

}  // namespace quillnest::frp
