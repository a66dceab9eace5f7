// The embedded browser sessions: their windows, timers and page events.
#include "pkg/desktop/browser/sessions.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/desktop/browser/urls.h"
#include "wendrel/concurrency/runner.h"
#include "pkg/desktop/browser/internal/page_message.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::browser {

namespace zb = zarvo::base;
namespace json = boost::json;
using internal::Int32Of;
using internal::NumberOf;
using internal::Quoted;
using internal::StopTimer;
using internal::TextOf;

// One embedded browser as the host sees it. The fields are read and written with mu_ held. The
// record can leave sessions_ while a timer or an unlocked window call is under way, so such code
// keeps the id and looks the record up again.
struct SessionHost::Session {
  std::string id;
  std::string kind;
  SessionWindowPtr window;
  // What was asked for; `shown` below is what was last done to the window. ApplyVisibilityLocked
  // brings the two together.
  bool wanted = false;
  // Set by the page's own message or by the fallback timer; once true, the fallback is not armed
  // again.
  bool painted = false;
  std::optional<wc::Timer> paint_fallback;
  std::optional<wc::Timer> page_state_flush;
  bool shown = false;
  std::string title;
  bool can_back = false;
  bool can_forward = false;
  // For an independent session, its settings with address, title, history and page state kept
  // current. A global session's copy has an empty ID, which keeps it from being handed to
  // sync_state.
  domain::BrowserInstanceConfig cfg;
  NavState nav;
  std::optional<wc::Timer> nav_watchdog;
};

namespace {

constexpr std::string_view kLevelWarn = "warn";
constexpr std::string_view kLevelError = "error";

// A JSON object of texts, keys in order.
std::string TextObject(const std::map<std::string, std::string>& fields) {
  std::string out = "{";
  for (const auto& [k, v] : fields) {
    // A length of 1 is the opening brace alone, so the first field gets no comma.
    if (out.size() > 1) out += ',';
    out += Quoted(k) + ":" + Quoted(v);
  }
  return out + "}";
}

std::string PageInfo(std::string_view url, std::string_view title) {
  return TextObject({{"u", std::string(url)}, {"t", std::string(title)}});
}

}  // namespace

// The host has to live in a shared_ptr: its timers and jobs hold weak_from_this(), which would be
// empty otherwise, and they would then do nothing.
std::shared_ptr<SessionHost> SessionHost::New(SessionHostOptions options) {
  return std::shared_ptr<SessionHost>(new SessionHost(std::move(options)));
}

SessionHost::SessionHost(SessionHostOptions options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : wc::RealClock()) {}

// A callback that has already fired and is waiting does no harm either: its weak pointer can no
// longer be locked once the host is being destroyed.
SessionHost::~SessionHost() {
  std::lock_guard lk(mu_);
  for (auto& [id, s] : sessions_) {
    StopTimer(s->paint_fallback);
    StopTimer(s->page_state_flush);
    StopTimer(s->nav_watchdog);
  }
  resize_quiet_.Stop();
}

// Some callers hold mu_ here, ReissueLocked for one, so the log callback must not wait for a
// thread that needs mu_.
void SessionHost::Log(std::string_view level, std::string_view message, const LogFields& fields) const {
  if (options_.log) options_.log(level, message, fields);
}

void SessionHost::Go(std::function<void()> job) {
  if (options_.go) return options_.go(std::move(job));
  wc::DefaultRunner().Go(std::move(job));
}

// Events are collected in an Outbox under mu_ and sent after it is released, in the order they
// were added, so a listener may call back into the host.
void SessionHost::Send(const Outbox& out) {
  if (!options_.emit) return;
  for (const auto& [name, data] : out) options_.emit(name, data);
}

// The caller holds mu_. The shared pointer keeps the record alive even if it is erased from the
// map; an unknown id gives null.
SessionHost::SessionPtr SessionHost::FindLocked(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// --- Timers -------------------------------------------------------------------------

void SessionHost::ArmWatchdogLocked(const SessionPtr& s) {
  // One watchdog per session: arming replaces the running one, so the time counts from the latest
  // arming.
  StopTimer(s->nav_watchdog);
  // The callback holds a weak pointer and the id, not the record: it does not keep the host alive,
  // and a session closed meanwhile is simply not found.
  std::weak_ptr<SessionHost> weak = weak_from_this();
  s->nav_watchdog = clock_.AfterFunc(kNavWatchdog, [weak, id = s->id] {
    if (auto self = weak.lock()) self->OnWatchdog(id);
  });
}

void SessionHost::ArmPaintFallbackLocked(const SessionPtr& s) {
  // A fallback already running is left alone, so repeated completions cannot keep pushing it back.
  if (s->painted || s->paint_fallback) return;
  std::weak_ptr<SessionHost> weak = weak_from_this();
  s->paint_fallback = clock_.AfterFunc(kPaintFallback, [weak, id = s->id] {
    if (auto self = weak.lock()) self->MarkPainted(id);
  });
}

void SessionHost::MarkPainted(const std::string& id) {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    StopTimer(s->paint_fallback);
    s->painted = true;
    ApplyVisibilityLocked(out);
  }
  Send(out);
}

// Works in two locked halves. The first copies what the verdict needs, then the window is asked
// for its address with mu_ free, and the second applies the verdict.
void SessionHost::OnWatchdog(const std::string& id) {
  std::uint64_t pending_id = 0;
  std::string requested;
  std::string confirmed;
  bool reissued = false;
  int exts = 0;
  SessionWindowPtr window;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    s->nav_watchdog.reset();
    if (!s->nav.pending || s->nav.status != kStatusLoading) return;
    if (!s->shown) {
      // A hidden web view may not load at all; it is never judged.
      ++s->nav.pending->watchdog_exts;
      // The record stays pending and the time starts over, so the load is looked at again once the
      // session is shown.
      ArmWatchdogLocked(s);
      return;
    }
    pending_id = s->nav.pending->id;
    requested = s->nav.pending->requested_url;
    confirmed = s->nav.confirmed_url;
    reissued = s->nav.pending->reissued;
    exts = s->nav.pending->watchdog_exts;
    window = s->window;
  }
  const std::string source = window ? window->SourceURL() : std::string();
  const WatchdogVerdict verdict = NavWatchdogVerdict(source, requested, confirmed, reissued, exts);

  std::optional<domain::BrowserInstanceConfig> sync;
  bool emit = false;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    // The state may have moved on while the window was asked. The record's id tells whether this
    // is still the navigation that was judged; a newer one has its own watchdog, which must not be
    // stopped here.
    if (!s || !s->nav.pending || s->nav.pending->id != pending_id || s->nav.status != kStatusLoading) return;
    StopTimer(s->nav_watchdog);
    auto fail = [&](std::string_view message, const LogFields& fields) {
      // The record goes but nav.native_nav_id stays, so a late completion with the bound id is
      // still applied and replaces this failure.
      s->nav.pending.reset();
      s->nav.last_error = kErrWatchdogTimeout;
      s->nav.attempted_url = requested;
      s->nav.status = kStatusFailed;
      Log(kLevelWarn, message, fields);
      emit = true;
    };
    switch (verdict) {
      case WatchdogVerdict::kLanded:
        Log(kLevelWarn, kLogWatchdogLanded, {{"session", id}, {"url", source}});
        // Id 0 passes the id checks of CommitNavigation, so the commit goes through whatever the
        // binding, and the address shown becomes the confirmed one.
        CommitNavigation(s->nav, 0, source, true, 0);
        if (s->kind == kKindIndependent && !source.empty()) {
          s->cfg.State.URL = source;
          sync = s->cfg;
        }
        ArmPaintFallbackLocked(s);
        emit = true;
        break;
      case WatchdogVerdict::kReissue:
        // A history move has no address to load again: the reissue is refused and the navigation
        // fails.
        if (ReissueLocked(s)) {
          ArmWatchdogLocked(s);
        } else {
          fail(kLogWatchdogStuckHistory, {{"session", id}, {"source", source}});
        }
        break;
      case WatchdogVerdict::kExtend:
        // With the count at 1, the same findings next time give kFail.
        ++s->nav.pending->watchdog_exts;
        ArmWatchdogLocked(s);
        break;
      case WatchdogVerdict::kFail:
        fail(kLogWatchdogFailed, {{"session", id}, {"requested", requested}, {"source", source}});
        break;
    }
  }
  // Both need mu_ free: EmitState takes it itself, and sync_state is the owner's callback, which
  // gets a copy of the settings.
  if (sync && !sync->ID.empty() && options_.sync_state) options_.sync_state(*sync);
  if (emit) EmitState(id);
}

bool SessionHost::ReissueLocked(const SessionPtr& s) {
  // One reissue per navigation, and only with a window and an address to load. The record keeps
  // its id and start time, so it remains the same navigation; the flag alone marks the second
  // load.
  if (!s->nav.pending || s->nav.pending->reissued || !s->window || s->nav.pending->requested_url.empty()) {
    return false;
  }
  s->nav.pending->reissued = true;
  Log(kLevelWarn, kLogReissued,
      {{"session", s->id},
       {"source", s->nav.pending->source},
       {"url", s->nav.pending->requested_url},
       {"reload", "false"}});
  // The job owns the window handle and the address, so it does not depend on the session still
  // being there when it runs.
  Go([window = s->window, url = s->nav.pending->requested_url] { window->LoadURL(url); });
  return true;
}

// Hands the page state on after a quiet time. `record` is compared by address and not read, as the
// session it pointed to may be gone.
void SessionHost::FlushPageState(const std::string& id, const Session* record) {
  domain::BrowserInstanceConfig copy;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    // A session closed or opened afresh in the meantime is left alone.
    if (!s || s.get() != record) return;
    // If a newer report armed another timer while this one waited for mu_, that timer is stopped
    // too: its data is already in cfg and goes out with this copy.
    StopTimer(s->page_state_flush);
    copy = s->cfg;
  }
  if (!copy.ID.empty() && options_.sync_state) options_.sync_state(copy);
}

// --- Visibility ---------------------------------------------------------------------

void SessionHost::ApplyVisibilityLocked(Outbox& out) {
  const wc::MonoTime now = clock_.MonotonicNow();
  for (auto& [id, s] : sessions_) {
    if (!s->window) continue;
    // `wanted` belongs to the session, the other three to the whole host. During a resize a wanted
    // session is hidden but stays wanted, so it comes back by itself when the resize ends.
    const bool visible = s->wanted && main_window_active_ && !main_window_resizing_ && !overlay_suppressed_;
    // Acts on a change only, so this may be called after any update without showing a window twice
    // or repeating the event.
    if (visible && !s->shown) {
      s->shown = true;
      s->window->Show();
      out.emplace_back(std::string(kEventShown) + id, "null");
      const auto& p = s->nav.pending;
      // A load begun while the window was hidden may not have run. If it is older than
      // kReissueOnShowAge when the window appears, it is issued again, and the watchdog gets a
      // full time for it.
      if (s->nav.status == kStatusLoading && p && !p->reissued && now - p->started_at > kReissueOnShowAge) {
        if (ReissueLocked(s)) ArmWatchdogLocked(s);
      }
    } else if (!visible && s->shown) {
      s->shown = false;
      s->window->Hide();
    }
  }
}

void SessionHost::SetMainWindowActive(bool active) {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    main_window_active_ = active;
    ApplyVisibilityLocked(out);
  }
  Send(out);
}

void SessionHost::MainWindowResizeStarted() {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    main_window_resizing_ = true;
    ApplyVisibilityLocked(out);
  }
  // Sent on each call, also when no window had to be hidden.
  out.emplace_back(std::string(kEventLayoutChanging), "null");
  Send(out);
}

void SessionHost::MainWindowResizeEnded() {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    main_window_resizing_ = false;
    ApplyVisibilityLocked(out);
  }
  // Added after the visibility changes, so listeners hear first which windows are shown again.
  out.emplace_back(std::string(kEventLayoutSettled), "null");
  Send(out);
}

// Turns a stream of size changes into one start and one end: the first change starts the resize,
// each further one restarts the quiet time, and the end comes when none has followed for
// kResizeQuiet.
void SessionHost::MainWindowResized() {
  bool started = false;
  {
    std::lock_guard lk(mu_);
    started = !main_window_resizing_;
    resize_quiet_.Stop();
    // Stop may come too late for a callback already waiting for mu_. The number sorts it out:
    // after two changes, the callback of epoch 1 finds 2 and leaves the end to the second.
    const std::uint64_t epoch = ++resize_epoch_;
    std::weak_ptr<SessionHost> weak = weak_from_this();
    resize_quiet_ = clock_.AfterFunc(kResizeQuiet, [weak, epoch] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->mu_);
        // A later change re-armed the quiet time: this one is stale.
        if (epoch != self->resize_epoch_ || !self->main_window_resizing_) return;
      }
      self->MainWindowResizeEnded();
    });
  }
  // Called after the block because it takes mu_ itself.
  if (started) MainWindowResizeStarted();
}

void SessionHost::SetOverlaySuppressed(bool suppressed) {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    overlay_suppressed_ = suppressed;
    ApplyVisibilityLocked(out);
  }
  Send(out);
}

void SessionHost::SetDark(bool dark) {
  std::vector<SessionWindowPtr> windows;
  {
    std::lock_guard lk(mu_);
    // Remembered because OnNavigationCompleted passes it to the window again with each applied
    // completion, which also reaches windows opened later.
    dark_ = dark;
    for (auto& [id, s] : sessions_) {
      if (s->window) windows.push_back(s->window);
    }
  }
  // The handles were copied, so the windows are called with mu_ free and stay alive even if a
  // session closes meanwhile.
  for (const auto& w : windows) w->SetDarkScheme(dark);
}

// --- Opening and host navigations ------------------------------------------------------

void SessionHost::BeginHostNavigationLocked(const SessionPtr& s, std::string_view source, const std::string& url) {
  BeginHostNavigation(s->nav, source, url, clock_.MonotonicNow());
  ArmWatchdogLocked(s);
}

zb::Status SessionHost::Open(const std::string& id, std::string_view kind, const std::string& start_url,
                             const Rect& rect) {
  if (!options_.make_window) return zb::Fail(std::string(kErrNotBound));
  // Any kind other than the independent one is treated as global.
  const std::string session_kind = kind == kKindIndependent ? std::string(kKindIndependent) : std::string(kKindGlobal);
  // The registry is asked before the lock: it is another actor.
  std::optional<domain::BrowserInstanceConfig> cfg;
  bool exists = false;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    exists = s && s->window;
  }
  // Only a new independent session needs its stored settings. mu_ is free during the question, so
  // another call may open the same id meanwhile; the session is looked up again below.
  if (!exists && session_kind == kKindIndependent && options_.instance_config) cfg = options_.instance_config(id);

  Outbox out;
  std::string replay_url;
  std::string replay_title;
  bool replay = false;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (s && s->window) {
      s->window->Move(rect);
      // One session is wanted at a time: opening this one hides the others, whose windows and
      // records stay.
      for (auto& [other_id, other] : sessions_) other->wanted = other_id == id;
      main_window_active_ = true;
      ApplyVisibilityLocked(out);
      replay = true;
      replay_url = s->nav.confirmed_url;
      replay_title = s->title;
    } else {
      SessionWindowSpec spec;
      spec.id = id;
      spec.kind = session_kind;
      spec.url = start_url;
      spec.rect = rect;
      spec.browser_args = options_.browser_args;
      if (session_kind == kKindIndependent) {
        // Each independent session has a profile folder under its own id, while the disk cache
        // below depends on the data folder alone and is common to them. Global sessions use one
        // profile together.
        spec.profile_dir = BrowserProfileDir(options_.data_dir, id);
        if (cfg) spec.browser_args = AppendProxyArgs(std::move(spec.browser_args), *cfg);
        spec.browser_args.push_back(std::string(kArgDiskCachePrefix) + "\"" + SharedBrowserCacheDir(options_.data_dir) +
                                    "\"");
      } else {
        spec.profile_dir = BrowserProfileDir(options_.data_dir, kGlobalProfileName);
      }
      // Making the window posts to the UI thread and waits for it; the UI
      // thread never takes mu_, so this cannot close a wait cycle.
      zb::Result<SessionWindowPtr> made = options_.make_window(spec);
      // No record has been added or changed yet, so a window that could not be made leaves the
      // host as it was.
      if (!made) return zb::Fail(made.error());
      auto fresh = std::make_shared<Session>();
      fresh->id = id;
      fresh->kind = session_kind;
      fresh->window = *made;
      if (cfg) fresh->cfg = *cfg;
      // Without stored settings the session's id stands in, as settings with an empty ID are not
      // handed to sync_state.
      if (fresh->cfg.ID.empty() && session_kind == kKindIndependent) fresh->cfg.ID = id;
      // mu_ has been held since before the window was made, so a report from the new window waits
      // and then finds this record.
      sessions_[id] = fresh;
      // Without a start address there is no pending record and no watchdog, and the state is
      // reported as idle.
      if (!start_url.empty()) BeginHostNavigationLocked(fresh, kSourceOpen, start_url);
      for (auto& [other_id, other] : sessions_) other->wanted = other_id == id;
      // Has to follow the insertion, as it picks the window to register out of sessions_.
      if (session_kind == kKindGlobal) RefreshGlobalRegistrationLocked();
      ApplyVisibilityLocked(out);
    }
  }
  Send(out);
  if (replay) {
    std::weak_ptr<SessionHost> weak = weak_from_this();
    // A reopened session loads nothing, so no completion will tell the interface what it shows.
    // Address, title and history state are sent once more from a job, which does nothing if the
    // host has gone.
    Go([weak, id, url = std::move(replay_url), title = std::move(replay_title)] {
      auto self = weak.lock();
      if (!self) return;
      Outbox again;
      if (!url.empty()) again.emplace_back(std::string(kEventNavigated) + id, Quoted(url));
      if (!title.empty()) again.emplace_back(std::string(kEventPageInfo) + id, PageInfo(url, title));
      self->Send(again);
      self->EmitHistoryState(id);
    });
  }
  return {};
}

zb::Status SessionHost::Navigate(const std::string& id, const std::string& url) {
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s || !s->window) return zb::Fail(fmt::format(kFmtNoSession, zb::Quote(id)));
    // The record is made and the load issued under one lock: the window's start report needs mu_
    // too, so it finds the record to bind to.
    BeginHostNavigationLocked(s, kSourceAddressBar, url);
    s->window->LoadURL(url);
  }
  EmitState(id);
  return {};
}

zb::Status SessionHost::Back(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s || !s->window) return zb::Fail(fmt::format(kFmtNoSession, zb::Quote(id)));
    // The host does not know which address the move leads to. The empty one also means that the
    // watchdog cannot reissue it.
    BeginHostNavigationLocked(s, kSourceBackForward, "");
    s->window->GoBack();
  }
  EmitState(id);
  return {};
}

zb::Status SessionHost::Forward(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s || !s->window) return zb::Fail(fmt::format(kFmtNoSession, zb::Quote(id)));
    // As in Back, a report that no navigation started takes this record away again and settles the
    // status.
    BeginHostNavigationLocked(s, kSourceBackForward, "");
    s->window->GoForward();
  }
  EmitState(id);
  return {};
}

zb::Status SessionHost::Reload(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s || !s->window) return zb::Fail(fmt::format(kFmtNoSession, zb::Quote(id)));
    // A reload asks for the shown document again.
    BeginHostNavigationLocked(s, kSourceAddressBar, s->nav.confirmed_url);
    // The record above carries the confirmed address, so a stuck reload can be judged landed by
    // the watchdog, and a failure without an address can name it. In a session that never loaded,
    // that address is empty.
    s->window->Reload();
  }
  EmitState(id);
  return {};
}

zb::Status SessionHost::Move(const std::string& id, const Rect& rect) {
  std::lock_guard lk(mu_);
  SessionPtr s = FindLocked(id);
  if (!s || !s->window) return zb::Fail(fmt::format(kFmtNoSession, zb::Quote(id)));
  s->window->Move(rect);
  return {};
}

void SessionHost::Hide(const std::string& id) {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    // Window, page and timers stay; opening the session again makes it wanted once more. An
    // unknown id is ignored.
    s->wanted = false;
    ApplyVisibilityLocked(out);
  }
  Send(out);
}

void SessionHost::Close(const std::string& id) {
  SessionWindowPtr window;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    // The handle is copied first because OnWindowClosing erases the record; that call takes mu_
    // itself, hence the block.
    if (s) window = s->window;
  }
  // The window's own closing report does the clean-up; a window that has
  // gone already is cleaned up here.
  OnWindowClosing(id);
  if (window) window->Close();
}

// --- Reports of a session window ------------------------------------------------------

void SessionHost::OnNavigationStarting(const std::string& id, const NavStarting& event) {
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    if (event.started) {
      // The qualifier is needed: the plain name would find this method, not the free function that
      // holds the rules.
      browser::OnNavigationStarting(s->nav, event.nav_id, event.token, event.redirected, clock_.MonotonicNow());
      // Every start, redirects too, gives the navigation another full time.
      ArmWatchdogLocked(s);
    } else {
      OnNoNavigationStarted(s->nav);
      // Nothing is loading any more, so there is nothing left to watch.
      StopTimer(s->nav_watchdog);
    }
  }
  EmitState(id);
}

// Reads the title with mu_ free, commits under the lock while copying what the events need, and
// then sends the events, hands on the settings and restores the page, all unlocked. The session is
// looked up again after the title, as it may have closed by then.
void SessionHost::OnNavigationCompleted(const std::string& id, const NavCompleted& event) {
  SessionWindowPtr window;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    window = s->window;
  }
  // The title waits for the UI thread: read before locking.
  const std::string title = window ? window->Title() : std::string();
  bool applied = false;
  bool adopted = false;
  bool dark = false;
  std::string confirmed;
  std::string shown_title;
  std::optional<domain::BrowserInstanceConfig> sync;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    applied = CommitNavigation(s->nav, event.nav_id, event.url, event.success, event.web_error);
    if (applied) {
      StopTimer(s->nav_watchdog);
      // An empty title does not wipe the one known before.
      if (!title.empty()) s->title = title;
      if (s->kind == kKindIndependent) {
        if (event.success && !event.url.empty()) {
          s->cfg.State.URL = event.url;
          // The visit is recorded for a success with an address only; a failed load leaves the
          // stored address and history as they were.
          s->cfg.State.History = AppendBrowserHistory(std::move(s->cfg.State.History), event.url, title, clock_.Now());
        }
        if (!title.empty()) s->cfg.State.Title = title;
        sync = s->cfg;
      }
      ArmPaintFallbackLocked(s);
      adopted = s->nav.nav_adopted;
      confirmed = s->nav.confirmed_url;
      shown_title = s->title;
    }
    dark = dark_;
    window = s->window;
  }
  // A completion of a navigation that was replaced says nothing.
  if (!applied) return;
  if (adopted) {
    Log(kLevelWarn, kLogAdopted, {{"session", id}, {"navID", std::to_string(event.nav_id)}, {"url", event.url}});
  }
  if (window) window->SetDarkScheme(dark);
  EmitState(id);
  Outbox out;
  // The state event has gone out by now. The loaded or error event follows, then address and page
  // info, so a listener that hears of the load can already know the new state.
  if (event.success) {
    out.emplace_back(std::string(kEventPageLoaded) + id, "null");
  } else {
    // A failure without an address falls back to the confirmed one, so the event still names a
    // page if there was one.
    out.emplace_back(std::string(kEventNavigationError) + id, Quoted(event.url.empty() ? confirmed : event.url));
  }
  if (!confirmed.empty()) out.emplace_back(std::string(kEventNavigated) + id, Quoted(confirmed));
  if (!confirmed.empty() || !shown_title.empty()) {
    out.emplace_back(std::string(kEventPageInfo) + id, PageInfo(confirmed, shown_title));
  }
  Send(out);
  // The page's back and forward buttons follow the window's history.
  EmitHistoryState(id);
  if (sync && !sync->ID.empty() && options_.sync_state) options_.sync_state(*sync);
  // The new document gets the scroll position, zoom and data it had.
  if (sync && window) {
    const domain::BrowserPageState& ps = sync->State.PageState;
    // With all values zero or empty there is nothing to restore and no script runs. If only the
    // scroll position is set, the zoom of 0 is written as 1.
    if (ps.ScrollX != 0 || ps.ScrollY != 0 || ps.Zoom != 0 || !ps.Data.empty()) {
      // Quoted turns the stored text into a script string literal, so Data of {"a":1} arrives as
      // JSON.parse("{\"a\":1}") and cannot break out of the call.
      window->RunScript(fmt::format("window.scrollTo({}, {}); document.body && (document.body.style.zoom = {}); {}",
                                    ps.ScrollX, ps.ScrollY, ps.Zoom == 0 ? 1.0 : ps.Zoom,
                                    ps.Data.empty()
                                        ? std::string()
                                        : fmt::format("window.__quillnestPageData = JSON.parse({}); "
                                                      "window.dispatchEvent(new Event('quillnest-page-data'));",
                                                      Quoted(ps.Data))));
    }
  }
}

void SessionHost::OnMessage(const std::string& id, std::string_view message) {
  if (!message.starts_with(kMessagePrefix)) return;
  message.remove_prefix(kMessagePrefix.size());
  // With the error code, malformed text from a page ends in a return and not in an exception.
  boost::system::error_code ec;
  json::value v = json::parse(message, ec);
  if (ec || !v.is_object()) return;
  const json::object& o = v.get_object();
  const std::string type = TextOf(o, "type");
  const json::value* payload_value = o.if_contains("payload");
  // Static, so that the reference below stays valid. A missing payload, or one of another type,
  // reads as an object without fields.
  static const json::object kEmpty;
  const json::object& payload =
      payload_value != nullptr && payload_value->is_object() ? payload_value->get_object() : kEmpty;

  if (type == "painted") return MarkPainted(id);
  if (type == "new-tab") {
    // A page may only have a web page or a blank one opened for it: never a
    // local file, whose contents would reach whoever reads the window.
    const std::string url = TextOf(payload, "url");
    if (!IsPageOpenableURL(url)) return;
    (void)Navigate(id, url);
    return;
  }
  if (type == "page-state") {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    domain::BrowserPageState& ps = s->cfg.State.PageState;
    // Each report replaces the whole page state: a field that is missing or of the wrong type
    // becomes 0 or empty and does not keep its old value.
    ps.ScrollX = Int32Of(payload, "scrollX");
    ps.ScrollY = Int32Of(payload, "scrollY");
    ps.Zoom = NumberOf(payload, "zoom");
    ps.Data = TextOf(payload, "data");
    // Restarting the timer joins a burst of scroll reports into one hand-over, kPageStateFlush
    // after the last of them.
    StopTimer(s->page_state_flush);
    std::weak_ptr<SessionHost> weak = weak_from_this();
    s->page_state_flush = clock_.AfterFunc(kPageStateFlush, [weak, id, record = s.get()] {
      if (auto self = weak.lock()) self->FlushPageState(id, record);
    });
    return;
  }
  if (type == "page-info" || type == "navigated") {
    const std::string url = TextOf(payload, "url");
    const std::string title = TextOf(payload, "title");
    Outbox out;
    std::optional<domain::BrowserInstanceConfig> sync;
    {
      std::lock_guard lk(mu_);
      SessionPtr s = FindLocked(id);
      if (!s || IsBrowserInternalURL(url)) return;
      if (type == "navigated") {
        // The page changed its address without a load (its own history).
        if (s->nav.status == kStatusLoading || SameDocument(url, s->nav.confirmed_url)) return;
        // Set directly, without a pending record: no load took place, so no completion will
        // confirm this address.
        s->nav.confirmed_url = url;
        if (s->kind == kKindIndependent) {
          s->cfg.State.URL = url;
          // The title known so far is used, and the message's own title is not read in this
          // branch.
          s->cfg.State.History = AppendBrowserHistory(std::move(s->cfg.State.History), url, s->title, clock_.Now());
          sync = s->cfg;
        }
        out.emplace_back(std::string(kEventNavigated) + id, Quoted(url));
      } else {
        // Drops reports that arrive during a load or from a document other than the confirmed one,
        // so a late report cannot put an old title on the new page.
        if (!AcceptInjectedMeta(s->nav, url)) return;
        if (!title.empty()) {
          s->title = title;
          // This branch does not sync; the title is stored here and goes out with the next
          // hand-over of cfg.
          if (s->kind == kKindIndependent) s->cfg.State.Title = title;
        }
        std::map<std::string, std::string> info{{"u", url}, {"t", s->title}};
        // Icon and background are added only when the page gave them, so a listener can tell "not
        // reported" from a value.
        if (const std::string icon = TextOf(payload, "icon"); !icon.empty()) info["ic"] = icon;
        if (const std::string bg = TextOf(payload, "bg"); !bg.empty()) info["bg"] = bg;
        out.emplace_back(std::string(kEventPageInfo) + id, TextObject(info));
      }
    }
    Send(out);
    if (sync && !sync->ID.empty() && options_.sync_state) options_.sync_state(*sync);
    return;
  }
  // Anything else is not for the host.
}

// Stops the timers and erases the record. An independent session's window is then removed under
// its id; for a global one the shared registration is worked out afresh, which needs the erased
// record out of the map.
void SessionHost::OnWindowClosing(const std::string& id) {
  std::lock_guard lk(mu_);
  bool global = false;
  if (SessionPtr s = FindLocked(id)) {
    global = s->kind == kKindGlobal;
    StopTimer(s->paint_fallback);
    StopTimer(s->page_state_flush);
    StopTimer(s->nav_watchdog);
  }
  sessions_.erase(id);
  if (global) {
    RefreshGlobalRegistrationLocked();
  } else if (options_.remove_window) {
    options_.remove_window(id);
  }
}

void SessionHost::RefreshGlobalRegistrationLocked() {
  // With either callback unset, the shared name is not managed at all.
  if (!options_.register_external || !options_.remove_window) return;
  for (const auto& [id, s] : sessions_) {
    if (s->kind != kKindGlobal || !s->window) continue;
    // The first global session that has a window takes the shared name. If registering fails, it
    // is logged and no other window is tried; the name is removed only when no such session is
    // left.
    if (zb::Status st = options_.register_external(std::string(kGlobalProfileName), s->window); !st) {
      Log(kLevelError, kLogReregisterFailed, {{"err", st.error().Text()}});
    }
    return;
  }
  options_.remove_window(std::string(kGlobalProfileName));
}

// --- Events -------------------------------------------------------------------------

std::string SessionHost::StateEventLocked(const Session& s) const {
  // A session that has not navigated yet has an empty status, which goes out as "idle". Status and
  // confirmed address are in every event, the other keys only when they have a value.
  std::map<std::string, std::string> data{{"status", s.nav.status.empty() ? std::string(kStatusIdle) : s.nav.status},
                                          {"confirmedURL", s.nav.confirmed_url}};
  if (!s.title.empty()) data["title"] = s.title;
  if (!s.nav.last_error.empty()) data["error"] = s.nav.last_error;
  if (!s.nav.attempted_url.empty()) data["attemptedURL"] = s.nav.attempted_url;
  return TextObject(data);
}

void SessionHost::EmitState(const std::string& id) {
  Outbox out;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    // Built from the state at this moment, not from the change that led here: if another change
    // came in between, the event already shows it.
    out.emplace_back(std::string(kEventState) + id, StateEventLocked(*s));
  }
  Send(out);
}

void SessionHost::EmitHistoryState(const std::string& id) {
  SessionWindowPtr window;
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s || !s->window) return;
    window = s->window;
  }
  // The window is asked with mu_ free, so the session is looked up again before the answer is
  // stored.
  const HistoryState h = window->History();
  {
    std::lock_guard lk(mu_);
    SessionPtr s = FindLocked(id);
    if (!s) return;
    s->can_back = h.can_back;
    s->can_forward = h.can_forward;
  }
  // Doubled braces are the format string's way to write one: the result reads
  // {"canBack":true,"canForward":false}.
  Send({{std::string(kEventHistoryState) + id,
         fmt::format(R"({{"canBack":{},"canForward":{}}})", h.can_back, h.can_forward)}});
}

// --- Reading ------------------------------------------------------------------------

std::optional<NavState> SessionHost::StateOf(const std::string& id) const {
  std::lock_guard lk(mu_);
  SessionPtr s = FindLocked(id);
  if (!s) return std::nullopt;
  // A copy, so the caller may read it after mu_ is released.
  return s->nav;
}

bool SessionHost::IsShown(const std::string& id) const {
  std::lock_guard lk(mu_);
  SessionPtr s = FindLocked(id);
  // An unknown id counts as not shown.
  return s && s->shown;
}

std::vector<std::string> SessionHost::SessionIDs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  return ids;
}

}  // namespace quillnest::desktop::browser
