// The container's options and the validation of its namespace.
#include "wendrel/app/options.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace wendrel::app {

namespace zb = zarvo::base;

// The reference binds to a heap object that is never deleted, so the error stays usable while
// other static objects are being destroyed.
const zb::Error& kErrInvalidNamespace = *new zb::Error("wendrel/app: invalid namespace");

namespace {

// The namespace the container's own calls live in.
constexpr std::string_view kReservedNamespace = "app";

// Plain range comparisons do not depend on the locale and take a negative char without a cast,
// which std::islower would not.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// `ok` carries the verdict and ends the loop at the first bad character: in "a-b" the 'a' passes
// and '-' at index 1 clears it. The reserved name is compared whole, so "apps" passes.
zb::Status ValidateNamespace(std::string_view ns) {
  // The empty check has to come first, because front() on an empty view is undefined.
  bool ok = !ns.empty() && IsLower(ns.front()) && ns != kReservedNamespace;
  for (std::size_t i = 1; ok && i < ns.size(); ++i) {
    const char c = ns[i];
    ok = IsLower(c) || IsDigit(c) || c == '_';
  }
  if (ok) return {};
  return zb::Fail(zb::Wrapf(kErrInvalidNamespace, "{}: {}", kErrInvalidNamespace.Text(), zb::Quote(ns)));
}

Config ApplyOptions(const std::vector<Option>& options) {
  Config c;
  for (const Option& option : options) {
    // Calling an empty std::function throws, so an empty option is skipped.
    if (option) option(c);
  }
  return c;
}

Option WithNamespace(std::string ns) {
  // The capture is copied into the record, not moved, so the same Option can be applied to several
  // records.
  return [ns = std::move(ns)](Config& c) { c.ns = ns; };
}
Option WithRootActor(actor::ActorFactory factory) {
  return [factory = std::move(factory)](Config& c) { c.root_actor = factory; };
}
Option WithRootID(id::ActorID id) {
  return [id](Config& c) { c.root_id = id; };
}
Option WithManifestImport(std::string manifest_json) {
  return [json = std::move(manifest_json)](Config& c) { c.manifest_json = json; };
}
Option WithGateway(GatewayFactory factory) {
  return [factory = std::move(factory)](Config& c) { c.gateway = factory; };
}
// Both fields are written together, so a later WithLogHook without a check also clears the check
// of an earlier one.
Option WithLogHook(actor::LogHook hook, actor::LogLevelCheck enabled) {
  return [hook = std::move(hook), enabled = std::move(enabled)](Config& c) {
    c.log_hook = hook;
    c.log_enabled = enabled;
  };
}
Option WithStrictHandlers(bool strict) {
  return [strict](Config& c) { c.strict_handlers = strict; };
}
Option WithBinaryOnly(bool binary_only) {
  return [binary_only](Config& c) { c.binary_only = binary_only; };
}
Option WithClock(actor::ClockPtr clock) {
  return [clock = std::move(clock)](Config& c) { c.clock = clock; };
}
// Only the pointer is kept: the caller owns the runner and must keep it alive while the container
// uses it.
Option WithRunner(concurrency::Runner* runner) {
  return [runner](Config& c) { c.runner = runner; };
}
// The pair is replaced as a whole: (50, 100) followed by (0, 200) leaves 0 and 200, not 50 and
// 200.
Option WithRunnerLimits(std::size_t warn_threshold, std::size_t hard_cap) {
  return [warn_threshold, hard_cap](Config& c) {
    c.runner_warn_threshold = warn_threshold;
    c.runner_hard_cap = hard_cap;
  };
}
Option WithTerminateTimeout(concurrency::Duration timeout) {
  return [timeout](Config& c) { c.terminate_timeout = timeout; };
}
Option WithRemoteTransport(std::shared_ptr<Transport> transport) {
  return [transport = std::move(transport)](Config& c) { c.remote_transport = transport; };
}
Option WithDiscoveryProvider(std::shared_ptr<discovery::Provider> provider) {
  return [provider = std::move(provider)](Config& c) { c.discovery_provider = provider; };
}

}  // namespace wendrel::app
