// The settings of an application container and the options that build them.
//
// New starts from a record in which everything is zero or empty except the
// default invoke time-out, applies the options in the order given (a later
// option overwrites an earlier one of the same setting; WithResource
// appends), validates the namespace and fills every setting left unset with
// its default. Settings without an option keep their defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendrel/actor/actor.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/discovery/provider.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/message/frame.h"
#include "wendrel/resource/registry.h"
#include "wendrel/supervisor/supervisor.h"
#include "zarvo/base/error.h"

namespace wendrel::app {

class App;

// A link to other runtimes. Frames for actors that do not live in this
// process are sent through it; frames from other runtimes arrive on its
// receive queue.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual zarvo::base::Status Close() = 0;
  // Null when the transport cannot receive.
  virtual std::shared_ptr<concurrency::BoundedQueue<message::Frame>> Receive() = 0;
  virtual zarvo::base::Status Send(message::Frame frame) = 0;
};

// The client gateway as the container drives it: built by New, run last in
// the boot on a task of its own, and ended by the run context.
class GatewayServer {
 public:
  virtual ~GatewayServer() = default;
  // Serves until `ctx` ends; an error means it could not serve (or stopped
  // serving) and is logged by the container. One that comes before Ready is
  // set (it never served) ends the container's run with that error; after
  // it, the container keeps running.
  virtual zarvo::base::Status Run(const concurrency::ContextPtr& ctx) = 0;
  // Set once the main listener is bound.
  virtual concurrency::Signal Ready() const = 0;
};

struct Config;

// Builds the gateway server for a container. `host` is the container, which
// owns the server and outlives it; `settings` are the container's settings
// after defaults.
using GatewayFactory =
    std::function<zarvo::base::Result<std::shared_ptr<GatewayServer>>(App& host, const Config& settings)>;

// One initial resource registration, run when the container starts.
using ResourceStep = std::function<zarvo::base::Status(resource::Registry& registry)>;

// The default time-outs of a container.
inline constexpr concurrency::Duration kDefaultInvokeTimeout = std::chrono::seconds(30);
// The runner's limits unless configured: a busy session stays under 300
// threads, so passing that is worth a warning; the cap leaves room for a
// burst while keeping a runaway from exhausting the process.
inline constexpr std::size_t kDefaultRunnerWarnThreshold = 300;
inline constexpr std::size_t kDefaultRunnerHardCap = 1024;
inline constexpr concurrency::Duration kDefaultTerminateTimeout = std::chrono::seconds(5);
inline constexpr int kDefaultEventRingCapacity = 256;
inline constexpr int kDefaultProjectionDeltaWindow = 64;
// The default supervisor allows this many failures of one actor per window.
inline constexpr int kDefaultMaxFailures = 10;
inline constexpr concurrency::Duration kDefaultFailureWindow = std::chrono::seconds(60);

// The settings record; the comment of each setting says what New puts in
// when it is left unset.
struct Config {
  std::string ns;                  // required
  actor::ActorFactory root_actor;  // an empty actor::Host
  actor::CodecPtr codec;           // JSON and binary over the container's schema set, encoding JSON
  std::uint16_t runtime_slot = 0;
  id::ActorID root_id;                                         // zero: drawn from the id generator
  std::shared_ptr<supervisor::Supervisor> default_supervisor;  // one-for-one, 10 failures per 60 s
  std::string manifest_json;                                   // a schema manifest to import; empty: none
  std::vector<ResourceStep> resources;
  actor::ClockPtr clock;                                    // the real clock
  std::shared_ptr<discovery::Provider> discovery_provider;  // a new MemoryProvider
  std::string discovery_address;
  std::shared_ptr<Transport> remote_transport;  // none
  int projection_delta_window = 0;              // <= 0: kDefaultProjectionDeltaWindow
  int event_ring_capacity = 0;                  // <= 0: kDefaultEventRingCapacity
  concurrency::Duration terminate_timeout{0};   // <= 0: kDefaultTerminateTimeout
  concurrency::Duration default_invoke_timeout = kDefaultInvokeTimeout;
  GatewayFactory gateway;   // none: no gateway server is built
  actor::LoggerPtr logger;  // the runtime logger, feeding log_hook
  actor::LogHook log_hook;
  actor::LogLevelCheck log_enabled;  // the levels log_hook keeps; none: every level
  bool strict_handlers = false;
  bool binary_only = false;
  std::vector<std::string> child_start_order;
  // Where cells run their lanes and the container its tasks; null: the
  // process-wide runner.
  concurrency::Runner* runner = nullptr;
  // The limits the container sets on that runner; 0: the defaults above.
  std::size_t runner_warn_threshold = 0;
  std::size_t runner_hard_cap = 0;
};

using Option = std::function<void(Config&)>;

Option WithNamespace(std::string ns);
Option WithRootActor(actor::ActorFactory factory);
Option WithRootID(id::ActorID id);
// The JSON of a schema manifest whose schemas New imports.
Option WithManifestImport(std::string manifest_json);
// Builds a gateway server with `factory`; without this option there is none.
Option WithGateway(GatewayFactory factory);
// `enabled` tells which levels the hook keeps, so that the runtime logger
// drops the others before building them; without it, every level is kept.
Option WithLogHook(actor::LogHook hook, actor::LogLevelCheck enabled = {});
Option WithStrictHandlers(bool strict);
Option WithBinaryOnly(bool binary_only);
// Settings the system leaves at their defaults; tests and embedders set them.
Option WithClock(actor::ClockPtr clock);
Option WithRunner(concurrency::Runner* runner);
// The runner's warning threshold and hard cap (0 keeps a default).
Option WithRunnerLimits(std::size_t warn_threshold, std::size_t hard_cap);
Option WithTerminateTimeout(concurrency::Duration timeout);
Option WithRemoteTransport(std::shared_ptr<Transport> transport);
Option WithDiscoveryProvider(std::shared_ptr<discovery::Provider> provider);

// Stores `value` in the resource registry under `name` and the type T when
// the container starts. Steps run in the order they were given.
template <class T>
Option WithResource(std::string name, T value) {
  return [name = std::move(name), value = std::move(value)](Config& c) {
    c.resources.push_back([name, value](resource::Registry& registry) {
      return resource::Set<T>(registry, resource::Key<T>{name}, value);
    });
  };
}

// A namespace New refuses: empty, not a lowercase letter followed by
// lowercase letters, digits and '_', or the reserved "app". The error New
// returns wraps it: `wendrel/app: invalid namespace: "9x"`.
extern const zarvo::base::Error& kErrInvalidNamespace;  // "wendrel/app: invalid namespace"

// Nothing when `ns` is usable, else kErrInvalidNamespace with the namespace
// quoted.
zarvo::base::Status ValidateNamespace(std::string_view ns);

// The settings of `options` applied in order over the initial record, before
// defaults.
Config ApplyOptions(const std::vector<Option>& options);

}  // namespace wendrel::app
