// The reverse-tunnel instance actor: its client's start and stop, the
// certificate files of an HTTPS web proxy, the status view and the bridge
// from the client library's log to the actor's logger.
#include "pkg/actor/frpinstance/frpinstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/actor/frpinstance/config/config.h"
#include "pkg/actor/frpinstance/detect/detect.h"
#include "pkg/frp/service.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/gateway/cors.h"
#include "wendrel/resource/registry.h"

namespace quillnest::frpinstance {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zb::Result;
using zb::Status;

namespace {

constexpr char kLoopOps[] = "frp_ops";
constexpr wc::Duration kStopDrain = 3s;
constexpr wc::Duration kStopWait = 5s;

// Hands each library line to the actor's logger at the line's level.
class LogBridge final : public frp::LogSink {
 public:
  explicit LogBridge(wa::LoggerPtr logger) : logger_(std::move(logger)) {}
  void Write(const std::string& line) override {
    if (!logger_) return;
    const config::LogLine l = config::ParseLogLine(line);
    switch (l.level) {
      case config::LogLevel::kDebug: logger_->Debug(l.message); break;
      case config::LogLevel::kInfo: logger_->Info(l.message); break;
      case config::LogLevel::kWarn: logger_->Warn(l.message); break;
      case config::LogLevel::kError: logger_->Error(l.message); break;
    }
  }

 private:
  wa::LoggerPtr logger_;
};

Status WriteOwnerOnly(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return zb::Fail(zb::Errorf("open {}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return zb::Fail(zb::Errorf("write {}: {}", path.string(), std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return zb::Fail(zb::Errorf("close {}: {}", path.string(), std::strerror(errno)));
  return {};
}

// A fresh owner-only folder holding cert.pem and key.pem; nothing is left
// behind when a step fails.
Result<std::string> WriteWebProxyPEMs(const domain::FrpWebProxy& web) {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "quillnest-frpweb-XXXXXX").string();
  if (ec) return zb::Fail(zb::Errorf("temp dir: {}", ec.message()));
  if (::mkdtemp(tmpl.data()) == nullptr) return zb::Fail(zb::Errorf("mkdtemp: {}", std::strerror(errno)));
  const fs::path dir(tmpl);
  auto fail = [&](zb::Error e) -> Result<std::string> {
    std::error_code rm;
    fs::remove_all(dir, rm);
    return zb::Fail(std::move(e));
  };
  if (::chmod(dir.c_str(), 0700) != 0) return fail(zb::Errorf("chmod {}: {}", dir.string(), std::strerror(errno)));
  if (auto st = WriteOwnerOnly(dir / "cert.pem", web.CertPem); !st) return fail(st.error());
  if (auto st = WriteOwnerOnly(dir / "key.pem", web.KeyPem); !st) return fail(st.error());
  return dir.string();
}

Result<std::vector<frp::ProxyConfig>> BuildProxyConfigurers(const std::vector<domain::FrpProxy>& proxies,
                                                            const std::optional<domain::FrpWebProxy>& web,
                                                            const std::string& cert_path, const std::string& key_path) {
  std::vector<frp::ProxyConfig> out;
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const domain::FrpProxy& p = proxies[i];
    frp::ProxyConfig c;
    c.name = p.Name;
    c.local_ip = p.LocalIP.empty() ? "127.0.0.1" : p.LocalIP;
    c.local_port = p.LocalPort;
    c.remote_port = p.RemotePort;
    if (p.Kind == "tcp") {
      c.kind = frp::ProxyKind::kTcp;
    } else if (p.Kind == "udp") {
      c.kind = frp::ProxyKind::kUdp;
    } else {
      return zb::Fail(zb::Errorf("buildProxyConfigurers: proxies[{}].kind {:?} unsupported", i, p.Kind));
    }
    out.push_back(std::move(c));
  }
  if (!web || !web->Enabled) return out;
  const std::string mode = web->Mode.empty() ? "tcp" : web->Mode;
  frp::ProxyConfig c;
  c.name = web->Name;
  if (mode == "tcp") {
    c.kind = frp::ProxyKind::kTcp;
    c.local_ip = "127.0.0.1";
    c.local_port = config::GatewayLocalPort();
    c.remote_port = web->RemotePort;
  } else if (mode == "https") {
    if (cert_path.empty() || key_path.empty()) {
      return zb::Fail(zb::Error("buildProxyConfigurers: https webProxy requires cert/key paths"));
    }
    c.kind = frp::ProxyKind::kHttps;
    c.custom_domains = web->CustomDomains;
    c.plugin_local_addr = fmt::format("127.0.0.1:{}", config::GatewayLocalPort());
    c.host_header_rewrite = web->HostHeaderRewrite;
    c.crt_path = cert_path;
    c.key_path = key_path;
  } else {
    return zb::Fail(zb::Errorf("buildProxyConfigurers: webProxy.mode {:?} unsupported", web->Mode));
  }
  out.push_back(std::move(c));
  return out;
}

std::string Rfc3339Seconds(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

bool WebEnabled(const domain::FrpInstanceConfig& c) { return c.WebProxy && c.WebProxy->Enabled; }

}  // namespace

struct Actor::State : std::enable_shared_from_this<State> {
  explicit State(domain::FrpInstanceConfig c) : cfg(std::move(c)) {}

  // Set once in OnStart, before any handler or client runs.
  wa::LoggerPtr log;
  wc::ContextPtr life;
  // The gateway's published names; null in a container without a gateway.
  std::shared_ptr<wendrel::gateway::PublishedHosts> published;

  std::mutex mu;  // guards every field below
  domain::FrpInstanceConfig cfg;
  std::shared_ptr<frp::Service> svc;
  wc::CancelFunc cancel;
  std::optional<wc::Signal> done;
  bool running = false;
  std::chrono::system_clock::time_point started_at{};
  std::string last_err;
  std::string web_pem_dir;
  bool detected_legacy = false;

  // REQUIRES: mu held.
  void CleanupWebPEMDirLocked() {
    if (web_pem_dir.empty()) return;
    std::error_code ec;
    fs::remove_all(web_pem_dir, ec);
    if (ec && log) {
      log->Warn("frpinstance: remove webProxy PEM dir failed",
                {"id", cfg.ID, "dir", web_pem_dir, "error", ec.message()});
    }
    web_pem_dir.clear();
  }

  // Withdraws the page's published names. REQUIRES: mu held.
  void UnpublishLocked() {
    if (published) published->Remove(cfg.ID);
  }

  static void RemoveDir(const std::string& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Status StartService() {
    std::unique_lock<std::mutex> lk(mu);
    if (cfg.ServerAddr.empty()) return zb::Fail(zb::Error("server address is empty"));
    if (cfg.Proxies.empty() && !WebEnabled(cfg)) return zb::Fail(zb::Error("no proxies configured"));
    auto hp = detect::SplitHostPort(cfg.ServerAddr);
    if (!hp) return zb::Fail(zb::Wrapf(hp.error(), "invalid serverAddr {:?}: {}", cfg.ServerAddr, hp.error().Text()));
    const std::string addr = cfg.ServerAddr;
    const std::string token = cfg.Token;
    const bool tls = cfg.Tls;
    const std::optional<domain::FrpWebProxy> web = cfg.WebProxy;
    const std::string id = cfg.ID;
    bool mux = !cfg.LegacyMode && !detected_legacy;
    const bool probe = mux;
    lk.unlock();

    if (probe) {
      auto legacy = detect::DetectServerCompatibility(addr, token, tls);
      if (legacy && *legacy) {
        mux = false;
        {
          std::lock_guard<std::mutex> g(mu);
          detected_legacy = true;
        }
        log->Info("frpinstance: detected legacy server, disabling TCPMux", {"id", id, "server", addr});
      }
    }
    frp::ClientSettings settings;
    settings.server_host = hp->first;
    settings.server_port = hp->second;
    settings.token = token;
    settings.tls = tls;
    settings.tcp_mux = mux;
    settings.login_fail_exit = true;

    std::string pem_dir, cert_path, key_path;
    if (web && web->Enabled && web->Mode == "https") {
      auto dir = WriteWebProxyPEMs(*web);
      if (!dir) return zb::Fail(zb::Wrapf(dir.error(), "materialize webProxy cert/key: {}", dir.error().Text()));
      pem_dir = *dir;
      cert_path = (fs::path(pem_dir) / "cert.pem").string();
      key_path = (fs::path(pem_dir) / "key.pem").string();
    }

    lk.lock();
    CleanupWebPEMDirLocked();
    auto defs = BuildProxyConfigurers(cfg.Proxies, cfg.WebProxy, cert_path, key_path);
    if (!defs) {
      RemoveDir(pem_dir);
      return zb::Fail(defs.error());
    }
    auto svc_made = frp::Service::Create(std::move(settings), std::move(*defs));
    if (!svc_made) {
      RemoveDir(pem_dir);
      return zb::Fail(zb::Wrapf(svc_made.error(), "create frpc service: {}", svc_made.error().Text()));
    }
    frp::SetLogSink(std::make_shared<LogBridge>(log), false);
    auto [run_ctx, run_cancel] = wc::WithCancel(life);
    svc = *svc_made;
    cancel = run_cancel;
    done = wc::Signal();
    running = true;
    started_at = std::chrono::system_clock::now();
    last_err.clear();
    web_pem_dir = pem_dir;
    // A visitor through the web proxy names the relay's host and remote
    // port (tcp) or a custom domain (https); the gateway admits those.
    if (published && web && web->Enabled) {
      std::vector<std::string> names;
      if (web->Mode == "https") {
        names = web->CustomDomains;
      } else if (web->RemotePort > 0) {
        names.push_back(fmt::format("{}:{}", hp->first, web->RemotePort));
      }
      published->Set(id, names);
    }
    const int n_proxies = static_cast<int>(cfg.Proxies.size());
    wc::Go([self = shared_from_this(), svc = svc, done = *done, run_cancel, run_ctx, id, addr, n_proxies] {
      self->RunClient(svc, done, run_cancel, run_ctx, id, addr, n_proxies);
    });
    return {};
  }

  void RunClient(const std::shared_ptr<frp::Service>& my_svc, const wc::Signal& my_done,
                 const wc::CancelFunc& my_cancel, const wc::ContextPtr& run_ctx, const std::string& id,
                 const std::string& addr, int n_proxies) {
    log->Info("frpinstance: frpc running", {"id", id, "server", addr, "proxies", n_proxies});
    Status st = my_svc->Run(run_ctx);
    if (!st) {
      log->Error("frpinstance: frpc stopped with error", {"id", id, "error", st.error().Text()});
      my_cancel();
      std::lock_guard<std::mutex> lk(mu);
      if (svc == my_svc) {
        last_err = st.error().Text();
        svc.reset();
        cancel = nullptr;
        done.reset();
        running = false;
        UnpublishLocked();
        CleanupWebPEMDirLocked();
      }
    } else {
      log->Info("frpinstance: frpc stopped", {"id", id});
      std::lock_guard<std::mutex> lk(mu);
      if (svc == my_svc) {
        running = false;
        UnpublishLocked();
        CleanupWebPEMDirLocked();
      }
    }
    my_done.Notify();
  }

  void StopService() {
    std::optional<wc::Signal> wait;
    std::string id;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!running || !svc) return;
      id = cfg.ID;
      log->Info("frpinstance: stopping frpc", {"id", id});
      if (cancel) cancel();
      svc->GracefulClose(kStopDrain);
      wait = done;
      svc.reset();
      cancel = nullptr;
      done.reset();
      running = false;
      last_err.clear();
      UnpublishLocked();
      CleanupWebPEMDirLocked();
    }
    if (wait && !wait->WaitFor(kStopWait)) log->Warn("frpinstance: frpc shutdown timed out", {"id", id});
  }

  // REQUIRES: mu held.
  domain::FrpInstance SnapshotLocked() const {
    domain::FrpInstance v;
    v.Config = cfg;
    v.Config.Token.clear();
    if (v.Config.WebProxy) v.Config.WebProxy->KeyPem.clear();
    v.Status.ID = cfg.ID;
    v.Status.Running = running;
    v.Status.Error = last_err;
    v.Status.DetectedVersion = std::string(kFrpVersion);
    if (cfg.LegacyMode || detected_legacy) v.Status.DetectedVersion += " (legacy)";
    if (running) {
      v.Status.Proxies = LiveProxyStatusesLocked();
      v.Status.Connected = !v.Status.Proxies.empty() &&
                           std::all_of(v.Status.Proxies.begin(), v.Status.Proxies.end(),
                                       [](const domain::FrpProxyStatus& p) { return p.Status == frp::kPhaseRunning; });
      if (started_at != std::chrono::system_clock::time_point{}) v.Status.StartedAt = Rfc3339Seconds(started_at);
    }
    return v;
  }

  // REQUIRES: mu held.
  std::vector<domain::FrpProxyStatus> LiveProxyStatusesLocked() const {
    std::vector<domain::FrpProxyStatus> out;
    if (!svc) return out;
    std::vector<std::string> names;
    for (const auto& p : cfg.Proxies) names.push_back(p.Name);
    if (WebEnabled(cfg)) names.push_back(cfg.WebProxy->Name);
    for (const auto& name : names) {
      domain::FrpProxyStatus st{name, frp::kPhaseNew, "", ""};
      if (auto live = svc->State(name)) {
        st.Status = live->phase;
        st.Err = live->err;
        st.RemoteAddr = live->remote_addr;
      }
      out.push_back(std::move(st));
    }
    return out;
  }

  Result<domain::FrpInstance> HandleStatus() {
    std::lock_guard<std::mutex> lk(mu);
    return SnapshotLocked();
  }

  Result<domain::FrpInstance> HandleConfigure(const domain::FrpInstanceConfigureReq& req) {
    if (auto st = config::ValidateConfig(req.Config); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "frpinstance.configure: {}", st.error().Text()));
    }
    StopService();
    bool disabled = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      cfg = req.Config;
      disabled = cfg.Disabled;
      if (disabled) last_err.clear();
    }
    if (!disabled) {
      if (auto st = StartService(); !st) {
        std::lock_guard<std::mutex> lk(mu);
        last_err = st.error().Text();
        return zb::Fail(zb::Wrapf(st.error(), "frpinstance.configure: restart: {}", st.error().Text()));
      }
    }
    std::lock_guard<std::mutex> lk(mu);
    return SnapshotLocked();
  }
};

Actor::Actor(domain::FrpInstanceConfig cfg) : state_(std::make_shared<State>(std::move(cfg))) {}

Actor::~Actor() = default;

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  const std::shared_ptr<State> s = state_;
  s->log = ctx->Logger();
  s->life = ctx->Lifecycle();
  if (wa::RegistryPtr resources = ctx->Resources()) {
    if (auto published = wendrel::resource::Get(
            *resources, wendrel::resource::Key<std::shared_ptr<wendrel::gateway::PublishedHosts>>{
                            std::string(wendrel::gateway::kResourcePublishedHosts)})) {
      s->published = *published;
    }
  }
  bool disabled = false;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    disabled = s->cfg.Disabled;
    s->log->Info("frpinstance: starting", {"id", s->cfg.ID, "name", s->cfg.Name, "server", s->cfg.ServerAddr,
                                           "disabled", s->cfg.Disabled, "frp_version", std::string(kFrpVersion)});
  }
  if (Status st = ctx->Register(kCallStatus, wa::Handler([s](const wa::PureContextPtr&) { return s->HandleStatus(); }),
                                wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityInternal)});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "frpinstance: register status: {}", st.error().Text()));
  }
  if (Status st = ctx->RegisterLoop(kLoopOps, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "frpinstance: register ops loop: {}", st.error().Text()));
  }
  if (Status st =
          ctx->Register(kCallConfigure, wa::Handler([s](const wa::ContextPtr&, domain::FrpInstanceConfigureReq req) {
                          return s->HandleConfigure(req);
                        }),
                        wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityInternal), wa::WithLoop(kLoopOps)});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "frpinstance: register configure: {}", st.error().Text()));
  }
  if (!disabled) {
    if (Status st = s->StartService(); !st) {
      std::string id;
      {
        std::lock_guard<std::mutex> lk(s->mu);
        s->last_err = st.error().Text();
        id = s->cfg.ID;
      }
      s->log->Error("frpinstance: auto-start failed", {"id", id, "error", st.error().Text()});
    }
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  state_->StopService();
  return Host::OnStop(ctx);
}

Status ValidateConfig(const domain::FrpInstanceConfig& cfg) { return config::ValidateConfig(cfg); }

int GatewayLocalPort() { return config::GatewayLocalPort(); }

Result<bool> DetectServerCompatibility(const std::string& addr, const std::string& token, bool tls) {
  return detect::DetectServerCompatibility(addr, token, tls);
}

std::function<std::shared_ptr<wa::Actor>()> NewActor(domain::FrpInstanceConfig cfg) {
  return [cfg] { return std::make_shared<Actor>(cfg); };
}

}  // namespace quillnest::frpinstance
