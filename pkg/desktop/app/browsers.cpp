// The desktop's browsers over WebKit windows and the running back end.
#include "pkg/desktop/app/browsers.h"

#include <fmt/format.h>

#include <cstdint>

#include "pkg/actor/browserinstance/api.h"
#include "pkg/desktop/app/host_methods.h"
#include "pkg/desktop/app/registry.h"
#include "pkg/desktop/browser/sessions.h"
#include "pkg/desktop/browser/webkit/web_window.h"
#include "pkg/desktop/browser/window_operator.h"
#include "pkg/domain/gen/browser.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace br = browser;

namespace {

// The pane's place inside the page's viewport.
struct PageRect {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};
ZARVO_RECORD(PageRect, "desktop", ZARVO_FIELD(X, "X", R"(json:"x")"), ZARVO_FIELD(Y, "Y", R"(json:"y")"),
             ZARVO_FIELD(Width, "Width", R"(json:"width")"), ZARVO_FIELD(Height, "Height", R"(json:"height")"));

// A request about one session; each method reads the members it needs.
struct SessionParams {
  // An empty id is refused before any session method runs, so the handlers below can take it as
  // present.
  std::string Id;
  std::string Kind;
  // Read by open and navigate; the other requests leave it unused.
  std::string Url;
  // Converted for each request about a session, though only open and move use the result.
  PageRect Rect;
};
ZARVO_RECORD(SessionParams, "desktop", ZARVO_FIELD(Id, "Id", R"(json:"id")"),
             ZARVO_FIELD(Kind, "Kind", R"(json:"kind")"), ZARVO_FIELD(Url, "Url", R"(json:"url")"),
             ZARVO_FIELD(Rect, "Rect", R"(json:"rect")"));

// Names no session, so its handler is registered without the wrapper that demands an id.
struct OverlayParams {
  bool Suppressed = false;
};
ZARVO_RECORD(OverlayParams, "desktop", ZARVO_FIELD(Suppressed, "Suppressed", R"(json:"suppressed")"));

// A coordinate beyond any screen reads as 0.
int Bounded(std::int32_t v) { return v > -1000000 && v < 1000000 ? v : 0; }

// Each member is bounded on its own: {1000000, 20, 300, 200} becomes {0, 20, 300, 200}. The limit
// also keeps the content origin, added later, far from overflowing an int.
br::Rect RectOf(const PageRect& r) { return br::Rect{Bounded(r.X), Bounded(r.Y), Bounded(r.Width), Bounded(r.Height)}; }

}  // namespace

// Builds in a fixed order: the operator, then the session host whose callbacks use the operator,
// then the main window's subscriptions, which use the sessions. The callbacks that need this
// object hold it weakly, since it owns the operator and the session host and a strong capture
// would keep all three alive for good.
std::shared_ptr<Browsers> Browsers::Start(BrowsersOptions options) {
  std::shared_ptr<Browsers> self(new Browsers(std::move(options)));
  std::weak_ptr<Browsers> weak = self;
  const std::shared_ptr<shell::Application> application = self->options_.application;
  const std::string data_dir = self->options_.data_dir;

  br::WindowOperatorOptions op;
  op.data_dir = data_dir;
  // Holds the main window itself, so sending an event needs no live Browsers object.
  op.emit = [main = self->options_.main_window](std::string_view name, std::string data) {
    main->DispatchEvent(name, std::move(data));
  };
  // The registry's answer is not wanted: a failed sync changes nothing here.
  op.sync_state = [weak](const domain::BrowserInstanceConfig& cfg) {
    if (auto me = weak.lock()) (void)SyncInstanceState(me->options_.runtime, cfg);
  };
  // The operator's windows report to the operator, which lives as long as
  // this object.
  op.make_window = [application, weak](const br::OperatorWindowSpec& spec) -> zb::Result<br::OperatorWindowPtr> {
    br::WebWindowOptions o;
    o.name = spec.name;
    o.title = spec.title;
    o.url = spec.url;
    // The operator's place is used as it stands; no content origin is added, unlike for the
    // session windows below.
    o.rect = br::Rect{spec.place.x, spec.place.y, spec.place.width, spec.place.height};
    o.maximised = spec.place.maximised;
    o.hidden = spec.hidden;
    o.profile_dir = spec.profile_dir;
    o.browser_args = spec.browser_args;
    o.page_scripts = spec.page_scripts;
    br::WebWindowEvents events;
    // A window made without page scripts gets no handlers, so the operator hears nothing from it.
    if (spec.page_scripts) {
      // Looks the operator up at each event, because operator_ is assigned only after its New has
      // returned. The result is null until then and once this object is gone, so each handler
      // checks it.
      auto op_of = [weak]() -> std::shared_ptr<br::DesktopWindowOperator> {
        auto me = weak.lock();
        return me ? me->operator_ : nullptr;
      };
      // The name is copied into the handler: spec is a reference for the length of this call,
      // while events come later.
      events.on_completed = [op_of, name = spec.name](const br::NavCompleted&) {
        if (auto op = op_of()) op->OnNavigationCompleted(name);
      };
      events.on_message = [op_of, name = spec.name](std::string_view m) {
        if (auto op = op_of()) op->OnMessage(name, m);
      };
      events.on_geometry = [op_of, name = spec.name] {
        if (auto op = op_of()) op->OnGeometryChange(name);
      };
      events.on_closing = [op_of, name = spec.name] {
        if (auto op = op_of()) op->OnWindowClosing(name);
      };
    }
    auto made = br::WebWindow::New(application, std::move(o), std::move(events));
    if (!made) return zb::Fail(made.error());
    return br::OperatorWindowPtr(*made);
  };
  self->operator_ = br::DesktopWindowOperator::New(std::move(op));

  br::SessionHostOptions so;
  so.data_dir = data_dir;
  so.emit = [main = self->options_.main_window](std::string_view name, std::string data) {
    main->DispatchEvent(name, std::move(data));
  };
  so.sync_state = [weak](const domain::BrowserInstanceConfig& cfg) {
    if (auto me = weak.lock()) (void)SyncInstanceState(me->options_.runtime, cfg);
  };
  so.instance_config = [weak](const std::string& id) -> std::optional<domain::BrowserInstanceConfig> {
    auto me = weak.lock();
    // With this object gone the answer is the same as for an instance without a config: nothing.
    return me ? InstanceConfig(me->options_.runtime, id) : std::nullopt;
  };
  so.register_external = [weak](const std::string& name, const br::SessionWindowPtr& window) -> zb::Status {
    auto me = weak.lock();
    // Once this object is gone there is no operator to register with, and the call reports
    // success.
    if (!me) return {};
    auto external = std::dynamic_pointer_cast<browserinstance::ExternalWindow>(window);
    // operator_ is used without a null check here and in remove_window; that holds because it is
    // set before the session host is made.
    return me->operator_->RegisterExternal(name, external);
  };
  so.remove_window = [weak](const std::string& name) {
    if (auto me = weak.lock()) me->operator_->RemoveWindow(name);
  };
  so.log = self->options_.log;
  so.make_window = [application, weak, main = self->options_.main_window](
                       const br::SessionWindowSpec& spec) -> zb::Result<br::SessionWindowPtr> {
    br::WebWindowOptions o;
    o.name = "browser-session-" + spec.id;
    o.title = spec.id;
    o.url = spec.url;
    // The page gives the pane's place inside its own viewport.
    const auto [x, y] = main->ContentOrigin();
    // Turns page coordinates into the window's place: with the content origin at (10, 40), a pane
    // at (300, 120) sized 700 by 500 opens at (310, 160) with the same size.
    o.rect = br::Rect{x + spec.rect.x, y + spec.rect.y, spec.rect.width, spec.rect.height};
    o.decorated = false;
    o.profile_dir = spec.profile_dir;
    o.browser_args = spec.browser_args;
    // The same late lookup as for the operator: sessions_ stays null until SessionHost::New has
    // returned.
    auto sessions_of = [weak]() -> std::shared_ptr<br::SessionHost> {
      auto me = weak.lock();
      return me ? me->sessions_ : nullptr;
    };
    br::WebWindowEvents events;
    // The handlers pass the bare session id, not the prefixed window name, because the session
    // host is addressed by id.
    events.on_starting = [sessions_of, id = spec.id](const br::NavStarting& e) {
      if (auto s = sessions_of()) s->OnNavigationStarting(id, e);
    };
    events.on_completed = [sessions_of, id = spec.id](const br::NavCompleted& e) {
      if (auto s = sessions_of()) s->OnNavigationCompleted(id, e);
    };
    events.on_message = [sessions_of, id = spec.id](std::string_view m) {
      if (auto s = sessions_of()) s->OnMessage(id, m);
    };
    events.on_closing = [sessions_of, id = spec.id] {
      if (auto s = sessions_of()) s->OnWindowClosing(id);
    };
    auto made = br::WebWindow::New(application, std::move(o), std::move(events));
    if (!made) return zb::Fail(made.error());
    return br::SessionWindowPtr(*made);
  };
  self->sessions_ = br::SessionHost::New(std::move(so));
  // Must come after sessions_ is set: the jobs that Follow queues use it without a null check.
  self->Follow();
  // Comes last, so whoever fetches the operator from browserinstance finds the sessions and the
  // main window's callbacks already wired.
  browserinstance::SetWindowOperator(self->operator_);
  return self;
}

// Only keeps the options. The wiring needs weak_from_this, which yields nothing until a shared_ptr
// owns the object, so it is left to Start.
Browsers::Browsers(BrowsersOptions options) : options_(std::move(options)) {}

Browsers::~Browsers() = default;

// Queues a job and makes sure exactly one runner job drains the queue, which keeps jobs in order
// and never two at once. If three jobs arrive quickly, the first starts the drain and the other
// two just join the queue.
void Browsers::Serial(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    // Reads the flag before the next line sets it, so only the caller that found no drain running
    // starts one.
    start = !draining_;
    draining_ = true;
  }
  if (!start) return;
  // The drain does not keep this object alive while it waits to start; once started, it holds the
  // object until the queue is empty.
  wc::DefaultRunner().Go([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lk(self->mu_);
        // Testing for an empty queue and clearing the flag share one lock. A job pushed before it
        // is seen here, and one pushed after it starts a new drain, so none is left behind.
        if (self->queue_.empty()) {
          self->draining_ = false;
          return;
        }
        // Takes the whole queue at once so the jobs run without mu_. They may lock it themselves,
        // as the move job below does, and holding it here would deadlock.
        batch.swap(self->queue_);
      }
      for (auto& j : batch) j();
    }
  });
}

void Browsers::Follow() {
  using transport::WindowEventKind;
  std::weak_ptr<Browsers> weak = weak_from_this();
  const shell::WindowPtr& main = options_.main_window;
  // Makes a callback that only queues the change. As the queue keeps its order, a minimise
  // followed quickly by a restore ends with the sessions active.
  auto active = [weak](bool value) {
    return [weak, value] {
      if (auto self = weak.lock()) {
        self->Serial([weak, value] {
          if (auto me = weak.lock()) me->sessions_->SetMainWindowActive(value);
        });
      }
    };
  };
  main->Subscribe(WindowEventKind::kMinimise, active(false));
  main->Subscribe(WindowEventKind::kHide, active(false));
  main->Subscribe(WindowEventKind::kUnminimise, active(true));
  main->Subscribe(WindowEventKind::kRestore, active(true));
  {
    std::lock_guard lk(mu_);
    // Sets the starting point before geometry changes are followed, so the first one is compared
    // with the window's real place and not with a default one.
    last_geometry_ = main->CurrentGeometry();
  }
  // A user resize is a burst of size changes; the session host closes it
  // after a quiet time. Moves alone are not resizes.
  main->OnGeometryChange([weak](const shell::Geometry& g) {
    auto self = weak.lock();
    if (!self) return;
    bool resized = false;
    bool moved = false;
    {
      std::lock_guard lk(self->mu_);
      // Size and place are compared separately. From (0, 0, 1200, 800), a change to (0, 0, 1300,
      // 900) is a resize, one to (200, 150, 1200, 800) is a move, and dragging the left edge is
      // both. A change of neither queues nothing.
      resized = g.width != self->last_geometry_.width || g.height != self->last_geometry_.height;
      moved = g.x != self->last_geometry_.x || g.y != self->last_geometry_.y;
      self->last_geometry_ = g;
    }
    if (resized) {
      self->Serial([weak] {
        if (auto me = weak.lock()) me->sessions_->MainWindowResized();
      });
    }
    if (moved) {
      // The sessions' windows keep their place over the page.
      self->Serial([weak] {
        auto me = weak.lock();
        if (!me) return;
        std::map<std::string, std::array<int, 4>> rects;
        {
          std::lock_guard lk(me->mu_);
          // Copied so that mu_ is free while the windows are moved and requests can go on storing
          // their panes.
          rects = me->page_rects_;
        }
        // Read when the job runs, not when the move was reported, so jobs that waited in the queue
        // use the window's latest place.
        const auto [x, y] = me->options_.main_window->ContentOrigin();
        // Results are dropped so that one session that cannot be moved does not stop the rest.
        for (const auto& [id, r] : rects) (void)me->sessions_->Move(id, br::Rect{x + r[0], y + r[1], r[2], r[3]});
      });
    }
  });
}

void Browsers::MarkShuttingDown() { operator_->MarkShuttingDown(); }

// The handlers hold this object weakly, so they may outlive it; from then on each answers that the
// desktop is not started.
void Browsers::RegisterHostMethods(HostMethods& methods) {
  std::weak_ptr<Browsers> weak = weak_from_this();
  using Run = std::function<zb::Status(Browsers&, const SessionParams&, const br::Rect&)>;
  // A request names its session; a failure is logged and answered.
  auto session = [weak](std::string op, Run run) {
    return [weak, op = std::move(op), run = std::move(run)](const SessionParams& p) -> zb::Result<NoResult> {
      auto self = weak.lock();
      if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
      // Returns ahead of the logging below, so a request without an id is answered but not logged.
      if (p.Id.empty()) return zb::Fail(std::string(kErrNoSessionID));
      const br::Rect rect = RectOf(p.Rect);
      zb::Status st = run(*self, p, rect);
      if (!st) {
        // The log is optional, and calling an empty std::function would throw.
        if (self->options_.log) {
          self->options_.log("warn", "browser session request failed", {{"op", op}, {"err", st.error().Text()}});
        }
        return zb::Fail(st.error());
      }
      return NoResult{};
    };
  };
  // The pane's place is kept to follow the main window's moves.
  auto keep_rect = [](Browsers& b, const std::string& id, const br::Rect& rect) {
    std::lock_guard lk(b.mu_);
    // Stored relative to the page, without the content origin, so the place can be worked out
    // afresh after each move. A later request for the same id replaces it.
    b.page_rects_[id] = {rect.x, rect.y, rect.width, rect.height};
  };

  methods.Register<SessionParams>(
      kMethodBrowserOpen, session("open", [keep_rect](Browsers& b, const SessionParams& p, const br::Rect& rect) {
        // Stored before the session opens, so a main window move in the meantime already finds the
        // pane.
        keep_rect(b, p.Id, rect);
        // The rect goes on relative to the page; make_window adds the content origin when it
        // creates the window.
        return b.sessions_->Open(p.Id, p.Kind, p.Url, rect);
      }));
  methods.Register<SessionParams>(kMethodBrowserNavigate,
                                  session("navigate", [](Browsers& b, const SessionParams& p, const br::Rect&) {
                                    return b.sessions_->Navigate(p.Id, p.Url);
                                  }));
  methods.Register<SessionParams>(
      kMethodBrowserBack,
      session("back", [](Browsers& b, const SessionParams& p, const br::Rect&) { return b.sessions_->Back(p.Id); }));
  methods.Register<SessionParams>(kMethodBrowserForward,
                                  session("forward", [](Browsers& b, const SessionParams& p, const br::Rect&) {
                                    return b.sessions_->Forward(p.Id);
                                  }));
  methods.Register<SessionParams>(kMethodBrowserReload,
                                  session("reload", [](Browsers& b, const SessionParams& p, const br::Rect&) {
                                    return b.sessions_->Reload(p.Id);
                                  }));
  methods.Register<SessionParams>(
      kMethodBrowserMove, session("move", [keep_rect](Browsers& b, const SessionParams& p, const br::Rect& rect) {
        keep_rect(b, p.Id, rect);
        const auto [x, y] = b.options_.main_window->ContentOrigin();
        // The window exists already and make_window is not involved, so the content origin is
        // added here.
        return b.sessions_->Move(p.Id, br::Rect{x + rect.x, y + rect.y, rect.width, rect.height});
      }));
  methods.Register<SessionParams>(kMethodBrowserHide,
                                  session("hide", [](Browsers& b, const SessionParams& p, const br::Rect&) {
                                    // The stored pane stays, so a hidden session still gets its
                                    // new place when the main window moves.
                                    b.sessions_->Hide(p.Id);
                                    return zb::Status();
                                  }));
  methods.Register<SessionParams>(kMethodBrowserClose,
                                  session("close", [](Browsers& b, const SessionParams& p, const br::Rect&) {
                                    {
                                      std::lock_guard lk(b.mu_);
                                      // Forgets the pane first, so later moves of the main window
                                      // leave this session out. The inner scope frees mu_ before
                                      // Close is called.
                                      b.page_rects_.erase(p.Id);
                                    }
                                    b.sessions_->Close(p.Id);
                                    return zb::Status();
                                  }));
  // Applies to all sessions at once and therefore makes its own check that this object still
  // exists.
  methods.Register<OverlayParams>(kMethodBrowserOverlay, [weak](const OverlayParams& p) -> zb::Result<NoResult> {
    auto self = weak.lock();
    if (!self) return zb::Fail(std::string(shell::kErrNotStarted));
    self->sessions_->SetOverlaySuppressed(p.Suppressed);
    return NoResult{};
  });
}

}  // namespace quillnest::desktop::app
