/*
 * Drives node mesh generation end to end against a real PNG on disk, then checks the conversion of
 * a bare pipeline result separately. The fixture builds one consistent set: a texture file under a
 * temporary project root, a document whose root node names the asset, and an asset whose digest
 * matches the file. Each refusal case then breaks one part of that set and expects the exact error
 * text.
 */
#include "pkg/actor/puppeteditor/assets/texture_mesh.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/assets/files.h"
#include "pkg/actor/puppeteditor/testing/png_fixture.h"

namespace quillnest::puppeteditor::assets {
namespace {

namespace fs = std::filesystem;

class TextureMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories, and the removal clears what an earlier run with the same id left.
    root_ = fs::temp_directory_path() / ("qn-puppet-mesh-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    png_ = testing::OpaqueRect(64, 64, 8, 8, 56, 56);
    testing::WriteFile((root_ / "assets/generated/body.png").string(), png_);
    doc_.Root.Guid = "node_root";
    doc_.Root.TextureAssetID = "asset_1";
    asset_.ID = "asset_1";
    asset_.State = "committed";
    asset_.Kind = "texture";
    asset_.SourceRef = "assets/generated/body.png";
    asset_.DataRef = DigestOf(png_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Builds the asset and root lists on each call, so a test can change the fixture's fields
  // between calls and see the effect.
  zarvo::base::Result<edit::GeneratedMesh> Generate(std::string_view preset = "") {
    return GenerateNodeMesh(doc_, {asset_}, {root_.string()}, "node_root", preset);
  }
  fs::path root_;
  std::string png_;
  domain::PuppetDocument doc_;
  domain::PuppetStagedAsset asset_;
};

TEST_F(TextureMesh, MeshesTheOpaqueRegionWithUVsInTheTexture) {
  auto got = Generate();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->width, 64);
  EXPECT_EQ(got->height, 64);
  const auto& m = got->mesh;
  ASSERT_GE(m.Vertices.size(), 6u);
  EXPECT_EQ(m.UVs.size(), m.Vertices.size());
  ASSERT_FALSE(m.Indices.empty());
  EXPECT_EQ(m.Indices.size() % 3, 0u);
  for (std::size_t i = 0; i < m.Vertices.size(); i += 2) {
    // Vertices are relative to the texture's centre, so x = -24 in this 64-pixel texture gives
    // (-24 + 32) / 64 = 0.125.
    EXPECT_FLOAT_EQ(m.UVs[i], (m.Vertices[i] + 32) / 64) << i;
    EXPECT_FLOAT_EQ(m.UVs[i + 1], (m.Vertices[i + 1] + 32) / 64) << i;
  }
  auto same = Generate("default");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->mesh.Vertices, m.Vertices);
  EXPECT_EQ(same->mesh.Indices, m.Indices);
}

TEST(MeshFromResult, CentreIsHalfAndOutsideIsClamped) {
  automesh::PipelineResult r;
  // At 100x100, -50 maps to exactly 0, while 200 and -200 would give 2.5 and -1.5 and are clamped
  // to 1 and 0.
  r.vertices = {{0, 0}, {-50, -50}, {200, -200}};
  r.triangles = {{0, 1, 2}};
  auto mesh = MeshFromResult(r, 100, 100);
  EXPECT_EQ(mesh.UVs, (std::vector<float>{0.5f, 0.5f, 0, 0, 1, 0}));
  EXPECT_EQ(mesh.Indices, (std::vector<std::int32_t>{0, 1, 2}));
}

TEST_F(TextureMesh, RefusalsNameTheirCause) {
  EXPECT_EQ(Generate("dense").error().Text(),
            "generate_node_mesh: unknown preset \"dense\" (want default, detailed, or thin)");
  EXPECT_EQ(GenerateNodeMesh(doc_, {asset_}, {}, "node_root", "").error().Text(),
            "generate_node_mesh: no project roots available");
  EXPECT_EQ(GenerateNodeMesh(doc_, {asset_}, {root_.string()}, "node_x", "").error().Text(),
            "generate_node_mesh: node \"node_x\" not found");
  asset_.State = "staged";
  EXPECT_EQ(Generate().error().Text(), "generate_node_mesh: texture asset \"asset_1\" is staged, not committed");
  asset_.State = "committed";
  // The file is unchanged here, so its real digest is what the message must report as found.
  const std::string stored = asset_.DataRef;
  asset_.DataRef = "sha256:beef";
  EXPECT_EQ(Generate().error().Text(),
            "generate_node_mesh: texture content hash mismatch (expected sha256:beef, got " + stored + ")");
  // A transparent texture gives nothing to mesh.
  const std::string empty = testing::OpaqueRect(16, 16, 0, 0, 0, 0);
  testing::WriteFile((root_ / "assets/generated/body.png").string(), empty);
  // The digest follows the new content; otherwise the hash check would refuse the file before
  // meshing is reached.
  asset_.DataRef = DigestOf(empty);
  EXPECT_EQ(Generate().error().Text(),
            "generate_node_mesh: automesh degenerate input rejected: 0 vertices, 0 triangles from 16x16 texture");
  doc_.Root.TextureAssetID.clear();
  EXPECT_EQ(Generate().error().Text(), "generate_node_mesh: node \"node_root\" has no attached texture");
}

}  // namespace
}  // namespace quillnest::puppeteditor::assets
