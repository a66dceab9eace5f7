// Browser windows on WebKitGTK 4.1.
#include "pkg/desktop/browser/webkit/web_window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <map>
#include <optional>

#include "pkg/desktop/browser/urls.h"
#include "pkg/desktop/shell/shell.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

namespace quillnest::desktop::browser {

namespace zb = zarvo::base;

namespace {

// The host's script, in a world of its own that the page's scripts cannot
// reach: it forwards the messages meant for the host (those whose text
// begins with the prefix), says when the page has first painted and
// where it was scrolled to.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.quillnestBrowser;
  const prefix = PREFIX;
  window.addEventListener('message', (e) => {
    const d = e.data;
    if (!d || typeof d !== 'object' || d.quillnestRaw !== true || typeof d.text !== 'string') return;
    if (!d.text.startsWith(prefix)) return;
    channel.postMessage(d.text);
  });
  const painted = () => requestAnimationFrame(() => channel.postMessage(prefix + JSON.stringify({type: 'painted'})));
  // The scroll position, a moment after the user stops scrolling.
  let settle = 0;
  window.addEventListener('scroll', () => {
    clearTimeout(settle);
    settle = setTimeout(() => channel.postMessage(prefix + JSON.stringify({type: 'page-state',
      payload: {scrollX: Math.round(window.scrollX), scrollY: Math.round(window.scrollY)}})), 200);
  }, {passive: true});
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', painted, {once: true});
  else painted();
})();)JS";

// The handler is registered in this world and the bridge script is injected into it; with two
// different names the script would find no handler.
constexpr std::string_view kWorldName = "quillnest-browser";
// The bridge script spells this name out, so the two must change together.
constexpr std::string_view kHandlerName = "quillnestBrowser";

// `s` as a JSON string, quotes included. It serves for message payloads and for pasting the prefix
// into the bridge script, where a JSON string is a valid literal.
std::string Quoted(std::string_view s) {
  std::string out;
  zb::AppendJSONQuoted(out, s);
  return out;
}

// A value handed from the UI thread to a waiting job.
template <class T>
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;  // guarded by mu
  void Put(T v) {
    {
      std::lock_guard lk(mu);
      value = std::move(v);
    }
    // Notified after the lock is released, so the woken waiter does not run straight into it.
    cv.notify_all();
  }
  // Empty when `d` runs out first. The predicate covers a Put that came before the wait as well as
  // spurious wake-ups. Users share the object through a shared_ptr, so a Put after the timeout
  // still has somewhere to write.
  std::optional<T> Wait(wc::Duration d) {
    std::unique_lock lk(mu);
    const wc::BlockingScope blocking;
    cv.wait_for(lk, d, [this] { return value.has_value(); });
    return value;
  }
};

// The one data manager of each profile folder, made on first use and kept
// for the process's life, so that every window of an instance (and the
// hidden one that reads its cookies) sees one cookie store, session
// cookies included. UI thread only.
WebKitWebsiteDataManager* DataManagerFor(const std::string& profile_dir, const std::string& cache_dir) {
  static auto* managers = new std::map<std::string, WebKitWebsiteDataManager*>();  // never destroyed
  // The profile folder alone is the key: `cache_dir` matters to the call that makes the manager,
  // and later calls for the same folder get that one whatever they pass.
  auto it = managers->find(profile_dir);
  if (it != managers->end()) return it->second;
  WebKitWebsiteDataManager* m = webkit_website_data_manager_new("base-data-directory", profile_dir.c_str(),
                                                                "base-cache-directory", cache_dir.c_str(), nullptr);
  const std::string cookies = profile_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(m), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The map keeps the reference that the constructor returned; a window adds one of its own.
  managers->emplace(profile_dir, m);
  return m;
}

}  // namespace

// The GTK side of a window, used on the UI thread. What other threads may read, such as the title,
// history and place, is kept in WebWindow under mu_ instead. `window` and `view` become null in
// Destroy, and posted jobs test for that before they use them.
struct WebWindow::Native {
  GtkWidget* window = nullptr;
  // Borrowed: the GTK window contains the view and keeps it alive.
  WebKitWebView* view = nullptr;
  WebKitWebsiteDataManager* data = nullptr;
  // Navigation accounting, UI thread only.
  std::uint64_t next_nav_id = 0;
  // Counts commands from 1, so that token 0 can mean a load no command asked for.
  std::uint64_t next_token = 0;
  std::uint64_t current_nav_id = 0;
  std::uint64_t waiting_token = 0;  // a command that has not started a load yet
  // The timer armed by Command, or 0 when none is armed.
  guint no_nav_source = 0;
  // The outcome fields are set by LoadFailed, read when the load finishes and cleared when the
  // next one starts.
  bool failed = false;
  bool cancelled = false;
  std::int32_t error_code = 0;
  std::string failing_uri;
  bool iconified = false;
};

// What GTK and WebKit call; `data` is the WebWindow, which the GTK window
// holds until it is destroyed.
struct WebWindowSignals {
  // Numbers a load when it starts and reports its redirects and its end under the same id. The
  // reports capture copies of the values, because Native may have moved on to another load by the
  // time they run.
  static void LoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    WebWindow::Native& n = *w->native_;
    switch (event) {
      case WEBKIT_LOAD_STARTED: {
        // Ids begin at 1, which leaves 0 for the report that no navigation started.
        n.current_nav_id = ++n.next_nav_id;
        // Takes the waiting token, so one command marks one load. After a command with token 4 the
        // load is reported as id 1, token 4; a link clicked next gives id 2, token 0.
        const std::uint64_t token = std::exchange(n.waiting_token, 0);
        if (n.no_nav_source != 0) {
          // The load has begun, so the "no navigation" report is off. Removing the source also
          // frees the Wait it carries.
          g_source_remove(n.no_nav_source);
          n.no_nav_source = 0;
        }
        n.failed = false;
        n.cancelled = false;
        n.error_code = 0;
        n.failing_uri.clear();
        const NavStarting e{n.current_nav_id, token, false, true};
        w->Report([w, e] {
          if (w->events_.on_starting) w->events_.on_starting(e);
        });
        break;
      }
      case WEBKIT_LOAD_REDIRECTED: {
        // Same id as the start and no token, since a redirect continues the load and answers no
        // new command.
        const NavStarting e{n.current_nav_id, 0, true, true};
        w->Report([w, e] {
          if (w->events_.on_starting) w->events_.on_starting(e);
        });
        break;
      }
      case WEBKIT_LOAD_COMMITTED: break;
      case WEBKIT_LOAD_FINISHED: {
        // A load replaced by another is not over: the other one is.
        if (n.cancelled) break;
        // Stored before the completion is reported, so a host that calls Title() in answer to it
        // gets this page's title.
        KeepTitle(view, nullptr, data);
        const char* uri = webkit_web_view_get_uri(view);
        // A failed load reports the address that failed and the error's code; a good one reports
        // the view's address and code 0.
        NavCompleted e{n.current_nav_id, n.failed ? n.failing_uri : std::string(uri != nullptr ? uri : ""), !n.failed,
                       n.failed ? n.error_code : 0};
        w->Report([w, e = std::move(e)] {
          if (w->events_.on_completed) w->events_.on_completed(e);
        });
        break;
      }
    }
  }
  // Notes the outcome and reports nothing itself: WebKit sends the finished event after this
  // signal, and LoadChanged reports from there. A cancelled load is marked separately so that its
  // finished event is passed over.
  static gboolean LoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    WebWindow::Native& n = *w->native_;
    n.failed = true;
    n.cancelled = error != nullptr && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    n.error_code = error != nullptr && error->code != 0 ? error->code : 0;
    n.failing_uri = failing_uri != nullptr ? failing_uri : "";
    return TRUE;  // no error page: the host reports the failure
  }
  // The title and the history the host reads are kept as the view changes
  // them, so that reading them never waits for this thread.
  static void KeepTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const char* title = webkit_web_view_get_title(view);
    std::lock_guard lk(w->mu_);
    w->title_ = title != nullptr ? title : "";
  }
  static void KeepHistory(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    WebKitWebView* view = w->native_->view;
    // The view pointer is already null once Destroy has run.
    if (view == nullptr) return;
    // Asked before the lock is taken, so mu_ is not held during calls into WebKit.
    const HistoryState h{webkit_web_view_can_go_back(view) != 0, webkit_web_view_can_go_forward(view) != 0};
    std::lock_guard lk(w->mu_);
    w->history_ = h;
  }
  // Wraps the title in the form of a page message, so the host receives it through on_message like
  // those from the bridge script. A missing address or title becomes an empty string.
  static void NotifyTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = webkit_web_view_get_title(view);
    std::string message = std::string(kMessagePrefix) + R"({"type":"page-info","payload":{"url":)" +
                          Quoted(uri != nullptr ? uri : "") + R"(,"title":)" + Quoted(title != nullptr ? title : "") +
                          "}}";
    w->Report([w, message = std::move(message)] {
      if (w->events_.on_message) w->events_.on_message(message);
    });
  }
  // The address can change without a load, for example through history.pushState or a fragment
  // link, and no load event tells of that.
  static void NotifyURI(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || *uri == '\0') return;
    std::string message = std::string(kMessagePrefix) + R"({"type":"navigated","payload":{"url":)" + Quoted(uri) + "}}";
    w->Report([w, message = std::move(message)] {
      if (w->events_.on_message) w->events_.on_message(message);
    });
  }
  static void ScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts strings, so a value of another type is dropped.
    if (value == nullptr || !jsc_value_is_string(value)) return;
    // The returned text belongs to the caller: it is copied into the message and freed before the
    // report is queued.
    gchar* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    w->Report([w, message = std::move(message)] {
      if (w->events_.on_message) w->events_.on_message(message);
    });
  }
  // The page asks for a new window (a link to another target,
  // window.open): the host decides what to load, in this window; no window
  // is made here.
  static GtkWidget* Create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    std::string message = std::string(kMessagePrefix) + R"({"type":"new-tab","payload":{"url":)" +
                          Quoted(uri != nullptr ? uri : "") + "}}";
    w->Report([w, message = std::move(message)] {
      if (w->events_.on_message) w->events_.on_message(message);
    });
    // Null tells WebKit that no view was made for the request.
    return nullptr;
  }
  // Serves both the configure signal and State, which passes a null event; the place is therefore
  // read from the window and not from the event.
  static gboolean Configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    WindowPlace p;
    gtk_window_get_position(GTK_WINDOW(widget), &p.x, &p.y);
    gtk_window_get_size(GTK_WINDOW(widget), &p.width, &p.height);
    p.maximised = gtk_window_is_maximized(GTK_WINDOW(widget));
    // GTK's position is replaced while the window is iconified; the size is kept as read.
    if (w->native_->iconified) p.x = p.y = -32000;
    {
      std::lock_guard lk(w->mu_);
      w->place_ = p;
    }
    w->Report([w] {
      if (w->events_.on_geometry) w->events_.on_geometry();
    });
    // FALSE lets GTK's own handling of the event go on.
    return FALSE;
  }
  static gboolean State(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    // The flag is set before Configure runs, so that the stored place and the geometry report
    // already reflect it. Restoring takes the same path and brings the real position back.
    w->native_->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return Configure(widget, nullptr, data);
  }
  // Reports the user's wish to close and returns FALSE, on which GTK destroys the window and
  // Destroy runs. Close() destroys the window directly, with no delete-event and hence no closing
  // report.
  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->Report([w] {
      if (w->events_.on_closing) w->events_.on_closing();
    });
    return FALSE;
  }
  static void Destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    WebWindow::Native& n = *w->native_;
    // The timer goes first. Its Wait holds a reference to this WebWindow, which is released along
    // with the source.
    if (n.no_nav_source != 0) g_source_remove(n.no_nav_source);
    n.no_nav_source = 0;
    n.window = nullptr;
    n.view = nullptr;
    // Gives back this window's own reference; the manager lives on in the map of DataManagerFor.
    if (n.data != nullptr) g_object_unref(n.data);
    n.data = nullptr;
    // Closed() is read from other threads, so the flag is set under the lock, after the pointers
    // are cleared.
    std::lock_guard lk(w->mu_);
    w->closed_ = true;
  }
};

WebWindow::WebWindow(std::shared_ptr<shell::Application> app, WebWindowOptions options, WebWindowEvents events)
    : app_(std::move(app)),
      options_(std::move(options)),
      events_(std::move(events)),
      native_(std::make_unique<Native>()) {}

// Defined here because Native is a complete type in this place, which the unique_ptr needs to
// destroy it.
WebWindow::~WebWindow() = default;

// Builds the window on the UI thread and hands it out when that is done. The job captures locals
// by reference, which relies on RunOnUI returning after the job has run. It fails with
// kErrNotBound without an application and with kErrNotStarted if the job did not run.
zb::Result<std::shared_ptr<WebWindow>> WebWindow::New(std::shared_ptr<shell::Application> app, WebWindowOptions options,
                                                      WebWindowEvents events) {
  if (!app) return zb::Fail(std::string(kErrNotBound));
  auto w = std::shared_ptr<WebWindow>(new WebWindow(app, std::move(options), std::move(events)));
  bool made = false;
  const bool ran = app->RunOnUI([&] {
    Native& n = *w->native_;
    const WebWindowOptions& o = w->options_;
    // Without a cache folder the cache goes into the profile folder.
    const std::string cache = o.cache_dir.empty() ? o.profile_dir : o.cache_dir;
    n.data = DataManagerFor(o.profile_dir, cache);
    // This reference is the window's own, and Destroy drops it.
    g_object_ref(n.data);
    const ProxySettings proxy = ProxyFromArgs(o.browser_args);
    // System mode leaves the manager as it is. The manager belongs to the profile and not to this
    // window, so a proxy set here holds for the profile's other windows too.
    if (proxy.mode == ProxySettings::Mode::kNone) {
      webkit_website_data_manager_set_network_proxy_settings(n.data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    } else if (proxy.mode == ProxySettings::Mode::kCustom) {
      const std::string uri = proxy.uri.find("://") == std::string::npos ? "http://" + proxy.uri : proxy.uri;
      WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(n.data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
      webkit_network_proxy_settings_free(settings);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(n.data);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (o.page_scripts) {
      const std::string handler(kHandlerName);
      const std::string world(kWorldName);
      // Connected before the handler is registered, so that no early message is missed.
      g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                       G_CALLBACK(&WebWindowSignals::ScriptMessage), w.get());
      webkit_user_content_manager_register_script_message_handler_in_world(content, handler.c_str(), world.c_str());
      std::string script(kBridgeScript);
      // Replaces the upper-case word, six letters long, with the quoted prefix. The search is
      // case-sensitive, so the script's own variable `prefix` is left alone.
      script.replace(script.find("PREFIX"), 6, Quoted(kMessagePrefix));
      // Injected at document start, so the message listener is in place before the page's own
      // scripts run, and in the top frame alone.
      WebKitUserScript* bridge = webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                  world.c_str(), nullptr, nullptr);
      webkit_user_content_manager_add_script(content, bridge);
      webkit_user_script_unref(bridge);
    }
    n.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    // The view holds its own references to both objects, so the ones from their creation are given
    // back.
    g_object_unref(content);
    g_object_unref(context);
    n.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(n.window);
    gtk_window_set_title(gw, o.title.c_str());
    gtk_widget_set_name(n.window, o.name.c_str());
    gtk_window_set_decorated(gw, o.decorated);
    if (!o.decorated || o.hidden) gtk_window_set_skip_taskbar_hint(gw, TRUE);
    // A size below 1 falls back to the default: an empty rectangle opens at 1024 by 768.
    const int width = o.rect.width < 1 ? 1024 : o.rect.width;
    const int height = o.rect.height < 1 ? 768 : o.rect.height;
    gtk_window_set_default_size(gw, width, height);
    gtk_window_move(gw, o.rect.x, o.rect.y);
    if (o.maximised) gtk_window_maximize(gw);
    gtk_container_add(GTK_CONTAINER(n.window), GTK_WIDGET(n.view));
    {
      std::lock_guard lk(w->mu_);
      // Gives Place() an answer before the first configure event arrives.
      w->place_ = WindowPlace{o.rect.x, o.rect.y, width, height, o.maximised};
    }
    // The GTK window owns a shared reference to the WebWindow and frees it with its own data. That
    // keeps the plain pointer passed to the signals below valid while the window lives, even if
    // the caller has dropped its own.
    auto* hold = new WebWindowPtr(w);
    g_object_set_data_full(G_OBJECT(n.window), "quillnest-browser-window", hold,
                           [](gpointer data) { delete static_cast<WebWindowPtr*>(data); });
    g_signal_connect(n.window, "destroy", G_CALLBACK(&WebWindowSignals::Destroy), w.get());
    g_signal_connect(n.window, "delete-event", G_CALLBACK(&WebWindowSignals::Delete), w.get());
    g_signal_connect(n.window, "configure-event", G_CALLBACK(&WebWindowSignals::Configure), w.get());
    g_signal_connect(n.window, "window-state-event", G_CALLBACK(&WebWindowSignals::State), w.get());
    g_signal_connect(n.view, "load-changed", G_CALLBACK(&WebWindowSignals::LoadChanged), w.get());
    g_signal_connect(n.view, "load-failed", G_CALLBACK(&WebWindowSignals::LoadFailed), w.get());
    g_signal_connect(n.view, "notify::title", G_CALLBACK(&WebWindowSignals::KeepTitle), w.get());
    g_signal_connect(webkit_web_view_get_back_forward_list(n.view), "changed",
                     G_CALLBACK(&WebWindowSignals::KeepHistory), w.get());
    if (o.page_scripts) {
      // Connected after KeepTitle. Handlers run in the order of connection, so the stored title is
      // new before the message about it goes out.
      g_signal_connect(n.view, "notify::title", G_CALLBACK(&WebWindowSignals::NotifyTitle), w.get());
      g_signal_connect(n.view, "notify::uri", G_CALLBACK(&WebWindowSignals::NotifyURI), w.get());
      g_signal_connect(n.view, "create", G_CALLBACK(&WebWindowSignals::Create), w.get());
    }
    // Showing a GTK window does not show its children, so the view is made visible here and the
    // window's own visibility is left to decide.
    gtk_widget_show(GTK_WIDGET(n.view));
    // This first load does not go through Command, so its start is reported with token 0.
    if (!o.url.empty()) webkit_web_view_load_uri(n.view, o.url.c_str());
    // A window laid over the page waits for the host to show it.
    if (!o.hidden && o.decorated) gtk_widget_show(n.window);
    made = true;
  });
  if (!ran || !made) return zb::Fail(std::string(shell::kErrNotStarted));
  return w;
}

// Takes host callbacks off the UI thread: the report is queued, and a drain job is started if none
// is running. `draining_` is tested and set under one lock, so one job drains at a time and
// reports reach the host in the order they were made.
void WebWindow::Report(std::function<void()> report) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    reports_.push_back(std::move(report));
    start = !draining_;
    draining_ = true;
  }
  // The job's shared reference also keeps alive the plain pointer that the queued reports capture.
  if (start) app_->Runner().Go([self = shared_from_this()] { self->DrainReports(); });
}

void WebWindow::DrainReports() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      if (reports_.empty()) {
        // Cleared under the same lock that found the queue empty, so a report added right after
        // starts a new job and is not left lying.
        draining_ = false;
        return;
      }
      batch.swap(reports_);
    }
    // Run without the lock, so a report may call Title() or lead to further reports, which the
    // next round picks up.
    for (auto& r : batch) r();
  }
}

// Runs one command on the UI thread and gives it a token. If a load follows, LoadChanged reports
// the token with its start. If not, a start with id 0 and the last flag false is reported instead:
// at once for a history move that has nowhere to go, otherwise after kNoNavigationWait.
void WebWindow::Command(std::function<void(Native&)> issue, bool history_move, bool forward) {
  app_->Post([self = shared_from_this(), issue = std::move(issue), history_move, forward] {
    Native& n = *self->native_;
    if (n.view == nullptr) return;
    // Counted before the history check, so a move that is turned down uses up a number too and
    // tokens follow the order of the commands.
    const std::uint64_t token = ++n.next_token;
    auto no_navigation = [self, token] {
      const NavStarting e{0, token, false, false};
      self->Report([self, e] {
        if (self->events_.on_starting) self->events_.on_starting(e);
      });
    };
    if (history_move && !(forward ? webkit_web_view_can_go_forward(n.view) : webkit_web_view_can_go_back(n.view))) {
      no_navigation();
      return;
    }
    // Set before the command is issued, so that the start it causes finds the token. A newer
    // command takes over both token and timer: with 4 and then 5 issued before a load starts, that
    // load reports 5.
    n.waiting_token = token;
    if (n.no_nav_source != 0) g_source_remove(n.no_nav_source);
    struct Wait {
      std::shared_ptr<WebWindow> self;
      std::uint64_t token;
      std::function<void()> report;
    };
    n.no_nav_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT,
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(kNoNavigationWait).count()),
        [](gpointer data) -> gboolean {
          auto* wait = static_cast<Wait*>(data);
          Native& n = *wait->self->native_;
          // GLib drops this source when the callback returns, so its id must not stay behind for a
          // later g_source_remove.
          n.no_nav_source = 0;
          // Reports just when this command is still the one waiting, and clears the token so that
          // a later load is not credited to it.
          if (n.waiting_token == wait->token) {
            n.waiting_token = 0;
            wait->report();
          }
          return G_SOURCE_REMOVE;
        },
        new Wait{self, token, no_navigation}, [](gpointer data) { delete static_cast<Wait*>(data); });
    issue(n);
  });
}

// The address is captured by value, because the job runs after the caller's string may be gone.
void WebWindow::LoadURL(const std::string& url) {
  Command([url](Native& n) { webkit_web_view_load_uri(n.view, url.c_str()); }, false, false);
}

void WebWindow::GoBack() {
  Command([](Native& n) { webkit_web_view_go_back(n.view); }, true, false);
}

void WebWindow::GoForward() {
  Command([](Native& n) { webkit_web_view_go_forward(n.view); }, true, true);
}

void WebWindow::Reload() {
  Command([](Native& n) { webkit_web_view_reload(n.view); }, false, false);
}

void WebWindow::Show() {
  // The window is tested inside the job, as it may be destroyed between posting and running.
  app_->Post([self = shared_from_this()] {
    if (self->native_->window != nullptr) gtk_widget_show(self->native_->window);
  });
}

void WebWindow::Hide() {
  app_->Post([self = shared_from_this()] {
    if (self->native_->window != nullptr) gtk_widget_hide(self->native_->window);
  });
}

void WebWindow::Move(const Rect& rect) {
  app_->Post([self = shared_from_this(), rect] {
    GtkWidget* w = self->native_->window;
    if (w == nullptr) return;
    gtk_window_move(GTK_WINDOW(w), rect.x, rect.y);
    // Without a positive width and height the window moves and keeps its size: {10, 20, 0, 0}
    // changes the position alone.
    if (rect.width > 0 && rect.height > 0) gtk_window_resize(GTK_WINDOW(w), rect.width, rect.height);
  });
}

// Destroying the window runs Destroy, which clears the pointer, so a second Close does nothing.
void WebWindow::Close() {
  app_->Post([self = shared_from_this()] {
    if (self->native_->window != nullptr) gtk_widget_destroy(self->native_->window);
  });
}

std::string WebWindow::Title() {
  std::lock_guard lk(mu_);
  return title_;
}

// Unlike Title(), asks the view itself and waits for the UI thread. The caller must not hold mu_,
// since signal handlers on that thread take it. The result is empty when the window is gone, the
// view has no address or the job did not run.
std::string WebWindow::SourceURL() {
  std::string uri;
  app_->RunOnUI([&] {
    if (native_->view == nullptr) return;
    const char* u = webkit_web_view_get_uri(native_->view);
    if (u != nullptr) uri = u;
  });
  return uri;
}

HistoryState WebWindow::History() {
  std::lock_guard lk(mu_);
  return history_;
}

void WebWindow::RunScript(const std::string& script) {
  app_->Post([self = shared_from_this(), script] {
    if (self->native_->view == nullptr) return;
    // No world is named, so the script runs among the page's own scripts. No callback is given
    // either, so its result and errors are dropped.
    webkit_web_view_evaluate_javascript(self->native_->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

WindowPlace WebWindow::Place() {
  std::lock_guard lk(mu_);
  return place_;
}

bool WebWindow::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// Asks on the UI thread and waits here for the answer. It must be called from another thread: the
// callback needs the UI loop, and blocking that loop would hold the answer back until kCookieWait
// ran out.
zb::Result<std::vector<domain::BrowserCookieEntry>> WebWindow::ReadCookies() {
  using Answer = zb::Result<std::vector<domain::BrowserCookieEntry>>;
  auto handoff = std::make_shared<Handoff<Answer>>();
  const bool posted = app_->Post([self = shared_from_this(), handoff] {
    if (self->native_->data == nullptr) return handoff->Put(zb::Fail(std::string(kErrWindowNil)));
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(self->native_->data);
    struct Pending {
      std::shared_ptr<Handoff<Answer>> handoff;
    };
    webkit_cookie_manager_get_all_cookies(
        manager, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes over the Pending passed as plain user data, so it is freed on the error path as
          // well.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error != nullptr) {
            std::string message = error->message != nullptr ? error->message : "unknown error";
            g_error_free(error);
            return pending->handoff->Put(zb::Fail(message));
          }
          std::vector<domain::BrowserCookieEntry> out;
          for (GList* l = list; l != nullptr; l = l->next) {
            auto* c = static_cast<SoupCookie*>(l->data);
            const char* name = soup_cookie_get_name(c);
            const char* value = soup_cookie_get_value(c);
            const char* domain = soup_cookie_get_domain(c);
            const char* path = soup_cookie_get_path(c);
            // A std::string cannot be made from null, so a cookie lacking one of the four is
            // skipped.
            if (name == nullptr || value == nullptr || domain == nullptr || path == nullptr) continue;
            domain::BrowserCookieEntry e;
            e.Name = name;
            e.Value = value;
            e.Domain = domain;
            e.Path = path;
            // A session cookie has no expiry and leaves the field untouched; a time at or before
            // 1970 is stored as 0.
            if (GDateTime* expires = soup_cookie_get_expires(c); expires != nullptr) {
              const gint64 at = g_date_time_to_unix(expires);
              e.Expires = at > 0 ? at : 0;
            }
            e.HttpOnly = soup_cookie_get_http_only(c);
            e.Secure = soup_cookie_get_secure(c);
            switch (soup_cookie_get_same_site_policy(c)) {
              case SOUP_SAME_SITE_POLICY_NONE: e.SameSite = "None"; break;
              case SOUP_SAME_SITE_POLICY_LAX: e.SameSite = "Lax"; break;
              case SOUP_SAME_SITE_POLICY_STRICT: e.SameSite = "Strict"; break;
            }
            out.push_back(std::move(e));
          }
          // Frees the cookies along with the list, which is possible because the entries hold
          // copies of the strings.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          pending->handoff->Put(std::move(out));
        },
        new Pending{handoff});
  });
  // A job that was not posted will put no answer, so waiting would just use up the time limit.
  if (!posted) return zb::Fail(std::string(shell::kErrNotStarted));
  std::optional<Answer> got = handoff->Wait(kCookieWait);
  if (!got) return zb::Fail(std::string(kErrCookieTimeout));
  return std::move(*got);
}

// Works like ReadCookies and likewise must be called off the UI thread. A closed window, a cookie
// that could not be made, a store error and a timeout all come back as false.
bool WebWindow::WriteCookie(const domain::BrowserCookieEntry& entry) {
  auto handoff = std::make_shared<Handoff<bool>>();
  const bool posted = app_->Post([self = shared_from_this(), handoff, entry] {
    if (self->native_->data == nullptr) return handoff->Put(false);
    // An empty path becomes "/", and a maximum age of -1 makes a session cookie until an expiry is
    // set below.
    SoupCookie* c = soup_cookie_new(entry.Name.c_str(), entry.Value.c_str(), entry.Domain.c_str(),
                                    entry.Path.empty() ? "/" : entry.Path.c_str(), -1);
    if (c == nullptr) return handoff->Put(false);
    // Zero or less leaves a session cookie, which matches the 0 that ReadCookies stores for a time
    // before 1970.
    if (entry.Expires > 0) {
      GDateTime* at = g_date_time_new_from_unix_utc(entry.Expires);
      soup_cookie_set_expires(c, at);
      g_date_time_unref(at);
    }
    soup_cookie_set_http_only(c, entry.HttpOnly);
    soup_cookie_set_secure(c, entry.Secure);
    // Text other than "None" and "Strict", the empty string included, is stored as Lax.
    soup_cookie_set_same_site_policy(c, entry.SameSite == "None"     ? SOUP_SAME_SITE_POLICY_NONE
                                        : entry.SameSite == "Strict" ? SOUP_SAME_SITE_POLICY_STRICT
                                                                     : SOUP_SAME_SITE_POLICY_LAX);
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(self->native_->data);
    struct Pending {
      std::shared_ptr<Handoff<bool>> handoff;
    };
    webkit_cookie_manager_add_cookie(
        manager, c, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          const bool ok = webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
          if (error != nullptr) g_error_free(error);
          pending->handoff->Put(ok);
        },
        new Pending{handoff});
    soup_cookie_free(c);
  });
  if (!posted) return false;
  std::optional<bool> got = handoff->Wait(kCookieWait);
  // A timeout counts as false, although the cookie may still be stored after it.
  return got.value_or(false);
}

}  // namespace quillnest::desktop::browser
