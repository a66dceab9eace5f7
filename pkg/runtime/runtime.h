// Runtime construction: turns a runtime configuration into the application
// container of the whole back end, and runs it.
//
// New builds, and starts nothing: it migrates the actors' storage layout,
// loads the actor-id registry file, builds the schema-id manager, chooses
// the topology provider, the root actor (which spawns the system actors in
// dependency order under their kept ids and serves the topology), sets up
// the gateway (address, extra listeners, token
// authentication of connection URLs, policy reload after permission
// updates, static web files or a development proxy, and the extra routes:
// debug, peer, plug-in panels, companion download) and offers the shared resources under fixed names. Access is
// denied by default from the start: the policy store holds the deny rules
// of every governed call before any actor runs, until the permission matrix
// is loaded.
//
// Bootstrap calls New, runs the container on a task of its own and starts
// the policy bridge, which loads the matrix once the actors have started,
// retries until it succeeds and reloads after every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/actorset/actorset.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/gateway/limits.h"
#include "wendrel/gateway/static_files.h"
#include "zarvo/base/error.h"

namespace wendrel::app {
class App;
}
namespace quillnest::logging {
class BackendLogSource;
class ConsoleStore;
class LogStreamer;
class Ring;
}  // namespace quillnest::logging
namespace quillnest::peer {
class PeerAuthenticator;
}
namespace quillnest::policy {
class Bridge;
}

namespace quillnest::runtime {

inline constexpr std::string_view kDefaultNamespace = "quillnest";
inline constexpr std::string_view kDefaultGatewayAddr = "127.0.0.1:18080";
// A gateway call whose client gives no time limit waits this long.
inline constexpr std::chrono::seconds kGatewayInvokeTimeout{120};
// The policy bridge waits this long for the actors before its first load.
inline constexpr std::chrono::seconds kPolicyBridgeWait{30};
// How long the end of a run waits for the log echo to catch up.
inline constexpr std::chrono::seconds kLogFlushWait{5};
// The peer identity QUILLNEST_PEER_SECRET belongs to.
inline constexpr std::string_view kDefaultPeerID = "default";

// Names of the shared resources.
inline constexpr std::string_view kResourceLogRing = "quillnest.logging.logring";
inline constexpr std::string_view kResourceConsole = "quillnest.logging.console";
inline constexpr std::string_view kResourceStreamer = "quillnest.logging.streamer";
inline constexpr std::string_view kResourceBackend = "quillnest.logging.backend";

struct Config {
  // Empty: "quillnest".
  std::string Namespace;
  // The gateway's listen address; empty: "127.0.0.1:18080".
  std::string GatewayAddr;
  // Further listen addresses of the gateway.
  std::vector<std::string> GatewayBindAddrs;
  // What the gateway's clients may hold at once.
  wendrel::gateway::GatewayLimits GatewayLimits;
  // No gateway, peer server or extra routes; the log resources are still
  // offered.
  bool NoGateway = false;
  // The web files the gateway serves; may be absent.
  std::optional<wendrel::gateway::FileTree> WebStatic;
  // The development server's URL ("http://127.0.0.1:5173"): when set, the
  // gateway forwards every request none of its routes takes to it and
  // serves no static files. A value that is not an http URL stops New.
  std::string DevProxy;
  // The log pieces; each may be absent.
  std::shared_ptr<logging::Ring> LogRing;
  // Whether the console shows every log line the ring takes ("--verbose");
  // otherwise only errors, the rest staying in the data folder's logs.
  bool VerboseConsole = false;
  std::shared_ptr<logging::ConsoleStore> ConsoleLogSource;
  std::shared_ptr<logging::LogStreamer> LogStreamer;
  std::shared_ptr<logging::BackendLogSource> LogStore;
  // The system actors the root spawns.
  std::vector<actorset::ChildSpec> Children;
  // The node number; 0 means 1.
  std::uint16_t NodeID = 0;
  // Who peers are; absent: one secret per peer identity, the default
  // identity's from QUILLNEST_PEER_SECRET.
  std::shared_ptr<const peer::PeerAuthenticator> PeerAuth;
  // How "/debug/shutdown" ends the process (code 0 after stopping the
  // container, 1 when stopping failed); empty: at once.
  std::function<void(int code)> Exit;
};

// The root actor's id for `node_id`: creation time 0, runtime slot
// `node_id`, incarnation 0, sequence 1 (node 1:
// "00000000000000010000000000000001").
std::string RootIDFor(std::uint16_t node_id);

// What the process keeps of a running runtime. Thread-safe.
class Handle {
 public:
  Handle(std::shared_ptr<wendrel::app::App> app, std::shared_ptr<policy::Bridge> bridge,
         std::function<zarvo::base::Status()> root_init_error,
         std::function<bool(wendrel::concurrency::Duration)> flush_log = {});
  ~Handle();

  const std::shared_ptr<wendrel::app::App>& App() const { return app_; }
  // Set once the gateway listens.
  wendrel::concurrency::Signal GatewayReady() const;
  // How many times the permission matrix was loaded into the policy store.
  // Until the first load every call the matrix governs is denied.
  std::uint64_t PolicyLoads() const;
  // Set once the container's run has ended.
  wendrel::concurrency::Signal Done() const { return done_; }
  // Waits for the run to end and returns its error: the root actor's
  // failed start-up when that ended it, else the run's, where a cancelled
  // context counts as success.
  zarvo::base::Status Wait();

  // The one line a new user needs while the administrator account has no
  // password ("no administrator password yet: ..." with where to sign in
  // once it has one, the gateway at `gateway_addr`); nothing otherwise.
  // Meaningful once the gateway is ready.
  std::optional<std::string> FirstSignInNotice(std::string_view gateway_addr) const;

  // Used by Bootstrap: the run's result.
  void Finish(zarvo::base::Status result);

 private:
  const std::shared_ptr<wendrel::app::App> app_;
  const std::shared_ptr<policy::Bridge> bridge_;
  const std::function<zarvo::base::Status()> root_init_error_;
  const std::function<bool(wendrel::concurrency::Duration)> flush_log_;
  const wendrel::concurrency::Signal done_;
  // Lets the container's projection deltas go once the program rests (a
  // util::IdleTrim subscription).
  const std::shared_ptr<void> deltas_release_;
  mutable std::mutex mu_;
  zarvo::base::Status result_;  // guarded by mu_; read once done_ is set
};

// The container of `config`, built and not running, with the policy bridge
// that Bootstrap starts. Errors begin "runtime: " and wrap their cause.
struct Built {
  std::shared_ptr<wendrel::app::App> app;
  std::shared_ptr<policy::Bridge> bridge;
  // What went wrong in the root actor's start-up; success otherwise.
  std::function<zarvo::base::Status()> root_init_error;
  // Where the runtime's own lines go (the ring's hook; empty without a
  // ring: standard error).
  wendrel::actor::LogHook log;
  // Waits for the standard-output echo of the log lines taken so far, at
  // most the given time; empty without a ring.
  std::function<bool(wendrel::concurrency::Duration)> flush_log;
};
zarvo::base::Result<Built> New(Config config);

// New, then the container's run on a task of its own, ended by `ctx`, and
// the policy bridge.
zarvo::base::Result<std::shared_ptr<Handle>> Bootstrap(const wendrel::concurrency::ContextPtr& ctx, Config config);

}  // namespace quillnest::runtime
