// Generating a node's mesh from the alpha of its committed texture: the
// texture is found among the staged assets, its file re-read by real path
// and checked against the asset's digest, then traced and triangulated.
// Pure computation over the given state plus the file read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/puppeteditor/automesh/mesh.h"
#include "pkg/actor/puppeteditor/edit/commands.h"
#include "pkg/domain/gen/puppet.h"
#include "zarvo/base/error.h"

namespace quillnest::puppeteditor::assets {

// The sampling parameters of a preset: "" or "default", "detailed", "thin".
zarvo::base::Result<automesh::ContourParams> MeshPresetFor(std::string_view preset);

// The mesh of node `target` from its committed texture, in texture pixels
// around the texture centre (Y down), with UVs in 0..1. Every refusal is
// the text the edit reports.
zarvo::base::Result<edit::GeneratedMesh> GenerateNodeMesh(const domain::PuppetDocument& doc,
                                                          const std::vector<domain::PuppetStagedAsset>& assets,
                                                          const std::vector<std::string>& roots,
                                                          std::string_view target, std::string_view preset);

// The mesh record of a pipeline result over a width × height texture.
domain::PuppetMesh MeshFromResult(const automesh::PipelineResult& result, int width, int height);

}  // namespace quillnest::puppeteditor::assets
