// What the actor has installed: one managed-install record per language,
// the languages whose install task is running, and the install state that
// "lsp.status" reports from them and the probes.
//
// Concurrency: `mu_` guards the records and the in-flight marks; it is
// held only to copy or change them, never across a probe, a download, a
// save or a call.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pkg/actor/lspserver/managed/specs.h"

namespace quillnest::lspserver::managed {

struct ManagedInstall {
  std::string Tool{};
  std::string Version{};
  std::string Dir{};          // the install folder (Go: the program's folder)
  std::string BinaryPath{};   // the server file ("python": the package folder)
  std::string InstalledAt{};  // local time, RFC 3339, whole seconds
  Asset SelectedAsset{};      // the selected asset; empty for a Go toolchain install
  friend bool operator==(const ManagedInstall&, const ManagedInstall&) = default;
};

using InstallMap = std::map<std::string, ManagedInstall>;

// The stored member "installs": an object of records keyed by language.
std::string EncodeInstalls(const InstallMap& installs);
// Empty or undecodable input gives no records, silently.
InstallMap DecodeInstalls(std::string_view json);

class InstallBook {
 public:
  void Load(InstallMap installs);
  InstallMap Snapshot() const;
  std::optional<ManagedInstall> Get(const std::string& language) const;
  void Put(const std::string& language, ManagedInstall record);
  // Marks the language in flight; false when it already was.
  bool TryBegin(const std::string& language);
  void End(const std::string& language);

 private:
  mutable std::shared_mutex mu_;
  InstallMap installs_;                    // guarded by mu_
  std::map<std::string, bool> in_flight_;  // guarded by mu_
};

// The state of a recorded install that still verifies, with `root` the
// managed root in use.
std::optional<InstallState> ManagedStateFor(const InstallBook& book, const std::string& language,
                                            const std::string& root);
// The verified managed install, else the probe's finding.
InstallState InstallStateFor(const InstallBook& book, const SpecTable& specs, const std::string& language,
                             const std::string& root);

}  // namespace quillnest::lspserver::managed
