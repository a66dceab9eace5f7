// The agents' calls: the envelope, and the operations behind it.
#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/assets/files.h"
#include "pkg/actor/puppeteditor/testing/editor_harness.h"
#include "pkg/actor/puppeteditor/testing/png_fixture.h"

namespace quillnest::puppeteditor {
namespace {

using testing::Harness;
using testing::TempDir;

class AgentCalls : public ::testing::Test {
 protected:
  AgentCalls() {
    png_ = testing::OpaqueRect(32, 32, 4, 4, 28, 28);
    testing::WriteFile((project_.path / "assets/generated/arm.png").string(), png_);
    h_ = std::make_unique<Harness>(store_.path, std::vector<std::string>{project_.path.string()});
    doc_ = h_->Doc();
  }
  domain::PuppetAgentRequest Env(std::string request_id = "req-1") const {
    return domain::PuppetAgentRequest{doc_.ID, std::move(request_id), "agent:rigger"};
  }
  template <class T>
  zarvo::base::Result<T> Agent(std::string_view call, const zarvo::schema::Any& req, std::string_view role = "agent",
                               std::string_view subject = "rigger-1") {
    return h_->Call<T>(call, req, subject, role);
  }
  TempDir store_, project_;
  std::string png_;
  std::unique_ptr<Harness> h_;
  domain::PuppetDocument doc_;
};

TEST_F(AgentCalls, EnvelopeComesFirst) {
  const std::string denied = "puppet agent access denied: requires agent role";
  struct Case {
    std::string role, subject;
    domain::PuppetAgentRequest env;
    std::string want;
  } cases[] = {
      {"admin", "alice", Env(), denied},
      {"agent.helper", "x", Env(), denied},
      {"agent", "", Env(), denied},
      {"agent",
       "rigger-1",
       {doc_.ID, "", "agent:rigger"},
       "puppet agent request requires TargetGuid, RequestId, and AuditSource"},
      {"agent",
       "rigger-1",
       {doc_.Root.Guid, "r", "a"},
       "puppet agent target document \"" + doc_.Root.Guid + "\" not found"},
  };
  for (const Case& c : cases) {
    auto got = Agent<domain::PuppetAgentSnapshotResp>(kCallAgentSnapshot, domain::PuppetAgentSnapshotReq{c.env}, c.role,
                                                      c.subject);
    ASSERT_FALSE(got) << c.role;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  auto ok = Agent<domain::PuppetAgentSnapshotResp>(kCallAgentSnapshot, domain::PuppetAgentSnapshotReq{Env()});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Snapshot.RevisionCount, 1);
}

TEST_F(AgentCalls, EditsAreAuditedAndIdempotent) {
  domain::PuppetEditCommand cmd{
      .Kind = "set_node_name", .TargetGuid = doc_.Root.Guid, .Params = {{"name", "Body"}}, .RequestID = "other"};
  auto mismatch = Agent<domain::PuppetAgentEditResp>(kCallAgentEdit, domain::PuppetAgentEditReq{Env(), cmd});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "puppet agent edit command node target and RequestId must be present and RequestId must match envelope");
  cmd.RequestID = "req-1";
  auto first = Agent<domain::PuppetAgentEditResp>(kCallAgentEdit, domain::PuppetAgentEditReq{Env(), cmd});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Result.Applied) << first->Result.Detail;
  EXPECT_EQ(first->Result.Revision.Author, "rigger-1");
  EXPECT_EQ(first->Result.Revision.AuditSource, "agent:rigger");
  cmd.Params["name"] = "Other";
  auto again = Agent<domain::PuppetAgentEditResp>(kCallAgentEdit, domain::PuppetAgentEditReq{Env(), cmd});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Result.Revision.ID, first->Result.Revision.ID);
  auto log = Agent<domain::PuppetAgentRevisionLogResp>(kCallAgentRevisionLog,
                                                       domain::PuppetAgentRevisionLogReq{Env("log"), 0});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Revisions.size(), 2u);
  EXPECT_EQ(h_->Doc().Root.Name, "Body");
}

TEST_F(AgentCalls, RevertRepeatedWithItsRequestIdAppendsNothing) {
  auto renamed = h_->Rename(doc_.Root.Guid, "Body");
  const domain::PuppetAgentRevertToReq undo{Env("undo-1"), renamed.Revision.ParentRevisionID};
  auto first = Agent<domain::PuppetAgentRevertToResp>(kCallAgentRevertTo, undo);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Result.Revision.CommandKind, "revert_to");
  EXPECT_EQ(first->Result.Revision.AuditSource, "agent:rigger");
  h_->Rename(doc_.Root.Guid, "Later");
  auto again = Agent<domain::PuppetAgentRevertToResp>(kCallAgentRevertTo, undo);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Result.Revision.ID, first->Result.Revision.ID);
  EXPECT_EQ(again->Result.Document.Root.Name, "Root");
  EXPECT_EQ(h_->Doc().Root.Name, "Later");
  auto log = h_->Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{});
  EXPECT_EQ(log->Revisions.size(), 4u);
}

TEST_F(AgentCalls, StagingStoresTheFilesDigestAndRejectIsAudited) {
  domain::PuppetAssetStageReq op;
  op.Kind = "texture";
  op.DataRef = "sha256:whatever-the-agent-says";
  op.SourceRef = "assets/generated/arm.png";
  op.GenParamsSummary = "  ";
  auto blank =
      Agent<domain::PuppetAgentAssetStageResp>(kCallAgentAssetStage, domain::PuppetAgentAssetStageReq{Env(), op});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "puppet agent asset stage requires GenParamsSummary for generation provenance");
  op.GenParamsSummary = "seed 7, prompt: arm";
  auto staged =
      Agent<domain::PuppetAgentAssetStageResp>(kCallAgentAssetStage, domain::PuppetAgentAssetStageReq{Env(), op});
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(staged->Result.Asset.DataRef, assets::DigestOf(png_));
  EXPECT_EQ(staged->Result.Asset.State, "staged");
  op.SourceRef = "assets/generated/../secret.png";
  auto climb =
      Agent<domain::PuppetAgentAssetStageResp>(kCallAgentAssetStage, domain::PuppetAgentAssetStageReq{Env(), op});
  EXPECT_EQ(climb.error().Text(), "puppet agent asset stage SourceRef must not contain parent-directory traversal");
  auto list =
      Agent<domain::PuppetAgentAssetListResp>(kCallAgentAssetList, domain::PuppetAgentAssetListReq{Env(), "staged"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Assets.size(), 1u);
  auto rejected = Agent<domain::PuppetAgentAssetRejectResp>(
      kCallAgentAssetReject, domain::PuppetAgentAssetRejectReq{Env(), staged->Result.Asset.ID, "too dark"});
  ASSERT_TRUE(rejected) << rejected.error().Text();
  auto log = h_->Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{});
  EXPECT_EQ(log->Revisions.back().CommandKind, "reject_asset");
  EXPECT_EQ(log->Revisions.back().AuditSource, "agent:rigger");
  auto read = Agent<domain::PuppetAgentAssetReadResp>(kCallAgentAssetRead,
                                                      domain::PuppetAgentAssetReadReq{Env(), staged->Result.Asset.ID});
  EXPECT_EQ(read.error().Text(),
            "puppet.asset.read: asset \"" + staged->Result.Asset.ID + "\" is rejected, not committed");
}

TEST_F(AgentCalls, QueryFiltersAndCapture) {
  auto caps = Agent<domain::PuppetAgentExploreQueryResp>(
      kCallAgentQuery, domain::PuppetAgentExploreQueryReq{.Envelope = Env(), .Kind = "Group"});
  ASSERT_FALSE(caps);
  EXPECT_EQ(
      caps.error().Text(),
      "puppet agent explore: unknown Kind filter \"Group\" (whitelist: part, composite, mask, bone, group, node)");
  auto named = Agent<domain::PuppetAgentExploreQueryResp>(
      kCallAgentQuery, domain::PuppetAgentExploreQueryReq{.Envelope = Env(), .Kind = "group", .NamePattern = "ROO"});
  ASSERT_TRUE(named) << named.error().Text();
  ASSERT_EQ(named->Nodes.size(), 1u);
  EXPECT_EQ(named->Nodes[0].Guid, doc_.Root.Guid);
  EXPECT_EQ(named->Nodes[0].Depth, 0);
  auto meshed = Agent<domain::PuppetAgentExploreQueryResp>(
      kCallAgentQuery, domain::PuppetAgentExploreQueryReq{.Envelope = Env(), .HasMesh = true});
  ASSERT_TRUE(meshed);
  EXPECT_TRUE(meshed->Nodes.empty());
  auto capture = Agent<domain::PuppetAgentExploreCaptureResp>(
      kCallAgentCapture, domain::PuppetAgentExploreCaptureReq{.Envelope = Env(), .Width = 10000});
  ASSERT_TRUE(capture) << capture.error().Text();
  EXPECT_EQ(capture->Result.Width, 4096);
}

}  // namespace
}  // namespace quillnest::puppeteditor
