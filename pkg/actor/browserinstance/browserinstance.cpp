// The browser instance actor: its calls, the window work each one does and
// the report of every applied configuration to the registry.
#include "pkg/actor/browserinstance/browserinstance.h"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"

namespace quillnest::browserinstance {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
using zb::Result;
using zb::Status;

namespace {

// Logged window failures; none of them fails a call.
constexpr std::string_view kLogCreateFailed = "browserinstance: create window failed";
constexpr std::string_view kLogOpenFailed = "browserinstance: open window failed";
constexpr std::string_view kLogCloseFailed = "browserinstance: close window failed";
constexpr std::string_view kLogCloseForProxyFailed = "browserinstance: close window for proxy update failed";
constexpr std::string_view kLogRecreateFailed = "browserinstance: recreate window for proxy change failed";
constexpr std::string_view kLogUpdateFailed = "browserinstance: update window failed";
constexpr std::string_view kLogNavigateFailed = "browserinstance: navigate window failed";

constexpr std::string_view kNoOperator = "{}: browser operator not available";

// An empty request id means the instance itself; any other must be its own.
Status CheckID(std::string_view call_id, const std::string& requested, const std::string& own) {
  if (requested.empty() || requested == own) return {};
  return zb::Fail(zb::Errorf("{}: id mismatch {:?} != {:?}", call_id, requested, own));
}

void LogFailure(const wa::ContextPtr& ctx, std::string_view message, const std::string& id, const Status& st) {
  if (st) return;
  ctx->Logger()->Error(message, {zarvo::schema::Any(std::string("id")), zarvo::schema::Any(id),
                                 zarvo::schema::Any(std::string("error")), zarvo::schema::Any(st.error().Text())});
}

bool OwnWindow(const domain::BrowserInstanceConfig& cfg) { return cfg.Mode != kModeTab; }

}  // namespace

Actor::Actor(domain::BrowserInstanceConfig cfg) : cfg_(std::move(cfg)) {}
Actor::~Actor() = default;

std::shared_ptr<wa::Actor> NewActor(domain::BrowserInstanceConfig cfg) {
  return std::make_shared<Actor>(std::move(cfg));
}

domain::BrowserInstance Actor::View() const {
  domain::BrowserInstance view;
  view.Config = cfg_;
  view.Status.ID = cfg_.ID;
  view.Status.Open = cfg_.Open;
  view.Status.URL = cfg_.State.URL.empty() ? cfg_.URL : cfg_.State.URL;
  view.Status.Title = cfg_.State.Title;
  return view;
}

domain::BrowserInstance Actor::LockedView() {
  std::lock_guard<std::mutex> lk(mu_);
  return View();
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  auto reg = [&](std::string_view call_id, std::string_view what, wa::Handler handler, wa::Visibility vis) -> Status {
    if (Status st = ctx->Register(call_id, std::move(handler), wa::RegisterOptions{wa::WithVisibility(vis)}); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "browserinstance: register {}: {}", what, st.error().Text()));
    }
    return {};
  };
  using Cfg = domain::BrowserInstanceConfig;
  const struct {
    std::string_view id, what;
    wa::Handler handler;
    wa::Visibility vis;
  } calls[] = {
      {kCallStatus, "status", [this](const wa::PureContextPtr&) { return LockedView(); }, wa::kVisibilityPublic},
      {kCallUpdateState, "update_state", [this](const wa::ContextPtr& c, Cfg req) { return HandleUpdateState(c, req); },
       wa::kVisibilityAdmin},
      {kCallNavigate, "navigate",
       [this](const wa::ContextPtr& c, domain::BrowserManagerNavigateReq req) { return HandleNavigate(c, req); },
       wa::kVisibilityAdmin},
      {kCallSync, "sync", [this](const wa::ContextPtr& c, Cfg req) { return HandleSync(c, req); },
       wa::kVisibilityInternal},
      {kCallOpen, "open", [this](const wa::ContextPtr& c) { return HandleOpen(c); }, wa::kVisibilityInternal},
      {kCallClose, "close", [this](const wa::ContextPtr& c) { return HandleClose(c); }, wa::kVisibilityInternal},
      {kCallRemove, "remove", [this](const wa::ContextPtr& c) { return HandleRemove(c); }, wa::kVisibilityInternal},
      {kCallExportCookies, "export_cookies",
       [this](const wa::ContextPtr&, domain::BrowserManagerExportCookiesReq req) { return HandleExportCookies(req); },
       wa::kVisibilityAdmin},
      {kCallImportCookies, "import_cookies",
       [this](const wa::ContextPtr&, domain::BrowserManagerImportCookiesReq req) { return HandleImportCookies(req); },
       wa::kVisibilityAdmin},
  };
  for (const auto& c : calls) {
    if (Status st = reg(c.id, c.what, c.handler, c.vis); !st) return st;
  }
  domain::BrowserInstanceConfig cfg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cfg = cfg_;
  }
  if (auto op = GetWindowOperator(); op && cfg.Open && OwnWindow(cfg)) {
    LogFailure(ctx, kLogCreateFailed, cfg.ID, op->Create(cfg.ID, cfg));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  std::string id;
  bool removed = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id = cfg_.ID;
    removed = removed_;
  }
  if (auto op = GetWindowOperator()) {
    (void)op->Close(id);
    if (removed) (void)op->DeleteProfile(id);
  }
  return Host::OnStop(ctx);
}

void Actor::Report(const wa::ContextPtr& ctx, const domain::BrowserInstanceConfig& cfg) {
  wa::RefPtr manager = ctx->LookupService(kManagerService);
  if (!manager) return;
  // The registry's answer (even a failure) changes nothing here.
  wc::Go([manager = std::move(manager), cfg]() {
    Result<wa::CallPtr> call = manager->Invoke(wc::Background(), kCallManagerSyncInstance, zarvo::schema::Any(cfg));
    if (!call || !*call) return;
    (void)(*call)->Final(wc::Background());
    (void)(*call)->Close();
  });
}

Result<domain::BrowserInstance> Actor::HandleUpdateState(const wa::ContextPtr& ctx,
                                                         const domain::BrowserInstanceConfig& req) {
  domain::BrowserInstanceConfig prev, next;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Status st = CheckID(kCallUpdateState, req.ID, cfg_.ID); !st) return zb::Fail(st.error());
    prev = cfg_;
    cfg_ = req;
    cfg_.ID = prev.ID;
    next = cfg_;
  }
  if (auto op = GetWindowOperator(); op && OwnWindow(next)) {
    const std::string& id = next.ID;
    if (!prev.Open && next.Open) {
      LogFailure(ctx, kLogOpenFailed, id, op->Create(id, next));
    } else if (prev.Open && !next.Open) {
      LogFailure(ctx, kLogCloseFailed, id, op->Close(id));
    } else if (prev.Open && next.Open && ProxyChanged(prev, next)) {
      LogFailure(ctx, kLogCloseForProxyFailed, id, op->Close(id));
      LogFailure(ctx, kLogRecreateFailed, id, op->Create(id, next));
    } else if (prev.Open && next.Open) {
      LogFailure(ctx, kLogUpdateFailed, id, op->UpdateConfig(id, next));
    }
  }
  Report(ctx, next);
  return LockedView();
}

Result<domain::BrowserInstance> Actor::HandleSync(const wa::ContextPtr& ctx, const domain::BrowserInstanceConfig& req) {
  domain::BrowserInstanceConfig prev, next;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Status st = CheckID(kCallSync, req.ID, cfg_.ID); !st) return zb::Fail(st.error());
    prev = cfg_;
    cfg_ = req;
    cfg_.ID = prev.ID;
    next = cfg_;
  }
  // Only a proxy change needs the window; the registry owns this state, so
  // nothing is reported back.
  if (next.Open && OwnWindow(next) && ProxyChanged(prev, next)) {
    if (auto op = GetWindowOperator()) {
      (void)op->Close(next.ID);
      LogFailure(ctx, kLogRecreateFailed, next.ID, op->Create(next.ID, next));
    }
  }
  return LockedView();
}

Result<domain::BrowserInstance> Actor::HandleNavigate(const wa::ContextPtr& ctx,
                                                      const domain::BrowserManagerNavigateReq& req) {
  domain::BrowserInstanceConfig copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Status st = CheckID(kCallNavigate, req.ID, cfg_.ID); !st) return zb::Fail(st.error());
    cfg_.State.URL = req.URL;
    copy = cfg_;
  }
  if (auto op = GetWindowOperator()) {
    if (Status st = op->Navigate(copy.ID, req.URL); !st) {
      ctx->Logger()->Error(kLogNavigateFailed,
                           {zarvo::schema::Any(std::string("id")), zarvo::schema::Any(copy.ID),
                            zarvo::schema::Any(std::string("url")), zarvo::schema::Any(req.URL),
                            zarvo::schema::Any(std::string("error")), zarvo::schema::Any(st.error().Text())});
    }
  }
  Report(ctx, copy);
  return LockedView();
}

Result<domain::BrowserInstance> Actor::HandleOpen(const wa::ContextPtr& ctx) {
  domain::BrowserInstanceConfig copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cfg_.Open = true;
    copy = cfg_;
  }
  if (auto op = GetWindowOperator(); op && OwnWindow(copy)) {
    LogFailure(ctx, kLogOpenFailed, copy.ID, op->Create(copy.ID, copy));
  }
  Report(ctx, copy);
  return LockedView();
}

Result<domain::BrowserInstance> Actor::HandleClose(const wa::ContextPtr& ctx) {
  domain::BrowserInstanceConfig copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cfg_.Open = false;
    copy = cfg_;
  }
  if (auto op = GetWindowOperator(); op && OwnWindow(copy)) {
    LogFailure(ctx, kLogCloseFailed, copy.ID, op->Close(copy.ID));
  }
  Report(ctx, copy);
  return LockedView();
}

Result<domain::BrowserInstance> Actor::HandleRemove(const wa::ContextPtr& ctx) {
  domain::BrowserInstanceConfig copy;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cfg_.Open = false;
    removed_ = true;
    copy = cfg_;
  }
  // Removal ends the window and the profile for every mode.
  if (auto op = GetWindowOperator()) {
    (void)op->Close(copy.ID);
    (void)op->DeleteProfile(copy.ID);
  }
  Report(ctx, copy);
  return LockedView();
}

Result<domain::BrowserManagerExportCookiesResp> Actor::HandleExportCookies(
    const domain::BrowserManagerExportCookiesReq& req) {
  std::string id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Status st = CheckID(kCallExportCookies, req.ID, cfg_.ID); !st) return zb::Fail(st.error());
    id = cfg_.ID;
  }
  auto op = GetWindowOperator();
  if (!op) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kNoOperator), kCallExportCookies)));
  Result<CookieMap> cookies = op->ExportCookies(id);
  if (!cookies) return zb::Fail(zb::Wrapf(cookies.error(), "{}: {}", kCallExportCookies, cookies.error().Text()));
  domain::BrowserManagerExportCookiesResp resp;
  resp.Cookies = std::move(*cookies);
  return resp;
}

Result<domain::BrowserManagerImportCookiesResp> Actor::HandleImportCookies(
    const domain::BrowserManagerImportCookiesReq& req) {
  std::string id;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (Status st = CheckID(kCallImportCookies, req.ID, cfg_.ID); !st) return zb::Fail(st.error());
    id = cfg_.ID;
  }
  auto op = GetWindowOperator();
  if (!op) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kNoOperator), kCallImportCookies)));
  Result<std::int64_t> count = op->ImportCookies(id, req.Cookies);
  if (!count) return zb::Fail(zb::Wrapf(count.error(), "{}: {}", kCallImportCookies, count.error().Text()));
  domain::BrowserManagerImportCookiesResp resp;
  resp.Imported = *count;
  return resp;
}

}  // namespace quillnest::browserinstance
