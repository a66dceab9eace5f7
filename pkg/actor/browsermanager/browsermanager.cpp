// The browser instance registry: its document, its calls, the background
// steps of the calls that answer at once, and its events.
#include "pkg/actor/browsermanager/browsermanager.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/browserinstance/api.h"
#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "wendrel/projection/component_set.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::browsermanager {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace bi = browserinstance;
using zb::Result;
using zb::Status;

namespace {

// The stored document.
struct ManagerSnapshot {
  std::vector<domain::BrowserInstanceConfig> Instances;
  std::int64_t NextID = 0;
};
ZARVO_RECORD(ManagerSnapshot, "browsermanager", ZARVO_FIELD(Instances, "Instances", R"(json:"instances")"),
             ZARVO_FIELD(NextID, "NextID", R"(json:"nextId")"));

constexpr std::string_view kGlobalID = bi::kGlobalInstanceID;
constexpr std::string_view kModeTab = bi::kModeTab;
constexpr std::string_view kIDPrefix = "inst-";
constexpr std::string_view kUseDescription =
    "Drive a browser instance by action name (observe, navigate, click, type, ...). InstanceID defaults to "
    "\"global\" — the shared desktop browser session. Read-only observe actions return the page state; interactive "
    "actions re-observe after acting so each response carries the updated page state (observe → act closed loop).";

zs::Any S(std::string_view s) { return zs::Any(std::string(s)); }

// The configuration a new instance starts from.
domain::BrowserInstanceConfig Defaults() {
  domain::BrowserInstanceConfig c;
  c.Open = true;
  c.Mode = std::string(kModeTab);
  c.State.Width = 1024;
  c.State.Height = 768;
  return c;
}

domain::BrowserInstance View(const domain::BrowserInstanceConfig& cfg) {
  domain::BrowserInstance v;
  v.Config = cfg;
  v.Status.ID = cfg.ID;
  v.Status.Open = cfg.Open;
  v.Status.URL = cfg.State.URL.empty() ? cfg.URL : cfg.State.URL;
  v.Status.Title = cfg.State.Title;
  return v;
}

// What a removed instance is shown as: closed, at its configured address.
domain::BrowserInstance RemovalView(const domain::BrowserInstanceConfig& cfg) {
  domain::BrowserInstance v = View(cfg);
  v.Status.Open = false;
  v.Status.URL = cfg.URL;
  return v;
}

zb::Error Errf(std::string_view format, std::string_view a) { return zb::Error(fmt::format(fmt::runtime(format), a)); }

Status CheckAdmin(const wa::PureContextPtr& ctx) { return policy::RequireAdmin(ctx->Identity().Role.Text()); }

// The number of an "inst-N" id, when it has one; what follows is ignored.
std::optional<std::int64_t> GeneratedNumber(std::string_view id) {
  if (!id.starts_with(kIDPrefix)) return std::nullopt;
  id.remove_prefix(kIDPrefix.size());
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || ptr == id.data()) return std::nullopt;
  return n;
}

std::string ReplaceBackslashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// A child's reply as `T`: the record itself, or its JSON form.
template <class T>
Result<T> Decode(const zs::Any& v, std::string_view call_id) {
  if (const T* typed = v.Get<T>()) return *typed;
  if (const zs::Bytes* raw = v.Get<zs::Bytes>()) {
    T out{};
    if (zarvo::transport::UnmarshalJSON(raw->str(), out)) return out;
  }
  return zb::Fail(zb::Errorf("{}: unexpected response type {}", call_id, v.TypeName()));
}

}  // namespace

std::string NormalizeGlobalURL(std::string_view text) {
  std::string s(zb::TrimSpace(text));
  if (s.empty()) return s;
  if (s.starts_with("file://") || s.starts_with("http://") || s.starts_with("https://")) return s;
  if (s.size() >= 3 && s[1] == ':' && (s[2] == '\\' || s[2] == '/')) return "file:///" + ReplaceBackslashes(s);
  if (s[0] == '/') return "file://" + ReplaceBackslashes(s);
  return s;
}

std::string URLScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && ch != '+' && ch != '-' && ch != '.') return "";
  }
  // "host:8080" or "host:8080/path" names a port, not a scheme.
  std::string_view rest = url.substr(colon + 1);
  std::size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  if (digits > 0 && (digits == rest.size() || rest[digits] == '/' || rest[digits] == '?' || rest[digits] == '#')) {
    return "";
  }
  std::string out(scheme);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

LoadedList TidyLoadedList(std::vector<domain::BrowserInstanceConfig> stored, std::int64_t next_id) {
  LoadedList out;
  out.next_id = next_id;
  std::int64_t max_seen = -1;
  for (auto& c : stored) {
    if (c.ID == kGlobalID) continue;
    if (c.Mode != kModeTab) c.Mode = std::string(kModeTab);
    if (auto n = GeneratedNumber(c.ID)) max_seen = std::max(max_seen, *n);
    out.instances.push_back(std::move(c));
  }
  if (max_seen >= out.next_id) out.next_id = max_seen + 1;
  return out;
}

bool IsReadOnlyAction(std::string_view action) {
  std::string lower(action);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view a : {"read", "inspect", "observe", "snapshot", "screenshot", "get_observation"}) {
    if (lower == a) return true;
  }
  return false;
}

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  return o;
}

std::shared_ptr<wa::Actor> NewActor(std::shared_ptr<InstanceMaker> instances) {
  Options o = OptionsFromConfig();
  o.instances = std::move(instances);
  return std::make_shared<Actor>(std::move(o));
}

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

// Store and document ---------------------------------------------------------

Status Actor::OpenStoreLocked() {
  if (store_) return {};
  Result<std::shared_ptr<persist::Persist>> store = persist::New(options_.store);
  if (!store) return zb::Fail(store.error());
  store_ = std::move(*store);
  return {};
}

Status Actor::Load() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  if (actor_id_.empty()) return {};  // no document before the actor has its id
  if (!doc_) doc_ = std::make_unique<persist::document::Document>(std::string(kServiceName), store_, actor_id_);
  ManagerSnapshot doc;
  if (doc_->Load(persist::ValueRef::Of(doc), {}) == persist::document::Outcome::kUnreadable) {
    return zb::Fail(*doc_->Unreadable());
  }
  LoadedList loaded = TidyLoadedList(std::move(doc.Instances), doc.NextID);
  {
    std::lock_guard lk(mu_);
    instances_ = std::move(loaded.instances);
    next_id_ = loaded.next_id;
    Touched();
  }
  state_loaded_ = true;
  return {};
}

Status Actor::Save() {
  std::lock_guard order(save_mu_);
  if (Status st = OpenStoreLocked(); !st) return st;
  if (!doc_) return zb::Fail("browsermanager: no document before the actor has its id");
  ManagerSnapshot doc;
  {
    std::lock_guard lk(mu_);
    doc.Instances = instances_;
    doc.NextID = next_id_;
  }
  return doc_->Save(persist::ConstValueRef::Of(doc));
}

void Actor::SaveOrLog() {
  if (Status st = Save(); !st && logger_)
    logger_->Error("browsermanager: save state failed", {S("error"), S(st.error().Text())});
}

void Actor::Touched() { ++generation_; }

std::vector<wendrel::projection::DeclaredComponent> Actor::Components() {
  return {wendrel::projection::DeclareValue(std::string(kComponentInstances), wa::kVisibilityAdmin, &instances_,
                                            [this] { return generation_; })};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  std::lock_guard lk(mu_);
  read();
}

void Actor::Emit(const wa::PureContextPtr& ctx, std::string_view kind, const Cfg& cfg, const std::string& error) {
  domain::BrowserManagerEvent ev;
  ev.Kind = std::string(kind);
  ev.ID = cfg.ID;
  ev.Instance = View(cfg);
  ev.Error = error;
  (void)ctx->EmitEvent(kEventKind, ev);
}

// Children -------------------------------------------------------------------

Status Actor::SpawnChild(const wa::PureContextPtr& ctx, const Cfg& cfg) {
  if (!options_.instances) return zb::Fail(zb::Error("no instance factory"));
  Result<wa::RefPtr> made = ctx->Spawn(
      wa::Props([instances = options_.instances, cfg] { return instances->NewInstance(cfg); }).WithAsyncStart(),
      cfg.ID);
  if (!made) return zb::Fail(made.error());
  std::lock_guard lk(mu_);
  children_[cfg.ID] = *made;
  return {};
}

wa::RefPtr Actor::Child(const wa::PureContextPtr& ctx, const std::string& id) {
  wa::RefPtr ref;
  {
    std::lock_guard lk(mu_);
    auto it = children_.find(id);
    if (it == children_.end()) return nullptr;
    ref = it->second;
  }
  return ctx->LookupID(ref->ID());
}

Result<zs::Any> Actor::InvokeChild(const wa::PureContextPtr& ctx, const std::string& id, std::string_view call_id,
                                   const zs::Any& payload) {
  {
    std::lock_guard lk(mu_);
    if (!children_.contains(id)) return zb::Fail(zb::Errorf("instance {:?} has no live child actor", id));
  }
  wa::RefPtr child = Child(ctx, id);
  if (!child) return zb::Fail(zb::Errorf("child actor for instance {:?} not found", id));
  Result<wa::CallPtr> call = child->Invoke(ctx->Lifecycle(), call_id, payload);
  if (!call) return zb::Fail(call.error());
  if (!*call) return zb::Fail(zb::Errorf("invoke {} on {:?} returned nil stream", call_id, id));
  Result<zs::Any> got = (*call)->Final(ctx->Lifecycle());
  (void)(*call)->Close();
  return got;
}

void Actor::TellChild(const wa::PureContextPtr& ctx, const std::string& id, std::string_view call_id,
                      const zs::Any& payload) {
  if (!Child(ctx, id)) return;
  (void)InvokeChild(ctx, id, call_id, payload);
}

Result<std::string> Actor::ResolveInstanceID(const std::string& text) {
  if (text.empty()) return zb::Fail(zb::Error("instance id is required"));
  std::lock_guard lk(mu_);
  if (children_.contains(text)) return text;
  for (const auto& c : instances_) {
    if (c.ID == text || c.Name == text) {
      if (children_.contains(c.ID)) return c.ID;
      return zb::Fail(zb::Errorf("instance {:?} has no live child actor", text));
    }
  }
  return zb::Fail(zb::Errorf("instance {:?} not found", text));
}

// Life cycle -----------------------------------------------------------------

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnInit(ctx); !st) return st;
  logger_ = ctx->Logger();
  {
    std::lock_guard order(save_mu_);
    if (Status st = OpenStoreLocked(); !st) return st;
  }
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  // Starting without the browsers would write over them at the first
  // change: the manager stays up failed, each call answering the cause.
  if (Status st = Load(); !st) {
    logger_->Error("browsermanager: load state failed", {S("error"), S(st.error().Text())});
    return ctx->MarkFailed(st.error());
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStop(ctx); !st) return st;
  if (!state_loaded_) return {};
  // What the final save could not write is reported as the program exits.
  return persist::NoteFinalSave(kServiceName, Save());
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  std::vector<Cfg> listed;
  {
    std::lock_guard lk(mu_);
    listed = instances_;
  }
  logger_->Info("browsermanager: starting",
                {S("id"), S(actor_id_), S("instances"), zs::Any(static_cast<std::int64_t>(listed.size()))});
  auto reg = [&](std::string_view call_id, std::string_view what, wa::Handler handler, wa::Visibility vis) -> Status {
    wa::RegisterOptions options{wa::WithVisibility(vis)};
    // Opening the shared tab at an address loads that page on this machine,
    // as the user: it cannot be taken back, though nothing stored changes.
    // The listing and the lookup only read.
    if (call_id == kCallOpenGlobal) options.push_back(wa::WithEffect("irreversible"));
    if (call_id == kCallList || call_id == kCallGet) options.push_back(wa::WithEffect("none"));
    if (call_id == kCallUse) {
      options = {wa::WithEffect("irreversible"), wa::WithDescription(std::string(kUseDescription))};
    }
    if (Status st = ctx->Register(call_id, std::move(handler), options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "browsermanager: register {}: {}", what, st.error().Text()));
    }
    return {};
  };
  const struct {
    std::string_view id, what;
    wa::Handler handler;
    wa::Visibility vis;
  } calls[] = {
      {kCallList, "list", [this](const wa::PureContextPtr&) { return HandleList(); }, wa::kVisibilityPublic},
      {kCallGet, "get", [this](const wa::PureContextPtr&, domain::BrowserManagerGetReq r) { return HandleGet(r); },
       wa::kVisibilityPublic},
      {kCallCreate, "create",
       [this](const wa::ContextPtr& c, domain::BrowserManagerCreateReq r) { return HandleCreate(c, r); },
       wa::kVisibilityAdmin},
      {kCallUpdate, "update",
       [this](const wa::ContextPtr& c, domain::BrowserManagerUpdateReq r) { return HandleUpdate(c, r); },
       wa::kVisibilityAdmin},
      {kCallRemove, "remove",
       [this](const wa::ContextPtr& c, domain::BrowserManagerRemoveReq r) { return HandleRemove(c, r); },
       wa::kVisibilityAdmin},
      {kCallNavigate, "navigate",
       [this](const wa::ContextPtr& c, domain::BrowserManagerNavigateReq r) { return HandleNavigate(c, r); },
       wa::kVisibilityAdmin},
      {kCallOpen, "open", [this](const wa::ContextPtr& c, domain::BrowserManagerOpenReq r) { return HandleOpen(c, r); },
       wa::kVisibilityAdmin},
      {kCallOpenGlobal, "open_global",
       [this](const wa::ContextPtr& c, domain::BrowserManagerOpenGlobalReq r) { return HandleOpenGlobal(c, r); },
       wa::kVisibilityPublic},
      {kCallSyncInstance, "sync_instance", [this](const wa::ContextPtr&, Cfg r) { return HandleSyncInstance(r); },
       wa::kVisibilityInternal},
      {kCallInternalUpdateState, "internal.update_state",
       [this](const wa::ContextPtr& c, Cfg r) { return HandleInternalUpdateState(c, r); }, wa::kVisibilityInternal},
      {kCallInternalRemove, "internal.remove",
       [this](const wa::ContextPtr& c, domain::BrowserManagerRemoveReq r) { return HandleInternalRemove(c, r); },
       wa::kVisibilityInternal},
      {kCallInternalCreate, "internal.create",
       [this](const wa::ContextPtr& c, Cfg r) { return HandleInternalCreate(c, r); }, wa::kVisibilityInternal},
      {kCallInternalClose, "internal.close",
       [this](const wa::ContextPtr& c, domain::BrowserManagerRemoveReq r) { return HandleInternalClose(c, r); },
       wa::kVisibilityInternal},
      {kCallUse, "use", [this](const wa::ContextPtr&, domain::BrowserUseReq r) { return HandleUse(r); },
       wa::kVisibilityInternal},
      {kCallExportCookies, "export_cookies",
       [this](const wa::ContextPtr& c, domain::BrowserManagerExportCookiesReq r) { return HandleExportCookies(c, r); },
       wa::kVisibilityAdmin},
      {kCallImportCookies, "import_cookies",
       [this](const wa::ContextPtr& c, domain::BrowserManagerImportCookiesReq r) { return HandleImportCookies(c, r); },
       wa::kVisibilityAdmin},
  };
  for (const auto& c : calls) {
    if (Status st = reg(c.id, c.what, c.handler, c.vis); !st) return st;
  }
  (void)ctx->RegisterEventKind(kEventKind, domain::BrowserManagerEvent{},
                               wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic)});
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "browsermanager: expose: {}", st.error().Text()));
  }
  for (const Cfg& c : listed) {
    if (Status st = SpawnChild(ctx, c); !st) {
      logger_->Error("browsermanager: re-spawn browserinstance failed",
                     {S("id"), S(c.ID), S("name"), S(c.Name), S("error"), S(st.error().Text())});
      continue;
    }
    logger_->Info("browsermanager: re-spawned browserinstance", {S("id"), S(c.ID), S("name"), S(c.Name)});
  }
  return {};
}

// Calls ----------------------------------------------------------------------

Result<domain::BrowserManagerListResp> Actor::HandleList() {
  domain::BrowserManagerListResp resp;
  std::lock_guard lk(mu_);
  for (const auto& c : instances_) resp.Items.push_back(View(c));
  return resp;
}

Result<domain::BrowserInstance> Actor::HandleGet(const domain::BrowserManagerGetReq& req) {
  std::lock_guard lk(mu_);
  for (const auto& c : instances_) {
    if (c.ID == req.ID) return View(c);
  }
  return zb::Fail(Errf("browsermanager.get: instance {:?} not found", req.ID));
}

Result<domain::BrowserManagerAsyncResult> Actor::HandleCreate(const wa::ContextPtr& ctx,
                                                              const domain::BrowserManagerCreateReq& req) {
  if (Status st = CheckAdmin(ctx); !st) return zb::Fail(st.error());
  if (req.Name.empty()) return zb::Fail(zb::Error("browsermanager.create: name is required"));
  if (req.URL.empty()) return zb::Fail(zb::Error("browsermanager.create: url is required"));
  Cfg cfg = Defaults();
  {
    std::lock_guard lk(mu_);
    for (const auto& c : instances_) {
      if (c.Name == req.Name) return zb::Fail(Errf("browsermanager.create: name {:?} already exists", req.Name));
    }
    cfg.ID = fmt::format("{}{}", kIDPrefix, next_id_++);
    cfg.Name = req.Name;
    cfg.URL = req.URL;
    cfg.Proxy = req.Proxy;
    cfg.ProxyMode = req.ProxyMode;
    cfg.Hidden = req.Hidden;
    cfg.State.URL = req.URL;
    cfg.State.Title = req.Name;
    instances_.push_back(cfg);
    Touched();
  }
  SaveOrLog();
  // The window is made off the mailbox. The manager may stop meanwhile, and
  // the child's start can then drop the last reference its cell held to it:
  // each such job holds the manager itself (self) until it returns.
  wc::Go([this, self = shared_from_this(), ctx, cfg] {
    if (Status st = SpawnChild(ctx, cfg); !st) {
      const std::string err = "browsermanager.create: spawn browserinstance: " + st.error().Text();
      logger_->Error("browsermanager.create: background window creation failed",
                     {S("id"), S(cfg.ID), S("error"), S(err)});
      {
        std::lock_guard lk(mu_);
        std::erase_if(instances_, [&](const Cfg& c) { return c.ID == cfg.ID; });
        children_.erase(cfg.ID);
        Touched();
      }
      SaveOrLog();
      Emit(ctx, kEventCreateFailed, cfg, err);
      return;
    }
    logger_->Info("browsermanager.create", {S("id"), S(cfg.ID), S("name"), S(cfg.Name), S("url"), S(cfg.URL)});
    Cfg now = cfg;
    {
      std::lock_guard lk(mu_);
      for (const auto& c : instances_) {
        if (c.ID == cfg.ID) now = c;
      }
    }
    Emit(ctx, kEventCreated, now);
  });
  return Async{.Accepted = true, .Instance = View(cfg)};
}

Result<domain::BrowserInstance> Actor::HandleUpdate(const wa::ContextPtr& ctx,
                                                    const domain::BrowserManagerUpdateReq& req) {
  if (Status st = CheckAdmin(ctx); !st) return zb::Fail(st.error());
  Cfg next = req.Config;
  next.ID = req.ID;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) return zb::Fail(Errf("browsermanager.update: instance {:?} not found", req.ID));
    if (next.Name.empty()) return zb::Fail(zb::Error("browsermanager.update: name is required"));
    for (const auto& c : instances_) {
      if (c.ID != req.ID && c.Name == next.Name) {
        return zb::Fail(Errf("browsermanager.update: name {:?} already exists", next.Name));
      }
    }
    *it = next;
    Touched();
  }
  SaveOrLog();
  TellChild(ctx, next.ID, bi::kCallSync, next);
  logger_->Info("browsermanager.update", {S("id"), S(next.ID), S("name"), S(next.Name)});
  Emit(ctx, kEventUpdated, next);
  return View(next);
}

Result<domain::BrowserManagerAsyncResult> Actor::HandleRemove(const wa::ContextPtr& ctx,
                                                              const domain::BrowserManagerRemoveReq& req) {
  if (Status st = CheckAdmin(ctx); !st) return zb::Fail(st.error());
  Cfg removed;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) return zb::Fail(Errf("browsermanager.remove: instance {:?} not found", req.ID));
    removed = *it;
    instances_.erase(it);
    Touched();
  }
  SaveOrLog();
  wc::Go([this, self = shared_from_this(), ctx, removed] {
    wa::RefPtr child;
    {
      std::lock_guard lk(mu_);
      if (auto it = children_.find(removed.ID); it != children_.end()) {
        child = it->second;
        children_.erase(it);
      }
    }
    if (child) {
      if (wa::RefPtr live = ctx->LookupID(child->ID())) (void)ctx->Destroy(live);
    }
    if (auto op = bi::GetWindowOperator()) (void)op->DeleteProfile(removed.ID);
    logger_->Info("browsermanager.remove", {S("id"), S(removed.ID), S("name"), S(removed.Name)});
    Emit(ctx, kEventRemoved, removed);
  });
  return Async{.Accepted = true, .Instance = RemovalView(removed)};
}

Result<domain::BrowserManagerAsyncResult> Actor::HandleNavigate(const wa::ContextPtr& ctx,
                                                                const domain::BrowserManagerNavigateReq& req) {
  if (Status st = CheckAdmin(ctx); !st) return zb::Fail(st.error());
  Cfg cfg;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) return zb::Fail(Errf("browsermanager.navigate: instance {:?} not found", req.ID));
    it->State.URL = req.URL;
    cfg = *it;
    Touched();
  }
  SaveOrLog();
  wc::Go([this, self = shared_from_this(), ctx, cfg] {
    domain::BrowserManagerNavigateReq nav;
    nav.ID = cfg.ID;
    nav.URL = cfg.State.URL;
    TellChild(ctx, cfg.ID, bi::kCallNavigate, nav);
    logger_->Info("browsermanager.navigate", {S("id"), S(cfg.ID), S("url"), S(cfg.State.URL)});
    Emit(ctx, kEventNavigated, cfg);
  });
  return Async{.Accepted = true, .Instance = View(cfg)};
}

Result<domain::BrowserManagerAsyncResult> Actor::HandleOpen(const wa::ContextPtr& ctx,
                                                            const domain::BrowserManagerOpenReq& req) {
  if (Status st = CheckAdmin(ctx); !st) return zb::Fail(st.error());
  Cfg cfg;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) return zb::Fail(Errf("browsermanager.open: instance {:?} not found", req.ID));
    it->Open = true;
    cfg = *it;
    Touched();
  }
  SaveOrLog();
  wc::Go([this, self = shared_from_this(), ctx, cfg] {
    bool has_child = false;
    {
      std::lock_guard lk(mu_);
      has_child = children_.contains(cfg.ID);
    }
    if (has_child) {
      TellChild(ctx, cfg.ID, bi::kCallOpen, zs::Any());
    } else if (Status st = SpawnChild(ctx, cfg); !st) {
      logger_->Error("browsermanager.open: spawn browserinstance failed",
                     {S("id"), S(cfg.ID), S("error"), S(st.error().Text())});
      Emit(ctx, kEventOpenFailed, cfg, st.error().Text());
      return;
    }
    logger_->Info("browsermanager.open", {S("id"), S(cfg.ID)});
    Emit(ctx, kEventOpened, cfg);
  });
  return Async{.Accepted = true, .Instance = View(cfg)};
}

Result<domain::BrowserManagerOpenGlobalResp> Actor::HandleOpenGlobal(const wa::ContextPtr& ctx,
                                                                     const domain::BrowserManagerOpenGlobalReq& req) {
  domain::BrowserManagerOpenGlobalResp resp;
  const std::string url = NormalizeGlobalURL(req.URL);
  if (url.empty()) {
    resp.Error = "browsermanager.open_global: url is required";
    return resp;
  }
  // The shared tab shows pages only: a script or inline-document address
  // would run in the page's own tab on a call anyone may make.
  if (const std::string scheme = URLScheme(url);
      !scheme.empty() && scheme != "http" && scheme != "https" && scheme != "file") {
    resp.Error = fmt::format("browsermanager.open_global: url scheme {:?} is not allowed", scheme);
    return resp;
  }
  Cfg cfg = Defaults();
  cfg.ID = std::string(kGlobalID);
  cfg.Name = "Global";
  cfg.URL = url;
  cfg.State.URL = url;
  cfg.State.Title = "Global";
  logger_->Info("browsermanager.open_global", {S("id"), S(kGlobalID), S("url"), S(url)});
  Emit(ctx, kEventOpenGlobal, cfg);
  resp.Opened = true;
  resp.URL = url;
  return resp;
}

Result<domain::BrowserInstance> Actor::HandleSyncInstance(const Cfg& req) {
  Cfg stored;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) return zb::Fail(Errf("browsermanager.sync_instance: instance {:?} not found", req.ID));
    std::string name = it->Name;
    *it = req;
    it->Name = std::move(name);
    stored = *it;
    Touched();
  }
  SaveOrLog();
  return View(stored);
}

Result<domain::BrowserInstance> Actor::HandleInternalUpdateState(const wa::ContextPtr& ctx, const Cfg& req) {
  Cfg stored;
  bool moved = false;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) {
      return zb::Fail(Errf("browsermanager.internal.update_state: instance {:?} not found", req.ID));
    }
    moved = it->URL != req.URL || it->State.URL != req.State.URL || it->State.Title != req.State.Title ||
            it->State.History.size() != req.State.History.size();
    std::string name = it->Name;
    *it = req;
    it->Name = std::move(name);
    stored = *it;
    Touched();
  }
  SaveOrLog();
  if (moved) Emit(ctx, kEventNavigated, stored);
  return View(stored);
}

Result<domain::BrowserInstance> Actor::HandleInternalRemove(const wa::ContextPtr& ctx,
                                                            const domain::BrowserManagerRemoveReq& req) {
  Cfg removed;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) return zb::Fail(Errf("browsermanager.remove: instance {:?} not found", req.ID));
    removed = *it;
    instances_.erase(it);
    Touched();
  }
  SaveOrLog();
  if (wa::RefPtr child = Child(ctx, removed.ID)) {
    (void)InvokeChild(ctx, removed.ID, bi::kCallRemove, zs::Any());
    (void)ctx->Destroy(child);
  }
  {
    std::lock_guard lk(mu_);
    children_.erase(removed.ID);
  }
  if (auto op = bi::GetWindowOperator()) (void)op->DeleteProfile(removed.ID);
  logger_->Info("browsermanager.remove", {S("id"), S(removed.ID), S("name"), S(removed.Name)});
  return RemovalView(removed);
}

Result<domain::BrowserInstance> Actor::HandleInternalCreate(const wa::ContextPtr& ctx, const Cfg& req) {
  if (req.Name.empty()) return zb::Fail(zb::Error("browsermanager.internal_create: name is required"));
  if (req.URL.empty()) return zb::Fail(zb::Error("browsermanager.internal_create: url is required"));
  Cfg cfg = req;
  cfg.Open = true;
  bool fresh = true;
  {
    std::lock_guard lk(mu_);
    auto it = req.ID.empty()
                  ? instances_.end()
                  : std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) {
      for (const auto& c : instances_) {
        if (c.Name == req.Name)
          return zb::Fail(Errf("browsermanager.internal_create: name {:?} already exists", req.Name));
      }
      if (cfg.ID.empty()) cfg.ID = fmt::format("{}{}", kIDPrefix, next_id_++);
      instances_.push_back(cfg);
    } else {
      fresh = false;
      cfg.Name = it->Name;
      *it = cfg;
    }
    Touched();
  }
  SaveOrLog();
  const zs::Any hidden(cfg.Hidden);
  if (fresh) {
    if (Status st = SpawnChild(ctx, cfg); !st) {
      {
        std::lock_guard lk(mu_);
        std::erase_if(instances_, [&](const Cfg& c) { return c.ID == cfg.ID; });
        Touched();
      }
      SaveOrLog();
      return zb::Fail(
          zb::Wrapf(st.error(), "browsermanager.internal_create: spawn browserinstance: {}", st.error().Text()));
    }
    logger_->Info("browsermanager.internal_create",
                  {S("id"), S(cfg.ID), S("name"), S(cfg.Name), S("url"), S(cfg.URL), S("hidden"), hidden});
    return View(cfg);
  }
  if (auto op = bi::GetWindowOperator(); op && cfg.Mode != kModeTab) {
    (void)op->Close(cfg.ID);
    if (Status st = op->Create(cfg.ID, cfg); !st) {
      logger_->Error("browsermanager.internal_create: recreate window failed",
                     {S("id"), S(cfg.ID), S("error"), S(st.error().Text())});
    }
  }
  TellChild(ctx, cfg.ID, bi::kCallSync, cfg);
  logger_->Info("browsermanager.internal_create: reconfigured",
                {S("id"), S(cfg.ID), S("name"), S(cfg.Name), S("url"), S(cfg.URL), S("hidden"), hidden});
  return View(cfg);
}

Result<domain::BrowserInstance> Actor::HandleInternalClose(const wa::ContextPtr& ctx,
                                                           const domain::BrowserManagerRemoveReq& req) {
  Cfg cfg;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Cfg& c) { return c.ID == req.ID; });
    if (it == instances_.end()) return zb::Fail(Errf("browsermanager.internal_close: instance {:?} not found", req.ID));
    it->Open = false;
    cfg = *it;
    Touched();
  }
  SaveOrLog();
  if (auto op = bi::GetWindowOperator()) (void)op->Close(cfg.ID);
  TellChild(ctx, cfg.ID, bi::kCallClose, zs::Any());
  logger_->Info("browsermanager.internal_close", {S("id"), S(cfg.ID)});
  return View(cfg);
}

domain::BrowserUseResp Actor::HandleUse(const domain::BrowserUseReq& req) {
  domain::BrowserUseResp resp;
  const std::string target = req.InstanceID.empty() ? std::string(kGlobalID) : req.InstanceID;
  std::string id;
  if (target == kGlobalID) {
    id = target;
  } else {
    std::lock_guard lk(mu_);
    if (children_.contains(target)) {
      id = target;
    } else {
      for (const auto& c : instances_) {
        if (c.ID == target || c.Name == target) {
          if (children_.contains(c.ID)) id = c.ID;
          break;
        }
      }
    }
  }
  if (id.empty()) {
    resp.ErrorCode = "instance_not_found";
    resp.Message = fmt::format("browsermanager.use: instance {:?} not found", target);
    return resp;
  }
  auto op = bi::GetWindowOperator();
  if (!op) {
    resp.ErrorCode = "operator_not_bound";
    resp.Message = "browsermanager.use: browser operator not available";
    return resp;
  }
  // A caller that never looks at the page's image says so, and the
  // operator skips capturing it.
  const bi::ObserveOptions observe{.screenshot = !req.SkipScreenshot};
  if (IsReadOnlyAction(req.Action)) {
    auto obs = op->Observe(id, observe);
    if (!obs) {
      resp.ErrorCode = "observe_failed";
      resp.Message = "browsermanager.use: observe failed: " + obs.error().Text();
      return resp;
    }
    resp.Success = true;
    resp.Message = "observe completed";
    resp.Observation = std::move(*obs);
    return resp;
  }
  auto used = op->Use(id, req);
  if (!used) {
    resp.ErrorCode = "use_failed";
    resp.Message = fmt::format("browsermanager.use: action {:?} failed: {}", req.Action, used.error().Text());
    return resp;
  }
  if (*used) resp = std::move(**used);
  if (!resp.Success) return resp;
  auto obs = op->Observe(id, observe);
  if (obs) {
    resp.Observation = std::move(*obs);
  } else {
    if (!resp.Message.empty()) resp.Message += "; ";
    resp.Message += "action ok, re-observe failed: " + obs.error().Text();
  }
  return resp;
}

Result<domain::BrowserManagerExportCookiesResp> Actor::HandleExportCookies(
    const wa::ContextPtr& ctx, const domain::BrowserManagerExportCookiesReq& req) {
  if (Status st = CheckAdmin(ctx); !st) return zb::Fail(st.error());
  Result<std::string> id = ResolveInstanceID(req.ID);
  if (!id) return zb::Fail(zb::Wrapf(id.error(), "browsermanager.export_cookies: {}", id.error().Text()));
  domain::BrowserManagerExportCookiesReq inner;
  inner.ID = *id;
  Result<zs::Any> got = InvokeChild(ctx, *id, bi::kCallExportCookies, inner);
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "browsermanager.export_cookies: {}", got.error().Text()));
  return Decode<domain::BrowserManagerExportCookiesResp>(*got, "browsermanager.export_cookies");
}

Result<domain::BrowserManagerImportCookiesResp> Actor::HandleImportCookies(
    const wa::ContextPtr& ctx, const domain::BrowserManagerImportCookiesReq& req) {
  if (Status st = CheckAdmin(ctx); !st) return zb::Fail(st.error());
  Result<std::string> id = ResolveInstanceID(req.ID);
  if (!id) return zb::Fail(zb::Wrapf(id.error(), "browsermanager.import_cookies: {}", id.error().Text()));
  domain::BrowserManagerImportCookiesReq inner;
  inner.ID = *id;
  inner.Cookies = req.Cookies;
  Result<zs::Any> got = InvokeChild(ctx, *id, bi::kCallImportCookies, inner);
  if (!got) return zb::Fail(zb::Wrapf(got.error(), "browsermanager.import_cookies: {}", got.error().Text()));
  return Decode<domain::BrowserManagerImportCookiesResp>(*got, "browsermanager.import_cookies");
}

}  // namespace quillnest::browsermanager
