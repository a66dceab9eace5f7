// The subprocess transport: runs a plug-in artifact as a child process that
// speaks the frame protocol over its standard streams. The opener starts
// the child, wires a frame session to its pipes, runs the load exchange
// ("onLoad"), and hands the loader an invoke function, a streaming invoke
// function and a closer. It pumps the child's standard error into the
// plug-in's log and reports the process's states, under the generation the
// process was given, to the log sink.
//
// A child gets no part of the host's secrets: its environment holds only
// PATH, HOME, LANG, LC_*, TZ and TMPDIR from the host's (or the entries set
// in the options, minus secrets), and it runs in its app folder. A child
// that crashes, breaks the protocol, fails its load or overruns a call past
// the settle grace is killed, with its whole process group, and reported
// "crashed"; the process is never restarted: loading it again starts a new
// one under a new generation.
//
// One ProcessOpener follows one process. `kill_mu_` guards the process
// state (every field below it); the opener never calls into the session
// while it holds the lock, and the session holds none of its locks while it
// calls back.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/actor/pluginhost/bridge/bridge.h"
#include "pkg/actor/pluginhost/observe/observe.h"
#include "pkg/actor/pluginhost/transport/session.h"
#include "pkg/exec/stream_fd.h"
#include "pkg/pluginhost/loader.h"

namespace quillnest::util {
class ProcessCommand;
}

namespace quillnest::pluginhost::transport {

inline constexpr std::chrono::seconds kLoadTimeout{30};
inline constexpr std::size_t kStderrLineStart = 65536;
inline constexpr std::size_t kStderrLineMax = 262144;
// The pipe a child answers on; replies are what grow large. The size is
// kept modest since every pipe counts against the user's pipe-page limit.
inline constexpr std::size_t kChildOutputPipeBytes = 1 << 20;

struct OpenerOptions {
  // Where the child's reverse calls go, its routed calls streamed; may be
  // null: they fail as not configured.
  std::shared_ptr<bridge::ServiceHost> services;
  std::shared_ptr<observe::PluginLogSink> sink;  // may be null: nothing is logged or reported
  // A fixed reverse handler (tests); null: a host bridge per process.
  std::shared_ptr<bridge::ReverseHandler> reverse;
  // The child's environment; nullopt: the allowed variables of the host's.
  std::optional<std::vector<std::string>> env;
  std::chrono::nanoseconds settle_grace{0};  // <= 0: the session's 5 s
  std::chrono::nanoseconds load_timeout{kLoadTimeout};
  std::shared_ptr<wendrel::actor::Logger> logger;  // reverse panic records; may be null
};

// The host's environment variables a child may see.
std::vector<std::string> PluginChildEnvironment();

// Its session tells it of the child's logs, its end and failed reverse
// calls (SessionHost) for as long as the opener lives.
class ProcessOpener : public std::enable_shared_from_this<ProcessOpener>, public SessionHost {
 public:
  explicit ProcessOpener(OpenerOptions options);
  ~ProcessOpener();

  zarvo::base::Result<OpenedArtifact> Open(const std::string& artifact_path, const std::string& plugin_id,
                                           const std::set<std::string>& granted, std::string_view on_load_config);
  zarvo::base::Result<std::string> Invoke(const wendrel::concurrency::ContextPtr& ctx, std::string_view call_id,
                                          std::string_view payload);
  zarvo::base::Result<std::string> InvokeStream(const wendrel::concurrency::ContextPtr& ctx, std::string_view call_id,
                                                std::string_view payload, const EmitFunc& sink);
  // Never fails; a second close does nothing.
  zarvo::base::Status Close();
  std::string HTTPAddr() const;
  std::int64_t Generation() const;

 private:
  void SessionLog(std::string_view payload) override;
  void SessionFailed(const zarvo::base::Error& err) override;
  void ReverseFailed(std::string_view call_id, const zarvo::base::Error& err) override;
  zarvo::base::Result<std::string> RunOnLoad();
  zarvo::base::Result<std::string> Forward(const wendrel::concurrency::ContextPtr& ctx, std::string_view call_id,
                                           std::string_view payload, const EmitFunc* sink);
  void ForwardLog(std::string_view payload);
  void PumpStderr(exec::FdPtr fd, std::string plugin_id);
  void RecordExit(const zarvo::base::Error& cause);
  void Log(int level, std::string_view message);
  // REQUIRES: kill_mu_ held.
  void KillLocked();

  const OpenerOptions opt_;

  mutable std::mutex kill_mu_;
  std::string plugin_id_;                            // guarded by kill_mu_
  std::unique_ptr<util::ProcessCommand> cmd_;        // guarded by kill_mu_
  exec::FdPtr stdin_;                                // guarded by kill_mu_
  std::string http_addr_;                            // guarded by kill_mu_
  std::int64_t gen_ = 0;                             // guarded by kill_mu_
  std::shared_ptr<FrameSession> session_;            // guarded by kill_mu_
  std::shared_ptr<bridge::ReverseHandler> reverse_;  // guarded by kill_mu_
  std::string on_load_config_;                       // guarded by kill_mu_
  bool exited_ = false;                              // guarded by kill_mu_
  std::optional<zarvo::base::Error> crash_;          // guarded by kill_mu_
};

// The loader's opener: a fresh ProcessOpener, from these options, for
// every artifact it opens.
class SubprocessTransport final : public ArtifactOpener {
 public:
  explicit SubprocessTransport(OpenerOptions options) : options_(std::move(options)) {}
  zarvo::base::Result<OpenedArtifact> Open(const domain::PluginAbi& abi, const std::string& artifact_path,
                                           const std::string& entry_symbol, const std::string& plugin_id,
                                           const std::set<std::string>& granted,
                                           std::string_view on_load_config) override;

 private:
  const OpenerOptions options_;
};

}  // namespace quillnest::pluginhost::transport
