// An app in a project folder read as an in-memory package: its manifest,
// entry module, modules, assets and schema descriptors with the canonical
// package hash, exactly as an archive of the same files would be read.
// Every file goes through the project's own file calls, in the working
// folder of the caller (the agent's bound worktree, else the project's
// first root); nothing is written.
//
// A listing the project cut short (its entry cap) fails the read: a package
// without the files past the cap would register or export silently less
// than the folder holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/actor/appmanager/packages/hash.h"
#include "pkg/domain/gen/app.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::project {

struct ProjectPackage {
  domain::AppManifest Manifest;
  std::string EntryModule;
  packages::ModuleMap Modules;
  packages::AssetMap Assets;
  std::optional<packages::DescriptorMap> SchemaDescriptors;  // absent without a non-blank descriptors file
  std::string PackageHash;
};

struct PackageQuery {
  std::string ProjectID;      // a canonical project id; trimmed only to test for emptiness
  std::string AppID;          // the expected manifest id; empty: no check
  std::string EntryModule;    // empty: "main.gen.go" for a native manifest, else "main.zarvo"
  std::string AppDir;         // relative to the project root; empty or "." for the root
  std::string CallerAgentID;  // selects the agent's bound worktree
};

zarvo::base::Result<ProjectPackage> ReadProjectPackage(const wendrel::actor::PureContextPtr& ctx,
                                                       const PackageQuery& query);

// One entry of a project listing.
struct ListLine {
  std::string name;
  bool is_dir = false;
};
// The entries of a listing's text in its order, notes and blank lines left
// out; `truncated` is set when the listing carries its truncation note.
std::vector<ListLine> ParseListLines(std::string_view text, bool* truncated = nullptr);

}  // namespace quillnest::appmanager::project
