// Per language: how to tell whether a server is present (its probe), how
// it is installed (a pinned manifest with companions, or the Go
// toolchain), and where the server lies inside a fresh managed install.
// Probes run outside programs (npm root -g, go env) and may take seconds;
// nothing is cached between calls. Everything here is stateless.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/lspserver/managed/manifests.h"
#include "pkg/domain/gen/lsp.h"

namespace quillnest::lspserver::managed {

using zarvo::base::Result;
using InstallState = domain::LspLanguageInstallState;

inline constexpr std::string_view kSourceManaged = "managed";
inline constexpr std::string_view kSourcePath = "path";

struct GoInstallSpec {
  std::string Tool;     // the installed program
  std::string Module;   // handed to the toolchain
  std::string Version;  // e.g. "v0.23.0"
};

using ManifestFn = std::function<Result<Manifest>()>;

struct LanguageSpec {
  std::function<InstallState()> probe;
  ManifestFn manifest;           // empty: no managed download
  std::vector<ManifestFn> deps;  // companions, installed inside the main tool's folder
  std::optional<GoInstallSpec> go_install;
};

using SpecTable = std::map<std::string, LanguageSpec, std::less<>>;

// The ten languages' specs, downloading from `sources`.
SpecTable DefaultLanguageSpecs(const Sources& sources);

// A raw asset's server file inside the install folder; empty otherwise.
std::string ManagedBinaryPath(const Manifest& manifest, const Asset& selected, const std::string& dir);
// The first existing server file of the language inside the install
// folder ("python": the folder itself); empty when none is there.
std::string ManagedArchiveEntryPath(std::string_view language, const std::string& dir);

}  // namespace quillnest::lspserver::managed
