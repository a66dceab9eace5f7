// Bundle snapshots as the registry's document stores them (one JSON value
// each) and back.
#pragma once

#include <vector>

#include "pkg/actor/appmanager/state/records.h"
#include "pkg/codegen/bundlecalls/bundlecalls.h"
#include "pkg/codegen/generate/generate.h"

namespace quillnest::appmanager::devloop {

state::GeneratedManifest ToStored(const codegen::generate::GeneratedManifest& manifest);
// Snapshots that no longer decode are left out.
std::vector<codegen::bundlecalls::BundleSnapshot> StoredSnapshots(const state::GeneratedManifest& stored);

}  // namespace quillnest::appmanager::devloop
