// The relay client's service: login, proxy requests, heartbeats of the
// control connection and reconnection after a lost session.
#include "pkg/frp/service.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/frp/msg.h"
#include "pkg/frp/pipe.h"
#include "pkg/frp/socket.h"
#include "wendrel/concurrency/signal.h"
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
    case ProxyKind::kTcp:
      return "tcp";
    case ProxyKind::kUdp:
      return "udp";
    case ProxyKind::kHttps:
      return "https";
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
    wake_.Notify();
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
    auto sock = Dial(s_.server_host, s_.server_port, kDialTimeout);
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
        default:
          break;  // messages this client does not use
      }
    }
  }

  const ClientSettings s_;
  const std::vector<ProxyConfig> proxies_;
  std::string run_id_;  // the run task's
  wc::Signal wake_;     // set once the service is closed or its context ends
  mutable std::mutex mu_;  // guards states_, pipe_, closed_ and interrupted_
  std::map<std::string, ProxyState> states_;
  std::shared_ptr<Pipe> pipe_;
  bool closed_ = false;
  bool interrupted_ = false;  // the run context has ended
};

}  // namespace

zb::Result<std::shared_ptr<Service>> Service::Create(ClientSettings settings, std::vector<ProxyConfig> proxies) {
  if (settings.server_host.empty()) return zb::Fail(zb::Error("frp: server host is empty"));
  if (settings.server_port < 0 || settings.server_port > 65535) {
    return zb::Fail(zb::Errorf("frp: server port {} out of range", settings.server_port));
  }
  if (settings.tls) return zb::Fail(zb::Error("frp: TLS to the relay is not supported by this client"));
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
