// The desktop window shell: the GTK event loop on the process's main thread,
// a runner of jobs on that thread, and windows that show a page in a web
// view. Nothing here names GTK or WebKit: their headers are costly to parse
// and stay in this folder's sources.
//
// Threads. The loop runs on the thread that created the Application and
// called Run (the main thread); every GTK and WebKit object is touched only
// there. Any other thread reaches it through Post (later, no waiting) or
// RunOnUI (waits for the job). The UI thread never waits on an actor: a raw
// message from a page is handed to a job on the runner, and event and
// geometry callbacks only record and post.
//
// Raw messages. A window opened with message origins carries a script
// message channel of its own, reachable only from its top-level page while
// that page comes from one of those origins. The page posts
// window.postMessage({quillnestRaw: true, text}, location.origin); a
// script in a world of the host's own, which the page's scripts cannot
// reach, forwards the text with the origin the browser stamped on it, and
// whether the page itself (not a frame inside it) sent it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <string_view>
#include <vector>

#include "pkg/desktop/transport/transport_window.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"

namespace wendrel::concurrency {
class Runner;
}

namespace quillnest::desktop::shell {

namespace wc = wendrel::concurrency;

// Fixed texts.
inline constexpr std::string_view kErrNoDisplay = "desktop: no display";
inline constexpr std::string_view kErrNotStarted = "desktop: not started";
inline constexpr std::string_view kErrEvalTimeout = "eval-js timeout";
inline constexpr std::string_view kFmtJSError = "js error: {}";

// How many dispatched events may wait in a window's page at once, handed
// over but not yet run. The page runs them one after another in the order
// they were handed over; keeping a few in flight lets the page work on one
// while the next is on its way, and the bound keeps a page that takes
// nothing from gathering more than these.
inline constexpr int kEventsInFlight = 4;
// How long a script in the page may take.
inline constexpr wc::Duration kEvalTimeout = std::chrono::seconds(5);
// The main window's size when nothing was saved.
inline constexpr int kDefaultWidth = 1280;
inline constexpr int kDefaultHeight = 800;

// The name of the raw message channel and of the host's script world.
inline constexpr std::string_view kMessageHandlerName = "quillnest";
inline constexpr std::string_view kHostWorldName = "quillnest-host";

// Called on a runner job for every raw message a page posted.
using RawMessageHandler = std::function<void(const transport::TransportWindowPtr& window, std::string_view message,
                                             const transport::MessageOrigin& origin)>;

// A window's place and size; width or height below 1: the default size,
// x or y below 0: where the window manager puts it.
struct Geometry {
  int x = -1;
  int y = -1;
  int width = 0;
  int height = 0;
  bool maximised = false;

  friend bool operator==(const Geometry&, const Geometry&) = default;
};

struct WindowOptions {
  std::string name;  // unique per window
  std::string title;
  std::string url;
  Geometry geometry;
  // The origins ("http://127.0.0.1:18080") whose top-level pages may post
  // raw messages; empty: the window has no message channel.
  std::vector<std::string> message_origins;
  // Attributes the host's script puts on the document element of those
  // pages, beside data-quillnest-host="raw".
  std::map<std::string, std::string> document_marks;
  // A script run in those pages before their own scripts, in the page's
  // world (the start-up theme); empty: none.
  std::string page_start_script;
  // The opaque background shown before the page paints, as red, green and
  // blue; unset: the toolkit's.
  std::optional<std::array<std::uint8_t, 3>> background;
  // Covers the whole screen, above the other windows and off the taskbar
  // (the screenshot overlay).
  bool fullscreen_above = false;
};

class Application;
struct WindowSignals;

// One top-level window with a web view. Operations may be called from any
// thread; the callbacks run on the UI thread and must not block.
class Window final : public transport::TransportWindow, public std::enable_shared_from_this<Window> {
 public:
  ~Window() override;

  // Hands the page a script that dispatches the custom event `name` with
  // `data_json` as its detail to its listeners, and returns once it is
  // handed over. The page runs the events of one window in the order they
  // were handed over, and a script of EvalJS after them. While
  // kEventsInFlight events wait in the page, it blocks until the page has
  // run one (or the window or the loop has gone). Never call it on the UI
  // thread.
  void DispatchEvent(std::string_view name, std::string data_json) override;
  std::string Name() const override { return name_; }
  std::function<void()> Subscribe(transport::WindowEventKind kind, std::function<void()> callback) override;

  // Runs `script` in the page (its last expression's value, a promise
  // awaited) and answers the value as JSON text ("null" for undefined).
  // Fails with "js error: <message>", with "eval-js timeout" after
  // `timeout`, with the context's error when it ends first, and with
  // "desktop: not started" once the window has gone. Never on the UI thread.
  zarvo::base::Result<std::string> EvalJS(const wc::ContextPtr& ctx, std::string_view script,
                                          wc::Duration timeout = kEvalTimeout);

  void LoadURL(std::string url);
  // Shows `html` as if it had been loaded from `base_url` (its origin too).
  void LoadHTML(std::string html, std::string base_url);
  void Reload();
  // Shows, un-minimises and raises the window and gives it the focus.
  void Focus();
  // Destroys the window, without asking the closing callbacks.
  void Close();
  // The last known place and size.
  Geometry CurrentGeometry() const;
  // Where the page's top-left corner is on the screen, in root window
  // coordinates (the frame's place plus its decorations); waits for the UI
  // thread, so never call it there. {0, 0} once the window has gone.
  std::pair<int, int> ContentOrigin();
  // Called after every move, resize, maximise and un-maximise.
  void OnGeometryChange(std::function<void(const Geometry&)> callback);
  // Called when the user asks to close the window, before it goes.
  void OnClosing(std::function<void()> callback);
  // Set once the window is destroyed.
  wc::Signal Closed() const { return closed_; }

  struct Native;  // the GTK side, UI thread only

 private:
  friend class Application;
  friend struct WindowSignals;
  Window(std::shared_ptr<Application> app, WindowOptions options);

  void Fire(transport::WindowEventKind kind);
  void SetGeometry(const Geometry& g);
  // Runs on a job: the message is handed to the application's handler.
  void HandleScriptMessage(std::string json);

  const std::shared_ptr<Application> app_;
  const std::string name_;
  const WindowOptions options_;
  const wc::Signal closed_;
  std::unique_ptr<Native> native_;  // touched on the UI thread only

  mutable std::mutex mu_;  // guards everything below
  Geometry geometry_;
  int next_sub_ = 0;
  std::vector<std::tuple<int, transport::WindowEventKind, std::function<void()>>> subs_;
  std::vector<std::function<void(const Geometry&)>> geometry_callbacks_;
  std::vector<std::function<void()>> closing_callbacks_;

  // Events handed to the page and not yet run there. Their completions
  // come on the UI thread, which takes flight_mu_ only to count down.
  std::mutex flight_mu_;  // guards in_flight_
  std::condition_variable flight_cv_;
  int in_flight_ = 0;
};
using WindowPtr = std::shared_ptr<Window>;

class Application : public std::enable_shared_from_this<Application> {
 public:
  struct Options {
    RawMessageHandler raw_message_handler;
    wc::Runner* runner = nullptr;  // null: the process's runner
  };

  // Opens the display. Call on the thread that will run the loop, before
  // any other thread touches GTK. Fails with "desktop: no display" when none
  // can be opened.
  static zarvo::base::Result<std::shared_ptr<Application>> New(Options options);
  ~Application();

  // Runs the loop on the calling thread until Quit.
  void Run();
  // Ends the loop; any thread. Jobs still waiting are dropped, and every
  // wait on the UI thread ends.
  void Quit();
  // Set once the loop has ended.
  wc::Signal Ended() const { return ended_; }

  // Runs `job` on the UI thread, later; false (and the job dropped) once
  // the loop has ended.
  bool Post(std::function<void()> job);
  // Runs `job` on the UI thread and waits for it (at once when called
  // there); false when the loop ended before it ran.
  bool RunOnUI(const std::function<void()>& job);
  bool OnUIThread() const;

  // Creates and shows a window. Any thread but the UI thread's callbacks.
  zarvo::base::Result<WindowPtr> NewWindow(WindowOptions options);

  wc::Runner& Runner() const { return runner_; }
  const RawMessageHandler& MessageHandler() const { return options_.raw_message_handler; }

 private:
  explicit Application(Options options);

  const Options options_;
  wc::Runner& runner_;
  const wc::Signal ended_;
  std::atomic<bool> quitting_{false};
  const std::thread::id ui_thread_;
};

}  // namespace quillnest::desktop::shell
