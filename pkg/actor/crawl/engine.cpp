// The crawl engine: one background task per running crawl task that pops
// addresses, waits out the rate limit, has the task's window load and
// observe each page through the browser registry, and records what it
// found. It holds no lock across a registry call or a pause.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/browsermanager/api.h"
#include "pkg/actor/crawl/crawl.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::crawl {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace bm = browsermanager;
using zb::Result;
using zb::Status;

namespace {

zs::Any Txt(std::string_view s) { return zs::Any(std::string(s)); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A reply as `T`: the record itself, or its JSON form.
template <class T>
std::optional<T> Decode(const zs::Any& v) {
  if (const T* typed = v.Get<T>()) return *typed;
  if (const zs::Bytes* raw = v.Get<zs::Bytes>()) {
    T out{};
    if (zarvo::transport::UnmarshalJSON(raw->str(), out)) return out;
  }
  return std::nullopt;
}

std::string SelectorText(const std::map<std::string, zs::Any>& selectors, const char* key) {
  auto it = selectors.find(key);
  if (it == selectors.end()) return "";
  if (const auto* s = it->second.Get<std::string>()) return *s;
  return "";
}

bool Matches(const domain::BrowserElement& el, std::string_view selector) {
  if (selector.empty()) return false;
  return selector == el.ID || selector == el.TagName || selector == el.Selector ||
         el.Selector.find(selector) != std::string::npos;
}

const domain::BrowserElement* FindElement(const domain::BrowserPageObservation& obs, std::string_view selector) {
  if (selector.empty()) return nullptr;
  for (const auto& el : obs.Elements) {
    if (Matches(el, selector)) return &el;
  }
  return nullptr;
}

std::vector<std::string> LinksOf(const domain::BrowserPageObservation& obs) {
  std::vector<std::string> links;
  for (const auto& el : obs.Elements) {
    if (el.TagName == "a" && !el.Href.empty()) links.push_back(el.Href);
  }
  return links;
}

domain::BrowserInstanceConfig HiddenWindow(const Config& cfg, const std::string& id) {
  domain::BrowserInstanceConfig w;
  w.ID = id;
  w.Name = "crawl-" + id;
  w.URL = cfg.Seeds.empty() ? "" : cfg.Seeds.front();
  w.Open = true;
  w.Mode = "window";
  w.Hidden = true;
  w.State.Width = 1024;
  w.State.Height = 768;
  w.State.URL = w.URL;
  w.State.Title = w.Name;
  return w;
}

}  // namespace

bool IsLoginWall(const domain::BrowserPageObservation* obs) {
  if (!obs) return false;
  if (Lower(obs->URL).find("/login") != std::string::npos) return true;
  const std::string title = Lower(obs->Title);
  if (title.find("login") != std::string::npos || title.find("sign in") != std::string::npos) return true;
  return std::any_of(obs->Elements.begin(), obs->Elements.end(), [](const domain::BrowserElement& el) {
    return Lower(el.TagName) == "input" && Lower(el.InputType) == "password";
  });
}

std::optional<domain::BrowserCrawlPageResult> ExtractPageResult(const domain::BrowserPageObservation* obs,
                                                                const std::map<std::string, zs::Any>& selectors) {
  if (!obs) return std::nullopt;
  domain::BrowserCrawlPageResult r;
  r.URL = obs->URL;
  r.Title = obs->Title;
  r.Links = LinksOf(*obs);
  if (const auto* h1 = FindElement(*obs, "h1")) r.Text = h1->Text;
  if (!selectors.empty()) {
    if (std::string sel = SelectorText(selectors, "title"); !sel.empty()) {
      const auto* el = FindElement(*obs, sel);
      r.Title = el ? el->Text : "";
    }
    if (std::string sel = SelectorText(selectors, "text"); !sel.empty()) {
      const auto* el = FindElement(*obs, sel);
      r.Text = el ? el->Text : "";
    }
  }
  return r;
}

// Engine control -------------------------------------------------------------

void Actor::StartEngine(const std::string& id) {
  if (!ctx_ || !ctx_->LookupService(bm::kServiceName)) {
    logger_->Error("crawl: browsermanager not available, cannot start engine", {Txt("id"), Txt(id)});
    return;
  }
  auto engine = std::make_shared<Engine>();
  {
    std::lock_guard lk(engines_mu_);
    if (engines_.contains(id)) return;
    engines_[id] = engine;
    live_.push_back(engine);
  }
  wc::Go([this, id, engine] { RunTask(id, engine); });
}

void Actor::StopEngine(const std::string& id) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lk(engines_mu_);
    if (auto it = engines_.find(id); it != engines_.end()) {
      engine = std::move(it->second);
      engines_.erase(it);
    }
  }
  if (engine) engine->stop.Notify();
}

void Actor::Deregister(const std::string& id, const std::shared_ptr<Engine>& engine) {
  std::lock_guard lk(engines_mu_);
  if (auto it = engines_.find(id); it != engines_.end() && it->second == engine) engines_.erase(it);
}

void Actor::RunTask(std::string id, std::shared_ptr<Engine> engine) {
  logger_->Info("crawl: runTask start", {Txt("id"), Txt(id)});
  bool owns_window = false;
  std::string instance_id;
  try {
    RunSteps(id, engine, owns_window, instance_id);
  } catch (const std::exception& e) {
    // A task must not stay "running" with nobody running it.
    logger_->Error("crawl: runTask panic", {Txt("id"), Txt(id), Txt("recover"), Txt(e.what())});
    MarkFailed(id, fmt::format("crawl engine fault: {}", e.what()));
  } catch (...) {
    logger_->Error("crawl: runTask panic", {Txt("id"), Txt(id), Txt("recover"), Txt("unknown exception")});
    MarkFailed(id, "crawl engine fault: unknown exception");
  }
  if (owns_window && !instance_id.empty()) RemoveBrowserInstance(instance_id);
  {
    std::lock_guard lk(engines_mu_);
    if (auto it = engines_.find(id); it != engines_.end() && it->second == engine) engines_.erase(it);
    std::erase(live_, engine);
  }
  // The last act: the actor may be destroyed as soon as this is seen.
  engine->finished.Notify();
}

void Actor::RunSteps(const std::string& id, const std::shared_ptr<Engine>& engine, bool& owns_window,
                     std::string& instance_id) {
  // The configuration and the reach never change after the task is made.
  Config cfg;
  bool any_address = false;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t) return;
    cfg = t->Cfg;
    any_address = t->AnyAddress;
  }
  // A new window opens at the first seed: checked again, as a name may
  // resolve elsewhere now than when the crawl was asked for.
  if (!any_address && cfg.InstanceID.empty() && !cfg.Seeds.empty()) {
    if (Status st = MayLoad(cfg.Seeds.front()); !st) {
      MarkFailed(id, fmt::format("seed {}: {}", cfg.Seeds.front(), st.error().Text()));
      return;
    }
  }
  if (!cfg.InstanceID.empty()) {
    instance_id = cfg.InstanceID;
  } else {
    Result<std::string> made = CreateBrowserInstance(cfg, id);
    if (!made) {
      MarkFailed(id, fmt::format("create browser instance: {}", made.error().Text()));
      return;
    }
    instance_id = *made;
    owns_window = true;
    // A new instance's window opens as its actor starts, after the
    // registry has answered: wait until the window can be observed.
    domain::BrowserUseReq probe;
    probe.Action = "observe";
    probe.SkipScreenshot = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < give_up) {
      const domain::BrowserUseResp seen = UseBrowser(instance_id, probe);
      // Without an operator no window will come; the navigation says so.
      if (seen.Success || seen.ErrorCode == "operator_not_bound") break;
      if (engine->stop.WaitFor(std::chrono::milliseconds(50))) return;
    }
  }
  {
    std::lock_guard lk(engines_mu_);
    if (!engines_.contains(id)) {
      MarkFailed(id, "engine disappeared");
      return;
    }
  }
  // A call cut short because the crawler itself stops leaves the task as
  // it is, so that the next start resumes it.
  auto fail = [&](const std::string& reason) {
    if (!engine->stop.IsSet()) MarkFailed(id, reason);
  };
  std::optional<std::chrono::steady_clock::time_point> last_request_at;
  while (true) {
    if (engine->stop.IsSet()) return;
    if (StateOf(id) != kStateRunning) return;
    if (CrawledCount(id) >= static_cast<std::size_t>(std::max(cfg.MaxPages, 0))) {
      MarkDone(id);
      return;
    }
    std::optional<Task::Next> next = PopFrontier(id);
    if (!next) {
      MarkDone(id);
      return;
    }
    // An address the crawl may not load leaves the frontier unvisited.
    if (!any_address) {
      if (Status st = MayLoad(next->url); !st) {
        logger_->Warn("crawl: address refused",
                      {Txt("id"), Txt(id), Txt("url"), Txt(next->url), Txt("error"), Txt(st.error().Text())});
        if (Status dropped = RecordDrop(id, next->url); !dropped) {
          fail(fmt::format("record crawl: {}", dropped.error().Text()));
          return;
        }
        continue;
      }
    }
    if (cfg.RateLimit > 0 && last_request_at) {
      const auto due = *last_request_at + std::chrono::seconds(cfg.RateLimit);
      if (const auto now = std::chrono::steady_clock::now(); now < due) {
        // A stop ends the pause: a cancelled crawl, or a program that
        // shuts down, does not wait out a long rate limit.
        if (engine->stop.WaitFor(std::chrono::duration_cast<wc::Duration>(due - now))) return;
      }
    }
    domain::BrowserUseReq nav;
    nav.Action = "navigate";
    nav.URL = next->url;
    nav.NavigateMode = "navigate";
    // The crawl reads the page's text and links, never its image; leaving
    // the capture out saves about a quarter of each page's time.
    nav.SkipScreenshot = true;
    domain::BrowserUseResp navigated = UseBrowser(instance_id, nav);
    if (!navigated.Success) {
      fail(navigated.ErrorCode == "operator_not_bound" ? std::string("operator_not_bound")
                                                       : fmt::format("navigate {}: {}", next->url, navigated.Message));
      return;
    }
    last_request_at = std::chrono::steady_clock::now();
    // The registry observes the page after every action and sends the
    // observation with its answer; only without one is it asked again.
    domain::BrowserUseResp observed = std::move(navigated);
    if (!observed.Observation) {
      domain::BrowserUseReq look;
      look.Action = "observe";
      look.SkipScreenshot = true;
      observed = UseBrowser(instance_id, look);
    }
    if (!observed.Success) {
      fail(fmt::format("observe {}: {}", next->url, observed.Message));
      return;
    }
    if (!observed.Observation) {
      fail(fmt::format("observe {}: nil observation", next->url));
      return;
    }
    const domain::BrowserPageObservation& obs = *observed.Observation;
    // A redirect may have taken the window where the crawl may not go: the
    // page is dropped, its content and links unread.
    if (!any_address && !obs.URL.empty() && obs.URL != next->url) {
      if (Status st = MayLoad(obs.URL); !st) {
        logger_->Warn("crawl: redirect refused", {Txt("id"), Txt(id), Txt("url"), Txt(next->url), Txt("to"),
                                                  Txt(obs.URL), Txt("error"), Txt(st.error().Text())});
        if (Status dropped = RecordDrop(id, next->url); !dropped) {
          fail(fmt::format("record crawl: {}", dropped.error().Text()));
          return;
        }
        continue;
      }
    }
    if (IsLoginWall(&obs)) {
      // Give up the registration first, so that a "crawl.login_done" after
      // the change of state always starts a new engine, and close the
      // window before the change, so that this engine's close never meets
      // the window of the engine that resumes.
      Deregister(id, engine);
      if (owns_window) CloseBrowserInstance(instance_id);
      if (Status st = MarkAwaitingLogin(id, next->url); !st) {
        MarkFailed(id, fmt::format("awaiting_login transition: {}", st.error().Text()));
        return;  // the window is still ours and is removed
      }
      owns_window = false;
      logger_->Info("crawl: login wall detected, awaiting handoff", {Txt("id"), Txt(id), Txt("url"), Txt(next->url)});
      return;
    }
    const std::vector<std::string> links = LinksOf(obs);
    std::optional<domain::BrowserCrawlPageResult> result = ExtractPageResult(&obs, cfg.ExtractSelectors);
    if (Status st = RecordVisit(id, next->url, links, next->depth, result); !st) {
      fail(fmt::format("record crawl: {}", st.error().Text()));
      return;
    }
  }
}

// Task steps under the lock ------------------------------------------------------

std::string Actor::StateOf(const std::string& id) {
  std::lock_guard lk(mu_);
  Task* t = FindLocked(id);
  return t ? t->State : std::string(kStateFailed);
}

std::size_t Actor::CrawledCount(const std::string& id) {
  std::lock_guard lk(mu_);
  Task* t = FindLocked(id);
  return t ? t->CrawledCount() : 0;
}

std::optional<Task::Next> Actor::PopFrontier(const std::string& id) {
  std::optional<Task::Next> next;
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t) return std::nullopt;
    auto seen = seen_.find(id);
    next = t->PopFrontier(seen == seen_.end() ? nullptr : &seen->second);
  }
  // Not saved here: the page's record saves the task, and until then a
  // restart finds the address still queued instead of losing it.
  return next;
}

Status Actor::MarkAwaitingLogin(const std::string& id, const std::string& url) {
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t) return zb::Fail(zb::Error(fmt::format("task {:?} not found", id)));
    if (Status st = t->Transition(kStateAwaitingLogin, ""); !st) return st;
    t->LoginWallURL = url;
  }
  // The state first: a crash between the two writes leaves the wall's
  // address queued, visited again after the login, rather than lost.
  if (Status st = SaveTask(id, false); !st) return st;
  return RecordDrop(id, url);
}

void Actor::MarkDone(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t || !t->MarkDone()) return;
  }
  (void)SaveTask(id, false);
}

void Actor::MarkFailed(const std::string& id, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    Task* t = FindLocked(id);
    if (!t || !t->MarkFailed(reason)) return;
  }
  (void)SaveTask(id, false);
}

// Browser registry ---------------------------------------------------------------

Result<domain::BrowserInstance> Actor::CreateBrowserInstanceRaw(const domain::BrowserInstanceConfig& cfg) {
  wa::RefPtr registry = ctx_ ? ctx_->LookupService(bm::kServiceName) : nullptr;
  if (!registry) return zb::Fail(zb::Error("browsermanager service not found"));
  Result<wa::CallPtr> call = registry->Invoke(ctx_->Lifecycle(), bm::kCallInternalCreate, cfg);
  if (!call) return zb::Fail(zb::Wrapf(call.error(), "browsermanager.internal_create: {}", call.error().Text()));
  if (!*call) return zb::Fail(zb::Error("browsermanager.internal_create returned nil stream"));
  Result<zs::Any> got = (*call)->Final(ctx_->Lifecycle());
  (void)(*call)->Close();
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "browsermanager.internal_create: {}", got.error().Text()));
  std::optional<domain::BrowserInstance> inst = Decode<domain::BrowserInstance>(*got);
  if (!inst) {
    return zb::Fail(
        zb::Error(fmt::format("browsermanager.internal_create: unexpected response type {}", got->TypeName())));
  }
  return *inst;
}

Result<std::string> Actor::CreateBrowserInstance(const Config& cfg, const std::string& id) {
  Result<domain::BrowserInstance> made = CreateBrowserInstanceRaw(HiddenWindow(cfg, id));
  if (!made) return zb::Fail(made.error());
  return made->Config.ID;
}

void Actor::CloseBrowserInstance(const std::string& id) {
  wa::RefPtr registry = ctx_ ? ctx_->LookupService(bm::kServiceName) : nullptr;
  if (!registry) return;
  domain::BrowserManagerRemoveReq req;
  req.ID = id;
  if (Result<wa::CallPtr> call = registry->Invoke(ctx_->Lifecycle(), bm::kCallInternalClose, req); call && *call) {
    (void)(*call)->Final(ctx_->Lifecycle());
    (void)(*call)->Close();
  }
}

void Actor::RemoveBrowserInstance(const std::string& id) {
  wa::RefPtr registry = ctx_ ? ctx_->LookupService(bm::kServiceName) : nullptr;
  if (!registry) return;
  domain::BrowserManagerRemoveReq req;
  req.ID = id;
  if (Result<wa::CallPtr> call = registry->Invoke(ctx_->Lifecycle(), bm::kCallInternalRemove, req); call && *call) {
    (void)(*call)->Final(ctx_->Lifecycle());
    (void)(*call)->Close();
  }
}

domain::BrowserUseResp Actor::UseBrowser(const std::string& instance_id, domain::BrowserUseReq req) {
  req.InstanceID = instance_id;
  domain::BrowserUseResp fail;
  wa::RefPtr registry = ctx_ ? ctx_->LookupService(bm::kServiceName) : nullptr;
  if (!registry) {
    fail.ErrorCode = "browsermanager_not_found";
    fail.Message = "browsermanager service not found";
    return fail;
  }
  Result<wa::CallPtr> call = registry->Invoke(ctx_->Lifecycle(), bm::kCallUse, req);
  if (!call || !*call) {
    fail.ErrorCode = "invoke_failed";
    fail.Message = call ? "browsermanager.use returned nil stream" : call.error().Text();
    return fail;
  }
  Result<zs::Any> got = (*call)->Final(ctx_->Lifecycle());
  (void)(*call)->Close();
  if (!got) {
    fail.ErrorCode = "invoke_failed";
    fail.Message = got.error().Text();
    return fail;
  }
  std::optional<domain::BrowserUseResp> resp = Decode<domain::BrowserUseResp>(*got);
  if (!resp) {
    fail.ErrorCode = "bad_response";
    fail.Message = fmt::format("unexpected response type {}", got->TypeName());
    return fail;
  }
  return *resp;
}

}  // namespace quillnest::crawl
