// The client instance of one tool server: its start, its six calls, its
// view, and the life of its connection (connect, watch, reconnect,
// disconnect, tool-list refresh).
#include "pkg/actor/mcpinstance/mcpinstance.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "pkg/mcp/config.h"
#include "pkg/mcp/content.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::mcpinstance {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace wp = wendrel::projection;
using zb::Result;
using zb::Status;

namespace {

// Keeps one session to a tool server, and everything shown about it, in a State shared by the call
// handlers, the session's callbacks and the background tasks. Connect opens a session, lists its
// tools, installs both under mu and starts WatchSession. When the session ends by itself, the
// watcher clears it and starts ReconnectLoop, which calls Connect again after growing counts of
// failures until it succeeds, is stopped or runs out of attempts. Disconnect takes the session out
// first, so that the watcher sees a wanted end. Work that waits on the server is done with mu
// released, and changes to shown fields are followed by RefreshViewLocked.
constexpr std::string_view kLaneExec = "mcp_exec";
// How long a disconnect waits for the old session's watcher.
constexpr std::chrono::seconds kWatcherExitWait{5};
// How long the parent's notification may take.
constexpr std::chrono::seconds kNotifyTimeout{5};

}  // namespace

// Held by shared_ptr because watchers, loops and refreshes run in tasks of their own and each keep
// it alive until they end. The session's callbacks hold it weakly instead, since State itself
// holds the session.
struct Actor::State : std::enable_shared_from_this<State> {
  ReconnectPolicy policy;
  TransportBuilder build;
  wa::LoggerPtr log;
  // The start's context: what the watcher, the loop and refreshes emit and
  // log through.
  wa::ContextPtr start_ctx;
  // Read without mu, which works because OnStart sets it before it registers a handler or
  // connects. It stays empty when the actor has no parent.
  std::function<void(const domain::McpServerStatusEvent&)> status_notify;  // set at start only

  std::mutex mu;
  domain::McpServerConfig cfg;                  // guarded by mu
  // Null while there is no session. Its address also serves as identity: callbacks, refreshes and
  // watchers compare it with their own session and drop out when it is another one.
  std::shared_ptr<mcp::Session> session;        // guarded by mu
  // Set and cleared together with session. It stays true while a session is renewed or its server
  // is unreachable; StatusLocked works those into what is shown.
  bool connected = false;                       // guarded by mu
  bool renewing = false;                        // guarded by mu: the session is being made anew
  std::string last_err;                         // guarded by mu
  std::vector<mcp::ToolInfo> tools;             // guarded by mu; sorted by name
  std::optional<wc::Signal> watcher_done;       // guarded by mu
  // Set by Disconnect, and cleared when a connect that was asked for installs its session. While
  // it is set, the loop's own Connect installs nothing.
  bool reconnect_disabled = false;              // guarded by mu
  // The slot of the running reconnect loop, empty when there is none. The signal both stops the
  // loop and tells it whether the slot is still its own.
  std::optional<wc::Signal> reconnect_stop;     // guarded by mu
  // Failed attempts in a row. It carries over from one loop to the next unless a session lasted
  // long enough or a connect was asked for.
  int reconnect_attempts = 0;                   // guarded by mu
  std::optional<wc::MonoTime> connected_since;  // guarded by mu
  // Components hands out the address of this vector, so its contents are replaced but the member
  // itself has to stay where it is.
  std::vector<domain::McpServerView> views{1};  // guarded by mu; replaced whole
  std::uint64_t changes = 0;                    // guarded by mu

  // Lets one tool-list refresh run at a time; taken before mu.
  std::mutex refresh_gate;
  // Counts the server's tool-list changes, so that a connect notices one
  // that came while it listed the tools, before its session was installed.
  std::atomic<std::uint64_t> tools_changes{0};

  // REQUIRES: mu held. Asks the session whether its server can be reached,
  // which reads the transport's state and never waits on the server.
  domain::McpServerStatus StatusLocked() const {
    // The causes have an order: a renewal hides an unreachable server, and that hides last_err.
    // With connected true and down set, the status reads not connected with the cause as its
    // error, while ToolCount still counts the last list read.
    const std::optional<zb::Error> down = session ? session->Unreachable() : std::nullopt;
    std::string error = last_err;
    if (renewing) {
      error = kErrRenewing;
    } else if (down) {
      error = fmt::format(fmt::runtime(kFmtUnreachable), down->Text());
    }
    return domain::McpServerStatus{.ID = cfg.ID,
                                   .Connected = connected && !renewing && !down,
                                   .ToolCount = static_cast<std::int32_t>(tools.size()),
                                   .Error = std::move(error)};
  }
  // REQUIRES: mu held.
  void RefreshViewLocked() {
    domain::McpServerView v;
    v.ID = cfg.ID;
    v.Name = cfg.Name;
    v.Transport = cfg.Transport;
    v.Enabled = cfg.Enabled;
    v.Status = StatusLocked();
    views = std::vector<domain::McpServerView>{std::move(v)};
    // Goes up with each new view, and Components offers it next to the views. A view changed
    // without it would leave the count as it was.
    ++changes;
  }
  domain::McpServerStatus Current() {
    std::lock_guard lk(mu);
    return StatusLocked();
  }

  // Call it with mu released, since Current locks it. The status is read here and not passed in,
  // so it may already be newer than the change that led to the call. A failed emit is logged, and
  // the parent is still told.
  void EmitStatus(const wa::ContextPtr& ctx) {
    const domain::McpServerStatusEvent ev{.Status = Current()};
    if (zb::Status st = ctx->EmitEvent(kEventServerStatus, ev); !st && log) {
      log->Warn("mcpinstance: emit status event failed", {"id", ev.Status.ID, "error", st.error().Text()});
    }
    if (status_notify) status_notify(ev);
  }

  void MarkFailed(const zb::Error& err) {
    std::lock_guard lk(mu);
    // If a disconnect took the session while the tool call was running, the call's error says
    // nothing about the present state and is dropped.
    if (!session) return;
    last_err = err.Text();
    RefreshViewLocked();
  }

  Result<std::vector<mcp::ToolInfo>> ListAllTools(const wc::ContextPtr& ctx, mcp::Session& s) {
    Result<std::vector<mcp::ToolInfo>> page = s.ListTools(ctx);
    if (!page) return page;
    std::vector<mcp::ToolInfo> out;
    std::set<std::string> seen;
    for (mcp::ToolInfo& t : *page) {
      // Of tools with the same name the first is kept, and nameless ones are left out: "b", "",
      // "a", "b" becomes "a", "b" after the sort. The set holds its own copy of the name, so
      // moving t on the next line does not disturb it.
      if (t.name.empty() || !seen.insert(t.name).second) continue;
      out.push_back(std::move(t));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

  // Opens a session and lists its tools; from_loop says the reconnect loop
  // asks, whose attempt must not install a session once a disconnect has
  // disabled reconnection meanwhile.
  zb::Status Connect(const wa::ContextPtr& ctx, bool from_loop) {
    domain::McpServerConfig c;
    {
      std::lock_guard lk(mu);
      // Connecting while connected is a success that changes nothing. HandleConfigure relies on
      // this when the new configuration keeps the same endpoint.
      if (connected) return {};
      // Works on a copy, so that mu is free during the handshake and the listing, and a configure
      // meanwhile cannot change the values halfway.
      c = cfg;
    }
    if (zb::Status st = mcp::ValidateConfig(c); !st) return st;
    // One deadline covers the handshake and the tool listing together, and it hangs under the
    // actor's lifecycle.
    auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kConnectTimeout, *ctx->Clock());
    // Cancels the timeout on every way out of Connect, the early error returns included.
    struct Release {
      wc::CancelFunc f;
      ~Release() { f(); }
    } release{cancel};
    Result<std::unique_ptr<mcp::Transport>> transport = build ? build(ctx, c) : BuildTransport(ctx, c);
    if (!transport) return zb::Fail(transport.error());
    // Copied now, because the transport is moved into the session below and the error text still
    // needs its kind.
    const std::string kind((*transport)->Kind());
    std::weak_ptr<State> weak = weak_from_this();
    // The session the renewal callback speaks of, once it exists.
    auto mine = std::make_shared<std::atomic<const mcp::Session*>>(nullptr);
    Result<std::shared_ptr<mcp::Session>> s =
        mcp::Session::Connect(deadline, std::move(*transport),
                              mcp::SessionOptions{.on_tools_changed =
                                                      [weak] {
                                                        if (auto self = weak.lock()) {
                                                          // Counted before the refresh starts. If the session
                                                          // is not installed yet, RefreshTools finds none and
                                                          // returns, and the count is then what tells Connect
                                                          // to list again.
                                                          self->tools_changes.fetch_add(1);
                                                          wc::Go([self] { self->RefreshTools(); });
                                                        }
                                                      },
                                                  .on_renewal =
                                                      [weak, mine](bool renewed) {
                                                        if (auto self = weak.lock())
                                                          self->OnRenewal(mine->load(), renewed);
                                                      },
                                                  .on_reach_changed =
                                                      [weak, mine] {
                                                        if (auto self = weak.lock()) self->OnReachChanged(mine->load());
                                                      }});
    if (!s) {
      return zb::Fail(zb::Wrapf(s.error(), "initialize {} server {}: {}", kind, zb::Quote(c.Name), s.error().Text()));
    }
    // Until this store the callbacks load null, which OnRenewal and OnReachChanged ignore. What
    // happens during the handshake therefore does not touch the state.
    mine->store(s->get());
    // Taken before the listing and compared after the install. If it is 4 here and a change
    // arrives during the listing, it is 5 at the end and the list is read once more.
    const std::uint64_t changes_before = tools_changes.load();
    Result<std::vector<mcp::ToolInfo>> tools_now = ListAllTools(deadline, **s);
    if (!tools_now) {
      (*s)->Close();
      return zb::Fail(
          zb::Wrapf(tools_now.error(), "tools/list on {}: {}", zb::Quote(c.Name), tools_now.error().Text()));
    }
    wc::Signal watcher;
    // Taken for the log line before the list is moved into the state.
    std::size_t count = tools_now->size();
    {
      std::unique_lock lk(mu);
      // mu was free during the handshake, so everything is checked again: another connect may have
      // won, or a disconnect may have come during the loop's attempt. The surplus session is
      // closed with mu released, and the result is still success, so success alone does not prove
      // that this call's session was installed.
      if (connected || session || (from_loop && reconnect_disabled)) {
        lk.unlock();
        (*s)->Close();
        return {};
      }
      // Session, tools and flags change under one hold of mu, so no reader sees the new session
      // with the old tool list.
      session = *s;
      connected = true;
      renewing = false;
      last_err.clear();
      tools = std::move(*tools_now);
      watcher_done = watcher;
      reconnect_disabled = false;
      // WatchSession measures the session's life from here to decide whether the failure count
      // starts again.
      connected_since = ctx->Clock()->MonotonicNow();
      // A connect asked for (not the loop's own) starts the failures afresh,
      // else the next short session would give up at once.
      if (!from_loop) reconnect_attempts = 0;
      RefreshViewLocked();
    }
    if (log)
      log->Info("mcpinstance: connected", {"id", c.ID, "name", c.Name, "transport", c.Transport, "tools", count});
    // Started only after the install, because a watcher that finds another session in the state
    // takes its own as replaced and leaves without reporting a loss.
    wc::Go([self = shared_from_this(), ctx, session = *s, watcher] { self->WatchSession(ctx, session, watcher); });
    // The list may have changed while it was read.
    if (tools_changes.load() != changes_before) wc::Go([self = shared_from_this()] { self->RefreshTools(); });
    EmitStatus(ctx);
    return {};
  }

  // The session's server lost it and a new one is being made (renewed
  // false), or is up (true); the status says so meanwhile.
  void OnRenewal(const mcp::Session* which, bool renewed) {
    std::string id;
    {
      std::lock_guard lk(mu);
      // Drops news from a session that was replaced or not yet installed, which would otherwise
      // mark the present one.
      if (which == nullptr || session.get() != which) return;
      // Only renewing changes, connected does not: with renewed false the status turns to not
      // connected with kErrRenewing, and with true it goes back without a new Connect.
      renewing = !renewed;
      id = cfg.ID;
      RefreshViewLocked();
    }
    if (log) log->Info(renewed ? "mcpinstance: new session made" : "mcpinstance: server lost the session", {"id", id});
    if (start_ctx) EmitStatus(start_ctx);
    // The new session's server may offer other tools.
    if (renewed) wc::Go([self = shared_from_this()] { self->RefreshTools(); });
  }

  // The session's server stopped answering, or answers again: the status
  // says so (StatusLocked reads which).
  void OnReachChanged(const mcp::Session* which) {
    std::string id;
    std::optional<zb::Error> down;
    {
      std::lock_guard lk(mu);
      if (which == nullptr || session.get() != which) return;
      // While a new session is being made the status says so, whatever
      // the server answers: nothing shown changes.
      if (renewing) return;
      id = cfg.ID;
      // The callback carries no state, so the session is asked again here. The value is kept for
      // the log line, which is written after mu is released.
      down = session->Unreachable();
      RefreshViewLocked();
    }
    if (log) {
      if (down) {
        log->Warn("mcpinstance: server unreachable", {"id", id, "error", down->Text()});
      } else {
        log->Info("mcpinstance: server reachable again", {"id", id});
      }
    }
    if (start_ctx) EmitStatus(start_ctx);
  }

  void RefreshTools() {
    // Held over the whole listing. Without it two refreshes could overlap, and the one that read
    // the older list could store it last.
    std::lock_guard gate(refresh_gate);
    std::shared_ptr<mcp::Session> s;
    std::string id;
    {
      std::lock_guard lk(mu);
      s = session;
      id = cfg.ID;
    }
    if (!s) return;
    // Hangs under no caller's context, since a refresh is started by the server's notice and not
    // by a call. The timeout alone bounds it.
    auto [deadline, cancel] = wc::WithTimeout(wc::Background(), kConnectTimeout);
    Result<std::vector<mcp::ToolInfo>> list = ListAllTools(deadline, *s);
    cancel();
    // A failed refresh keeps the previous list and leaves the status as it is.
    if (!list) {
      if (log) log->Warn("mcpinstance: tools/list refresh failed", {"id", id, "error", list.error().Text()});
      return;
    }
    domain::McpServerStatus now;
    {
      std::lock_guard lk(mu);
      // The session may have ended or been replaced while the list was read; the list then belongs
      // to the old one and is dropped.
      if (session != s) return;
      tools = std::move(*list);
      RefreshViewLocked();
      // Read under the same hold as the new list, so the count told to the parent belongs to that
      // list.
      now = StatusLocked();
    }
    // The status as it now stands, tool count included: a list read again
    // right after connecting must not show the server with no tools.
    if (status_notify) status_notify(domain::McpServerStatusEvent{.Status = std::move(now)});
  }

  void WatchSession(const wa::ContextPtr& ctx, const std::shared_ptr<mcp::Session>& s, wc::Signal watcher) {
    // Blocks this task for the whole life of the session, which the shared pointer keeps alive
    // until Err has been read.
    s->Done().Wait();
    std::optional<zb::Error> err = s->Err();
    bool reconnect = false;
    std::string id;
    {
      std::lock_guard lk(mu);
      // Disconnect has already taken the session out, so this end was wanted: no error, no event
      // and no reconnect. Only the signal Disconnect waits for is given.
      if (session != s) {
        watcher.Notify();
        return;
      }
      connected = false;
      renewing = false;
      session.reset();
      watcher_done.reset();
      // A session that ended without an error leaves the earlier text in place. The tools also
      // stay, so the count is still shown while the loop tries to reconnect.
      if (err) last_err = err->Text();
      const ReconnectPolicy p = policy.WithDefaults();
      // With a stability of 30 seconds, a session that lasted 40 clears the count. One that lasted
      // 5 leaves a count of 2 standing, and the next loop begins at attempt 3, so a server that
      // keeps dropping its sessions still uses up its attempts.
      if (connected_since && ctx->Clock()->MonotonicNow() - *connected_since >= p.stability) reconnect_attempts = 0;
      connected_since.reset();
      reconnect = !reconnect_disabled && cfg.Enabled;
      id = cfg.ID;
      RefreshViewLocked();
    }
    if (err && log) log->Warn("mcpinstance: connection lost", {"id", id, "error", err->Text()});
    EmitStatus(ctx);
    // Decided under mu above but started here, after it is released, because StartReconnectLoop
    // locks mu itself.
    if (reconnect) StartReconnectLoop(ctx);
    watcher.Notify();
  }

  void StartReconnectLoop(const wa::ContextPtr& ctx) {
    wc::Signal stop;
    {
      std::lock_guard lk(mu);
      // A filled slot means a loop is already running, and a second one would make attempts side
      // by side with it. Slot and signal are set under mu before the task starts, so a disconnect
      // can stop the loop from its first moment.
      if (reconnect_stop) return;
      reconnect_stop = stop;
    }
    wc::Go([self = shared_from_this(), ctx, stop] { self->ReconnectLoop(ctx, stop); });
  }

  // The first is set by a disconnect, the second by a configuration that turns the server off;
  // either one ends the loop.
  bool Stopped() const { return reconnect_disabled || !cfg.Enabled; }  // REQUIRES: mu held

  // True when the delay passed; false when the actor or the loop stopped.
  bool SleepOrStopped(const wa::ContextPtr& ctx, const wc::Signal& stop, std::chrono::nanoseconds delay) {
    // Timer, actor's end and stop all wake the one signal being waited on. The separate fired
    // signal tells afterwards whether the delay really passed.
    wc::Signal woke;
    wc::Signal fired;
    wc::Timer timer = ctx->Clock()->AfterFunc(delay, [fired, woke] {
      fired.Notify();
      woke.Notify();
    });
    const wc::Signal life = ctx->Lifecycle()->Done();
    const auto on_life = life.OnNotify([woke] { woke.Notify(); });
    const auto on_stop = stop.OnNotify([woke] { woke.Notify(); });
    woke.Wait();
    // The lifecycle signal outlives this wait, so without the removal each attempt would leave one
    // more callback on it.
    life.RemoveOnNotify(on_life);
    stop.RemoveOnNotify(on_stop);
    timer.Stop();
    // When the timer and a stop come together the stop wins, so no attempt is begun after a
    // disconnect.
    return fired.IsSet() && !stop.IsSet() && !life.IsSet();
  }

  void ReconnectLoop(const wa::ContextPtr& ctx, const wc::Signal& stop) {
    const ReconnectPolicy p = policy.WithDefaults();
    std::string id;
    {
      std::lock_guard lk(mu);
      id = cfg.ID;
    }
    // Empties the slot on every return, but only while it still holds this loop's signal: a
    // disconnect may have emptied it and a newer loop filled it. It is declared outside the locked
    // blocks below, so their guards have let go of mu before the destructor takes it.
    struct Clear {
      State* s;
      wc::Signal stop;
      ~Clear() {
        std::lock_guard lk(s->mu);
        if (s->reconnect_stop && *s->reconnect_stop == stop) s->reconnect_stop.reset();
      }
    } clear{this, stop};
    for (;;) {
      int attempt = 0;
      {
        std::lock_guard lk(mu);
        if (Stopped()) return;
        attempt = reconnect_attempts + 1;
      }
      // With max_attempts 3, attempts 1 to 3 are made and the fourth pass ends here.
      if (attempt > p.max_attempts) {
        {
          std::lock_guard lk(mu);
          // Stored past the limit, so that a loop started with this count unchanged gives up at
          // once.
          reconnect_attempts = p.max_attempts + 1;
          tools.clear();
          last_err = fmt::format(fmt::runtime(kErrReconnectGaveUp), p.max_attempts);
          RefreshViewLocked();
        }
        EmitStatus(ctx);
        if (log) log->Error("mcpinstance: giving up on reconnect", {"id", id, "attempts", p.max_attempts});
        return;
      }
      // The delay comes before each attempt, the first included.
      if (!SleepOrStopped(ctx, stop, p.NextDelay(attempt))) return;
      {
        std::lock_guard lk(mu);
        // The loop slept without mu, so a configuration that turned the server off meanwhile is
        // noticed here before a session is opened.
        if (Stopped()) return;
      }
      zb::Status st = Connect(ctx, /*from_loop=*/true);
      if (st) {
        // The session's watcher starts a loop for the next loss only once
        // this one has left the slot, so it leaves it under the lock the
        // watcher takes. A session lost before that found this loop still
        // there and started none: this loop goes on in its place.
        std::lock_guard lk(mu);
        if (connected || session || Stopped()) {
          if (reconnect_stop && *reconnect_stop == stop) reconnect_stop.reset();
          return;
        }
        // Connect reported success but no session stands: it was lost again before this check. The
        // failure count is not raised, so the same attempt number is tried again after its delay.
        continue;
      }
      const std::string text = TruncateError(st.error().Text());
      {
        std::lock_guard lk(mu);
        // Written only after a failure. A successful attempt leaves the count, and WatchSession
        // clears it once the session has proved stable.
        reconnect_attempts = attempt;
        last_err = fmt::format(fmt::runtime(kErrReconnectAttempt), attempt, p.max_attempts, text);
        RefreshViewLocked();
      }
      EmitStatus(ctx);
      if (log) {
        log->Warn("mcpinstance: reconnect attempt failed",
                  {"id", id, "attempt", attempt, "max", p.max_attempts, "error", text});
      }
    }
  }

  void Disconnect() {
    std::shared_ptr<mcp::Session> s;
    std::optional<wc::Signal> watcher;
    std::string id, name;
    {
      std::lock_guard lk(mu);
      // Set even when there is no session, since the loop may be in the middle of an attempt whose
      // session must not be installed.
      reconnect_disabled = true;
      if (reconnect_stop) {
        // Wakes a loop that is waiting out its delay. The slot is emptied at the same time, so a
        // later loss need not wait for the old loop to leave.
        reconnect_stop->Notify();
        reconnect_stop.reset();
      }
      if (!session && !connected) return;
      // Taken out under mu before the close. When the close wakes the watcher, it finds the
      // session gone and does not report a lost connection or start a loop.
      s = std::move(session);
      session.reset();
      watcher = std::move(watcher_done);
      watcher_done.reset();
      connected = false;
      renewing = false;
      tools.clear();
      id = cfg.ID;
      name = cfg.Name;
    }
    if (s) s->Close();
    // Waited for with mu released, because the watcher needs mu before it can give its signal. The
    // wait is bounded, and when it runs out the disconnect is finished all the same.
    if (watcher && !watcher->WaitFor(kWatcherExitWait) && log) {
      log->Warn("mcpinstance: session watcher did not exit in time", {"id", id});
    }
    {
      std::lock_guard lk(mu);
      // Only the view is refreshed here; the event is left to the caller, as HandleDisconnect does
      // after this returns.
      RefreshViewLocked();
    }
    if (log) log->Info("mcpinstance: disconnected", {"id", id, "name", name});
  }

  // The handlers.

  Result<domain::McpServerStatus> HandleConnect(const wa::ContextPtr& ctx) {
    // The error goes back to the caller and no loop is started for it. Loops are started by
    // OnStart and by the watcher.
    if (zb::Status st = Connect(ctx, false); !st) return zb::Fail(st.error());
    return Current();
  }

  Result<domain::McpServerStatus> HandleDisconnect(const wa::ContextPtr& ctx) {
    Disconnect();
    domain::McpServerStatus st = Current();
    EmitStatus(ctx);
    return st;
  }

  Result<domain::McpCallToolResp> HandleCallTool(const wa::ContextPtr& ctx, const domain::McpCallToolReq& req) {
    std::shared_ptr<mcp::Session> s;
    std::string id;
    {
      std::lock_guard lk(mu);
      // The copied pointer keeps the session object alive through the call, so mu is not held
      // while the server works and a disconnect can go ahead.
      s = session;
      id = cfg.ID;
    }
    if (!s) return zb::Fail(zb::Errorf("mcpinstance.call_tool: server {} is not connected", zb::Quote(id)));
    std::string args;
    // Without arguments the session is given an empty string and nothing is encoded.
    if (!req.Arguments.empty()) {
      Result<std::string> encoded = zarvo::transport::MarshalJSON(req.Arguments);
      if (!encoded) return zb::Fail(zb::Wrapf(encoded.error(), "mcpinstance.call_tool: {}", encoded.error().Text()));
      args = std::move(*encoded);
    }
    auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kCallToolTimeout, *ctx->Clock());
    Result<mcp::ToolResult> r = s->CallTool(deadline, req.Tool, args);
    cancel();
    if (!r) {
      // Only a call that failed as a whole marks the server's status. An error reported by the
      // tool itself comes back as a normal reply with IsError set, and leaves the status alone.
      MarkFailed(r.error());
      return zb::Fail(zb::Wrapf(r.error(), "mcpinstance.call_tool: {}", r.error().Text()));
    }
    domain::McpCallToolResp resp;
    resp.Content = std::move(r->content);
    resp.IsError = r->is_error;
    if (r->is_error) resp.Error = std::move(r->error);
    return resp;
  }

  domain::McpServerTools HandleTools() {
    std::lock_guard lk(mu);
    domain::McpServerTools out;
    out.ID = cfg.ID;
    out.Name = cfg.Name;
    for (const mcp::ToolInfo& t : tools) {
      // A missing schema and the bare "{}" both come out as an empty string, while
      // {"type":"object"} is passed on as it is. The order is by name, since the stored list is
      // sorted.
      out.Tools.push_back(
          domain::McpToolView{.Name = t.name,
                              .Description = t.description,
                              .InputSchema = t.input_schema && *t.input_schema != "{}" ? *t.input_schema : ""});
    }
    return out;
  }

  Result<domain::McpServerStatus> HandleConfigure(const wa::ContextPtr& ctx, const domain::McpServerConfig& next) {
    // Checked before anything is touched, so a refused configuration leaves the old one and its
    // connection in place.
    if (zb::Status st = mcp::ValidateConfig(next); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "mcpinstance.configure: {}", st.error().Text()));
    }
    bool drop = false;
    {
      std::lock_guard lk(mu);
      // A change that keeps the endpoint, such as a new name, keeps the session too.
      drop = connected && !mcp::SameEndpoint(cfg, next);
    }
    // Done before cfg is replaced, so the old session ends and is logged under the old
    // configuration. From one URL to another the order is disconnect, store the new one, connect.
    if (drop) Disconnect();
    {
      std::lock_guard lk(mu);
      cfg = next;
      RefreshViewLocked();
    }
    // When the session was kept, HandleConnect finds it connected and only returns the status, now
    // with the new configuration's values.
    if (next.Enabled) return HandleConnect(ctx);
    return HandleDisconnect(ctx);
  }
};

Result<std::unique_ptr<mcp::Transport>> BuildTransport(const wa::PureContextPtr& ctx,
                                                       const domain::McpServerConfig& cfg) {
  if (cfg.Transport == mcp::kTransportStdio) {
    if (!cfg.Stdio) return zb::Fail("stdio transport requires Stdio config");
    // Logger and id are captured by value, since the stderr callback runs long after this function
    // has returned.
    const wa::LoggerPtr log = ctx->Logger();
    std::string id = cfg.ID;
    return mcp::NewStdioTransport(
        mcp::StdioOptions{.command = cfg.Stdio->Command,
                          .args = cfg.Stdio->Args,
                          .env = mcp::ChildEnv(cfg.Stdio->Env),
                          .on_stderr = [log, id](std::string_view chunk) {
                            while (!chunk.empty() && chunk.back() == '\n') chunk.remove_suffix(1);
                            // Newlines are cut from the end only: "ready\n\n" is logged as
                            // "ready", and a chunk of nothing but newlines is not logged.
                            if (!chunk.empty() && log)
                              log->Debug("mcpinstance: stdio server stderr", {"id", id, "line", std::string(chunk)});
                          }});
  }
  if (cfg.Transport == mcp::kTransportHTTP) {
    if (!cfg.Http) return zb::Fail("http transport requires Http config");
    // Parsed only to refuse a bad URL early with a clear error; the transport is given the
    // configured text, not the parsed form. The proxy is treated likewise, and an empty one is not
    // checked.
    Result<mcp::ParsedURL> url = mcp::ParseURL(cfg.Http->URL);
    if (!url)
      return zb::Fail(zb::Wrapf(url.error(), "invalid http url {}: {}", zb::Quote(cfg.Http->URL), url.error().Text()));
    if (!cfg.Http->Proxy.empty()) {
      Result<mcp::ParsedURL> proxy = mcp::ParseURL(cfg.Http->Proxy);
      if (!proxy) {
        return zb::Fail(
            zb::Wrapf(proxy.error(), "invalid http proxy {}: {}", zb::Quote(cfg.Http->Proxy), proxy.error().Text()));
      }
    }
    return mcp::NewHTTPTransport(
        mcp::HTTPOptions{.url = cfg.Http->URL, .headers = cfg.Http->Headers, .proxy = cfg.Http->Proxy});
  }
  return zb::Fail(zb::Errorf("unsupported transport {}", zb::Quote(cfg.Transport)));
}

Actor::Actor(domain::McpServerConfig cfg, ReconnectPolicy policy, TransportBuilder build)
    : state_(std::make_shared<State>()) {
  // Written without mu, since nothing else holds the state yet.
  state_->cfg = std::move(cfg);
  state_->policy = policy;
  state_->build = std::move(build);
}

Actor::~Actor() = default;

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (zb::Status st = Host::OnStart(ctx); !st) return st;
  const std::shared_ptr<State> s = state_;
  // Logger, context and status_notify are read without mu later on, so they are set before the
  // handlers are registered and before the first Connect.
  s->log = ctx->Logger();
  s->start_ctx = ctx;
  {
    std::lock_guard lk(s->mu);
    s->log->Info("mcpinstance: starting",
                 {"id", s->cfg.ID, "name", s->cfg.Name, "transport", s->cfg.Transport, "enabled", s->cfg.Enabled});
  }
  if (wa::RefPtr parent = ctx->Parent()) {
    // Held weakly, because the function is stored in the state itself, and a shared pointer there
    // would keep the state alive for ever.
    std::weak_ptr<State> weak = s;
    s->status_notify = [parent, weak](const domain::McpServerStatusEvent& ev) {
      // Not waited for; the limit ends by itself, since ending it now
      // would cancel the notice before the parent took it.
      auto [deadline, cancel] = wc::WithTimeout(wc::Background(), kNotifyTimeout);
      (void)cancel;
      if (Result<wa::CallPtr> call = parent->Invoke(deadline, kCallParentStatusChanged, ev); call && *call)
        (*call)->Close();
      if (auto self = weak.lock(); self && self->log) {
        self->log->Debug("mcpinstance: notified manager of status change",
                         {"id", ev.Status.ID, "connected", ev.Status.Connected});
      }
    };
  }
  // Registered before the handlers below, whose options name this loop.
  if (zb::Status st = ctx->RegisterLoop(kLaneExec, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "mcpinstance: register exec loop: {}", st.error().Text()));
  }
  const wa::RegisterOptions on_lane{wa::WithVisibility(wa::kVisibilityInternal), wa::WithLoop(std::string(kLaneExec))};
  struct Row {
    std::string_view call_id, what;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  // The handlers that change the connection or call a tool share the exec loop. Status and tools
  // are given no loop and only read under mu, which is not held while the server is being waited
  // on. Each handler holds the state by shared pointer.
  const Row rows[] = {
      {kCallStatus, "status",
       [s](const wa::PureContextPtr&) -> Result<domain::McpServerStatus> { return s->Current(); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic)}},
      {kCallConnect, "connect", [s](const wa::ContextPtr& c) { return s->HandleConnect(c); }, on_lane},
      {kCallDisconnect, "disconnect", [s](const wa::ContextPtr& c) { return s->HandleDisconnect(c); }, on_lane},
      {kCallCallTool, "call_tool",
       [s](const wa::ContextPtr& c, domain::McpCallToolReq req) { return s->HandleCallTool(c, req); }, on_lane},
      {kCallTools, "tools",
       [s](const wa::PureContextPtr&) -> Result<domain::McpServerTools> { return s->HandleTools(); },
       wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityInternal)}},
      {kCallConfigure, "configure",
       [s](const wa::ContextPtr& c, domain::McpServerConfig cfg) { return s->HandleConfigure(c, cfg); }, on_lane},
  };
  for (const Row& r : rows) {
    if (zb::Status st = ctx->Register(r.call_id, r.handler, r.options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "mcpinstance: register {}: {}", r.what, st.error().Text()));
    }
  }
  if (zb::Status st = ctx->RegisterEventKind(kEventServerStatus, domain::McpServerStatusEvent{},
                                             wa::RegisterOptions{wa::WithVisibility(wa::kVisibilityPublic)});
      !st) {
    return zb::Fail(zb::Wrapf(st.error(), "mcpinstance: register event {}: {}", kEventServerStatus, st.error().Text()));
  }
  bool enabled = false;
  std::string id;
  {
    std::lock_guard lk(s->mu);
    // Builds the first real view before connecting, so a server that is turned off or cannot be
    // reached is still shown with its id and name.
    s->RefreshViewLocked();
    enabled = s->cfg.Enabled;
    id = s->cfg.ID;
  }
  if (enabled) {
    // A server that cannot be reached does not fail the start: the error is logged and the loop
    // goes on trying, first after the delay for attempt 1.
    if (zb::Status st = s->Connect(ctx, false); !st) {
      s->log->Error("mcpinstance: auto-connect failed", {"id", id, "error", st.error().Text()});
      s->StartReconnectLoop(ctx);
    }
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  // Comes before the host's own stop, so the session is closed and the loop told to end while the
  // actor's context is still in use.
  state_->Disconnect();
  return Host::OnStop(ctx);
}

std::vector<wp::DeclaredComponent> Actor::Components() {
  const std::shared_ptr<State> s = state_;
  // The captured pointer keeps the state alive as long as the count function, and with it the
  // vector whose address is given. Neither is locked here; ReadComponents does that around the
  // read.
  return {wp::DeclareValue(std::string(kComponentServerViews), wa::kVisibilityPublic, &s->views,
                           [s] { return s->changes; })};
}

void Actor::ReadComponents(const std::function<void()>& read) {
  // Holds mu over the whole read, so views and count belong together. The function passed in must
  // not call anything that locks mu.
  std::lock_guard lk(state_->mu);
  read();
}

std::function<std::shared_ptr<wa::Actor>()> NewActor(domain::McpServerConfig cfg) {
  // The null builder makes Connect use BuildTransport.
  return NewActorWith(std::move(cfg), DefaultReconnectPolicy(), nullptr);
}

std::function<std::shared_ptr<wa::Actor>()> NewActorWith(domain::McpServerConfig cfg, ReconnectPolicy policy,
                                                         TransportBuilder build) {
  // The factory may be called more than once: it copies its captured values each time, so every
  // actor gets a state of its own.
  return
      [cfg = std::move(cfg), policy, build = std::move(build)] { return std::make_shared<Actor>(cfg, policy, build); };
}

}  // namespace quillnest::mcpinstance
