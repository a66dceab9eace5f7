// The window shell over GTK 3 and WebKitGTK 4.1.
#include "pkg/desktop/shell/shell.h"

#include <gtk/gtk.h>
#include <optional>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/desktop/engine/engine.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::shell {

namespace zb = zarvo::base;
namespace json = boost::json;
using transport::WindowEventKind;

namespace {

// The host's script: in the host's own world, in the top-level page only
// and only on the allowed origins, it forwards the page's raw messages with
// the origin the browser stamped on each and whether the page itself sent
// it. It also marks the document, so that the page knows a host listens
// (and what else the window's options tell it: MARKS).
constexpr std::string_view kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.quillnest;
  window.addEventListener('message', (e) => {
    const d = e.data;
    if (!d || typeof d !== 'object' || d.quillnestRaw !== true || typeof d.text !== 'string') return;
    channel.postMessage(JSON.stringify({origin: e.origin, top: location.origin, main: e.source === window, text: d.text}));
  });
  const marks = Object.assign({'data-quillnest-host': 'raw'}, MARKS);
  const mark = () => {
    if (!document.documentElement) return;
    for (const [name, value] of Object.entries(marks)) document.documentElement.setAttribute(name, value);
  };
  if (document.documentElement) mark(); else document.addEventListener('readystatechange', mark, {once: true});
})();)JS";

// The wrapper around a script of EvalJS: the script's completion value,
// awaited when it is a promise, as JSON text. The pending value is kept
// reachable from the page until it settles: a promise that nothing holds
// would be collected, and the browser would fail the call instead of
// letting it run into its time limit.
constexpr std::string_view kEvalBody =
    "const key = Symbol.for('quillnest.eval');\n"
    "const pending = globalThis[key] || (globalThis[key] = new Set());\n"
    "const run = (async () => (0, eval)(script))();\n"
    "pending.add(run);\n"
    "try {\n"
    "  const value = await run;\n"
    "  return JSON.stringify(value === undefined ? null : value);\n"
    "} finally {\n"
    "  pending.delete(run);\n"
    "}";

// The body that dispatches a custom event: the same text every time, with
// the name and the data as its arguments, so the page compiles it once and
// reads the data with its JSON parser. A script with the data spelled out
// in it was compiled afresh for every event, each long string interned as a
// literal, and at 20,000 frames a second the page fell behind.
constexpr std::string_view kDispatchBody = "window.dispatchEvent(new CustomEvent(name, {detail: JSON.parse(data)}));";

// The pattern that puts the host's script into pages of `origin`. The
// browser's patterns match scheme and host but no port, so a page on
// another port of the same host gets the script too; the raw message
// handler decides on the exact origin each message carries.
std::string InjectionPattern(const std::string& origin) {
  const std::size_t scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return origin + "/*";
  std::string host = origin.substr(scheme_end + 3);
  if (const std::size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    host.resize(colon);
  }
  return origin.substr(0, scheme_end + 3) + host + "/*";
}

std::string QuotedJSON(std::string_view s) {
  std::string out;
  zb::AppendJSONQuoted(out, s);
  return out;
}

// A job for the loop, run once; the loop owns it until it has run or was
// dropped with the loop.
struct LoopJob {
  std::function<void()> fn;
  static gboolean Run(gpointer data) {
    static_cast<LoopJob*>(data)->fn();
    return G_SOURCE_REMOVE;
  }
  static void Free(gpointer data) { delete static_cast<LoopJob*>(data); }
};

// A completion of an asynchronous WebKit call, run once on the UI thread.
struct Completion {
  std::function<void(GObject*, GAsyncResult*)> fn;
  static void Done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Completion> self(static_cast<Completion*>(data));
    self->fn(source, result);
  }
};

}  // namespace

// --- The GTK side of a window ---------------------------------------------------

struct Window::Native {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool iconified = false;
  bool maximised = false;
  Geometry normal;  // the size and place while neither minimised nor maximised
};

namespace {

Window* Self(gpointer data) { return static_cast<Window*>(data); }

}  // namespace

Window::Window(std::shared_ptr<Application> app, WindowOptions options)
    : app_(std::move(app)), name_(options.name), options_(std::move(options)), native_(std::make_unique<Native>()) {
  geometry_ = options_.geometry;
  if (geometry_.width < 1 || geometry_.height < 1) {
    geometry_.width = kDefaultWidth;
    geometry_.height = kDefaultHeight;
  }
}

Window::~Window() = default;

// What the loop calls; `data` is the Window, which the loop's references
// keep alive until the window is destroyed (see Application::NewWindow).
struct WindowSignals {
  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
    Window* w = Self(data);
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lk(w->mu_);
      callbacks = w->closing_callbacks_;
    }
    for (const auto& cb : callbacks) cb();
    return FALSE;  // the window goes
  }
  static void Destroy(GtkWidget*, gpointer data) {
    Window* w = Self(data);
    w->native_->window = nullptr;
    w->native_->view = nullptr;
    w->closed_.Notify();
  }
  static void Show(GtkWidget*, gpointer data) { Self(data)->Fire(WindowEventKind::kShow); }
  static void Hide(GtkWidget*, gpointer data) { Self(data)->Fire(WindowEventKind::kHide); }
  static gboolean State(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    Window* w = Self(data);
    Window::Native& n = *w->native_;
    const bool iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool maximised = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    const bool was_special = n.iconified || n.maximised;
    if (iconified != n.iconified) w->Fire(iconified ? WindowEventKind::kMinimise : WindowEventKind::kUnminimise);
    const bool maximised_changed = maximised != n.maximised;
    n.iconified = iconified;
    n.maximised = maximised;
    if (was_special && !iconified && !maximised) w->Fire(WindowEventKind::kRestore);
    if (maximised_changed) {
      Geometry g = n.normal;
      g.maximised = maximised;
      w->SetGeometry(g);
    }
    return FALSE;
  }
  static gboolean Configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    Window* w = Self(data);
    Window::Native& n = *w->native_;
    if (n.iconified || n.maximised) return FALSE;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    n.normal = Geometry{x, y, width, height, false};
    w->SetGeometry(n.normal);
    return FALSE;
  }
  static void ScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    Window* w = Self(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    // The handler may wait on actors: it runs on a job, never here.
    w->app_->Runner().Go([self = w->shared_from_this(), message = std::move(message)]() mutable {
      self->HandleScriptMessage(std::move(message));
    });
  }
};

void Window::HandleScriptMessage(std::string message) {
  const RawMessageHandler& handler = app_->MessageHandler();
  if (!handler) return;
  boost::system::error_code ec;
  json::value v = json::parse(message, ec);
  if (ec || !v.is_object()) return;
  const json::object& o = v.get_object();
  const json::value* origin = o.if_contains("origin");
  const json::value* top = o.if_contains("top");
  const json::value* main = o.if_contains("main");
  const json::value* text = o.if_contains("text");
  if (origin == nullptr || !origin->is_string() || top == nullptr || !top->is_string() || main == nullptr ||
      !main->is_bool() || text == nullptr || !text->is_string()) {
    return;
  }
  transport::MessageOrigin from{std::string(origin->get_string()), std::string(top->get_string()), main->get_bool()};
  handler(shared_from_this(), std::string_view(text->get_string()), from);
}

void Window::Fire(WindowEventKind kind) {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, k, cb] : subs_) {
      if (k == kind) callbacks.push_back(cb);
    }
  }
  for (const auto& cb : callbacks) cb();
}

void Window::SetGeometry(const Geometry& g) {
  std::vector<std::function<void(const Geometry&)>> callbacks;
  {
    std::lock_guard lk(mu_);
    if (geometry_ == g) return;
    geometry_ = g;
    callbacks = geometry_callbacks_;
  }
  for (const auto& cb : callbacks) cb(g);
}

std::function<void()> Window::Subscribe(WindowEventKind kind, std::function<void()> callback) {
  std::lock_guard lk(mu_);
  const int id = ++next_sub_;
  subs_.emplace_back(id, kind, std::move(callback));
  std::weak_ptr<Window> weak = weak_from_this();
  return [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    std::erase_if(self->subs_, [id](const auto& sub) { return std::get<0>(sub) == id; });
  };
}

void Window::OnGeometryChange(std::function<void(const Geometry&)> callback) {
  std::lock_guard lk(mu_);
  geometry_callbacks_.push_back(std::move(callback));
}

void Window::OnClosing(std::function<void()> callback) {
  std::lock_guard lk(mu_);
  closing_callbacks_.push_back(std::move(callback));
}

Geometry Window::CurrentGeometry() const {
  std::lock_guard lk(mu_);
  return geometry_;
}

std::pair<int, int> Window::ContentOrigin() {
  std::pair<int, int> origin{0, 0};
  app_->RunOnUI([&] {
    if (native_->view == nullptr) return;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native_->view));
    if (gdk != nullptr) gdk_window_get_origin(gdk, &origin.first, &origin.second);
  });
  return origin;
}

void Window::DispatchEvent(std::string_view name, std::string data_json) {
  // Nothing takes the event once the window or the loop has gone.
  auto gone = [this] { return closed_.IsSet() || app_->Ended().IsSet(); };
  auto self = shared_from_this();
  {
    std::unique_lock lk(flight_mu_);
    if (in_flight_ >= kEventsInFlight && !gone()) {
      lk.unlock();
      auto wake = [self] {
        { std::lock_guard lk(self->flight_mu_); }
        self->flight_cv_.notify_all();
      };
      const wc::Signal::CallbackId on_closed = closed_.OnNotify(wake);
      const wc::Signal::CallbackId on_ended = app_->Ended().OnNotify(wake);
      lk.lock();
      {
        const wc::BlockingScope blocking;
        flight_cv_.wait(lk, [&] { return in_flight_ < kEventsInFlight || gone(); });
      }
      lk.unlock();
      closed_.RemoveOnNotify(on_closed);
      app_->Ended().RemoveOnNotify(on_ended);
      lk.lock();
    }
    if (gone()) return;
    ++in_flight_;
  }
  auto ran = [self] {
    {
      std::lock_guard lk(self->flight_mu_);
      --self->in_flight_;
    }
    self->flight_cv_.notify_all();
  };
  const bool posted = app_->Post([self, name = std::string(name), data = std::move(data_json), ran] {
    WebKitWebView* view = self->native_->view;
    if (view == nullptr) return ran();
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "data", g_variant_new_string(data.c_str()));
    // The page runs the calls of one view in the order they were made.
    auto* completion = new Completion{[ran](GObject* source, GAsyncResult* result) {
      GError* error = nullptr;
      JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
      if (value != nullptr) g_object_unref(value);
      if (error != nullptr) g_error_free(error);
      ran();
    }};
    webkit_web_view_call_async_javascript_function(
        view, kDispatchBody.data(), static_cast<gssize>(kDispatchBody.size()), g_variant_builder_end(&args), nullptr,
        nullptr, nullptr, &Completion::Done, completion);
  });
  if (!posted) ran();
}

zb::Result<std::string> Window::EvalJS(const wc::ContextPtr& ctx, std::string_view script, wc::Duration timeout) {
  struct Outcome {
    std::mutex mu;
    std::optional<zb::Result<std::string>> result;  // guarded by mu
    GCancellable* cancellable = g_cancellable_new();
    ~Outcome() { g_object_unref(cancellable); }
  };
  auto outcome = std::make_shared<Outcome>();
  const wc::Signal done;
  auto finish = [outcome, done](zb::Result<std::string> r) {
    {
      std::lock_guard lk(outcome->mu);
      if (!outcome->result) outcome->result = std::move(r);
    }
    done.Notify();
  };
  const bool posted = app_->Post([self = shared_from_this(), script = std::string(script), outcome, finish] {
    WebKitWebView* view = self->native_->view;
    if (view == nullptr) return finish(zb::Fail(std::string(kErrNotStarted)));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "script", g_variant_new_string(script.c_str()));
    auto* completion = new Completion{[finish](GObject* source, GAsyncResult* result) {
      GError* error = nullptr;
      JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
      if (value == nullptr) {
        std::string message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return finish(zb::Fail(fmt::format(kFmtJSError, message)));
      }
      std::string text = "null";
      if (jsc_value_is_string(value)) {
        gchar* s = jsc_value_to_string(value);
        if (s != nullptr) text = s;
        g_free(s);
      }
      g_object_unref(value);
      finish(std::move(text));
    }};
    webkit_web_view_call_async_javascript_function(view, kEvalBody.data(), static_cast<gssize>(kEvalBody.size()),
                                                   g_variant_builder_end(&args), nullptr, nullptr, outcome->cancellable,
                                                   &Completion::Done, completion);
  });
  if (!posted) return zb::Fail(std::string(kErrNotStarted));
  const wc::Signal::CallbackId on_closed =
      closed_.OnNotify([finish] { finish(zb::Fail(std::string(kErrNotStarted))); });
  const wc::Signal::CallbackId on_ended =
      app_->Ended().OnNotify([finish] { finish(zb::Fail(std::string(kErrNotStarted))); });
  const wc::Signal::CallbackId on_ctx = ctx->Done().OnNotify([finish, ctx] {
    std::optional<zb::Error> err = ctx->Err();
    finish(zb::Fail(err ? *err : zb::Error(std::string(kErrNotStarted))));
  });
  bool in_time = false;
  {
    const wc::BlockingScope blocking;
    in_time = done.WaitFor(timeout);
  }
  closed_.RemoveOnNotify(on_closed);
  app_->Ended().RemoveOnNotify(on_ended);
  ctx->Done().RemoveOnNotify(on_ctx);
  if (!in_time) {
    finish(zb::Fail(std::string(kErrEvalTimeout)));
    // The script may still run; its answer is not wanted.
    app_->Post([outcome] { g_cancellable_cancel(outcome->cancellable); });
  }
  std::lock_guard lk(outcome->mu);
  return std::move(*outcome->result);
}

void Window::LoadURL(std::string url) {
  app_->Post([self = shared_from_this(), url = std::move(url)] {
    if (self->native_->view != nullptr) webkit_web_view_load_uri(self->native_->view, url.c_str());
  });
}

void Window::LoadHTML(std::string html, std::string base_url) {
  app_->Post([self = shared_from_this(), html = std::move(html), base_url = std::move(base_url)] {
    if (self->native_->view != nullptr) webkit_web_view_load_html(self->native_->view, html.c_str(), base_url.c_str());
  });
}

void Window::Reload() {
  app_->Post([self = shared_from_this()] {
    if (self->native_->view != nullptr) webkit_web_view_reload(self->native_->view);
  });
}

void Window::Focus() {
  app_->Post([self = shared_from_this()] {
    GtkWidget* w = self->native_->window;
    if (w == nullptr) return;
    gtk_widget_show(w);
    gtk_window_deiconify(GTK_WINDOW(w));
    gtk_window_present_with_time(GTK_WINDOW(w), GDK_CURRENT_TIME);
  });
}

void Window::Close() {
  app_->Post([self = shared_from_this()] {
    if (self->native_->window != nullptr) gtk_widget_destroy(self->native_->window);
  });
}

// --- The application --------------------------------------------------------------

zb::Result<std::shared_ptr<Application>> Application::New(Options options) {
  if (!gtk_init_check(nullptr, nullptr)) return zb::Fail(std::string(kErrNoDisplay));
  // Every window, the shell's and the browser's, is made through an
  // application, so the engine is loaded here, once.
  if (auto loaded = engine::Load(); !loaded) return zb::Fail(loaded.error());
  return std::shared_ptr<Application>(new Application(std::move(options)));
}

Application::Application(Options options)
    : options_(std::move(options)),
      runner_(options_.runner ? *options_.runner : wc::DefaultRunner()),
      ui_thread_(std::this_thread::get_id()) {}

Application::~Application() = default;

void Application::Run() {
  if (!quitting_.load()) gtk_main();
  quitting_ = true;
  ended_.Notify();
}

void Application::Quit() {
  if (quitting_.exchange(true)) return;
  // gtk_main_quit belongs to the loop's thread.
  g_idle_add_full(G_PRIORITY_HIGH, &LoopJob::Run, new LoopJob{[] { gtk_main_quit(); }}, &LoopJob::Free);
}

bool Application::Post(std::function<void()> job) {
  if (quitting_.load()) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, &LoopJob::Run, new LoopJob{std::move(job)}, &LoopJob::Free);
  return true;
}

bool Application::OnUIThread() const { return std::this_thread::get_id() == ui_thread_; }

bool Application::RunOnUI(const std::function<void()>& job) {
  if (OnUIThread()) {
    job();
    return true;
  }
  const wc::Signal done;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  if (!Post([&job, done, ran] {
        job();
        ran->store(true);
        done.Notify();
      })) {
    return false;
  }
  const wc::Signal::CallbackId on_ended = ended_.OnNotify([done] { done.Notify(); });
  {
    const wc::BlockingScope blocking;
    done.Wait();
  }
  ended_.RemoveOnNotify(on_ended);
  // A job the loop dropped never ran; one that did ran to its end before
  // the loop could end.
  return ran->load();
}

zb::Result<WindowPtr> Application::NewWindow(WindowOptions options) {
  auto window = std::shared_ptr<Window>(new Window(shared_from_this(), std::move(options)));
  bool made = false;
  const bool ran = RunOnUI([&] {
    Window::Native& n = *window->native_;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const WindowOptions& o = window->options_;
    if (!o.message_origins.empty()) {
      // The channel lives in the host's world only, and its script is put
      // into the top-level page of the allowed origins only.
      std::vector<std::string> patterns;
      for (const std::string& origin : o.message_origins) patterns.push_back(InjectionPattern(origin));
      std::vector<const gchar*> allow;
      for (const std::string& p : patterns) allow.push_back(p.c_str());
      allow.push_back(nullptr);
      const std::string handler(kMessageHandlerName);
      const std::string world(kHostWorldName);
      g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                       G_CALLBACK(&WindowSignals::ScriptMessage), window.get());
      webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str());
      std::string marks = "{";
      for (const auto& [name, value] : o.document_marks) {
        if (marks.size() > 1) marks += ',';
        marks += QuotedJSON(name) + ":" + QuotedJSON(value);
      }
      marks += "}";
      std::string script(kBridgeScript);
      script.replace(script.find("MARKS"), 5, marks);
      WebKitUserScript* bridge = webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                  world.c_str(), allow.data(), nullptr);
      webkit_user_content_manager_add_script(content, bridge);
      webkit_user_script_unref(bridge);
      if (!o.page_start_script.empty()) {
        WebKitUserScript* start =
            webkit_user_script_new(o.page_start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
        webkit_user_content_manager_add_script(content, start);
        webkit_user_script_unref(start);
      }
    }
    n.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (o.background) {
      const GdkRGBA rgba{(*o.background)[0] / 255.0, (*o.background)[1] / 255.0, (*o.background)[2] / 255.0, 1.0};
      webkit_web_view_set_background_color(n.view, &rgba);
    }
    n.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(n.window);
    gtk_window_set_title(gw, o.title.c_str());
    gtk_widget_set_name(n.window, o.name.c_str());
    const Geometry g = window->CurrentGeometry();
    gtk_window_set_default_size(gw, g.width, g.height);
    if (g.x >= 0 && g.y >= 0) gtk_window_move(gw, g.x, g.y);
    if (g.maximised) gtk_window_maximize(gw);
    if (o.fullscreen_above) {
      gtk_window_set_keep_above(gw, TRUE);
      gtk_window_set_skip_taskbar_hint(gw, TRUE);
      gtk_window_fullscreen(gw);
    }
    n.normal = g;
    n.normal.maximised = false;
    gtk_container_add(GTK_CONTAINER(n.window), GTK_WIDGET(n.view));
    // The loop holds the window until it is destroyed.
    auto* hold = new WindowPtr(window);
    g_signal_connect(n.window, "destroy", G_CALLBACK(&WindowSignals::Destroy), window.get());
    g_object_set_data_full(G_OBJECT(n.window), "quillnest-window", hold,
                           [](gpointer data) { delete static_cast<WindowPtr*>(data); });
    g_signal_connect(n.window, "delete-event", G_CALLBACK(&WindowSignals::Delete), window.get());
    g_signal_connect(n.window, "show", G_CALLBACK(&WindowSignals::Show), window.get());
    g_signal_connect(n.window, "hide", G_CALLBACK(&WindowSignals::Hide), window.get());
    g_signal_connect(n.window, "window-state-event", G_CALLBACK(&WindowSignals::State), window.get());
    g_signal_connect(n.window, "configure-event", G_CALLBACK(&WindowSignals::Configure), window.get());
    if (!o.url.empty()) webkit_web_view_load_uri(n.view, o.url.c_str());
    gtk_widget_show_all(n.window);
    made = true;
  });
  if (!ran || !made) return zb::Fail(std::string(kErrNotStarted));
  return window;
}

}  // namespace quillnest::desktop::shell
