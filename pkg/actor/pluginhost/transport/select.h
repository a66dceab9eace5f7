// The transport selection: the loader's one opener, which runs each
// artifact under the transport its ABI record and file kind call for. A
// third-party plug-in never runs inside the host, where its crash would
// take the host down; a first-party one runs in process exactly when it
// declares in-process isolation and ships a shared library. Every other
// combination is refused before anything starts.
//
// Read-only once built; any number of opens may run at once, and each
// child-process open gets an opener of its own from the subprocess
// transport.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/pluginhost/loader.h"

namespace quillnest::pluginhost::transport {

inline constexpr std::string_view kTransportInProcess = "inprocess";
inline constexpr std::string_view kTransportSubprocess = "subprocess";

class TransportOpener final : public ArtifactOpener {
 public:
  TransportOpener(std::shared_ptr<ArtifactOpener> inprocess, std::shared_ptr<ArtifactOpener> subprocess)
      : inprocess_(std::move(inprocess)), subprocess_(std::move(subprocess)) {}
  zarvo::base::Result<OpenedArtifact> Open(const domain::PluginAbi& abi, const std::string& artifact_path,
                                           const std::string& entry_symbol, const std::string& plugin_id,
                                           const std::set<std::string>& granted,
                                           std::string_view on_load_config) override;

 private:
  const std::shared_ptr<ArtifactOpener> inprocess_;
  const std::shared_ptr<ArtifactOpener> subprocess_;
};

// "inprocess" or "subprocess" for the artifact, or the refusal.
zarvo::base::Result<std::string_view> SelectTransport(std::string_view artifact_path, const domain::PluginAbi& abi);
// Whether the last path element ends in ".dll", ".so" or ".dylib" (any
// letter case); "/" and "\" both separate elements.
bool IsSharedLibraryArtifact(std::string_view artifact_path);

}  // namespace quillnest::pluginhost::transport
