/*
 * Builds a node's mesh from the transparency of its attached texture. The node leads to its
 * texture asset, the asset to a file under the project roots, and the file's bytes must match the
 * recorded digest before they are decoded and traced. The pipeline's points and triangles are then
 * flattened into the arrays of a mesh record. Each step that fails ends the work with a text, and
 * the given document and assets are only read.
 */
#include "pkg/actor/puppeteditor/assets/texture_mesh.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "pkg/actor/puppeteditor/assets/files.h"
#include "pkg/actor/puppeteditor/automesh/png_alpha.h"
#include "zarvo/base/text.h"

namespace quillnest::puppeteditor::assets {

namespace zb = zarvo::base;

// Matching is exact and case-sensitive, so "Thin" is refused.
zb::Result<automesh::ContourParams> MeshPresetFor(std::string_view preset) {
  if (preset.empty() || preset == "default") return automesh::DefaultContourParams();
  if (preset == "detailed") return automesh::DetailedContourParams();
  if (preset == "thin") return automesh::ThinContourParams();
  return zb::Fail(
      fmt::format("generate_node_mesh: unknown preset {} (want default, detailed, or thin)", zb::Quote(preset)));
}

// Needs a width and height above zero, since both are divisors.
domain::PuppetMesh MeshFromResult(const automesh::PipelineResult& result, int width, int height) {
  domain::PuppetMesh mesh;
  const double w = width, h = height;
  for (const automesh::PointF& v : result.vertices) {
    mesh.Vertices.push_back(static_cast<float>(v.x));
    mesh.Vertices.push_back(static_cast<float>(v.y));
    // Positions are measured from the texture centre, so half the width is added first: at width
    // 200, x = -100 gives 0 and x = 50 gives 0.75. The clamp holds a point beyond the edge to the
    // border in UV space, while its position stays as it is.
    mesh.UVs.push_back(static_cast<float>(std::clamp((v.x + w / 2) / w, 0.0, 1.0)));
    mesh.UVs.push_back(static_cast<float>(std::clamp((v.y + h / 2) / h, 0.0, 1.0)));
  }
  for (const automesh::Triangle& t : result.triangles) {
    // Indices count vertices, not floats: index i stands for the pair at Vertices[2i] and
    // Vertices[2i + 1].
    for (int i : t) mesh.Indices.push_back(static_cast<std::int32_t>(i));
  }
  return mesh;
}

zb::Result<edit::GeneratedMesh> GenerateNodeMesh(const domain::PuppetDocument& doc,
                                                 const std::vector<domain::PuppetStagedAsset>& assets,
                                                 const std::vector<std::string>& roots, std::string_view target,
                                                 std::string_view preset) {
  constexpr std::string_view kPrefix = "generate_node_mesh: ";
  // The preset is checked first, so an unknown one is reported even when the node is missing too.
  auto params = MeshPresetFor(preset);
  if (!params) return std::unexpected(params.error());
  const domain::PuppetNode* node = edit::FindNode(doc.Root, target);
  if (node == nullptr) return zb::Fail(fmt::format("{}node {} not found", kPrefix, zb::Quote(target)));
  if (node->TextureAssetID.empty()) {
    return zb::Fail(fmt::format("{}node {} has no attached texture", kPrefix, zb::Quote(target)));
  }
  auto asset = std::find_if(assets.begin(), assets.end(),
                            [&](const domain::PuppetStagedAsset& a) { return a.ID == node->TextureAssetID; });
  if (asset == assets.end()) {
    return zb::Fail(fmt::format("{}texture asset {} not found", kPrefix, zb::Quote(node->TextureAssetID)));
  }
  if (asset->State != "committed") {
    return zb::Fail(
        fmt::format("{}texture asset {} is {}, not committed", kPrefix, zb::Quote(asset->ID), asset->State));
  }
  if (roots.empty()) return zb::Fail(std::string(kPrefix) + "no project roots available");
  auto path = ResolveGeneratedFilePath(roots, asset->SourceRef);
  if (!path) return zb::Fail(std::string(kPrefix) + path.error().Text());
  auto bytes = ReadWholeFile(*path);
  if (!bytes) return zb::Fail(fmt::format("{}read texture failed: {}", kPrefix, bytes.error().Text()));
  // The digest of exactly the bytes that are decoded.
  const std::string digest = DigestOf(*bytes);
  // DataRef is compared as text, so it must have the form DigestOf gives: the "sha256:" prefix and
  // lowercase digits.
  if (digest != asset->DataRef) {
    return zb::Fail(
        fmt::format("{}texture content hash mismatch (expected {}, got {})", kPrefix, asset->DataRef, digest));
  }
  auto alpha =
      automesh::DecodeAlphaPNGStrict(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!alpha) return zb::Fail(std::string(kPrefix) + alpha.error());
  automesh::PipelineInput in;
  in.alpha = std::move(*alpha);
  in.alpha_threshold = 1;
  in.contour_mode = 0;
  in.approx_method = 1;
  in.contour = std::move(*params);
  in.triangulate = true;
  in.target = automesh::TextureTarget();
  // The size is read from the input because the decoded image was moved into it.
  const int w = in.alpha.width, h = in.alpha.height;
  const automesh::PipelineResult result = automesh::Run(in);
  // Three vertices and one triangle are the least that passes; anything smaller encloses no area
  // to draw.
  if (result.vertices.size() <= 2 || result.triangles.empty()) {
    return zb::Fail(fmt::format("{}automesh degenerate input rejected: {} vertices, {} triangles from {}x{} texture",
                                kPrefix, result.vertices.size(), result.triangles.size(), w, h));
  }
  return edit::GeneratedMesh{MeshFromResult(result, w, h), w, h};
}

}  // namespace quillnest::puppeteditor::assets
