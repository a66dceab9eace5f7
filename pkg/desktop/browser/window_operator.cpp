// The desktop's window operator: browser instance windows, their state
// syncs, observe and use waits, page snapshots and cookies.
#include "pkg/desktop/browser/window_operator.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <typeinfo>

#include "pkg/desktop/browser/urls.h"
#include "wendrel/concurrency/runner.h"
#include "pkg/desktop/browser/internal/page_message.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::desktop::browser {

namespace zb = zarvo::base;
namespace json = boost::json;
using internal::Int32Of;
using internal::NumberOf;
using internal::Quoted;
using internal::StopTimer;
using internal::TextOf;

// A value handed over once, waited for on the operator's clock. The slot
// owns its mutex and condition variable, so a timer of the fake clock that
// fires after the waiter has gone still finds them.
template <class T>
struct Slot : std::enable_shared_from_this<Slot<T>> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by mu

  void Put(T v) {
    {
      std::lock_guard lk(mu);
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
  // The value, or nullopt after `d` of `clock`'s time.
  std::optional<T> Wait(wc::Duration d, wc::Clock& clock) {
    std::unique_lock lk(mu);
    auto keep = this->shared_from_this();
    wc::detail::WaitFor(lk, cv, keep, d, clock, [this] { return value.has_value(); });
    return value;
  }
};

struct OneShot : Slot<bool> {};

struct DesktopWindowOperator::Record {
  OperatorWindowPtr win;
  std::string id;
  std::mutex mu;  // guards cfg and the timers
  domain::BrowserInstanceConfig cfg;
  std::optional<wc::Timer> flush_timer;
  std::optional<wc::Timer> page_state_flush_timer;
  std::uint64_t flush_epoch = 0;
  std::uint64_t page_state_epoch = 0;
};

namespace {

std::map<std::string, std::string> TextMapOf(const json::object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_object()) return out;
  for (const auto& kv : v->get_object()) {
    if (kv.value().is_string()) out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return out;
}

// An instance id names a folder under the profiles: nothing that could
// leave it.
bool ValidInstanceID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// Stores a window's place into the configuration: a minimised window keeps
// its last normal place, a maximised one its last normal size.
void StorePlace(domain::BrowserInstanceConfig& cfg, const WindowPlace& p) {
  if (!p.maximised && p.x >= kMinimisedPosition && p.y >= kMinimisedPosition) {
    cfg.State.X = p.x;
    cfg.State.Y = p.y;
    cfg.State.Width = p.width;
    cfg.State.Height = p.height;
  }
  cfg.State.Maximised = p.maximised;
}

// The script that observes the page: its address, title, the elements one
// can act on and the headings that say what the page is about (a crawl
// takes its text preview from the first "h1"), in page order, each marked
// so a later action finds it again; posted back as a "browser-observe"
// message.
constexpr std::string_view kObserveScript = R"JS((() => {
  const obsId = OBS_ID;
  const pick = 'a[href],button,input,select,textarea,[role=button],[onclick],[contenteditable=true],' +
               'h1,h2,h3,h4,h5,h6';
  const els = [];
  let n = 0;
  for (const el of document.querySelectorAll(pick)) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const id = 'e' + (++n);
    el.setAttribute('data-quillnest-id', id);
    els.push({ID: id, TagName: el.tagName.toLowerCase(), Selector: '[data-quillnest-id="' + id + '"]',
              Text: (el.innerText || el.value || el.getAttribute('aria-label') || '').trim().slice(0, 200),
              InputType: el.getAttribute('type') || '', Href: el.href || '',
              Rect: {X: Math.round(r.x), Y: Math.round(r.y), Width: Math.round(r.width), Height: Math.round(r.height)}});
    if (els.length >= 500) break;
  }
  window.postMessage({quillnestRaw: true, text: PREFIX + JSON.stringify({type: 'browser-observe', payload: {obsId,
    observation: {URL: location.href, Title: document.title, Elements: els}}})}, '*');
})();)JS";

// The script that carries out one action of "browser.use" and posts a
// "browser-use-result" message.
constexpr std::string_view kUseScript = R"JS((() => {
  const req = REQ;
  const done = (success, message) => window.postMessage({quillnestRaw: true, text: PREFIX +
    JSON.stringify({type: 'browser-use-result', payload: {obsId: req.obsId, success, message}})}, '*');
  const find = () => {
    if (req.ElementSelector) return document.querySelector(req.ElementSelector);
    if (req.ElementID) return document.querySelector('[data-quillnest-id="' + req.ElementID + '"]');
    if (req.ElementText) {
      for (const el of document.querySelectorAll('a,button,input,[role=button],label')) {
        if ((el.innerText || el.value || '').trim() === req.ElementText) return el;
      }
    }
    return null;
  };
  try {
    switch (req.Action) {
      case 'click': {
        const el = find();
        if (el) { el.click(); return done(true, 'click: ok'); }
        if (req.ClickX || req.ClickY) {
          const at = document.elementFromPoint(req.ClickX, req.ClickY);
          if (at) { at.click(); return done(true, 'click: ok'); }
        }
        return done(false, 'click: element not found');
      }
      case 'type': {
        const el = find();
        if (!el) return done(false, 'type: element not found');
        el.focus();
        if ('value' in el) el.value = (req.Append ? el.value : '') + (req.Text || '');
        else el.textContent = (req.Append ? el.textContent : '') + (req.Text || '');
        el.dispatchEvent(new Event('input', {bubbles: true}));
        el.dispatchEvent(new Event('change', {bubbles: true}));
        if (req.Submit && el.form) el.form.requestSubmit ? el.form.requestSubmit() : el.form.submit();
        return done(true, 'type: ok');
      }
      case 'scroll': {
        const el = req.ScrollTarget ? document.querySelector(req.ScrollTarget) : null;
        (el || window).scrollBy(req.ScrollX || 0, req.ScrollY || 0);
        return done(true, 'scroll: ok');
      }
      case 'key': {
        const el = document.activeElement || document.body;
        for (const type of ['keydown', 'keyup']) el.dispatchEvent(new KeyboardEvent(type, {key: req.Key, bubbles: true}));
        return done(true, 'key: ok');
      }
      case 'navigate':
        if (req.NavigateMode === 'back') history.back();
        else if (req.NavigateMode === 'forward') history.forward();
        else location.reload();
        return done(true, 'navigate: ' + req.NavigateMode);
      default:
        return done(false, 'unsupported action: ' + req.Action);
    }
  } catch (e) {
    done(false, String(e));
  }
})();)JS";

std::string Fill(std::string_view tmpl, std::string_view key, std::string_view value) {
  std::string out(tmpl);
  if (const std::size_t at = out.find(key); at != std::string::npos) out.replace(at, key.size(), value);
  return out;
}

}  // namespace

// --- Snapshot store -----------------------------------------------------------------

void SnapshotStore::Set(const std::string& name, PageSnapshot snapshot) {
  std::unique_lock lk(mu_);
  snapshots_[name] = std::move(snapshot);
}

std::optional<PageSnapshot> SnapshotStore::Get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = snapshots_.find(name);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

std::function<void()> SnapshotStore::RegisterCallback(const std::string& observation_id,
                                                      std::function<void(const BrowserUseResult&)> callback) {
  {
    std::unique_lock lk(mu_);
    callbacks_[observation_id] = std::move(callback);
  }
  return [this, observation_id] {
    std::unique_lock lk(mu_);
    callbacks_.erase(observation_id);
  };
}

bool SnapshotStore::Deliver(const BrowserUseResult& result) {
  std::function<void(const BrowserUseResult&)> callback;
  {
    std::unique_lock lk(mu_);
    auto it = callbacks_.find(result.ObservationID);
    if (it == callbacks_.end()) return false;
    callback = std::move(it->second);
    callbacks_.erase(it);
  }
  callback(result);
  return true;
}

// --- The operator ---------------------------------------------------------------------

std::shared_ptr<DesktopWindowOperator> DesktopWindowOperator::New(WindowOperatorOptions options) {
  return std::shared_ptr<DesktopWindowOperator>(new DesktopWindowOperator(std::move(options)));
}

DesktopWindowOperator::DesktopWindowOperator(WindowOperatorOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : wc::RealClock()) {}

DesktopWindowOperator::~DesktopWindowOperator() {
  std::lock_guard lk(mu_);
  for (auto& [name, r] : windows_) {
    std::lock_guard rl(r->mu);
    StopTimer(r->flush_timer);
    StopTimer(r->page_state_flush_timer);
  }
}

void DesktopWindowOperator::Go(std::function<void()> job) {
  if (options_.go) return options_.go(std::move(job));
  wc::DefaultRunner().Go(std::move(job));
}

DesktopWindowOperator::RecordPtr DesktopWindowOperator::Find(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(name);
  return it == windows_.end() ? nullptr : it->second;
}

bool DesktopWindowOperator::HasWindow(const std::string& name) const { return Find(name) != nullptr; }

std::optional<domain::BrowserInstanceConfig> DesktopWindowOperator::ConfigOf(const std::string& name) const {
  RecordPtr r = Find(name);
  if (!r) return std::nullopt;
  std::lock_guard lk(r->mu);
  return r->cfg;
}

std::string DesktopWindowOperator::NewObservationID() {
  std::lock_guard lk(mu_);
  return fmt::format("obs-{}-{}", clock_.Now().UnixNano(), ++next_observation_);
}

void DesktopWindowOperator::SyncState(const domain::BrowserInstanceConfig& cfg) {
  if (!options_.sync_state) return;
  Go([sync = options_.sync_state, cfg] { sync(cfg); });
}

zb::Status DesktopWindowOperator::CreateWindowLocked(const std::string& name, bool hidden,
                                                     const domain::BrowserInstanceConfig& cfg) {
  if (!options_.make_window) return zb::Fail(std::string(kErrNotBound));
  const std::string profile = BrowserProfileDir(options_.data_dir, name);
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) return zb::Fail(fmt::format(kFmtCreateProfileDir, name, ec.message()));
  OperatorWindowSpec spec;
  spec.name = name;
  spec.title = cfg.Name;
  spec.url = !cfg.State.URL.empty() ? cfg.State.URL : cfg.URL;
  spec.place = WindowPlace{cfg.State.X, cfg.State.Y, cfg.State.Width < 1 ? 1024 : cfg.State.Width,
                           cfg.State.Height < 1 ? 768 : cfg.State.Height, cfg.State.Maximised};
  spec.hidden = hidden;
  spec.page_scripts = !hidden || cfg.Name != kCookieWindowName;
  spec.profile_dir = profile;
  spec.browser_args = AppendProxyArgs(options_.browser_args, cfg);
  spec.browser_args.push_back(std::string(kArgDiskCachePrefix) + "\"" + SharedBrowserCacheDir(options_.data_dir) +
                              "\"");
  zb::Result<OperatorWindowPtr> made = options_.make_window(spec);
  if (!made) return zb::Fail(made.error());
  auto r = std::make_shared<Record>();
  r->win = *made;
  r->id = name;
  r->cfg = cfg;
  windows_[name] = r;
  return {};
}

zb::Status DesktopWindowOperator::Create(const std::string& id, const domain::BrowserInstanceConfig& cfg) {
  if (!ValidInstanceID(id)) return zb::Fail(fmt::format(kFmtInvalidInstanceID, zb::Quote(id)));
  if (RecordPtr r = Find(id)) {
    // An open window takes the new configuration and its address.
    std::string url;
    {
      std::lock_guard lk(r->mu);
      r->cfg = cfg;
      url = cfg.URL;
    }
    if (!url.empty()) r->win->LoadURL(url);
    return {};
  }
  std::lock_guard lk(mu_);
  if (windows_.contains(id)) return {};
  return CreateWindowLocked(id, cfg.Hidden, cfg);
}

zb::Status DesktopWindowOperator::Close(const std::string& id) {
  RecordPtr r = Find(id);
  if (!r) return {};
  OnWindowClosing(id);
  r->win->Close();
  return {};
}

zb::Status DesktopWindowOperator::DeleteProfile(const std::string& id) {
  if (!ValidInstanceID(id) || id == kGlobalProfileName) {
    return zb::Fail(fmt::format(kFmtInvalidInstanceID, zb::Quote(id)));
  }
  std::error_code ec;
  std::filesystem::remove_all(BrowserProfileDir(options_.data_dir, id), ec);
  if (ec) return zb::Fail(fmt::format("desktop: delete browser profile {}: {}", zb::Quote(id), ec.message()));
  return {};
}

zb::Status DesktopWindowOperator::Navigate(const std::string& id, const std::string& url) {
  RecordPtr r = Find(id);
  if (!r) return zb::Fail(fmt::format(kFmtWindowNotFound, zb::Quote(id)));
  r->win->LoadURL(url);
  return {};
}

zb::Status DesktopWindowOperator::UpdateConfig(const std::string& id, const domain::BrowserInstanceConfig& cfg) {
  RecordPtr r = Find(id);
  if (!r) return zb::Fail(fmt::format(kFmtWindowNotFound, zb::Quote(id)));
  std::lock_guard lk(r->mu);
  r->cfg = cfg;
  return {};
}

zb::Status DesktopWindowOperator::RegisterExternal(const std::string& id,
                                                   std::shared_ptr<browserinstance::ExternalWindow> window) {
  std::lock_guard lk(mu_);
  auto win = std::dynamic_pointer_cast<OperatorWindow>(window);
  if (!win) {
    const auto& held = window ? typeid(*window) : typeid(std::nullptr_t);
    return zb::Fail(fmt::format(kFmtUnexpectedWindow, zb::Quote(id), held.name()));
  }
  auto r = std::make_shared<Record>();
  r->win = std::move(win);
  r->id = id;
  r->cfg.ID = id;
  if (auto it = windows_.find(id); it != windows_.end()) {
    std::lock_guard rl(it->second->mu);
    r->cfg = it->second->cfg;
    StopTimer(it->second->flush_timer);
    StopTimer(it->second->page_state_flush_timer);
  }
  windows_[id] = std::move(r);
  return {};
}

void DesktopWindowOperator::RemoveWindow(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(name);
  if (it == windows_.end()) return;
  {
    std::lock_guard rl(it->second->mu);
    StopTimer(it->second->flush_timer);
    StopTimer(it->second->page_state_flush_timer);
  }
  windows_.erase(it);
}

void DesktopWindowOperator::MarkShuttingDown() {
  std::lock_guard lk(mu_);
  shutting_down_ = true;
}

// --- Window reports ---------------------------------------------------------------------

void DesktopWindowOperator::OnMessage(const std::string& name, std::string_view message) {
  std::string_view body = message;
  const bool prefixed = body.starts_with(kMessagePrefix);
  if (prefixed) body.remove_prefix(kMessagePrefix.size());
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return;  // nothing takes it
  const json::object& o = v.get_object();
  const std::string type = TextOf(o, "type");
  const json::value* payload_value = o.if_contains("payload");
  const bool payload_object = payload_value != nullptr && payload_value->is_object();
  static const json::object kEmpty;
  const json::object& payload = payload_object ? payload_value->get_object() : kEmpty;

  if (prefixed && type == "new-tab") {
    // A page may have only a web page or a blank one opened for it.
    const std::string url = TextOf(payload, "url");
    if (payload_object && IsPageOpenableURL(url)) (void)Navigate(name, url);
    return;
  }
  if (prefixed && type == "navigated") {
    const std::string url = TextOf(payload, "url");
    if (payload_object && !url.empty()) OnPageReport(name, url, "");
    return;
  }
  if (prefixed && type == "page-info") {
    if (!payload_object) return;
    const std::string url = TextOf(payload, "url");
    const std::string title = TextOf(payload, "title");
    if (!url.empty() || !title.empty()) OnPageReport(name, url, title);
    return;
  }
  if (type == "page-state") {
    RecordPtr r = Find(name);
    if (!r) return;
    std::lock_guard lk(r->mu);
    domain::BrowserPageState& ps = r->cfg.State.PageState;
    ps.ScrollX = Int32Of(payload, "scrollX");
    ps.ScrollY = Int32Of(payload, "scrollY");
    ps.Zoom = NumberOf(payload, "zoom");
    ps.Data = TextOf(payload, "data");
    StopTimer(r->page_state_flush_timer);
    const std::uint64_t epoch = ++r->page_state_epoch;
    std::weak_ptr<DesktopWindowOperator> weak = weak_from_this();
    r->page_state_flush_timer = clock_.AfterFunc(kGeometrySyncDelay, [weak, name, epoch, rec = std::weak_ptr(r)] {
      auto self = weak.lock();
      auto r = rec.lock();
      if (!self || !r) return;
      {
        std::lock_guard lk(r->mu);
        if (epoch != r->page_state_epoch) return;
      }
      self->FlushPageState(name);
    });
    return;
  }
  if (type == "browser-observe") {
    const std::string id = TextOf(payload, "obsId");
    std::function<void(std::optional<domain::BrowserPageObservation>)> callback;
    {
      std::lock_guard lk(mu_);
      auto it = observe_callbacks_.find(id);
      if (it == observe_callbacks_.end()) return;
      callback = std::move(it->second);
      observe_callbacks_.erase(it);
    }
    std::optional<domain::BrowserPageObservation> observation;
    if (const json::value* ov = payload.if_contains("observation"); ov != nullptr && ov->is_object()) {
      domain::BrowserPageObservation parsed;
      if (zarvo::transport::UnmarshalJSON(json::serialize(*ov), parsed)) observation = std::move(parsed);
    }
    callback(std::move(observation));
    return;
  }
  if (type == "browser-use-result") {
    const json::value* success = payload.if_contains("success");
    snapshots_.Deliver(BrowserUseResult{success != nullptr && success->is_bool() && success->get_bool(),
                                        TextOf(payload, "message"), TextOf(payload, "obsId")});
    return;
  }
  if (type == "page-snapshot") {
    PageSnapshot snap;
    snap.URL = TextOf(payload, "url");
    snap.Title = TextOf(payload, "title");
    snap.Text = TextOf(payload, "text");
    snap.HTML = TextOf(payload, "html");
    snap.Cookies = TextOf(payload, "cookies");
    snap.LocalStorage = TextMapOf(payload, "local_storage");
    snap.SessionStorage = TextMapOf(payload, "session_storage");
    snap.CapturedAt = clock_.Now();
    snapshots_.Set(name, std::move(snap));
    return;
  }
  // A message no handler takes is dropped.
}

void DesktopWindowOperator::OnPageReport(const std::string& name, const std::string& url, const std::string& title) {
  if (url.empty() || IsBrowserInternalURL(url)) return;
  if (RecordPtr r = Find(name)) {
    std::lock_guard lk(r->mu);
    r->cfg.State.URL = url;
    if (!title.empty()) r->cfg.State.Title = title;
    StopTimer(r->page_state_flush_timer);
    const std::uint64_t epoch = ++r->page_state_epoch;
    std::weak_ptr<DesktopWindowOperator> weak = weak_from_this();
    r->page_state_flush_timer = clock_.AfterFunc(kGeometrySyncDelay, [weak, name, epoch, rec = std::weak_ptr(r)] {
      auto self = weak.lock();
      auto r = rec.lock();
      if (!self || !r) return;
      {
        std::lock_guard lk(r->mu);
        if (epoch != r->page_state_epoch) return;
      }
      self->FlushPageState(name);
    });
  }
  if (!options_.emit) return;
  options_.emit(std::string(kEventNavigated) + name, Quoted(url));
  options_.emit(std::string(kEventPageInfo) + name,
                "{" + Quoted("t") + ":" + Quoted(title) + "," + Quoted("u") + ":" + Quoted(url) + "}");
}

void DesktopWindowOperator::FlushPageState(const std::string& name) {
  RecordPtr r = Find(name);
  if (!r) return;
  domain::BrowserInstanceConfig copy;
  {
    std::lock_guard lk(r->mu);
    StopTimer(r->page_state_flush_timer);
    copy = r->cfg;
  }
  SyncState(copy);
}

void DesktopWindowOperator::OnNavigationCompleted(const std::string& name) {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<OneShot>>> waiters;
  {
    std::lock_guard lk(mu_);
    if (auto it = nav_waiters_.find(name); it != nav_waiters_.end()) {
      waiters = std::move(it->second);
      nav_waiters_.erase(it);
    }
  }
  for (const auto& [id, signal] : waiters) signal->Put(true);
  RecordPtr r = Find(name);
  if (!r) return;
  domain::BrowserPageState ps;
  {
    std::lock_guard lk(r->mu);
    ps = r->cfg.State.PageState;
  }
  RestorePageState(r->win, ps);
}

void DesktopWindowOperator::RestorePageState(const OperatorWindowPtr& window, const domain::BrowserPageState& ps) {
  if (ps.ScrollX == 0 && ps.ScrollY == 0 && ps.Zoom == 0 && ps.Data.empty()) return;
  std::string script = fmt::format("window.scrollTo({}, {}); if (document.body) document.body.style.zoom = {};",
                                   ps.ScrollX, ps.ScrollY, ps.Zoom == 0 ? 1.0 : ps.Zoom);
  if (!ps.Data.empty()) {
    script += fmt::format(
        " window.__quillnestPageData = JSON.parse({}); window.dispatchEvent(new Event('quillnest-page-data'));",
        Quoted(ps.Data));
  }
  window->RunScript(script);
}

void DesktopWindowOperator::OnGeometryChange(const std::string& name) {
  RecordPtr r = Find(name);
  if (!r) return;
  // The window manager is asked without any lock held.
  const WindowPlace place = r->win->Place();
  std::lock_guard lk(r->mu);
  StorePlace(r->cfg, place);
  const domain::BrowserInstanceConfig copy = r->cfg;
  StopTimer(r->flush_timer);
  const std::uint64_t epoch = ++r->flush_epoch;
  std::weak_ptr<DesktopWindowOperator> weak = weak_from_this();
  r->flush_timer = clock_.AfterFunc(kGeometrySyncDelay, [weak, copy, epoch, rec = std::weak_ptr(r)] {
    auto self = weak.lock();
    auto r = rec.lock();
    if (!self || !r) return;
    {
      std::lock_guard lk(r->mu);
      // A later change re-armed the timer, or the record went.
      if (epoch != r->flush_epoch || !r->flush_timer) return;
      r->flush_timer.reset();
    }
    self->SyncState(copy);
  });
}

void DesktopWindowOperator::OnWindowClosing(const std::string& name) {
  RecordPtr r;
  bool keep_open = false;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(name);
    if (it == windows_.end()) return;
    r = it->second;
    keep_open = shutting_down_;
    windows_.erase(it);
  }
  const WindowPlace place = r->win->Place();
  domain::BrowserInstanceConfig copy;
  {
    std::lock_guard lk(r->mu);
    StopTimer(r->flush_timer);
    StopTimer(r->page_state_flush_timer);
    StorePlace(r->cfg, place);
    // The user closed it: it stays closed. The host's shutdown closes it
    // too, but then it comes back at the next start.
    if (!keep_open) r->cfg.Open = false;
    copy = r->cfg;
  }
  SyncState(copy);
}

// --- Waits --------------------------------------------------------------------------

std::function<void()> DesktopWindowOperator::RegisterNavWaiter(const std::string& name,
                                                               const std::shared_ptr<OneShot>& signal) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = ++next_waiter_;
    nav_waiters_[name].emplace_back(id, signal);
  }
  std::weak_ptr<DesktopWindowOperator> weak = weak_from_this();
  return [weak, name, id] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    auto it = self->nav_waiters_.find(name);
    if (it == self->nav_waiters_.end()) return;
    std::erase_if(it->second, [id](const auto& w) { return w.first == id; });
    if (it->second.empty()) self->nav_waiters_.erase(it);
  };
}

zb::Result<std::optional<domain::BrowserPageObservation>> DesktopWindowOperator::Observe(const std::string& id) {
  RecordPtr r = Find(id);
  if (!r) return zb::Fail(fmt::format(kFmtWindowNotFound, zb::Quote(id)));
  const std::string obs_id = NewObservationID();
  using Answer = std::optional<domain::BrowserPageObservation>;
  auto slot = std::make_shared<Slot<Answer>>();
  {
    std::lock_guard lk(mu_);
    observe_callbacks_[obs_id] = [slot](Answer a) { slot->Put(std::move(a)); };
  }
  r->win->RunScript(Fill(Fill(kObserveScript, "OBS_ID", Quoted(obs_id)), "PREFIX", Quoted(kMessagePrefix)));
  std::optional<Answer> got = slot->Wait(kObserveTimeout, clock_);
  {
    std::lock_guard lk(mu_);
    observe_callbacks_.erase(obs_id);
  }
  if (!got) return zb::Fail(fmt::format(kFmtObserveTimeout, zb::Quote(id)));
  if (!*got) return zb::Fail(fmt::format(kFmtObserveScriptError, zb::Quote(id)));
  return *got;
}

zb::Result<std::optional<domain::BrowserUseResp>> DesktopWindowOperator::Use(const std::string& id,
                                                                             const domain::BrowserUseReq& req) {
  RecordPtr r = Find(id);
  if (!r) return zb::Fail(fmt::format(kFmtWindowNotFound, zb::Quote(id)));
  domain::BrowserUseResp resp;
  if (req.Action == "navigate" && req.NavigateMode != "back" && req.NavigateMode != "forward" &&
      req.NavigateMode != "reload") {
    auto signal = std::make_shared<OneShot>();
    auto unregister = RegisterNavWaiter(id, signal);
    r->win->LoadURL(req.URL);
    const bool arrived = signal->Wait(kUseNavigateWait, clock_).has_value();
    unregister();
    resp.Success = true;
    resp.Navigated = true;
    resp.NewURL = req.URL;
    resp.Message = "navigate: " + req.URL;
    if (!arrived) resp.Message += " (navigation still in progress after 10s)";
    return std::optional<domain::BrowserUseResp>(std::move(resp));
  }
  const std::string obs_id = NewObservationID();
  auto slot = std::make_shared<Slot<BrowserUseResult>>();
  auto unregister = snapshots_.RegisterCallback(obs_id, [slot](const BrowserUseResult& res) { slot->Put(res); });
  auto request = zarvo::transport::MarshalJSON(req);
  if (!request) {
    unregister();
    return zb::Fail(request.error());
  }
  // The request with the id its answer comes back under.
  json::value payload = json::parse(*request);
  payload.as_object()["obsId"] = obs_id;
  r->win->RunScript(Fill(Fill(kUseScript, "REQ", json::serialize(payload)), "PREFIX", Quoted(kMessagePrefix)));
  std::optional<BrowserUseResult> got = slot->Wait(kUseTimeout, clock_);
  unregister();
  if (!got) {
    resp.Success = false;
    resp.Message = kUseTimeoutMessage;
    resp.ErrorCode = kUseTimeoutCode;
  } else {
    resp.Success = got->Success;
    resp.Message = got->Message;
  }
  return std::optional<domain::BrowserUseResp>(std::move(resp));
}

// --- Cookies ------------------------------------------------------------------------

zb::Result<std::pair<OperatorWindowPtr, std::function<void()>>> DesktopWindowOperator::CookieWindow(
    const std::string& name) {
  if (!ValidInstanceID(name)) return zb::Fail(fmt::format(kFmtInvalidInstanceID, zb::Quote(name)));
  std::lock_guard lk(mu_);
  if (auto it = windows_.find(name); it != windows_.end()) {
    return std::pair<OperatorWindowPtr, std::function<void()>>{it->second->win, [] {}};
  }
  domain::BrowserInstanceConfig cfg;
  cfg.ID = name;
  cfg.Name = kCookieWindowName;
  cfg.URL = "about:blank";
  cfg.Open = true;
  cfg.Mode = "window";
  cfg.Hidden = true;
  cfg.State.Width = kCookieWindowWidth;
  cfg.State.Height = kCookieWindowHeight;
  cfg.State.URL = "about:blank";
  cfg.State.Title = kCookieWindowName;
  if (zb::Status st = CreateWindowLocked(name, true, cfg); !st) {
    return zb::Fail(fmt::format(kFmtCookieWindow, zb::Quote(name), st.error().Text()));
  }
  auto it = windows_.find(name);
  if (it == windows_.end()) return zb::Fail(fmt::format("desktop: hidden cookie window {} not ready", zb::Quote(name)));
  OperatorWindowPtr win = it->second->win;
  std::weak_ptr<DesktopWindowOperator> weak = weak_from_this();
  auto release = [weak, name, win] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      if (auto found = self->windows_.find(name); found != self->windows_.end() && found->second->win == win) {
        // The record outlives its lock: it goes once the map lets it go.
        RecordPtr record = found->second;
        {
          std::lock_guard rl(record->mu);
          StopTimer(record->flush_timer);
          StopTimer(record->page_state_flush_timer);
        }
        self->windows_.erase(found);
      }
    }
    win->Close();
  };
  return std::pair<OperatorWindowPtr, std::function<void()>>{win, release};
}

zb::Result<browserinstance::CookieMap> DesktopWindowOperator::ExportCookies(const std::string& id) {
  auto got = CookieWindow(id);
  if (!got) return zb::Fail(got.error());
  auto [win, release] = std::move(*got);
  if (!win) {
    release();
    return zb::Fail(std::string(kErrWindowNil));
  }
  zb::Result<std::vector<domain::BrowserCookieEntry>> cookies = win->ReadCookies();
  release();
  if (!cookies) return zb::Fail(fmt::format("desktop: GetCookies failed: {}", cookies.error().Text()));
  browserinstance::CookieMap out;
  for (auto& c : *cookies) out[c.Domain].push_back(std::move(c));
  return out;
}

zb::Result<std::int64_t> DesktopWindowOperator::ImportCookies(const std::string& id,
                                                              const browserinstance::CookieMap& cookies) {
  auto got = CookieWindow(id);
  if (!got) return zb::Fail(got.error());
  auto [win, release] = std::move(*got);
  if (!win) {
    release();
    return zb::Fail(std::string(kErrWindowNil));
  }
  std::int64_t count = 0;
  for (const auto& [domain_name, entries] : cookies) {
    for (domain::BrowserCookieEntry entry : entries) {
      if (entry.Name.empty()) continue;
      if (entry.SameSite == "None" || entry.SameSite == "none") {
        entry.SameSite = "None";
      } else if (entry.SameSite == "Strict" || entry.SameSite == "strict") {
        entry.SameSite = "Strict";
      } else {
        entry.SameSite = "Lax";
      }
      if (entry.Expires < 0) entry.Expires = 0;
      if (win->WriteCookie(entry)) ++count;
    }
  }
  release();
  return count;
}

}  // namespace quillnest::desktop::browser
