// The desktop's browsers over WebKit windows and the running back end.
#include "pkg/desktop/app/browsers.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/browserinstance/api.h"
#include "pkg/desktop/app/registry.h"
#include "pkg/desktop/browser/sessions.h"
#include "pkg/desktop/browser/webkit/web_window.h"
#include "pkg/desktop/browser/window_operator.h"
#include "pkg/domain/gen/browser.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::desktop::app {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace br = browser;

namespace {

std::string TextOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

int IntOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  double d = 0;
  if (v->is_double()) d = v->get_double();
  if (v->is_int64()) d = static_cast<double>(v->get_int64());
  if (v->is_uint64()) d = static_cast<double>(v->get_uint64());
  if (!(d > -1e6 && d < 1e6)) return 0;
  return static_cast<int>(d);
}

}  // namespace

std::shared_ptr<Browsers> Browsers::Start(BrowsersOptions options) {
  std::shared_ptr<Browsers> self(new Browsers(std::move(options)));
  std::weak_ptr<Browsers> weak = self;
  const std::shared_ptr<shell::Application> application = self->options_.application;
  const std::string data_dir = self->options_.data_dir;

  br::WindowOperatorOptions op;
  op.data_dir = data_dir;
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
    o.rect = br::Rect{spec.place.x, spec.place.y, spec.place.width, spec.place.height};
    o.maximised = spec.place.maximised;
    o.hidden = spec.hidden;
    o.profile_dir = spec.profile_dir;
    o.browser_args = spec.browser_args;
    o.page_scripts = spec.page_scripts;
    br::WebWindowEvents events;
    if (spec.page_scripts) {
      auto op_of = [weak]() -> std::shared_ptr<br::DesktopWindowOperator> {
        auto me = weak.lock();
        return me ? me->operator_ : nullptr;
      };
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
    return me ? InstanceConfig(me->options_.runtime, id) : std::nullopt;
  };
  so.register_external = [weak](const std::string& name, const br::SessionWindowPtr& window) -> zb::Status {
    auto me = weak.lock();
    if (!me) return {};
    auto external = std::dynamic_pointer_cast<browserinstance::ExternalWindow>(window);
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
    o.rect = br::Rect{x + spec.rect.x, y + spec.rect.y, spec.rect.width, spec.rect.height};
    o.decorated = false;
    o.profile_dir = spec.profile_dir;
    o.browser_args = spec.browser_args;
    auto sessions_of = [weak]() -> std::shared_ptr<br::SessionHost> {
      auto me = weak.lock();
      return me ? me->sessions_ : nullptr;
    };
    br::WebWindowEvents events;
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
  self->Follow();
  browserinstance::SetWindowOperator(self->operator_);
  return self;
}

Browsers::Browsers(BrowsersOptions options) : options_(std::move(options)) {}

Browsers::~Browsers() = default;

void Browsers::Serial(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    start = !draining_;
    draining_ = true;
  }
  if (!start) return;
  wc::DefaultRunner().Go([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    for (;;) {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lk(self->mu_);
        if (self->queue_.empty()) {
          self->draining_ = false;
          return;
        }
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
          rects = me->page_rects_;
        }
        const auto [x, y] = me->options_.main_window->ContentOrigin();
        for (const auto& [id, r] : rects) (void)me->sessions_->Move(id, br::Rect{x + r[0], y + r[1], r[2], r[3]});
      });
    }
  });
}

void Browsers::MarkShuttingDown() { operator_->MarkShuttingDown(); }

bool Browsers::HandleRawMessage(const transport::TransportWindowPtr& window, std::string_view message,
                                const transport::MessageOrigin& origin) {
  if (!message.starts_with(kBrowserRequestPrefix)) return false;
  // Only the application's own page in the main window may drive sessions.
  if (!window || window->Name() != options_.main_window->Name() || !origin.main_frame) return true;
  if (std::find(options_.allowed_origins.begin(), options_.allowed_origins.end(), origin.page_origin) ==
      options_.allowed_origins.end()) {
    return true;
  }
  message.remove_prefix(kBrowserRequestPrefix.size());
  Handle(message);
  return true;
}

void Browsers::Handle(std::string_view request) {
  boost::system::error_code ec;
  json::value v = json::parse(request, ec);
  if (ec || !v.is_object()) return;
  const json::object& o = v.get_object();
  const std::string op = TextOf(o, "op");
  const std::string id = TextOf(o, "id");
  br::Rect rect;
  if (const json::value* r = o.if_contains("rect"); r != nullptr && r->is_object()) {
    const json::object& ro = r->get_object();
    rect = br::Rect{IntOf(ro, "x"), IntOf(ro, "y"), IntOf(ro, "width"), IntOf(ro, "height")};
  }
  auto report = [&](const zb::Status& st) {
    if (!st && options_.log) options_.log("warn", "browser session request failed", {{"op", op}, {"err", st.error().Text()}});
  };
  if (op == "overlay") {
    const json::value* s = o.if_contains("suppressed");
    sessions_->SetOverlaySuppressed(s != nullptr && s->is_bool() && s->get_bool());
    return;
  }
  if (id.empty()) return;
  if (op == "open" || op == "move") {
    std::lock_guard lk(mu_);
    page_rects_[id] = {rect.x, rect.y, rect.width, rect.height};
  } else if (op == "close") {
    std::lock_guard lk(mu_);
    page_rects_.erase(id);
  }
  if (op == "open") {
    report(sessions_->Open(id, TextOf(o, "kind"), TextOf(o, "url"), rect));
  } else if (op == "navigate") {
    report(sessions_->Navigate(id, TextOf(o, "url")));
  } else if (op == "back") {
    report(sessions_->Back(id));
  } else if (op == "forward") {
    report(sessions_->Forward(id));
  } else if (op == "reload") {
    report(sessions_->Reload(id));
  } else if (op == "move") {
    const auto [x, y] = options_.main_window->ContentOrigin();
    report(sessions_->Move(id, br::Rect{x + rect.x, y + rect.y, rect.width, rect.height}));
  } else if (op == "hide") {
    sessions_->Hide(id);
  } else if (op == "close") {
    sessions_->Close(id);
  }
}

}  // namespace quillnest::desktop::app
