// The pool's side of the calls it makes to others: the manager (keys,
// on-demand units, the fire-and-forget reports), the provider streams it
// opens for one attempt, and the statistics and diagnostics services.
//
// Guarantees:
//   - a unit's key is fetched from the manager anew for every use and never
//     kept; a nested pool's unit has none;
//   - a call to the manager waits at most its time limit (15 s unless
//     given); a report (Tell) waits for nothing and is ended by that limit;
//   - Open holds nothing on failure; on success the stream and the slot of
//     the provider gate are the caller's, released once through
//     OpenStream::release;
//   - no report fails its caller; a usage record without a workspace is
//     not sent.
//
// Concurrency: Bind sets the actor's context, the manager, the lifecycle and
// the clock once as the pool starts, before any call is served; they and
// the wire protocols are only read after that. oracle_mu_ guards the cached
// reference to the diagnostics service; it is held across the runtime's
// lookup of that service, never across a call.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/actor/aiaggregator/core/names.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/nativetools/nativetools.h"
#include "pkg/llmclient/types.h"
#include "wendrel/actor/actor.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

// A provider stream opened for one attempt and the provider gate slot held
// for it; the holder closes the stream and calls release exactly once.
struct OpenStream {
  llmclient::StreamPtr stream;
  std::function<void()> release;
};

class ProviderSession {
 public:
  struct Binding {
    wendrel::actor::ContextPtr actor_ctx;
    wendrel::actor::RefPtr manager;
    wendrel::concurrency::ContextPtr lifecycle;
    wendrel::actor::ClockPtr clock;
  };

  // A session that reaches provider units through `protocols`.
  explicit ProviderSession(llmclient::Registry protocols);

  // REQUIRES: called once, before any other call but Clock.
  void Bind(Binding b);

  // The runtime's clock once bound, the real clock before.
  wendrel::concurrency::Clock& Clock() const;
  const wendrel::concurrency::ContextPtr& Lifecycle() const { return b_.lifecycle; }
  const wendrel::actor::RefPtr& Manager() const { return b_.manager; }
  const llmclient::Registry& Protocols() const { return registry_; }
  const nativetools::Registry& NativeTools() const { return native_tools_; }

  // Calls the manager under `timeout` and waits for the final value.
  Result<zarvo::schema::Any> CallManager(std::string_view call_id, const zarvo::schema::Any& payload,
                                         std::chrono::nanoseconds timeout = kManagerCallTimeout);
  // Sends a call and lets it go: the 15 s limit ends it; no answer is read.
  void Tell(const wendrel::actor::RefPtr& to, std::string_view call_id, const zarvo::schema::Any& payload);

  // The unit's API key; empty for a nested pool.
  Result<std::string> ResolveUnitToken(const CallableUnit& unit);
  // Opens the unit's stream under `ctx`: its key, a client, then `build`
  // makes the request, then a slot of the provider gate.
  Result<OpenStream> Open(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                          const domain::SendSessionMessageReq& req, const std::function<llmclient::Request()>& build);
  // The same, except that the wait for the service's answer holds no task:
  // `done` gets the outcome on a task of the transport (at once when the
  // open fails before anything was sent).
  using OpenDone = std::function<void(Result<OpenStream>)>;
  void OpenAsync(const wendrel::concurrency::ContextPtr& ctx, const CallableUnit& unit,
                 const domain::SendSessionMessageReq& req, const std::function<llmclient::Request()>& build,
                 OpenDone done);

  // Reports (none waits, none fails its caller).
  void ReportProviderSuccess(const std::string& provider);
  void ReportProviderAssign(const std::string& agent_id, const std::string& slot_kind, const std::string& provider);
  void ReportStructuredFailure(const CallableUnit& unit, const Error& err);
  void ReportOracleDiagnostic(const CallableUnit& unit, const Error& err, const llmclient::StreamOpenClassification& c);
  // The usage record of one attempt, as an event of `ctx`.
  void SubmitStatsRecord(const wendrel::actor::PureContextPtr& ctx, const CallableUnit& unit, const Error* err,
                         const domain::SendSessionMessageReq& req, const llmclient::RequestTelemetry& telemetry);

 private:
  Result<wendrel::actor::RefPtr> ResolveOracleRef();

  Binding b_;                           // set once by Bind
  const llmclient::Registry registry_;  // set at construction, then only read
  nativetools::Registry native_tools_;  // set once by Bind

  std::mutex oracle_mu_;
  wendrel::actor::RefPtr oracle_ref_;  // guarded by oracle_mu_
};

}  // namespace quillnest::aiaggregator
