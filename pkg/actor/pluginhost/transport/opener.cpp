// Running a plug-in as a child process.
#include "pkg/actor/pluginhost/transport/opener.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/pluginhost/observe/text.h"
#include "pkg/actor/pluginhost/transport/pipes.h"
#include "pkg/appbinding/bindings.h"
#include "pkg/pluginhost/envelope.h"
#include "pkg/util/command.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/base/text.h"

extern char** environ;

namespace quillnest::pluginhost::transport {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;
using observe::TruncateForLog;

namespace {

// Names are compared whole and by case, so PATHEXT is refused; the LC_ test goes by prefix,
// letting LC_TIME and LC_ALL through.
bool AllowedChildVariable(std::string_view name) {
  return name == "PATH" || name == "HOME" || name == "LANG" || name == "TZ" || name == "TMPDIR" ||
         name.starts_with("LC_");
}

// Once the first search has found a character the last one must too, so e >= b: "  a b\n" gives b
// = 2, e = 4 and a length of 3, "a b". Blank input yields an empty string.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The member `key` of a JSON object reply, when it is a string.
std::optional<std::string> StringMember(std::string_view reply, std::string_view key) {
  // With an error code, parse does not throw on bad JSON. A malformed or empty reply therefore
  // ends as nullopt, the same as an absent member.
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(reply.data(), reply.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* m = v.as_object().if_contains(json::string_view(key.data(), key.size()));
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// The folder a plug-in runs in: its app folder when the artifact lies in
// one's build output, else the artifact's own folder.
std::string WorkingFolder(const std::string& artifact_path) {
  std::string dir = appbinding::AppDirFromArtifactPath(artifact_path);
  if (dir.empty()) dir = std::filesystem::path(artifact_path).parent_path().string();
  return dir;
}

}  // namespace

std::vector<std::string> PluginChildEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The split is at the first '=', so A=b=c has the name A; the entry is then copied whole.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (AllowedChildVariable(entry.substr(0, eq))) out.emplace_back(entry);
  }
  return out;
}

ProcessOpener::ProcessOpener(OpenerOptions options) : opt_(std::move(options)) {}

ProcessOpener::~ProcessOpener() {
  std::lock_guard lk(kill_mu_);
  if (session_) session_->Close();
  KillLocked();
}

// Copies the id under kill_mu_ and lets go before calling the sink. The mutex is not recursive, so
// code that already holds it, such as RecordExit, must call the sink directly.
void ProcessOpener::Log(int level, std::string_view message) {
  if (!opt_.sink) return;
  std::string id;
  {
    std::lock_guard lk(kill_mu_);
    id = plugin_id_;
  }
  opt_.sink->LogPluginEntry(id, 0, level, message);
}

// The opener must be owned by a shared_ptr, since shared_from_this throws otherwise. A failure up
// to the spawn returns with no state reported; a failed load goes through RecordExit, so the child
// is killed and reported as crashed.
zb::Result<OpenedArtifact> ProcessOpener::Open(const std::string& artifact_path, const std::string& plugin_id,
                                               const std::set<std::string>& granted, std::string_view on_load_config) {
  if (Trim(artifact_path).empty()) return zb::Fail(zb::Error("pluginhost: process opener: artifact path is required"));
  {
    std::lock_guard lk(kill_mu_);
    // A process that has exited does not block another Open: the state block below clears exited_
    // and crash_ again.
    if (cmd_ && !exited_) {
      return zb::Fail(zb::Errorf("pluginhost: process opener: plugin {} already spawned", zb::Quote(plugin_id)));
    }
  }
  auto in = MakePipe();
  if (!in) return zb::Fail(zb::Wrapf(in.error(), "pluginhost: create stdin pipe: {}", in.error().Text()));
  auto out = MakePipe();
  if (!out) return zb::Fail(zb::Wrapf(out.error(), "pluginhost: create stdout pipe: {}", out.error().Text()));
  WidenPipe(*out, kChildOutputPipeBytes);
  auto err = MakePipe();
  if (!err) return zb::Fail(zb::Wrapf(err.error(), "pluginhost: create stderr pipe: {}", err.error().Text()));

  auto cmd = util::Command(artifact_path, {});
  cmd->dir = WorkingFolder(artifact_path);
  cmd->env = opt_.env ? *opt_.env : PluginChildEnvironment();
  cmd->stdin_fd = in->read->get();
  cmd->stdout_fd = out->write->get();
  cmd->stderr_fd = err->write->get();
  // A plug-in's own children die with it instead of holding its pipes.
  cmd->new_process_group = true;
  if (auto st = cmd->Start(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "pluginhost: spawn plugin process: {}", st.error().Text()));
  }
  // Only the child holds its ends now, so its death is the end of the
  // host's streams.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  std::shared_ptr<bridge::ReverseHandler> reverse = opt_.reverse;
  // A fixed handler replaces the bridge, and then neither the granted set nor the services are
  // used.
  if (!reverse) {
    auto b = std::make_shared<bridge::HostBridge>(plugin_id, std::vector<std::string>(granted.begin(), granted.end()),
                                                  opt_.services);
    b->EnableStreaming();
    reverse = std::move(b);
  }
  {
    // Set before the log line, the pump and the session start, because an early failure is
    // reported with this id and generation. Log takes the same mutex, so it has to wait until this
    // block ends.
    std::lock_guard lk(kill_mu_);
    plugin_id_ = plugin_id;
    reverse_ = reverse;
    cmd_ = std::move(cmd);
    stdin_ = in->write;
    gen_ = opt_.sink ? opt_.sink->NextProcessGeneration(plugin_id) : 0;
    exited_ = false;
    crash_.reset();
    http_addr_.clear();
    on_load_config_ = std::string(on_load_config);
  }
  Log(observe::kLevelDebug, "pluginhost: subprocess spawned");
  wc::Go([self = shared_from_this(), fd = err->read, plugin_id] { self->PumpStderr(fd, plugin_id); });

  SessionOptions so;
  so.plugin_id = plugin_id;
  so.read = std::make_shared<FdReader>(out->read, 4096);
  so.write = std::make_shared<FdWriter>(in->write);
  so.reverse = reverse;
  so.reverse_limit = kDefaultReverseLimit;
  // The opener owns the session, so a strong reference back would form a cycle.
  so.host = weak_from_this();
  so.settle_grace = opt_.settle_grace;
  so.logger = opt_.logger;
  auto session = FrameSession::New(std::move(so));
  {
    // Stored before the load because Invoke refuses calls while session_ is null.
    std::lock_guard lk(kill_mu_);
    session_ = session;
  }
  session->Start();

  auto addr = RunOnLoad();
  if (!addr) {
    // When the call itself already recorded the exit, as on a load timeout, this does nothing and
    // the first cause stands. When the plug-in answered with an error, this is what kills it.
    RecordExit(zb::Wrapf(addr.error(), "plugin OnLoad failed: {}", addr.error().Text()));
    return zb::Fail(zb::Wrapf(addr.error(), "pluginhost: onLoad {}: {}", plugin_id, addr.error().Text()));
  }
  std::int64_t gen;
  {
    std::lock_guard lk(kill_mu_);
    http_addr_ = *addr;
    gen = gen_;
  }
  if (opt_.sink) opt_.sink->ReportProcessState(plugin_id, observe::kStateRunning, "", *addr, gen);

  OpenedArtifact opened;
  auto self = shared_from_this();
  // These functions share ownership of the opener, so it lives as long as one of them is held.
  opened.invoke = [self](const wc::ContextPtr& ctx, std::string_view callable, std::string_view payload) {
    return self->Invoke(ctx, callable, payload);
  };
  opened.stream = [self](const wc::ContextPtr& ctx, std::string_view callable, std::string_view payload,
                         const EmitFunc& emit) { return self->InvokeStream(ctx, callable, payload, emit); };
  opened.closer = [self] { return self->Close(); };
  opened.http_addr = *addr;
  return opened;
}

// Sends the stored config as an ordinary onLoad call, bounded by load_timeout. A non-blank string
// "error" in the reply fails the load; otherwise the trimmed "httpAddr" is the result. So
// {"error":"no database"} fails, while null or {"error":" "} loads with an empty address.
zb::Result<std::string> ProcessOpener::RunOnLoad() {
  std::string config;
  {
    std::lock_guard lk(kill_mu_);
    config = on_load_config_;
  }
  auto [ctx, cancel] = wc::WithTimeout(nullptr, opt_.load_timeout);
  auto reply = Invoke(ctx, "onLoad", config);
  cancel();
  if (!reply) return zb::Fail(reply.error());
  if (auto e = StringMember(*reply, "error"); e && !Trim(*e).empty()) {
    return zb::Fail(zb::Errorf("plugin reported OnLoad failure: {}", TruncateForLog(*e)));
  }
  return Trim(StringMember(*reply, "httpAddr").value_or(""));
}

zb::Result<std::string> ProcessOpener::Invoke(const wc::ContextPtr& ctx, std::string_view call_id,
                                              std::string_view payload) {
  return Forward(ctx, call_id, payload, nullptr);
}

zb::Result<std::string> ProcessOpener::InvokeStream(const wc::ContextPtr& ctx, std::string_view call_id,
                                                    std::string_view payload, const EmitFunc& sink) {
  return Forward(ctx, call_id, payload, &sink);
}

// Shared by plain and streamed calls; a null sink means plain. It checks the state, calls the
// session, then sorts a failure into errors that leave the child running and those that mean its
// end.
zb::Result<std::string> ProcessOpener::Forward(const wc::ContextPtr& ctx, std::string_view call_id,
                                               std::string_view payload, const EmitFunc* sink) {
  std::shared_ptr<FrameSession> session;
  {
    std::lock_guard lk(kill_mu_);
    if (exited_ || !session_) {
      if (crash_) {
        return zb::Fail(zb::Wrapf(*crash_, "pluginhost: plugin {}: process exited: {}", plugin_id_, crash_->Text()));
      }
      return zb::Fail(zb::Errorf("pluginhost: plugin {}: process is not running (unloaded)", plugin_id_));
    }
    // Copied so that the lock is free during the call: a failure reported meanwhile goes to
    // RecordExit, which needs kill_mu_.
    session = session_;
  }
  const std::string envelope = InvokeEnvelopeJSON(call_id, payload, InvokeMetaFrom(ctx));
  const std::string_view what = sink ? "invoke-stream" : "invoke";
  zb::Result<std::string> reply =
      sink ? session->CallStream(ctx, envelope, [sink](std::string_view c) { return (*sink)(c); })
           : session->Call(ctx, envelope);
  if (reply) return reply;
  const zb::Error& err = reply.error();
  auto crash = [&]() -> std::optional<zb::Error> {
    std::lock_guard lk(kill_mu_);
    return crash_;
  };
  // These two must be tested before ctx->Err(). A call that overran its budget has an expired
  // context as well, and the branch below would kill a child that settled late and can still serve
  // calls.
  if (err.Is(kErrInvokeQueued) || err.Is(kErrInvokeOverran)) {
    if (!sink && err.Is(kErrInvokeOverran) && crash()) {
      return zb::Fail(zb::Wrapf(err, "pluginhost: {} {}: {} (plugin killed)", what, call_id, err.Text()));
    }
    return zb::Fail(zb::Wrapf(err, "pluginhost: {} {}: {}", what, call_id, err.Text()));
  }
  if (auto done = ctx->Err()) {
    RecordExit(zb::Wrapf(*done, "killed on {} timeout: {}", what, done->Text()));
    return zb::Fail(zb::Wrapf(*done, "pluginhost: {} {}: {} (plugin killed)", what, call_id, done->Text()));
  }
  if (auto c = crash()) {
    return zb::Fail(zb::Wrapf(*c, "pluginhost: {} {}: plugin process exited mid-invoke: {}", what, call_id, c->Text()));
  }
  return zb::Fail(zb::Wrapf(err, "pluginhost: {} {}: {}", what, call_id, err.Text()));
}

void ProcessOpener::SessionLog(std::string_view payload) { ForwardLog(payload); }

void ProcessOpener::SessionFailed(const zb::Error& err) {
  // Close shuts the session down itself and reports "stopped", so that end must not be recorded as
  // a crash.
  if (err.Is(kErrSessionClosedByHost)) return;
  RecordExit(err);
}

void ProcessOpener::ReverseFailed(std::string_view call_id, const zb::Error& err) {
  Log(observe::kLevelWarn, fmt::format("reverse dispatch {} failed: {}", call_id, err.Text()));
}

// Logs the raw payload at info level unless it is an object with a non-empty string Message. Then
// an integer Level is used, else debug: {"Message":"x","Level":2} logs x at 2, {"Message":"x"}
// logs it at debug, and {"Level":3} is logged whole at info.
void ProcessOpener::ForwardLog(std::string_view payload) {
  if (!opt_.sink) return;
  int level = observe::kLevelInfo;
  std::string text(payload);
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(payload.data(), payload.size()), ec);
  if (!ec && v.is_object()) {
    const auto& o = v.as_object();
    const auto* msg = o.if_contains("Message");
    if (msg != nullptr && msg->is_string() && !msg->as_string().empty()) {
      level = observe::kLevelDebug;
      if (const auto* l = o.if_contains("Level"); l != nullptr && l->is_int64()) {
        level = static_cast<int>(l->as_int64());
      }
      text = std::string(msg->as_string());
    }
  }
  Log(level, TruncateForLog(text));
}

// Reads until the stream ends. An unfinished line is carried in `line` from one read to the next,
// and `skipping` means the start of the current line has already been logged.
void ProcessOpener::PumpStderr(exec::FdPtr fd, std::string plugin_id) {
  std::string line;
  line.reserve(kStderrLineStart);
  bool skipping = false;  // the rest of an over-long line is dropped
  char buf[8192];
  auto emit = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (opt_.sink) opt_.sink->LogPluginEntry(plugin_id, 0, observe::kLevelError, "plugin stderr: " + TruncateForLog(l));
  };
  for (;;) {
    ssize_t n;
    {
      const wc::BlockingScope blocking;
      n = ::read(fd->get(), buf, sizeof buf);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Fills the line up to the cap and no further: with 262000 bytes held and a part of 8192,
        // 144 are added to reach 262144. The inner min keeps the unsigned subtraction from
        // wrapping.
        line.append(part.substr(0, kStderrLineMax - std::min(line.size(), kStderrLineMax)));
        // A line past the limit is logged cut, and the pump goes on, so
        // the child never blocks on a full standard error pipe.
        if (line.size() >= kStderrLineMax && nl == std::string_view::npos) {
          emit(line);
          line.clear();
          skipping = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) emit(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a newline is still logged.
  if (!line.empty() && !skipping) emit(line);
}

// The first cause wins: one death can be reported by the session, by a call whose context ended
// and by a failed load, and exited_ lets one of them through. The sink is called with kill_mu_
// held, so it must not call back into the opener.
void ProcessOpener::RecordExit(const zb::Error& cause) {
  std::lock_guard lk(kill_mu_);
  if (exited_) return;
  exited_ = true;
  if (!crash_) crash_ = cause;
  KillLocked();
  if (opt_.sink) {
    opt_.sink->LogPluginEntry(plugin_id_, 0, observe::kLevelError,
                              "pluginhost: subprocess terminated abnormally: " + TruncateForLog(cause.Text()));
    opt_.sink->ReportProcessState(plugin_id_, observe::kStateCrashed, cause.Text(), "", gen_);
  }
}

// Kill comes before Wait, which would otherwise block on a child still running. Clearing cmd_ lets
// a later call, such as the destructor's after Close, do nothing more.
void ProcessOpener::KillLocked() {
  stdin_.reset();
  if (cmd_) {
    cmd_->Kill();
    (void)cmd_->Wait();
    cmd_.reset();
  }
}

zb::Status ProcessOpener::Close() {
  std::shared_ptr<FrameSession> session;
  {
    std::lock_guard lk(kill_mu_);
    session = session_;
  }
  // Closed without the lock and before exited_ is set; SessionFailed ignores an end caused by the
  // host, so this does not turn into a crash.
  if (session) session->Close();
  std::string id;
  std::int64_t gen;
  {
    std::lock_guard lk(kill_mu_);
    // A crash or an earlier close has already been reported, so nothing is added.
    if (exited_) return {};
    exited_ = true;
    KillLocked();
    id = plugin_id_;
    gen = gen_;
  }
  if (opt_.sink) {
    opt_.sink->LogPluginEntry(id, 0, observe::kLevelInfo, "pluginhost: subprocess terminated by unload");
    opt_.sink->ReportProcessState(id, observe::kStateStopped, "", "", gen);
  }
  return {};
}

// Empty until a load succeeds, and kept after the process ends; the next Open clears it.
std::string ProcessOpener::HTTPAddr() const {
  std::lock_guard lk(kill_mu_);
  return http_addr_;
}

std::int64_t ProcessOpener::Generation() const {
  std::lock_guard lk(kill_mu_);
  return gen_;
}

// The ABI and the entry symbol are not used. The local pointer may go at return, because the
// functions in the result hold the opener.
zb::Result<OpenedArtifact> SubprocessTransport::Open(const domain::PluginAbi&, const std::string& artifact_path,
                                                     const std::string&, const std::string& plugin_id,
                                                     const std::set<std::string>& granted,
                                                     std::string_view on_load_config) {
  auto opener = std::make_shared<ProcessOpener>(options_);
  return opener->Open(artifact_path, plugin_id, granted, on_load_config);
}

}  // namespace quillnest::pluginhost::transport
