// The native plug-in build: runs the Go toolchain over a plug-in project
// and publishes the artifact under a content-addressed name, then checks it
// against the native build contract. "subprocess" builds an executable for
// the child-process transport; "inprocess" builds a shared library from a
// staged copy of the module files and Go sources with a generated C export
// shim added, so the project folder itself is never written to.
//
// A build holds no lock and keeps no state: builds may run at once, and
// builds of one plug-in meet only at the published name, whose content is
// the same for the same digest.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/plugin_build.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost {

inline constexpr std::string_view kBuildModeSubprocess = "subprocess";
inline constexpr std::string_view kBuildModeInProcess = "inprocess";
inline constexpr std::string_view kDefaultEntryModule = "main.gen.go";
inline constexpr std::string_view kCgoShimFile = "main_cgo.gen.go";
inline constexpr std::chrono::seconds kToolchainTimeout{300};
inline constexpr std::size_t kToolchainOutputKept = 512;

// What one run of the build step gives: the combined output and whether it
// succeeded.
struct BuildRun {
  std::string output;
  zarvo::base::Status status;
};
using BuildStep =
    std::function<BuildRun(const std::string& dir, const std::string& output, const std::vector<std::string>& env)>;
using StagingStep = std::function<zarvo::base::Result<std::string>(const std::string& source_root)>;

struct NativeBuildOptions {
  std::string id;
  std::string source_root;
  std::string entry_module;
  std::string out_dir;
  std::string target_os;
  std::string target_arch;
  std::string name;
  std::string version;
  std::string mode;
  BuildStep build;    // empty: the Go toolchain
  StagingStep stage;  // empty: StageReleaseSource
};

struct BuiltArtifact {
  std::string path;
  std::string digest;
};

// The build, then the contract check against the manifest at
// `manifest_path` and the expected digest (may be empty). Name and version
// come from the manifest when the options leave them empty.
std::pair<domain::NativeBuildResult, zarvo::base::Status> CompileFromProject(const std::string& manifest_path,
                                                                             const std::string& expected_digest,
                                                                             NativeBuildOptions options);
zarvo::base::Result<BuiltArtifact> BuildNativeArtifact(const NativeBuildOptions& options);
zarvo::base::Status NativeBuildPlatformSupported(std::string_view target_os, std::string_view target_arch);
// The file-name prefix of every artifact built under `name`; "" for none.
std::string PluginArtifactSweepPrefix(std::string_view name);
// "plugin-<slug>[-<version>]".
std::string ArtifactStem(std::string_view name, std::string_view id, std::string_view version);
// A copy of the project's module files and Go sources in a new temporary
// folder, its module files' relative replaces pointed at the project.
zarvo::base::Result<std::string> StageReleaseSource(const std::string& source_root);
std::string RewriteRelativeReplaces(std::string_view go_mod, std::string_view source_root);
// The C export shim of a shared-library build.
std::string_view CgoShimSource();

}  // namespace quillnest::pluginhost
