// The Chromium window operator: browser processes, the DevTools pipe, and
// the ten operations over it.
#include "pkg/browser/chromium/chromium.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::chromium {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace bi = browserinstance;
using zb::Result;
using zb::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Runs browser processes, keyed by instance id, and drives the page of each over a pair of pipes
// that carry NUL-terminated JSON. An Operator method finds or launches a Browser, holds its op_mu_
// and sends protocol calls; a reader job parses what comes back, completes the matching call or
// fires the matching waiters, and wakes them through one condition variable. Waiters are armed
// before the call that causes their event, because the event can arrive before that call's answer.
// The operator's own mutex covers its two maps, while launches and page loads run outside it.
constexpr std::chrono::seconds kCallTimeout{10};
// The refusals in Operator::Use spell this out as "within 10s", so the text and the value have to
// change together.
constexpr std::chrono::seconds kNavigationWait{10};

// Reads the page: address, title, the elements an agent can act on and the
// headings that say what the page is about (a crawl takes its text preview
// from the first "h1"), in page order, each tagged with a reference the
// actions find it by again.
constexpr std::string_view kObserveScript = R"JS((() => {
  const sel = 'a,button,input,select,textarea,summary,[role=button],[role=link],[onclick],[contenteditable=true],' +
              'h1,h2,h3,h4,h5,h6';
  const out = [];
  let n = 0;
  for (const el of document.querySelectorAll(sel)) {
    n++;
    const id = 'e' + n;
    el.setAttribute('data-qn-id', id);
    const r = el.getBoundingClientRect();
    out.push({id, tag: el.tagName.toLowerCase(), selector: '[data-qn-id="' + id + '"]',
              text: (el.innerText || el.value || el.getAttribute('aria-label') || '').trim().slice(0, 200),
              type: el.getAttribute('type') || '', href: el.href || '',
              x: r.x, y: r.y, w: r.width, h: r.height});
  }
  return {url: location.href, title: document.title, elements: out};
})())JS";

// Reads leniently: a missing key and a value of another type both give the empty string. Callers
// that need a field, such as the loader or the target id, test for emptiness.
std::string Str(const json::object& o, std::string_view key) {
  if (const json::value* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return "";
}
// The parser stores 5 as int64, 5.5 as double and numbers beyond int64 as uint64. Without all
// three branches a coordinate that happens to be whole would read as 0.
double Num(const json::object& o, std::string_view key) {
  if (const json::value* v = o.if_contains(key)) {
    if (v->is_double()) return v->as_double();
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
  }
  return 0;
}
bool Bool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

// The longest a "wait" waits in the page: below the protocol call's own
// limit, so the call answers instead of timing out.
constexpr int kLongestWait = 9000;
// The most of an element's text a "read" puts into the message.
constexpr std::size_t kReadLimit = 4000;

// What the key events of one key carry.
struct KeySpec {
  // `key` is the name or character the page sees, `code` the physical key, and `text` what gets
  // typed. An empty `text` marks a key that types nothing, which decides the kind of event Use
  // sends.
  std::string key, code, text;
  int virtual_code = 0;
};

// A key by the name the page's key events use ("Enter", "Tab", "a"...).
std::optional<KeySpec> KeyOf(std::string_view name) {
  struct Named {
    std::string_view key;
    int code;
    std::string_view text;
  };
  // Only Enter and Space carry text here; the other named keys act without typing. Enter types a
  // carriage return, which is what lets it submit a form or break a line.
  static constexpr Named kNamed[] = {
      {"Enter", 13, "\r"}, {"Tab", 9, ""},        {"Escape", 27, ""},    {"Backspace", 8, ""},   {"Delete", 46, ""},
      {"ArrowUp", 38, ""}, {"ArrowDown", 40, ""}, {"ArrowLeft", 37, ""}, {"ArrowRight", 39, ""}, {"Home", 36, ""},
      {"End", 35, ""},     {"PageUp", 33, ""},    {"PageDown", 34, ""},  {"Space", 32, " "},
  };
  for (const Named& n : kNamed) {
    if (name == n.key) {
      // The space bar is the one entry whose two names differ: the page sees the key " " but the
      // code "Space".
      return KeySpec{.key = n.key == "Space" ? " " : std::string(n.key),
                     .code = std::string(n.key),
                     .text = std::string(n.text),
                     .virtual_code = n.code};
    }
  }
  // One printable ASCII character.
  if (name.size() == 1 && name[0] >= 0x20 && name[0] < 0x7f) {
    const char c = name[0];
    // Letters share code and number whatever their case: "a" and "A" both give "KeyA" and 65, and
    // differ in key and text. "7" gives "Digit7" and 55. A sign such as "/" gets an empty code and
    // the number 0, but still carries its text.
    const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    std::string code;
    if (up >= 'A' && up <= 'Z')
      code = std::string("Key") + up;
    else if (c >= '0' && c <= '9')
      code = std::string("Digit") + c;
    return KeySpec{.key = std::string(1, c),
                   .code = code,
                   .text = std::string(1, c),
                   .virtual_code = (up >= 'A' && up <= 'Z') || (c >= '0' && c <= '9') ? up : 0};
  }
  return std::nullopt;
}

// The protocol's modifier bits: Alt 1, Control 2, Meta 4, Shift 8.
std::int64_t ModifierBits(const std::vector<std::string>& names) {
  // Bits are or-ed, so a repeated name changes nothing and the order does not matter: {"Ctrl",
  // "Shift"} gives 2 | 8 = 10. A name not listed adds no bit.
  std::int64_t bits = 0;
  for (const std::string& n : names) {
    if (n == "Alt")
      bits |= 1;
    else if (n == "Control" || n == "Ctrl")
      bits |= 2;
    else if (n == "Meta" || n == "Command")
      bits |= 4;
    else if (n == "Shift")
      bits |= 8;
  }
  return bits;
}

// A JavaScript string literal of `s`.
std::string JSString(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// The id becomes a folder name that DeleteProfile removes with everything in it, so it must not be
// able to name another folder. "shop-1.2" passes; "a/b", ".." and the empty id do not.
bool SafeID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    // The cast matters: isalnum is undefined for negative values, which a plain char holding a
    // byte of a non-ASCII character can have.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// A variable that is set but empty counts as no display. Launch then goes headless, as a windowed
// browser could not open.
bool HasDisplay() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (d != nullptr && *d != '\0') || (w != nullptr && *w != '\0');
}

bool PageURL(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("file://") ||
         url == "about:blank";
}

}  // namespace

// The binary has to stay first: Start passes args[0] to execve as the path of the program.
// "--remote-debugging-pipe" makes the browser read commands from descriptor 3 and write answers to
// 4, which is how Start lays them out.
std::vector<std::string> BrowserArgs(const std::string& binary, const std::string& profile_dir,
                                     const domain::BrowserInstanceConfig& cfg, bool headless) {
  std::vector<std::string> args{binary,
                                "--remote-debugging-pipe",
                                "--user-data-dir=" + profile_dir,
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--disable-background-networking",
                                "--disable-gpu",
                                "--disable-component-update",
                                "--disable-sync",
                                "--password-store=basic",
                                "--use-mock-keychain"};
  if (headless) args.emplace_back("--headless=new");
  // Chromium refuses to start its sandbox as root (containers, CI); only
  // there does it run without one.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  // Any mode other than "none" and "custom" adds no flag and leaves the choice of proxy to the
  // browser.
  const std::string mode = bi::EffectiveProxyMode(cfg);
  if (mode == "none") {
    args.emplace_back("--no-proxy-server");
  } else if (mode == "custom") {
    args.emplace_back("--proxy-server=" + cfg.Proxy);
  }
  // An argument without dashes is a page to open. It gives AttachPage a page target to find at
  // start-up.
  args.emplace_back("about:blank");
  return args;
}

// One browser process: the pipe, the calls waiting for their answers, the
// event waiters, and the attached page session. `mu_` guards the maps and
// `closed_`; `op_mu_` serialises the operations on this browser.
class Browser : public std::enable_shared_from_this<Browser> {
 public:
  // Covers a Browser dropped without Shutdown, for example when AttachPage fails inside Start: the
  // process is still killed and reaped, and the write end closed.
  ~Browser() { Kill(); }

  // Forks the browser into a process group of its own, wires the two pipes, starts the reader and
  // attaches to a page. If execve fails the child exits with 127; its pipe ends close, the reader
  // sees end of file, and AttachPage fails instead of waiting out its timeout.
  static Result<std::shared_ptr<Browser>> Start(const std::vector<std::string>& args, const std::string& home) {
    int to_child[2], from_child[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile. A stray copy of the
    // write end in another process would keep the reader from ever seeing end of file.
    if (::pipe2(to_child, O_CLOEXEC) != 0) return zb::Fail(zb::Error("chromium: pipe failed"));
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return zb::Fail(zb::Error("chromium: pipe failed"));
    }
    // Everything the child needs is built before the fork.
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8"};
    // The environment is built from nothing, so the variables of this process do not reach the
    // browser except the three that locate the desktop. HOME is the folder the caller gave, which
    // Launch sets to the profile folder.
    for (const char* keep : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    // These arrays point into the strings of `args` and `env`, so neither may change from here
    // until execve. Building them now also spares the child any allocation: after a fork in a
    // threaded program, another thread's allocator lock could stay held there for good.
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Both sides call setpgid, because either may run first and the group has to exist before Kill
    // signals it by its negative pid.
    const pid_t pid = ::fork();
    if (pid < 0) return zb::Fail(zb::Error("chromium: fork failed"));
    if (pid == 0) {
      // The browser starts with an empty signal mask, not with the signals
      // this thread holds back (SIGPIPE, on a thread that wrote to a pipe).
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setpgid(0, 0);
      // Move the pipe ends above 4 first, so the dup2s below cannot clobber.
      int in = ::fcntl(to_child[0], F_DUPFD, 10);
      // The copies that dup2 places on 0 to 4 do not carry the close-on-exec flag, so they survive
      // execve. All descriptors from 5 up are closed just before it, including these two temporary
      // ones.
      int out = ::fcntl(from_child[1], F_DUPFD, 10);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(in, 3);
      ::dup2(out, 4);
      ::close_range(5, ~0U, 0);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The reader needs weak_from_this, which works only once a shared_ptr owns the object, so it
    // starts here and not in the constructor. It has to run before AttachPage, whose calls wait
    // for answers that the reader delivers.
    auto b = std::shared_ptr<Browser>(new Browser(pid, to_child[1], from_child[0]));
    b->StartReader();
    if (Status st = b->AttachPage(); !st) return zb::Fail(st.error());
    return b;
  }

  // One protocol call; `session` empty for the browser itself.
  Result<json::object> Call(std::string_view method, json::object params, const std::string& session = {},
                            std::chrono::milliseconds timeout = kCallTimeout) {
    // Shared between this call and the reader, so the slot outlives its removal from pending_
    // while the call still reads the answer.
    auto slot = std::make_shared<Pending>();
    std::int64_t id;
    {
      std::lock_guard lk(mu_);
      if (closed_) return zb::Fail(zb::Error("chromium: browser is gone"));
      id = ++next_id_;
      // Registered before the message is written, since the answer may be dispatched before
      // WriteAll returns. An answer whose id is not in the map is thrown away.
      pending_[id] = slot;
    }
    json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = json::serialize(msg);
    // NUL ends a message on the pipe. The serializer escapes control characters within strings, so
    // no NUL can occur earlier in the text.
    text.push_back('\0');
    // mu_ is not held during the write. The write can block on a full pipe, and the reader needs
    // mu_ to go on handling what the browser sends meanwhile.
    if (!WriteAll(text)) {
      std::lock_guard lk(mu_);
      pending_.erase(id);
      return zb::Fail(zb::Error("chromium: browser is gone"));
    }
    std::unique_lock lk(mu_);
    const wendrel::concurrency::BlockingScope blocking;
    // Testing `done` alone is enough for a lost browser as well, because MarkClosed completes the
    // pending slots with an error. After a timeout the entry is erased, so a late answer finds no
    // slot and is dropped.
    if (!cv_.wait_for(lk, timeout, [&] { return slot->done; })) {
      pending_.erase(id);
      // Operator::Use compares against this exact text to tell a timeout from a failed navigation.
      return zb::Fail(zb::Error("timeout"));
    }
    if (!slot->error.empty()) return zb::Fail(zb::Error(fmt::format("{}: {}", method, slot->error)));
    return slot->result;
  }

  // Arms a wait for the event `method` of `session`; Wait on the result.
  // A waiter that keeps its events also holds each matching event's
  // parameters with its place in the order of arrival, for a wait that
  // must tell one document's events from another's.
  struct Waiter {
    // Both must equal those of the event. Page events carry the session of the attached page; an
    // event of the browser itself has an empty one.
    std::string method, session;
    // Stays set once an event has matched, so an event that arrives between Expect and Wait is not
    // lost.
    bool fired = false;
    bool keep = false;
    std::vector<std::pair<std::uint64_t, json::object>> events;  // guarded by the browser's mu_
  };
  // Call this before the command that causes the event. The waiter stays in the list, and a
  // keeping one goes on collecting events, until it is taken out; Wait does that, and a Wait with
  // a zero timeout serves to drop it.
  std::shared_ptr<Waiter> Expect(std::string method, std::string session, bool keep = false) {
    auto w = std::make_shared<Waiter>();
    w->method = std::move(method);
    w->session = std::move(session);
    w->keep = keep;
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
    return w;
  }
  bool Wait(const std::shared_ptr<Waiter>& w, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    const wendrel::concurrency::BlockingScope blocking;
    // A closed browser ends the wait early, but the answer depends on `fired` alone: an event that
    // came before the browser went away still counts.
    bool ok = cv_.wait_for(lk, timeout, [&] { return w->fired || closed_; }) && w->fired;
    waiters_.remove(w);
    return ok;
  }

  // Loads `url` and waits for its load event. A load event does not say
  // which document loaded, and one of the page before (the start page, or
  // a page still loading on a busy machine) can arrive while this
  // navigation is under way: taken for this one, it would end the wait
  // early, and the next read would see the old page. So the wait ends at
  // the first load event after the commit of this navigation's own
  // document, the main frame's "Page.frameNavigated" with the loader
  // "Page.navigate" answered with.
  Status Navigate(const std::string& url) {
    // Both waiters keep their events because the commit, and even the load, may arrive before the
    // answer that names the loader. The match can then be made afterwards, from what was
    // collected.
    auto committed = Expect("Page.frameNavigated", session_, true);
    auto loaded = Expect("Page.loadEventFired", session_, true);
    // Takes both waiters off the list for the early returns below, which never reach the removal
    // at the end.
    const auto drop = [&] {
      Wait(committed, std::chrono::milliseconds(0));
      Wait(loaded, std::chrono::milliseconds(0));
    };
    Result<json::object> r = Call("Page.navigate", {{"url", url}}, session_);
    if (!r) {
      drop();
      return zb::Fail(r.error());
    }
    // A navigation that cannot start, for example because a host name does not resolve, comes back
    // as a successful call with "errorText" filled in, so a check for a protocol error alone would
    // miss it.
    if (std::string err = Str(*r, "errorText"); !err.empty()) {
      drop();
      return zb::Fail(zb::Error("navigate: " + err));
    }
    const std::string loader = Str(*r, "loaderId");
    // A navigation within the document (to a fragment) loads nothing.
    if (loader.empty()) {
      drop();
      return {};
    }
    bool done;
    {
      // Waits on cv_ directly because the condition spans two waiters, and removes both under the
      // same lock. A browser that goes away ends the wait at once; the result still depends on the
      // load having been seen.
      std::unique_lock lk(mu_);
      const wendrel::concurrency::BlockingScope blocking;
      const auto loaded_after_commit = [&] { return LoadedAfterCommit(*committed, *loaded, loader); };
      done =
          cv_.wait_for(lk, kNavigationWait, [&] { return closed_ || loaded_after_commit(); }) && loaded_after_commit();
      waiters_.remove(committed);
      waiters_.remove(loaded);
    }
    if (!done) return zb::Fail(zb::Error("timeout"));
    return {};
  }

  // Whether `loaded` holds a load event that came after `committed` held the
  // main frame's commit of the document of `loader`. Call under mu_.
  static bool LoadedAfterCommit(const Waiter& committed, const Waiter& loaded, std::string_view loader) {
    // Both lists take their numbers from the same counter, so they compare. With a leftover load
    // at 4, this commit at 6 and a load at 9, the 9 satisfies the test; while only the 4 is there,
    // the answer is false.
    for (const auto& [at, params] : committed.events) {
      const json::value* frame = params.if_contains("frame");
      if (frame == nullptr || !frame->is_object()) continue;
      const json::object& f = frame->as_object();
      // A frame with a parent is an embedded one, and another loader belongs to another
      // navigation. Neither says that this document has been committed.
      if (f.contains("parentId") || Str(f, "loaderId") != loader) continue;
      for (const auto& event : loaded.events) {
        if (event.first > at) return true;
      }
    }
    return false;
  }

  // "returnByValue" asks for a JSON copy instead of a handle to an object in the page, and
  // "awaitPromise" holds the answer until a returned promise settles, which the "wait" action
  // relies on. A script that yields undefined gives a null value, so callers check the kind they
  // expect.
  Result<json::value> Evaluate(std::string_view script) {
    Result<json::object> r =
        Call("Runtime.evaluate", {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
    if (!r) return zb::Fail(r.error());
    // An exception thrown by the script, or a rejected promise, arrives inside an otherwise
    // successful answer, so it needs a check of its own.
    if (const json::value* ex = r->if_contains("exceptionDetails")) {
      std::string text = ex->is_object() ? Str(ex->as_object(), "text") : "exception";
      return zb::Fail(zb::Error("js error: " + text));
    }
    const json::value* res = r->if_contains("result");
    if (!res || !res->is_object()) return json::value();
    const json::value* v = res->as_object().if_contains("value");
    return v ? *v : json::value();
  }

  // Closes the browser: a polite close first so the profile is written,
  // then the whole process group.
  void Shutdown() {
    (void)Call("Browser.close", {}, {}, std::chrono::milliseconds(2000));
    // The answer to the close request is ignored, since the browser may exit before sending it.
    // With up to 2s for that call and 5s of polling here, a browser that hangs is killed after
    // about seven seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (Reaped()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill();
  }

  // Operator's methods take this around a whole operation; Call, Wait and Navigate do not lock it
  // themselves, so several of them can run under one hold. Locking it inside them would deadlock.
  std::mutex op_mu_;  // one operation at a time on this browser
  const std::string& Session() const { return session_; }

 private:
  // Filled in by Dispatch or MarkClosed and read by Call, all under mu_. An empty `error` means
  // the call succeeded.
  struct Pending {
    bool done = false;
    json::object result;
    std::string error;
  };

  Browser(pid_t pid, int write_fd, int read_fd) : pid_(pid), write_fd_(write_fd), read_fd_(read_fd) {}

  // Finds the first page target, or makes one, and opens the session that the later page calls
  // name. Runs once, from Start, before anyone else can see the object, which is why session_
  // needs no lock afterwards.
  Status AttachPage() {
    Result<json::object> targets = Call("Target.getTargets", {});
    if (!targets) return zb::Fail(targets.error());
    std::string target_id;
    if (const json::value* infos = targets->if_contains("targetInfos"); infos && infos->is_array()) {
      for (const auto& t : infos->as_array()) {
        if (t.is_object() && Str(t.as_object(), "type") == "page") {
          target_id = Str(t.as_object(), "targetId");
          break;
        }
      }
    }
    // The browser can answer before its start page exists, or have no page at all.
    if (target_id.empty()) {
      Result<json::object> made = Call("Target.createTarget", {{"url", "about:blank"}});
      if (!made) return zb::Fail(made.error());
      target_id = Str(*made, "targetId");
    }
    // With "flatten" the messages of the session travel on the same pipe, marked with "sessionId".
    // Call sets that field and Dispatch matches on it.
    Result<json::object> attached = Call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
    if (!attached) return zb::Fail(attached.error());
    session_ = Str(*attached, "sessionId");
    // Page events are sent only after this; without it the waits for commits and loads would run
    // into their timeouts.
    if (Result<json::object> r = Call("Page.enable", {}, session_); !r) return zb::Fail(r.error());
    return {};
  }

  // The job holds only a weak reference. A strong one would keep the Browser alive for as long as
  // the read blocks, and the destructor that kills the process and so ends the read would not run.
  // The job alone closes the descriptor, once its loop has ended.
  void StartReader() {
    std::weak_ptr<Browser> weak = weak_from_this();
    const int fd = read_fd_;
    wendrel::concurrency::Go([weak, fd] {
      const wendrel::concurrency::BlockingScope blocking;
      std::string buf;
      char chunk[65536];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        // A read can end in the middle of a message or bring several. If it brings one whole
        // message and the start of a second, the first is dispatched and the rest stays in `buf`
        // until its NUL arrives.
        while ((end = buf.find('\0')) != std::string::npos) {
          std::string msg = buf.substr(0, end);
          buf.erase(0, end + 1);
          if (auto self = weak.lock()) self->Dispatch(msg);
        }
      }
      // End of file means that no answer can come any more, so whoever still waits has to be
      // woken.
      if (auto self = weak.lock()) self->MarkClosed();
      ::close(fd);
    });
  }

  // Runs on the reader job. A message with an "id" answers a call; one without is an event. Text
  // that does not parse to an object is skipped, and the messages after it are still handled.
  void Dispatch(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return;
    json::object& o = v.as_object();
    std::lock_guard lk(mu_);
    if (const json::value* idv = o.if_contains("id"); idv && idv->is_int64()) {
      auto it = pending_.find(idv->as_int64());
      // The call gave up already: its timeout erased the entry.
      if (it == pending_.end()) return;
      if (const json::value* err = o.if_contains("error"); err && err->is_object()) {
        it->second->error = Str(err->as_object(), "message");
      } else if (const json::value* res = o.if_contains("result"); res && res->is_object()) {
        it->second->result = res->as_object();
      }
      it->second->done = true;
      // Call still holds the slot through its own shared_ptr, so erasing the entry leaves the
      // answer readable.
      pending_.erase(it);
      cv_.notify_all();
      return;
    }
    const std::string method = Str(o, "method");
    const std::string session = Str(o, "sessionId");
    // Counts events whether or not a waiter matches, which gives the events kept by different
    // waiters one common order.
    ++events_seen_;
    // One event may fire several waiters. They stay in the list, so a keeping waiter can collect
    // further events.
    for (auto& w : waiters_) {
      if (w->method != method || w->session != session) continue;
      w->fired = true;
      if (w->keep) {
        const json::value* params = o.if_contains("params");
        w->events.emplace_back(events_seen_,
                               params != nullptr && params->is_object() ? params->as_object() : json::object());
      }
    }
    // Calls and event waits share cv_ with different conditions, so waking a single thread could
    // pick one that has nothing to do.
    cv_.notify_all();
  }

  void MarkClosed() {
    std::lock_guard lk(mu_);
    // Setting the flag and failing the pending calls under one lock leaves no gap: a call either
    // registered earlier and is completed here, or sees closed_ and is refused at once.
    closed_ = true;
    for (auto& [id, p] : pending_) {
      p->error = "browser is gone";
      p->done = true;
    }
    pending_.clear();
    cv_.notify_all();
  }

  // A pipe may accept only part of a large message, hence the loop. write_mu_ is held until the
  // whole message is out, so two callers cannot mix their bytes. After Kill the descriptor is -1,
  // the write fails and the caller gets false.
  bool WriteAll(std::string_view data) {
    std::lock_guard lk(write_mu_);
    while (!data.empty()) {
      const ssize_t n = ::write(write_fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Does not block: WNOHANG makes waitpid return 0 while the browser still runs. The result is
  // remembered because a process can be waited for just once.
  bool Reaped() {
    std::lock_guard lk(mu_);
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  void Kill() {
    {
      // The negative pid reaches the whole group, so the helper processes of the browser go too.
      // SIGKILL cannot be caught or held back, so the blocking waitpid here ends soon.
      std::lock_guard lk(mu_);
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
      } else {
        ::kill(-pid_, SIGKILL);  // helpers left in the group
      }
    }
    std::lock_guard wl(write_mu_);
    if (write_fd_ >= 0) {
      ::close(write_fd_);
      // Marks the descriptor as closed, so a second Kill, such as the destructor's after Shutdown,
      // does not close a number that may by then belong to something else.
      write_fd_ = -1;
    }
  }

  const pid_t pid_;
  std::mutex write_mu_;
  int write_fd_;         // guarded by write_mu_
  const int read_fd_;    // owned by the reader job
  std::string session_;  // set once by AttachPage

  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t next_id_ = 0;                                  // guarded by mu_
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::list<std::shared_ptr<Waiter>> waiters_;                // guarded by mu_
  std::uint64_t events_seen_ = 0;                             // guarded by mu_
  bool closed_ = false;                                       // guarded by mu_
  bool reaped_ = false;                                       // guarded by mu_
};

// Operator -------------------------------------------------------------------

Operator::Operator(Options options) : options_(std::move(options)) {}

// The map is emptied under the lock and the browsers are shut down outside it, as each shutdown
// can take seconds.
Operator::~Operator() {
  std::map<std::string, std::shared_ptr<Browser>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(browsers_);
  }
  for (auto& [id, b] : all) b->Shutdown();
}

// The empty string means that the id was refused, and callers check it before they touch the disk.
// With data_dir "/srv/q", the id "a1" gives "/srv/q/browser-profiles/a1".
std::string Operator::ProfileDir(const std::string& id) const {
  if (!SafeID(id)) return "";
  return (std::filesystem::path(options_.data_dir) / "browser-profiles" / id).string();
}

// Starts a browser but does not enter it in browsers_; that is up to the caller, which lets the
// cookie methods run a temporary one.
Result<std::shared_ptr<Browser>> Operator::Launch(const std::string& id, const domain::BrowserInstanceConfig& cfg) {
  const std::string dir = ProfileDir(id);
  if (dir.empty()) return zb::Fail(zb::Errorf("chromium: invalid instance id {:?}", id));
  std::error_code ec;
  // An existing folder is no error here, so a later launch with the same id finds the profile that
  // the earlier one left.
  std::filesystem::create_directories(dir, ec);
  if (ec) return zb::Fail(zb::Errorf("chromium: profile folder: {}", ec.message()));
  // Any one of the three is enough: the option for all instances, this instance's setting, or the
  // lack of a desktop.
  const bool headless = options_.force_headless || cfg.Hidden || !HasDisplay();
  const std::string binary = options_.binary.empty() ? std::string(kDefaultBinary) : options_.binary;
  return Browser::Start(BrowserArgs(binary, dir, cfg, headless), dir);
}

// Returns the running browser of `id`. With `start` it also launches one, but only for the global
// instance and for tab instances; an instance with its own window has to come from Create.
Result<std::shared_ptr<Browser>> Operator::Live(const std::string& id, bool start) {
  domain::BrowserInstanceConfig cfg;
  {
    std::lock_guard lk(mu_);
    if (auto it = browsers_.find(id); it != browsers_.end()) return it->second;
    auto known = configs_.find(id);
    // Instances with a window of their own are created first; an id the
    // operator was never told of is a tab instance, which gets a headless
    // page of its own on first use.
    const bool shared = id == bi::kGlobalInstanceID || known == configs_.end() || known->second.Mode == bi::kModeTab;
    if (!start || !shared) return zb::Fail(zb::Errorf("chromium: instance {:?} has no window", id));
    if (known != configs_.end()) cfg = known->second;
  }
  // A browser started on demand is headless whatever its stored config says; the rest of that
  // config, such as the proxy, still applies.
  cfg.Hidden = true;
  Result<std::shared_ptr<Browser>> b = Launch(id, cfg);
  if (!b) return b;
  std::lock_guard lk(mu_);
  // mu_ is free during the launch, so two threads can get here for the same id. emplace keeps the
  // entry made first, and the later thread closes its own browser and uses that one.
  auto [it, fresh] = browsers_.emplace(id, *b);
  if (!fresh) {
    (*b)->Shutdown();
    return it->second;
  }
  return *b;
}

// Stores the config, makes sure a browser runs and opens its page. A running browser is reused as
// it is, since proxy and visibility are start-up flags. If the page then fails to load, the error
// is returned but the browser stays registered.
Status Operator::Create(const std::string& id, const domain::BrowserInstanceConfig& cfg) {
  std::shared_ptr<Browser> b;
  {
    std::lock_guard lk(mu_);
    configs_[id] = cfg;
    if (auto it = browsers_.find(id); it != browsers_.end()) b = it->second;
  }
  if (!b) {
    Result<std::shared_ptr<Browser>> made = Launch(id, cfg);
    if (!made) return zb::Fail(made.error());
    b = *made;
    std::lock_guard lk(mu_);
    browsers_[id] = b;
  }
  // The address in the saved state goes before the configured one. With neither, the page stays as
  // it is.
  const std::string url = cfg.State.URL.empty() ? cfg.URL : cfg.State.URL;
  if (url.empty()) return {};
  std::lock_guard op(b->op_mu_);
  return b->Navigate(url);
}

// An id without a browser is a success, so a repeated close does no harm. The entry leaves the map
// first, which keeps new operations from finding the browser; taking op_mu_ then waits for the one
// under way.
Status Operator::Close(const std::string& id) {
  std::shared_ptr<Browser> b;
  {
    std::lock_guard lk(mu_);
    auto it = browsers_.find(id);
    if (it == browsers_.end()) return {};
    b = it->second;
    browsers_.erase(it);
  }
  std::lock_guard op(b->op_mu_);
  b->Shutdown();
  return {};
}

// Closes the browser first, because a running one would go on writing to the folder. A folder that
// is already gone counts as deleted: remove_all reports no error for it.
Status Operator::DeleteProfile(const std::string& id) {
  const std::string dir = ProfileDir(id);
  if (dir.empty()) return zb::Fail(zb::Errorf("chromium: invalid instance id {:?}", id));
  (void)Close(id);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return zb::Fail(zb::Errorf("chromium: delete profile: {}", ec.message()));
  return {};
}

// Stores the config only. A running browser keeps the flags it was started with; Live reads the
// new values when it next launches this id.
Status Operator::UpdateConfig(const std::string& id, const domain::BrowserInstanceConfig& cfg) {
  std::lock_guard lk(mu_);
  configs_[id] = cfg;
  return {};
}

Status Operator::RegisterExternal(const std::string&, std::shared_ptr<bi::ExternalWindow>) {
  return zb::Fail(zb::Error("chromium: external windows need a desktop"));
}

Status Operator::Navigate(const std::string& id, const std::string& url) {
  Result<std::shared_ptr<Browser>> b = Live(id, true);
  if (!b) return zb::Fail(b.error());
  std::lock_guard op((*b)->op_mu_);
  return (*b)->Navigate(url);
}

Result<std::optional<domain::BrowserPageObservation>> Operator::Observe(const std::string& id) {
  return Observe(id, bi::ObserveOptions{});
}

// Each run numbers the matched elements again from "e1" and rewrites their tags. A reference from
// an earlier observation therefore holds only until the next one: if an element is added near the
// top, the old "e5" may become "e6".
Result<std::optional<domain::BrowserPageObservation>> Operator::Observe(const std::string& id,
                                                                        const bi::ObserveOptions& options) {
  Result<std::shared_ptr<Browser>> b = Live(id, true);
  if (!b) return zb::Fail(b.error());
  std::lock_guard op((*b)->op_mu_);
  Result<json::value> page = (*b)->Evaluate(kObserveScript);
  if (!page) return zb::Fail(page.error());
  // Evaluate gives a null value when the script yields nothing, so the kind is checked before the
  // fields are read.
  if (!page->is_object()) return zb::Fail(zb::Error("chromium: the page did not answer"));
  const json::object& o = page->as_object();
  domain::BrowserPageObservation obs;
  obs.URL = Str(o, "url");
  obs.Title = Str(o, "title");
  if (const json::value* els = o.if_contains("elements"); els && els->is_array()) {
    obs.Elements.reserve(els->as_array().size());
    for (const auto& e : els->as_array()) {
      if (!e.is_object()) continue;
      const json::object& eo = e.as_object();
      domain::BrowserElement el;
      el.ID = Str(eo, "id");
      el.TagName = Str(eo, "tag");
      el.Selector = Str(eo, "selector");
      el.Text = Str(eo, "text");
      el.InputType = Str(eo, "type");
      el.Href = Str(eo, "href");
      el.Rect.X = Num(eo, "x");
      el.Rect.Y = Num(eo, "y");
      el.Rect.Width = Num(eo, "w");
      el.Rect.Height = Num(eo, "h");
      obs.Elements.push_back(std::move(el));
    }
  }
  // Taken under the same hold of op_mu_ as the element list, so no other operation can change the
  // page in between. "data" is the PNG as base64 text and is passed on undecoded.
  if (options.screenshot) {
    Result<json::object> shot = (*b)->Call("Page.captureScreenshot", {{"format", "png"}}, (*b)->Session());
    if (!shot) return zb::Fail(shot.error());
    obs.Screenshot = Str(*shot, "data");
  }
  return std::optional<domain::BrowserPageObservation>(std::move(obs));
}

// Failures come back in two ways. A request that cannot be carried out gives a normal result with
// Success false and an ErrorCode; an error of the browser or the protocol mostly gives a failed
// Result, though the navigations report theirs as "navigation_failed". Each action is a block that
// returns, and what matches none of them reaches the refusal at the end.
Result<std::optional<domain::BrowserUseResp>> Operator::Use(const std::string& id, const domain::BrowserUseReq& req) {
  Result<std::shared_ptr<Browser>> live = Live(id, true);
  if (!live) return zb::Fail(live.error());
  Browser& b = **live;
  std::lock_guard op(b.op_mu_);
  domain::BrowserUseResp resp;
  // Copies `resp` with the fields set so far, so a timeout after a click still reports
  // PageChanged.
  auto refuse = [&](std::string code, std::string message) {
    resp.Success = false;
    resp.ErrorCode = std::move(code);
    resp.Message = std::move(message);
    return std::optional<domain::BrowserUseResp>(resp);
  };
  const std::string& action = req.Action;
  if (action == "navigate" && (req.NavigateMode == "back" || req.NavigateMode == "forward")) {
    Result<json::object> history = b.Call("Page.getNavigationHistory", {}, b.Session());
    if (!history) return zb::Fail(history.error());
    const json::value* entries = history->if_contains("entries");
    // With currentIndex 2 in a history of three entries, "back" gives 1 and "forward" gives 3,
    // which is past the end and refused below.
    const std::int64_t at =
        static_cast<std::int64_t>(Num(*history, "currentIndex")) + (req.NavigateMode == "back" ? -1 : 1);
    if (!entries || !entries->is_array() || at < 0 || at >= static_cast<std::int64_t>(entries->as_array().size()) ||
        !entries->as_array()[static_cast<std::size_t>(at)].is_object()) {
      return refuse("invalid_request", fmt::format("navigate {}: no such page in the history", req.NavigateMode));
    }
    const json::object& entry = entries->as_array()[static_cast<std::size_t>(at)].as_object();
    // A page restored from the back-forward cache fires no load event, but
    // every history step commits a navigation.
    auto committed = b.Expect("Page.frameNavigated", b.Session());
    // The protocol wants the entry's own id here, not its position in the list.
    Result<json::object> went =
        b.Call("Page.navigateToHistoryEntry", {{"entryId", static_cast<std::int64_t>(Num(entry, "id"))}}, b.Session());
    if (!went) {
      b.Wait(committed, std::chrono::milliseconds(0));
      return refuse("navigation_failed", went.error().Text());
    }
    if (!b.Wait(committed, kNavigationWait)) return refuse("timeout", "navigation did not finish within 10s");
    resp.Success = true;
    resp.Message = "navigated " + req.NavigateMode;
    resp.Navigated = true;
    resp.NewURL = Str(entry, "url");
    return std::optional<domain::BrowserUseResp>(resp);
  }
  if (action == "navigate" && req.NavigateMode == "reload") {
    auto loaded = b.Expect("Page.loadEventFired", b.Session());
    if (Result<json::object> r = b.Call("Page.reload", {}, b.Session()); !r) {
      b.Wait(loaded, std::chrono::milliseconds(0));
      return refuse("navigation_failed", r.error().Text());
    }
    if (!b.Wait(loaded, kNavigationWait)) return refuse("timeout", "navigation did not finish within 10s");
    resp.Success = true;
    resp.Message = "reloaded";
    resp.Navigated = true;
    return std::optional<domain::BrowserUseResp>(resp);
  }
  // Any mode other than the three handled above, the empty one included, ends up here and loads
  // URL.
  if (action == "navigate") {
    if (!PageURL(req.URL)) return refuse("invalid_url", fmt::format("invalid url {:?}", req.URL));
    if (Status st = b.Navigate(req.URL); !st) {
      // Matches the text that Navigate and Call use for a timeout. If that text changes there,
      // timeouts turn into "navigation_failed" here.
      if (st.error().Text() == "timeout") return refuse("timeout", "navigation did not finish within 10s");
      return refuse("navigation_failed", st.error().Text());
    }
    resp.Success = true;
    resp.Message = "navigated";
    resp.Navigated = true;
    // The address that was asked for; a redirect does not show in it.
    resp.NewURL = req.URL;
    return std::optional<domain::BrowserUseResp>(resp);
  }
  if (action == "click" || action == "type") {
    if (req.ElementID.empty() && req.ElementSelector.empty()) {
      return refuse("invalid_request", action + ": ElementId or ElementSelector is required");
    }
    // An id wins over a selector. It refers to the attribute the observe script set: "e7" becomes
    // [data-qn-id="e7"].
    const std::string selector = req.ElementID.empty() ? req.ElementSelector : "[data-qn-id=\"" + req.ElementID + "\"]";
    std::string script;
    if (action == "click") {
      // The doubled braces are fmt's escape for single ones. The script answers false when nothing
      // matches, which becomes "element_not_found" below.
      script = fmt::format(
          "(() => {{ const el = document.querySelector({}); if (!el) return false; el.click(); "
          "return true; }})()",
          JSString(selector));
    } else {
      // With "ab" in the field and the text "c", Append gives "abc" and otherwise "c". Setting a
      // value from a script fires no events, so input and change are sent by hand for the page's
      // handlers. requestSubmit runs the form's validation and submit handlers, which submit()
      // would skip.
      script = fmt::format(
          "(() => {{ const el = document.querySelector({}); if (!el) return false; el.focus(); "
          "el.value = {} ? (el.value || '') + {} : {}; el.dispatchEvent(new Event('input', {{bubbles: true}})); "
          "el.dispatchEvent(new Event('change', {{bubbles: true}})); if ({} && el.form) el.form.requestSubmit(); "
          "return true; }})()",
          JSString(selector), req.Append ? "true" : "false", JSString(req.Text), JSString(req.Text),
          req.Submit ? "true" : "false");
    }
    // Armed before the script runs, because the navigation it causes can begin before its answer
    // arrives.
    auto started = b.Expect("Page.frameStartedLoading", b.Session());
    auto loaded = b.Expect("Page.loadEventFired", b.Session());
    Result<json::value> done = b.Evaluate(script);
    if (!done) return zb::Fail(done.error());
    if (!done->is_bool() || !done->as_bool()) {
      b.Wait(started, std::chrono::milliseconds(0));
      b.Wait(loaded, std::chrono::milliseconds(0));
      return refuse("element_not_found", fmt::format("no element {:?}", selector));
    }
    // A click that starts a navigation is done when the new page has loaded.
    if (b.Wait(started, std::chrono::milliseconds(300))) {
      // A navigation gets 300 ms to begin. Without one the action counts as finished, so a click
      // that stays on the page costs that wait.
      resp.PageChanged = true;
      if (!b.Wait(loaded, kNavigationWait)) return refuse("timeout", "navigation did not finish within 10s");
    } else {
      b.Wait(loaded, std::chrono::milliseconds(0));
    }
    resp.Success = true;
    resp.Message = action == "click" ? "clicked" : "typed";
    return std::optional<domain::BrowserUseResp>(resp);
  }
  if (action == "scroll") {
    // The offsets are relative to the current position; a positive ScrollY moves down the page.
    Result<json::value> done =
        b.Evaluate(fmt::format("(() => {{ window.scrollBy({}, {}); return true; }})()", req.ScrollX, req.ScrollY));
    if (!done) return zb::Fail(done.error());
    resp.Success = true;
    resp.Message = "scrolled";
    return std::optional<domain::BrowserUseResp>(resp);
  }
  // The element an action names: its observation reference or a selector.
  const std::string selector = req.ElementID.empty() ? req.ElementSelector : "[data-qn-id=\"" + req.ElementID + "\"]";
  if (action == "key") {
    if (req.Key.empty()) return refuse("invalid_request", "key: Key is required");
    // Key events go to whatever has the focus, so a named element is focused first. Without one
    // the focus stays where it is.
    if (!selector.empty()) {
      Result<json::value> found = b.Evaluate(fmt::format(
          "(() => {{ const el = document.querySelector({}); if (!el) return false; el.focus(); return true; }})()",
          JSString(selector)));
      if (!found) return zb::Fail(found.error());
      if (!found->is_bool() || !found->as_bool())
        return refuse("element_not_found", fmt::format("no element {:?}", selector));
    }
    const std::optional<KeySpec> key = KeyOf(req.Key);
    if (!key) return refuse("invalid_request", fmt::format("key: unknown key {:?}", req.Key));
    const std::int64_t modifiers = ModifierBits(req.Modifiers);
    auto started = b.Expect("Page.frameStartedLoading", b.Session());
    auto loaded = b.Expect("Page.loadEventFired", b.Session());
    // With Alt, Control or Meta held a key types nothing.
    const bool types = !key->text.empty() && (modifiers & 7) == 0;
    // "keyDown" with a text types it, while "rawKeyDown" only reports the key. Control with "a"
    // has the bits 2, and 2 & 7 is not zero, so nothing is typed. Shift has 8, and 8 & 7 is 0, so
    // the text goes out as given: to type a capital, pass "A".
    json::object down{{"type", types ? "keyDown" : "rawKeyDown"},
                      {"key", key->key},
                      {"code", key->code},
                      {"windowsVirtualKeyCode", key->virtual_code},
                      {"modifiers", modifiers}};
    if (types) down["text"] = key->text;
    Result<json::object> pressed = b.Call("Input.dispatchKeyEvent", down, b.Session());
    // The release is sent only if the press went through, and its result replaces the first, so
    // one check below covers both.
    if (pressed) {
      pressed = b.Call("Input.dispatchKeyEvent",
                       {{"type", "keyUp"},
                        {"key", key->key},
                        {"code", key->code},
                        {"windowsVirtualKeyCode", key->virtual_code},
                        {"modifiers", modifiers}},
                       b.Session());
    }
    if (!pressed) {
      b.Wait(started, std::chrono::milliseconds(0));
      b.Wait(loaded, std::chrono::milliseconds(0));
      return zb::Fail(pressed.error());
    }
    // A key that submits a form is done when the new page has loaded.
    if (b.Wait(started, std::chrono::milliseconds(300))) {
      resp.PageChanged = true;
      if (!b.Wait(loaded, kNavigationWait)) return refuse("timeout", "navigation did not finish within 10s");
    } else {
      b.Wait(loaded, std::chrono::milliseconds(0));
    }
    resp.Success = true;
    resp.Message = "pressed " + req.Key;
    return std::optional<domain::BrowserUseResp>(resp);
  }
  if (action == "select") {
    if (selector.empty()) return refuse("invalid_request", "select: ElementId or ElementSelector is required");
    const std::string& wanted = req.Text.empty() ? req.ElementText : req.Text;
    if (wanted.empty()) return refuse("invalid_request", "select: Text (the option's value or label) is required");
    // Values are compared across all options before any label is, so a label equal to another
    // option's value does not win. Labels are trimmed and values are not. An element that is not a
    // SELECT is reported as missing.
    Result<json::value> done = b.Evaluate(fmt::format(
        "(() => {{ const el = document.querySelector({0}); if (!el || el.tagName !== 'SELECT') return 'no element'; "
        "const want = {1}; const opt = [...el.options].find(o => o.value === want) || "
        "[...el.options].find(o => o.label.trim() === want); if (!opt) return 'no option'; el.value = opt.value; "
        "el.dispatchEvent(new Event('input', {{bubbles: true}})); el.dispatchEvent(new Event('change', {{bubbles: "
        "true}})); "
        "return 'ok'; }})()",
        JSString(selector), JSString(wanted)));
    if (!done) return zb::Fail(done.error());
    const std::string said = done->is_string() ? std::string(done->as_string()) : "";
    if (said == "no element") return refuse("element_not_found", fmt::format("no select element {:?}", selector));
    if (said != "ok") return refuse("invalid_request", fmt::format("select: no option {:?}", wanted));
    resp.Success = true;
    resp.Message = "selected " + wanted;
    return std::optional<domain::BrowserUseResp>(resp);
  }
  if (action == "wait") {
    // An id goes before a selector, and either goes before WaitMs, which counts only when no
    // element is named.
    const std::string target = !req.WaitElementID.empty() ? "[data-qn-id=\"" + req.WaitElementID + "\"]" : req.WaitFor;
    if (target.empty()) {
      if (req.WaitMs < 1) return refuse("invalid_request", "wait: WaitMs, WaitFor or WaitElementId is required");
      // A request for 60000 ms waits 9000, and the message gives the time actually waited.
      const int ms = std::min<int>(req.WaitMs, kLongestWait);
      Result<json::value> done = b.Evaluate(fmt::format("new Promise(r => setTimeout(() => r(true), {}))", ms));
      if (!done) return zb::Fail(done.error());
      resp.Success = true;
      resp.Message = fmt::format("waited {} ms", ms);
      return std::optional<domain::BrowserUseResp>(resp);
    }
    // Zero or a negative TimeoutMs means the longest wait; 500 stays 500 and 60000 becomes 9000.
    const int limit = std::min<int>(req.TimeoutMs > 0 ? req.TimeoutMs : kLongestWait, kLongestWait);
    // Looks for the element before it checks the clock, so one that is already there answers at
    // once, then tries again every 50 ms. A malformed selector throws on the first try, rejects
    // the promise and comes back as a script error.
    Result<json::value> done = b.Evaluate(
        fmt::format("new Promise(r => {{ const t0 = Date.now(); const tick = () => {{ "
                    "if (document.querySelector({0})) return r(true); if (Date.now() - t0 >= {1}) return r(false); "
                    "setTimeout(tick, 50); }}; tick(); }})",
                    JSString(target), limit));
    if (!done) return zb::Fail(done.error());
    if (!done->is_bool() || !done->as_bool()) {
      return refuse("timeout", fmt::format("wait: no element {:?} within {} ms", target, limit));
    }
    resp.Success = true;
    resp.Message = fmt::format("found {}", target);
    return std::optional<domain::BrowserUseResp>(resp);
  }
  if (action == "read") {
    if (selector.empty()) return refuse("invalid_request", "read: ElementId or ElementSelector is required");
    Result<json::value> got = b.Evaluate(fmt::format(
        "(() => {{ const el = document.querySelector({}); if (!el) return null; const r = el.getBoundingClientRect(); "
        "return {{tag: el.tagName.toLowerCase(), text: (el.innerText || el.value || el.getAttribute('aria-label') || "
        "'').trim(), "
        "type: el.getAttribute('type') || '', href: el.href || '', x: r.x, y: r.y, w: r.width, h: r.height}}; }})()",
        JSString(selector)));
    if (!got) return zb::Fail(got.error());
    // The script returns null when nothing matches, which is not an object.
    if (!got->is_object()) return refuse("element_not_found", fmt::format("no element {:?}", selector));
    const json::object& o = got->as_object();
    domain::BrowserElement el;
    el.ID = req.ElementID;
    el.Selector = selector;
    el.TagName = Str(o, "tag");
    el.Text = Str(o, "text");
    el.InputType = Str(o, "type");
    el.Href = Str(o, "href");
    el.Rect.X = Num(o, "x");
    el.Rect.Y = Num(o, "y");
    el.Rect.Width = Num(o, "w");
    el.Rect.Height = Num(o, "h");
    resp.Success = true;
    // Only the message is cut, at kReadLimit bytes; Element keeps the whole text. This has to come
    // before the move below, which empties `el`.
    resp.Message = el.Text.size() > kReadLimit ? el.Text.substr(0, kReadLimit) : el.Text;
    resp.Element = std::move(el);
    return std::optional<domain::BrowserUseResp>(resp);
  }
  return refuse("invalid_request", fmt::format("unknown action {:?}", action));
}

// Reads the cookies from the running browser, or from a hidden one started on the same profile
// just for this. It uses Launch instead of Live, since Live refuses an instance with its own
// window and would leave the new browser running.
Result<bi::CookieMap> Operator::ExportCookies(const std::string& id) {
  std::shared_ptr<Browser> b;
  bool temporary = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = browsers_.find(id); it != browsers_.end()) b = it->second;
  }
  if (!b) {
    domain::BrowserInstanceConfig cfg;
    cfg.Hidden = true;
    Result<std::shared_ptr<Browser>> made = Launch(id, cfg);
    if (!made) return zb::Fail(made.error());
    b = *made;
    temporary = true;
  }
  Result<json::object> r;
  {
    std::lock_guard op(b->op_mu_);
    // Sent without a session, so it goes to the browser itself and covers all its cookies, not
    // just those of the open page.
    r = b->Call("Storage.getCookies", {});
  }
  // Comes before the error check, so that the temporary browser is closed after a failed call too.
  if (temporary) b->Shutdown();
  if (!r) return zb::Fail(r.error());
  bi::CookieMap out;
  if (const json::value* list = r->if_contains("cookies"); list && list->is_array()) {
    for (const auto& c : list->as_array()) {
      if (!c.is_object()) continue;
      const json::object& o = c.as_object();
      domain::BrowserCookieEntry e;
      e.Name = Str(o, "name");
      e.Value = Str(o, "value");
      e.Domain = Str(o, "domain");
      e.Path = Str(o, "path");
      const double expires = Num(o, "expires");
      // A session cookie has a negative expiry in the protocol and becomes 0 here, which
      // ImportCookies takes as "no expiry". Fractions of a second are cut off.
      e.Expires = expires > 0 ? static_cast<std::int64_t>(expires) : 0;
      e.HttpOnly = Bool(o, "httpOnly");
      e.Secure = Bool(o, "secure");
      e.SameSite = Str(o, "sameSite");
      out[e.Domain].push_back(std::move(e));
    }
  }
  return out;
}

// Returns how many cookies were handed to the browser. The list goes out in a single call, so an
// error gives no count at all.
Result<std::int64_t> Operator::ImportCookies(const std::string& id, const bi::CookieMap& cookies) {
  json::array list;
  for (const auto& [domain, entries] : cookies) {
    for (const auto& e : entries) {
      // The entry's own domain goes before the map key it is filed under, and an empty path
      // becomes "/".
      json::object c{{"name", e.Name},
                     {"value", e.Value},
                     {"domain", e.Domain.empty() ? domain : e.Domain},
                     {"path", e.Path.empty() ? std::string("/") : e.Path},
                     {"httpOnly", e.HttpOnly},
                     {"secure", e.Secure}};
      // Left out for 0, which makes it a session cookie again.
      if (e.Expires > 0) c["expires"] = static_cast<double>(e.Expires);
      // The protocol accepts just these three values, so another one is left out instead of
      // risking the whole call.
      if (e.SameSite == "None" || e.SameSite == "Lax" || e.SameSite == "Strict") c["sameSite"] = e.SameSite;
      list.push_back(std::move(c));
    }
  }
  const auto count = static_cast<std::int64_t>(list.size());
  // Returns before any browser is looked up, so an empty import never starts one.
  if (count == 0) return 0;
  std::shared_ptr<Browser> b;
  bool temporary = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = browsers_.find(id); it != browsers_.end()) b = it->second;
  }
  if (!b) {
    domain::BrowserInstanceConfig cfg;
    cfg.Hidden = true;
    Result<std::shared_ptr<Browser>> made = Launch(id, cfg);
    if (!made) return zb::Fail(made.error());
    b = *made;
    temporary = true;
  }
  Result<json::object> r;
  {
    std::lock_guard op(b->op_mu_);
    r = b->Call("Storage.setCookies", {{"cookies", std::move(list)}});
  }
  // The polite close inside Shutdown gives the browser time to write the new cookies to the
  // profile, where the next launch of this id finds them.
  if (temporary) b->Shutdown();
  if (!r) return zb::Fail(r.error());
  return count;
}

}  // namespace quillnest::chromium
