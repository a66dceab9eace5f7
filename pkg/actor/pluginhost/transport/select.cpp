// The transport selection rule.
#include "pkg/actor/pluginhost/transport/select.h"

#include <fmt/format.h>

#include "pkg/pluginhost/validate.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost::transport {

namespace zb = zarvo::base;

bool IsSharedLibraryArtifact(std::string_view path) {
  // Separators and the dot are searched together, so whichever comes last decides. In
  // "/apps/build.so/notes" the last hit is the slash before "notes", which gives false; in
  // "notes.so.1" it is the final dot, so the extension is ".1" and matches nothing.
  const std::size_t at = path.find_last_of("./\\");
  if (at == std::string_view::npos || path[at] != '.') return false;
  std::string ext(path.substr(at));
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // non-ASCII byte in a path can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".dll" || ext == ".so" || ext == ".dylib";
}

zb::Result<std::string_view> SelectTransport(std::string_view path, const domain::PluginAbi& abi) {
  const bool shared = IsSharedLibraryArtifact(path);
  // The manifest check admits only the two trust classes and isolations;
  // should anything else get here, it is held to the third-party rule and
  // to a child process.
  if (abi.TrustClass != kTrustFirstParty) {
    // Isolation is not consulted on this branch, so a third-party plug-in that declares in-process
    // isolation still gets the child process.
    if (!shared) return kTransportSubprocess;
    return zb::Fail(zb::Errorf(
        "pluginhost: third-party plugin {} requires the subprocess transport (crash isolation) but artifact {} is a "
        "shared library",
        zb::Quote(abi.Name), zb::Quote(path)));
  }
  // Only first-party records get this far. Any isolation value other than the in-process one
  // counts as subprocess.
  if (abi.Isolation != kIsolationInProcess) {
    if (!shared) return kTransportSubprocess;
    return zb::Fail(
        zb::Errorf("pluginhost: plugin {} declares subprocess isolation but artifact {} is a shared library",
                   zb::Quote(abi.Name), zb::Quote(path)));
  }
  if (shared) return kTransportInProcess;
  return zb::Fail(
      zb::Errorf("pluginhost: plugin {} declares in-process isolation but artifact {} is not a shared library",
                 zb::Quote(abi.Name), zb::Quote(path)));
}

zb::Result<OpenedArtifact> TransportOpener::Open(const domain::PluginAbi& abi, const std::string& artifact_path,
                                                 const std::string& entry_symbol, const std::string& plugin_id,
                                                 const std::set<std::string>& granted,
                                                 std::string_view on_load_config) {
  zb::Result<std::string_view> chosen = SelectTransport(artifact_path, abi);
  if (!chosen) return zb::Fail(chosen.error());
  // Only the chosen opener has to exist: with a null subprocess opener, in-process plug-ins still
  // load. The raw pointer stays valid because the const members hold their openers for this
  // object's lifetime.
  ArtifactOpener* opener = *chosen == kTransportInProcess ? inprocess_.get() : subprocess_.get();
  if (opener == nullptr) {
    return zb::Fail(zb::Errorf("pluginhost: no {} transport for plugin {}", *chosen, zb::Quote(plugin_id)));
  }
  return opener->Open(abi, artifact_path, entry_symbol, plugin_id, granted, on_load_config);
}

}  // namespace quillnest::pluginhost::transport
