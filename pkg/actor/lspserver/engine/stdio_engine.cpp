// The JSON-RPC engine over a language server's standard streams: process
// start, framing, requests with time-outs and cancellation, the server's
// notifications and requests, death and close; and the protocol
// operations built on it.
#include "pkg/actor/lspserver/engine/stdio_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "pkg/actor/lspserver/engine/framing.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/util/command.h"
#include "pkg/util/secret_env.h"
#include "pkg/util/work_folder.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/shared_slot.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::lspserver::engine {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wc = wendrel::concurrency;
namespace wa = wendrel::actor;

namespace {

constexpr std::chrono::milliseconds kDefaultRequestTimeout{15000};
constexpr std::chrono::milliseconds kDefaultShutdownTimeout{10000};
constexpr std::int64_t kCodeInternalError = -32603;
constexpr std::int64_t kCodeMethodNotFound = -32601;

}  // namespace

// One message as the server sends it; the raw members stay as received.
struct RpcIn {
  zs::RawJSON ID;
  std::string Method;
  zs::RawJSON Params;
  zs::RawJSON Result;
  zs::RawJSON Error;
};
ZARVO_RECORD(RpcIn, "lspserver", ZARVO_FIELD(ID, "ID", R"(json:"id")"),
             ZARVO_FIELD(Method, "Method", R"(json:"method")"), ZARVO_FIELD(Params, "Params", R"(json:"params")"),
             ZARVO_FIELD(Result, "Result", R"(json:"result")"), ZARVO_FIELD(Error, "Error", R"(json:"error")"));

namespace {

struct RpcError {
  std::int64_t Code = 0;
  std::string Message;
};
ZARVO_RECORD(RpcError, "lspserver", ZARVO_FIELD(Code, "Code", R"(json:"code")"),
             ZARVO_FIELD(Message, "Message", R"(json:"message")"));

struct WindowParams {
  std::int64_t Type = 0;
  std::string Message;
  std::string Text;
};
ZARVO_RECORD(WindowParams, "lspserver", ZARVO_FIELD(Type, "Type", R"(json:"type")"),
             ZARVO_FIELD(Message, "Message", R"(json:"message")"), ZARVO_FIELD(Text, "Text", R"(json:"text")"));

struct DiagnosticsParams {
  std::string Uri;
  std::int64_t Version = 0;
  zs::RawJSON Diagnostics;
};
ZARVO_RECORD(DiagnosticsParams, "lspserver", ZARVO_FIELD(Uri, "Uri", R"(json:"uri")"),
             ZARVO_FIELD(Version, "Version", R"(json:"version")"),
             ZARVO_FIELD(Diagnostics, "Diagnostics", R"(json:"diagnostics")"));

struct ConfigItem {
  std::string Section;
};
ZARVO_RECORD(ConfigItem, "lspserver", ZARVO_FIELD(Section, "Section", R"(json:"section")"));
struct ConfigParams {
  std::vector<ConfigItem> Items;
};
ZARVO_RECORD(ConfigParams, "lspserver", ZARVO_FIELD(Items, "Items", R"(json:"items")"));

std::string Q(std::string_view s) {
  std::string out;
  zb::AppendJSONQuoted(out, s);
  return out;
}

std::string PositionParams(std::string_view uri, std::uint32_t line, std::uint32_t character) {
  return fmt::format(R"({{"textDocument":{{"uri":{}}},"position":{{"line":{},"character":{}}}}})", Q(uri), line,
                     character);
}

std::string TextDocument(std::string_view uri) { return fmt::format(R"({{"textDocument":{{"uri":{}}}}})", Q(uri)); }

// Go's duration text for whole seconds or milliseconds ("10s", "250ms").
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

const zb::Error& kErrNotRunning = *new zb::Error("lsp server process is not running");

// One request's answer: delivered at most once, by whoever removed the
// request from the pending table.
struct ReplySlot {
  wc::Signal ready;
  RpcIn msg;  // written before `ready` is set
};

struct StdioEngine::State : std::enable_shared_from_this<State> {
  StdioOptions opts;
  wa::LoggerPtr log;
  DiagnosticsFn diagnostics;
  std::unique_ptr<util::ProcessCommand> cmd;
  // The working folder made for a server given none; it goes with this
  // state, after the server has been reaped.
  std::unique_ptr<util::WorkFolder> work_folder;
  ContextPtr lifetime;
  wc::Signal::CallbackId on_lifetime = 0;

  std::atomic<std::int64_t> next_id{0};
  std::atomic<bool> closing{false};
  std::atomic<bool> close_started{false};
  wendrel::concurrency::SharedSlot<const std::string> root_uri{std::make_shared<const std::string>()};

  std::mutex mu;
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> pending;  // guarded by mu
  bool dead = false;                                           // guarded by mu
  std::optional<zb::Error> exit_error;                         // guarded by mu: why it went by itself
  LanguageEngine::ExitFn on_exit;                              // guarded by mu

  wc::Signal done;    // the read task has ended
  wc::Signal reaped;  // the child has been waited for

  std::mutex write_mu;
  int stdin_fd = -1;  // guarded by write_mu

  int stdout_fd = -1;  // owned by the read task
  int stderr_fd = -1;  // owned by the stderr task
  exec::StopFd stop;   // wakes both readers at close

  // Writing ------------------------------------------------------------------

  Status Write(const std::string& body) {
    int err = 0;
    {
      std::lock_guard lk(write_mu);
      if (stdin_fd < 0) {
        err = EBADF;
      } else {
        err = exec::WriteAll(stdin_fd, FrameHeader(body.size())).second;
        if (err == 0) err = exec::WriteAll(stdin_fd, body).second;
      }
    }
    if (err == 0) return {};
    zb::Error failure = zb::Errorf("write: {}", std::strerror(err));
    MarkDead(failure);
    return zb::Fail(failure);
  }

  Status Notify(std::string_view method, std::string_view params) {
    return Write(
        fmt::format(R"({{"jsonrpc":"2.0","method":{},"params":{}}})", Q(method), params.empty() ? "null" : params));
  }

  void Respond(std::string_view raw_id, std::string_view result_or_error, bool is_error) {
    (void)Write(
        fmt::format(R"({{"jsonrpc":"2.0","id":{},"{}":{}}})", raw_id, is_error ? "error" : "result", result_or_error));
  }

  // Requests -----------------------------------------------------------------

  void CancelPending(std::int64_t id) {
    {
      std::lock_guard lk(mu);
      if (pending.erase(id) == 0) return;
    }
    (void)Notify("$/cancelRequest", fmt::format(R"({{"id":{}}})", id));
  }

  Result<std::string> SendRequest(const ContextPtr& ctx, std::string_view method, std::string_view params) {
    const std::int64_t id = next_id.fetch_add(1) + 1;
    auto slot = std::make_shared<ReplySlot>();
    {
      std::lock_guard lk(mu);
      if (dead) return zb::Fail(kErrNotRunning);
      pending[id] = slot;
    }
    if (Status st = Write(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id, Q(method),
                                      params.empty() ? "null" : params));
        !st) {
      CancelPending(id);
      return zb::Fail(st.error());
    }
    ContextPtr wait_ctx = ctx ? ctx : wc::Background();
    wc::CancelFunc release = [] {};
    if (!wait_ctx->Deadline()) std::tie(wait_ctx, release) = wc::WithTimeout(wait_ctx, opts.RequestTimeout);
    wc::Select({slot->ready, wait_ctx->Done()});
    if (slot->ready.IsSet()) {
      release();
      if (!slot->msg.Error.text().empty() && slot->msg.Error.text() != "null") {
        RpcError e;
        (void)zarvo::transport::UnmarshalJSON(slot->msg.Error.text(), e);
        return zb::Fail(zb::Errorf("jsonrpc error {}: {}", e.Code, e.Message));
      }
      return std::string(slot->msg.Result.text());
    }
    // The context ended first: the entry goes and the server is told.
    CancelPending(id);
    std::optional<zb::Error> err = wait_ctx->Err();
    release();
    return zb::Fail(err ? *err : wc::kCanceled);
  }

  // Death and close ------------------------------------------------------------

  void MarkDead(const zb::Error& cause) {
    std::map<std::int64_t, std::shared_ptr<ReplySlot>> taken;
    LanguageEngine::ExitFn tell;
    {
      std::lock_guard lk(mu);
      if (dead) return;
      dead = true;
      taken.swap(pending);
      // A server asked to go (a shutdown or close) has not gone by itself.
      if (!closing.load()) {
        exit_error = cause;
        tell = on_exit;
      }
    }
    const std::string error =
        fmt::format(R"({{"code":{},"message":{}}})", kCodeInternalError, Q("server process died: " + cause.Text()));
    for (auto& [id, slot] : taken) {
      slot->msg.Error = zs::RawJSON(error);
      slot->ready.Notify();
    }
    log->Warn("lspserver: stdio engine died", {"error", cause.Text()});
    if (tell) tell(cause);
  }

  void Close() {
    if (close_started.exchange(true)) return;
    closing = true;
    {
      std::lock_guard lk(mu);
      dead = true;
    }
    if (lifetime && on_lifetime != 0) lifetime->Done().RemoveOnNotify(on_lifetime);
    // A dead engine's process may still run (a server that broke its
    // framing keeps its files open): it is killed and reaped all the same.
    if (cmd) cmd->Kill();
    stop.Raise();
    const auto deadline = wc::RealClock().MonotonicNow() + opts.ShutdownTimeout;
    (void)done.WaitUntil(deadline);
    (void)reaped.WaitUntil(deadline);
    std::lock_guard lk(write_mu);
    CloseFd(stdin_fd);
  }

  Status Shutdown(const ContextPtr& ctx) {
    bool already_dead;
    {
      std::lock_guard lk(mu);
      already_dead = dead;
    }
    if (already_dead) {
      Close();
      return {};
    }
    closing = true;
    auto [bounded, release] = wc::WithTimeout(ctx ? ctx : wc::Background(), opts.RequestTimeout);
    if (Result<std::string> r = SendRequest(bounded, "shutdown", "null"); !r && !r.error().SameAs(kErrNotRunning)) {
      log->Debug("lspserver: stdio shutdown request failed", {"error", r.error().Text()});
    }
    (void)Notify("exit", "null");
    if (done.WaitFor(opts.ShutdownTimeout)) {
      {
        std::lock_guard lk(mu);
        dead = true;
      }
      release();
      // The server closed its output; it has exited or is about to. One
      // that lingers is not left behind.
      (void)reaped.WaitFor(opts.ShutdownTimeout);
      Close();
      return {};
    }
    Close();
    release();
    return zb::Fail(zb::Errorf("lsp stdio: server did not exit within {}", DurationText(opts.ShutdownTimeout)));
  }

  // What the server sends -----------------------------------------------------

  void ReadLoop() {
    FrameReader reader([this](std::size_t max) { return exec::ReadPiece(stdout_fd, stop, max); });
    zb::Error failure = kErrStreamClosed;
    for (;;) {
      zb::Result<std::string> body = reader.Next();
      if (!body) {
        failure = body.error();
        break;
      }
      RpcIn msg;
      if (zb::Status st = zarvo::transport::UnmarshalJSON(*body, msg); !st || body->empty()) {
        log->Warn("lspserver: stdio engine sent unparsable message",
                  {"error", st ? std::string("unexpected end of JSON input") : st.error().Text()});
        continue;
      }
      if (msg.Method.empty()) {
        ResolveResponse(msg);
      } else if (!msg.ID.text().empty()) {
        HandleServerRequest(msg);
      } else {
        HandleNotification(msg, *body);
      }
    }
    if (!closing.load()) MarkDead(failure);
    done.Notify();
    CloseFd(stdout_fd);
    if (cmd) {
      const wc::BlockingScope blocking;
      (void)cmd->Wait();
    }
    reaped.Notify();
  }

  void ResolveResponse(RpcIn& msg) {
    const std::string_view raw = msg.ID.text();
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
    if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
      log->Debug("lspserver: stdio engine response with non-numeric id", {"id", std::string(raw)});
      return;
    }
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(id);
      if (it != pending.end()) {
        slot = std::move(it->second);
        pending.erase(it);
      }
    }
    if (!slot) {
      log->Debug("lspserver: stdio engine response for unknown request", {"id", std::string(raw)});
      return;
    }
    slot->msg = std::move(msg);
    slot->ready.Notify();
  }

  void HandleNotification(const RpcIn& msg, std::string_view whole) {
    const std::string& m = msg.Method;
    if (m == "window/showErrorMessage" || m == "window/showWarningMessage" || m == "window/logMessage" ||
        m == "window/showMessage") {
      WindowParams p;
      (void)zarvo::transport::UnmarshalJSON(msg.Params.text(), p);
      const std::string text = p.Message.empty() ? p.Text : p.Message;
      std::int64_t level = p.Type;
      if (m == "window/showErrorMessage") level = 1;
      if (m == "window/showWarningMessage") level = 2;
      if (level == 1) {
        log->Error("lspserver: lsp server", {"message", text});
      } else if (level == 2) {
        log->Warn("lspserver: lsp server", {"message", text});
      } else {
        log->Info("lspserver: lsp server", {"message", text});
      }
      return;
    }
    if (m == "textDocument/publishDiagnostics") {
      DiagnosticsParams p;
      if (zb::Status st = zarvo::transport::UnmarshalJSON(msg.Params.text(), p); !st) {
        log->Warn("lspserver: publishDiagnostics params unparsable", {"error", st.error().Text()});
        return;
      }
      if (diagnostics) diagnostics(p.Uri, static_cast<std::int32_t>(p.Version), std::string(p.Diagnostics.text()));
      return;
    }
    if (opts.OnNotification) {
      opts.OnNotification(log, m, whole);
      return;
    }
    log->Debug("lspserver: stdio engine notification", {"method", m});
  }

  void HandleServerRequest(const RpcIn& msg) {
    const std::string_view id = msg.ID.text();
    if (msg.Method == "workspace/configuration") {
      ConfigParams p;
      if (!zarvo::transport::UnmarshalJSON(msg.Params.text(), p)) p.Items.clear();
      std::string out = "[";
      for (std::size_t i = 0; i < p.Items.size(); ++i) {
        if (i > 0) out += ',';
        out += p.Items[i].Section == "formattingOptions" ? R"({"tabSize":4,"insertSpaces":true})" : "null";
      }
      out += ']';
      Respond(id, out, false);
      return;
    }
    if (msg.Method == "workspace/workspaceFolders") {
      const std::shared_ptr<const std::string> root = root_uri.load();
      Respond(id, root->empty() ? "[]" : fmt::format(R"([{{"uri":{},"name":""}}])", Q(*root)), false);
      return;
    }
    Respond(id, fmt::format(R"({{"code":{},"message":{}}})", kCodeMethodNotFound, Q("method not found: " + msg.Method)),
            true);
  }

  void ReadStderr(const std::function<void(std::string_view)>& sink) {
    while (std::optional<std::string> piece = exec::ReadPiece(stderr_fd, stop, 4096)) sink(*piece);
    CloseFd(stderr_fd);
  }
};

std::function<void(std::string_view)> StderrBridge(wa::LoggerPtr log, std::string prefix) {
  return [log = std::move(log), prefix = std::move(prefix)](std::string_view bytes) {
    while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    if (!bytes.empty()) log->Debug(prefix, {"line", std::string(bytes)});
  };
}

Result<std::shared_ptr<StdioEngine>> StdioEngine::New(const ContextPtr& lifetime, ProcessSpec spec, wa::LoggerPtr log,
                                                      DiagnosticsFn diagnostics, StdioOptions options) {
  auto s = std::make_shared<State>();
  if (options.RequestTimeout.count() <= 0) options.RequestTimeout = kDefaultRequestTimeout;
  if (options.ShutdownTimeout.count() <= 0) options.ShutdownTimeout = kDefaultShutdownTimeout;
  std::function<void(std::string_view)> stderr_sink = options.Stderr ? options.Stderr : spec.stderr_sink;
  s->opts = std::move(options);
  s->log = std::move(log);
  s->diagnostics = std::move(diagnostics);
  if (spec.dir.empty()) {
    // A server resolves relative paths against its working folder: one
    // given none gets a folder of its own, never this process's, which
    // holds the program's data folder.
    zb::Result<std::unique_ptr<util::WorkFolder>> folder = util::WorkFolder::Make("lsp");
    if (!folder) return zb::Fail(zb::Wrapf(folder.error(), "lsp stdio: {}", folder.error().Text()));
    s->work_folder = std::move(*folder);
    spec.dir = s->work_folder->Path();
    spec.program = util::ProgramPath(spec.program);
    spec.env = util::WithWorkingFolder(spec.env ? std::move(*spec.env) : util::ChildEnvironment(), spec.dir);
  }
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return zb::Fail(zb::Errorf("lsp stdio: stdin pipe: {}", std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return zb::Fail(zb::Errorf("lsp stdio: stdout pipe: {}", std::strerror(errno)));
  }
  if (stderr_sink && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return zb::Fail(zb::Errorf("lsp stdio: stderr pipe: {}", std::strerror(errno)));
  }
  s->cmd = util::Command(spec.program, spec.args);
  s->cmd->env = spec.env;
  s->cmd->dir = spec.dir;
  s->cmd->stdin_fd = in[0];
  s->cmd->stdout_fd = out[1];
  s->cmd->stderr_fd = err[1];
  // The kill at close reaches what the server started itself.
  s->cmd->new_process_group = true;
  zb::Status started = s->cmd->Start();
  ::close(in[0]), ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (!started) {
    ::close(in[1]), ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return zb::Fail(zb::Wrapf(started.error(), "lsp stdio: spawn: {}", started.error().Text()));
  }
  s->stdin_fd = in[1];
  s->stdout_fd = out[0];
  s->stderr_fd = err[0];
  wc::Go([s] { s->ReadLoop(); });
  if (s->stderr_fd >= 0) wc::Go([s, stderr_sink] { s->ReadStderr(stderr_sink); });
  if (lifetime) {
    s->lifetime = lifetime;
    std::weak_ptr<State> weak = s;
    s->on_lifetime = lifetime->Done().OnNotify([weak] {
      if (auto st = weak.lock()) wc::Go([st] { st->Close(); });
    });
  }
  return std::shared_ptr<StdioEngine>(new StdioEngine(s));
}

StdioEngine::~StdioEngine() { state_->Close(); }

void StdioEngine::Close() { state_->Close(); }
int StdioEngine::Pid() const { return state_->cmd ? state_->cmd->Pid() : -1; }

Result<std::string> StdioEngine::SendRequest(const ContextPtr& ctx, std::string_view method, std::string_view params) {
  return state_->SendRequest(ctx, method, params);
}
Status StdioEngine::Notify(std::string_view method, std::string_view params) { return state_->Notify(method, params); }

// Protocol operations ---------------------------------------------------------

Result<std::string> StdioEngine::Initialize(const ContextPtr& ctx, std::string_view root_uri) {
  const std::string caps = !state_->opts.Capabilities.empty()
                               ? state_->opts.Capabilities
                               : R"({"textDocument":{"publishDiagnostics":{},"definition":{"linkSupport":true},)"
                                 R"("completion":{"completionItem":{"snippetSupport":false}}},)"
                                 R"("workspace":{"configuration":true}})";
  const std::string init = state_->opts.InitOptions.empty() ? "null" : state_->opts.InitOptions;
  const std::string params =
      fmt::format(R"({{"processId":null,"rootUri":{},"capabilities":{},"initializationOptions":{},)"
                  R"("workspaceFolders":[{{"uri":{},"name":""}}]}})",
                  Q(root_uri), caps, init, Q(root_uri));
  state_->root_uri.store(std::make_shared<const std::string>(root_uri));
  Result<std::string> r = state_->SendRequest(ctx, "initialize", params);
  if (!r) return r;
  if (Status st = state_->Notify("initialized", "{}"); !st) return zb::Fail(st.error());
  return r;
}

Status StdioEngine::DidOpen(const ContextPtr&, std::string_view uri, std::string_view language_id,
                            std::string_view text, std::int32_t version) {
  return state_->Notify("textDocument/didOpen",
                        fmt::format(R"({{"textDocument":{{"uri":{},"languageId":{},"version":{},"text":{}}}}})", Q(uri),
                                    Q(language_id), version, Q(text)));
}

Status StdioEngine::DidChange(const ContextPtr&, std::string_view uri, std::int32_t version, std::string_view changes) {
  return state_->Notify("textDocument/didChange",
                        fmt::format(R"({{"textDocument":{{"uri":{},"version":{}}},"contentChanges":{}}})", Q(uri),
                                    version, changes.empty() ? "null" : changes));
}

Status StdioEngine::DidClose(const ContextPtr&, std::string_view uri) {
  return state_->Notify("textDocument/didClose", TextDocument(uri));
}

Result<std::string> StdioEngine::Definition(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                            std::uint32_t character) {
  return state_->SendRequest(ctx, "textDocument/definition", PositionParams(uri, line, character));
}
Result<std::string> StdioEngine::Hover(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                       std::uint32_t character) {
  return state_->SendRequest(ctx, "textDocument/hover", PositionParams(uri, line, character));
}
Result<std::string> StdioEngine::Completion(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                            std::uint32_t character) {
  return state_->SendRequest(ctx, "textDocument/completion", PositionParams(uri, line, character));
}
Result<std::string> StdioEngine::References(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                            std::uint32_t character, bool include_declaration) {
  std::string p = PositionParams(uri, line, character);
  p.pop_back();
  p += fmt::format(R"(,"context":{{"includeDeclaration":{}}}}})", include_declaration ? "true" : "false");
  return state_->SendRequest(ctx, "textDocument/references", p);
}
Result<std::string> StdioEngine::Implementation(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                                std::uint32_t character) {
  return state_->SendRequest(ctx, "textDocument/implementation", PositionParams(uri, line, character));
}
Result<std::string> StdioEngine::TypeDefinition(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                                std::uint32_t character) {
  return state_->SendRequest(ctx, "textDocument/typeDefinition", PositionParams(uri, line, character));
}
Result<std::string> StdioEngine::DocumentSymbol(const ContextPtr& ctx, std::string_view uri) {
  return state_->SendRequest(ctx, "textDocument/documentSymbol", TextDocument(uri));
}
Result<std::string> StdioEngine::SignatureHelp(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                               std::uint32_t character) {
  return state_->SendRequest(ctx, "textDocument/signatureHelp", PositionParams(uri, line, character));
}
Result<std::string> StdioEngine::Formatting(const ContextPtr& ctx, std::string_view uri) {
  return state_->SendRequest(
      ctx, "textDocument/formatting",
      fmt::format(R"({{"textDocument":{{"uri":{}}},"options":{{"tabSize":4,"insertSpaces":true}}}})", Q(uri)));
}
Result<std::string> StdioEngine::Rename(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                        std::uint32_t character, std::string_view new_name) {
  std::string p = PositionParams(uri, line, character);
  p.pop_back();
  p += fmt::format(R"(,"newName":{}}})", Q(new_name));
  return state_->SendRequest(ctx, "textDocument/rename", p);
}
Result<std::string> StdioEngine::PrepareRename(const ContextPtr& ctx, std::string_view uri, std::uint32_t line,
                                               std::uint32_t character) {
  return state_->SendRequest(ctx, "textDocument/prepareRename", PositionParams(uri, line, character));
}
Result<std::string> StdioEngine::CodeAction(const ContextPtr& ctx, std::string_view uri, std::uint32_t start_line,
                                            std::uint32_t start_char, std::uint32_t end_line, std::uint32_t end_char) {
  return state_->SendRequest(
      ctx, "textDocument/codeAction",
      fmt::format(R"({{"textDocument":{{"uri":{}}},"range":{{"start":{{"line":{},"character":{}}},)"
                  R"("end":{{"line":{},"character":{}}}}},"context":{{"diagnostics":[]}}}})",
                  Q(uri), start_line, start_char, end_line, end_char));
}

Status StdioEngine::Shutdown(const ContextPtr& ctx) { return state_->Shutdown(ctx); }

void StdioEngine::OnExit(ExitFn fn) {
  std::optional<zb::Error> gone;
  {
    std::lock_guard lk(state_->mu);
    state_->on_exit = fn;
    gone = state_->exit_error;
  }
  if (gone && fn) fn(*gone);
}

Status StdioEngine::WarmUp(const ContextPtr& ctx, std::string_view uri) {
  if (state_->opts.WarmUp) return state_->opts.WarmUp(ctx, uri);
  return {};
}

}  // namespace quillnest::lspserver::engine
