// Asset review, reads and mesh generation against real project folders
// named by the workspace's project list.
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/assets/files.h"
#include "pkg/actor/puppeteditor/testing/editor_harness.h"
#include "pkg/actor/puppeteditor/testing/png_fixture.h"
#include "zarvo/base/text.h"

namespace quillnest::puppeteditor {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::TempDir;

struct Project {
  Project() {
    png = testing::OpaqueRect(64, 64, 8, 8, 56, 56);
    testing::WriteFile((dir.path / "assets/generated/body.PNG").string(), png);
  }
  domain::PuppetAssetStageReq Stage(std::string kind = "texture", std::string ref = "assets/generated/body.PNG") const {
    domain::PuppetAssetStageReq r;
    r.Kind = std::move(kind);
    r.DataRef = assets::DigestOf(png);
    r.Name = "body";
    r.Width = 64;
    r.Height = 64;
    r.SourceRef = std::move(ref);
    return r;
  }
  TempDir dir;
  std::string png;
};

domain::PuppetStagedAsset MustStage(Harness& h, const domain::PuppetAssetStageReq& req) {
  auto r = h.Call<domain::PuppetAssetStageResp>(kCallAssetStage, req);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->Asset : domain::PuppetStagedAsset{};
}

TEST(PuppetEditorAssets, ReviewReadAndCountsAgainstAProjectFolder) {
  TempDir store;
  Project project;
  Harness h(store.path, std::vector<std::string>{project.dir.path.string()});
  const std::string root = h.Doc().Root.Guid;
  const auto a = MustStage(h, project.Stage());
  const auto b = MustStage(h, project.Stage());
  const auto c = MustStage(h, project.Stage());
  const auto ref = MustStage(h, project.Stage("reference"));
  EXPECT_EQ(h.Call<domain::PuppetAssetCommitResp>(kCallAssetCommit, domain::PuppetAssetCommitReq{ref.ID, root})
                .error()
                .Text(),
            "puppet.asset.commit: asset \"" + ref.ID + "\" kind \"reference\" cannot attach as a texture");
  ASSERT_TRUE(
      h.Call<domain::PuppetAssetRejectResp>(kCallAssetReject, domain::PuppetAssetRejectReq{ref.ID, "wrong pose"}));
  auto committed = h.Call<domain::PuppetAssetCommitResp>(kCallAssetCommit, domain::PuppetAssetCommitReq{a.ID, root});
  ASSERT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(committed->Revision.CommandKind, "commit_asset");
  auto again = h.Call<domain::PuppetAssetCommitResp>(kCallAssetCommit, domain::PuppetAssetCommitReq{a.ID, root});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "puppet.asset.commit: asset \"" + a.ID + "\" is committed, not staged");
  auto snap = h.Call<domain::PuppetDocumentSnapshotResp>(kCallSnapshot, domain::PuppetDocumentSnapshotReq{});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Snapshot.StagedAssetCount, 2);
  EXPECT_EQ(snap->Snapshot.Document.Root.TextureAssetID, a.ID);
  (void)b;
  (void)c;

  auto read = h.Call<domain::PuppetAssetReadResp>(kCallAssetRead, domain::PuppetAssetReadReq{a.ID});
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->MimeType, "image/png");
  EXPECT_EQ(read->Uri, "data:image/png;base64," + zarvo::base::Base64Encode(project.png));
  EXPECT_EQ(read->Width, 64);
  // The file changed since staging: the digest no longer matches.
  testing::WriteFile((project.dir.path / "assets/generated/body.PNG").string(), "changed");
  auto changed = h.Call<domain::PuppetAssetReadResp>(kCallAssetRead, domain::PuppetAssetReadReq{a.ID});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "puppet.asset.read: content hash mismatch (expected " + a.DataRef + ", got " +
                                        assets::DigestOf("changed") + ")");
  auto staged_read = h.Call<domain::PuppetAssetReadResp>(kCallAssetRead, domain::PuppetAssetReadReq{b.ID});
  EXPECT_EQ(staged_read.error().Text(), "puppet.asset.read: asset \"" + b.ID + "\" is staged, not committed");

  // Assets and their states survive a restart.
  h.Stop();
  Harness again_h(store.path, std::vector<std::string>{project.dir.path.string()});
  auto list = again_h.Call<domain::PuppetAssetListResp>(kCallAssetList, domain::PuppetAssetListReq{"staged"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Assets.size(), 2u);
  EXPECT_EQ(
      again_h.Call<domain::PuppetAssetListResp>(kCallAssetList, domain::PuppetAssetListReq{"Staged"}).error().Text(),
      "puppet.asset.list: invalid state \"Staged\"");
}

TEST(PuppetEditorAssets, GenerateMeshFromTheCommittedTexture) {
  TempDir store;
  Project project;
  Harness h(store.path, std::vector<std::string>{project.dir.path.string()});
  const std::string root = h.Doc().Root.Guid;
  const domain::PuppetEditReq generate{
      {.Kind = "generate_node_mesh", .TargetGuid = root, .Params = {{"preset", "default"}}}};
  auto untextured = h.Call<domain::PuppetEditResp>(kCallEdit, generate);
  ASSERT_TRUE(untextured);
  EXPECT_FALSE(untextured->Applied);
  EXPECT_EQ(untextured->Detail, "generate_node_mesh: node \"" + root + "\" has no attached texture");
  const auto a = MustStage(h, project.Stage());
  ASSERT_TRUE(h.Call<domain::PuppetAssetCommitResp>(kCallAssetCommit, domain::PuppetAssetCommitReq{a.ID, root}));
  auto method = h.Call<domain::PuppetEditResp>(
      kCallEdit,
      domain::PuppetEditReq{{.Kind = "generate_node_mesh", .TargetGuid = root, .Params = {{"method", "grid"}}}});
  EXPECT_EQ(method->Detail, "generate_node_mesh: unknown method \"grid\" (only \"contour\" is implemented)");
  auto meshed = h.Call<domain::PuppetEditResp>(kCallEdit, generate);
  ASSERT_TRUE(meshed) << meshed.error().Text();
  ASSERT_TRUE(meshed->Applied) << meshed->Detail;
  EXPECT_EQ(meshed->Revision.CommandKind, "generate_node_mesh");
  EXPECT_TRUE(meshed->Detail.starts_with("generate_node_mesh " + root + ": ")) << meshed->Detail;
  EXPECT_TRUE(meshed->Detail.ends_with(" triangles from 64x64 texture (method=)")) << meshed->Detail;
  const auto doc = h.Doc();
  ASSERT_TRUE(doc.Root.Mesh.has_value());
  EXPECT_EQ(doc.Root.Mesh->UVs.size(), doc.Root.Mesh->Vertices.size());
  auto svg = h.Call<domain::PuppetViewportCaptureResp>(kCallCapture, domain::PuppetViewportCaptureReq{});
  ASSERT_TRUE(svg);
  auto text =
      zarvo::base::Base64Decode(std::string_view(svg->Uri).substr(std::string("data:image/svg+xml;base64,").size()));
  EXPECT_NE(text->find("z=0 Root [group] [tex] [mesh]</text>"), std::string::npos) << *text;
}

TEST(PuppetEditorAssets, ALinkUnderTheGeneratedFolderIsNeverReadOrMeshed) {
  TempDir store, outside;
  Project project;
  testing::WriteFile((outside.path / "id_ed25519").string(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  fs::create_symlink(outside.path / "id_ed25519", project.dir.path / "assets/generated/key.png");
  Harness h(store.path, std::vector<std::string>{project.dir.path.string()});
  const std::string root = h.Doc().Root.Guid;
  auto req = project.Stage("texture", "assets/generated/key.png");
  req.DataRef = assets::DigestOf("-----BEGIN OPENSSH PRIVATE KEY-----");
  const auto a = MustStage(h, req);
  ASSERT_TRUE(h.Call<domain::PuppetAssetCommitResp>(kCallAssetCommit, domain::PuppetAssetCommitReq{a.ID, root}));
  auto read = h.Call<domain::PuppetAssetReadResp>(kCallAssetRead, domain::PuppetAssetReadReq{a.ID});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("is a link"), std::string::npos) << read.error().Text();
  auto mesh = h.Call<domain::PuppetEditResp>(kCallEdit,
                                             domain::PuppetEditReq{{.Kind = "generate_node_mesh", .TargetGuid = root}});
  ASSERT_TRUE(mesh);
  EXPECT_FALSE(mesh->Applied);
  EXPECT_NE(mesh->Detail.find("is a link"), std::string::npos) << mesh->Detail;
}

TEST(PuppetEditorAssets, WithoutProjectRootsReadsAndMeshesSaySo) {
  TempDir store;
  Project project;
  Harness h(store.path);
  const std::string root = h.Doc().Root.Guid;
  const auto a = MustStage(h, project.Stage());
  ASSERT_TRUE(h.Call<domain::PuppetAssetCommitResp>(kCallAssetCommit, domain::PuppetAssetCommitReq{a.ID, root}));
  EXPECT_EQ(h.Call<domain::PuppetAssetReadResp>(kCallAssetRead, domain::PuppetAssetReadReq{a.ID}).error().Text(),
            "puppet.asset.read: no project roots available");
  auto mesh = h.Call<domain::PuppetEditResp>(kCallEdit,
                                             domain::PuppetEditReq{{.Kind = "generate_node_mesh", .TargetGuid = root}});
  EXPECT_EQ(mesh->Detail, "generate_node_mesh: no project roots available");
}

TEST(PuppetEditorAssets, CommittingIsTheUsersDecision) {
  TempDir store;
  Project project;
  Harness h(store.path, std::vector<std::string>{project.dir.path.string()});
  const std::string root = h.Doc().Root.Guid;
  const auto a = MustStage(h, project.Stage());
  auto agent =
      h.Call<domain::PuppetAssetCommitResp>(kCallAssetCommit, domain::PuppetAssetCommitReq{a.ID, root}, "bot", "agent");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Text(), "puppet.asset.commit: committing an asset is a user decision");
  auto viewer = h.Call<domain::PuppetAssetStageResp>(kCallAssetStage, project.Stage(), "eve", "viewer");
  EXPECT_FALSE(viewer);
  auto params = h.Call<domain::PuppetParamListResp>(kCallParamList, domain::PuppetParamListReq{}, "eve", "viewer");
  ASSERT_TRUE(params) << params.error().Text();
  EXPECT_TRUE(params->Params.empty());
  EXPECT_TRUE(params->Bindings.empty());
}

}  // namespace
}  // namespace quillnest::puppeteditor
