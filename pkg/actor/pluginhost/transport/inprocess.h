// The in-process transport: runs a first-party plug-in built as a shared
// library inside the host. Opening loads the library, installs the
// plug-in's host bridge (a C callback, so the plug-in may call the host
// from its load callback on), passes it its configuration and hands the
// loader an invoke function and a closer. After each invocation the
// plug-in's buffered log lines are drained into its log ring.
//
// An in-process plug-in never gets the listener address or the session
// secret of the on-load configuration: only its static and data folders.
// Its library is never unmapped once it loaded (closing only logs that it
// stays); an open that fails after the library loaded releases it again.
//
// The transport takes no lock: the loader's gate orders invocations
// against closing, and any number of invocations and drains may be inside
// the library at once.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "pkg/actor/pluginhost/bridge/bridge.h"
#include "pkg/actor/pluginhost/observe/observe.h"
#include "pkg/pluginhost/loader.h"

namespace wendrel::actor {
class Logger;
}

namespace quillnest::pluginhost::transport {

// The first response buffer is the request's size plus this much.
inline constexpr std::int64_t kInProcessResponseSlack = 1 << 20;
inline constexpr std::int32_t kLogDrainBytes = 65536;

struct InProcessOptions {
  // Where the plug-ins' reverse calls go; may be null: they fail as not
  // configured. An in-process plug-in's calls are never streamed.
  std::shared_ptr<bridge::ServiceHost> services;
  std::shared_ptr<observe::PluginLogSink> sink;    // may be null: nothing is logged
  std::shared_ptr<wendrel::actor::Logger> logger;  // reverse panic records; may be null
};

class InProcessTransport final : public ArtifactOpener {
 public:
  explicit InProcessTransport(InProcessOptions options) : options_(std::move(options)) {}
  zarvo::base::Result<OpenedArtifact> Open(const domain::PluginAbi& abi, const std::string& artifact_path,
                                           const std::string& entry_symbol, const std::string& plugin_id,
                                           const std::set<std::string>& granted,
                                           std::string_view on_load_config) override;

 private:
  const InProcessOptions options_;
};

// Only "staticDir" and "dataDir" of the configuration, each left out when
// empty ("{}" when both are); blank input passes unchanged, and input that
// is not such an object gives "".
std::string SanitizeInProcessOnLoadConfig(std::string_view config);

}  // namespace quillnest::pluginhost::transport
