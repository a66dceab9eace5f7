/*
 * Runs seeded histories through edits, reverts and asset review, then checks the log, the
 * snapshots and the remembered requests they leave behind. Every test starts from History::Seed,
 * so the expected revision counts include the init revision. Some tests write to `document` or
 * `revisions` directly to reach a state that the methods would not produce by themselves. Where a
 * refusal text is compared, it must match in full.
 */
#include "pkg/actor/puppeteditor/edit/history.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillnest::puppeteditor::edit {
namespace {

TEST(PuppetHistory, SeedHoldsOneInitRevisionWithItsSnapshot) {
  History h = History::Seed();
  ASSERT_EQ(h.revisions.size(), 1u);
  const auto& init = h.revisions[0];
  EXPECT_EQ(init.Sequence, 0);
  EXPECT_EQ(init.CommandKind, "init");
  EXPECT_EQ(init.Author, "system");
  EXPECT_TRUE(init.ParentRevisionID.empty());
  EXPECT_EQ(init.DocumentID, h.document.ID);
  // Ids are random, so only their form can be tested. regex_match must fit the whole text, so a
  // seventeenth digit would fail too.
  const std::regex id(R"((doc|node|rev)_[0-9a-f]{16})");
  for (const auto& text : {h.document.ID, h.document.Root.Guid, init.ID}) {
    EXPECT_TRUE(std::regex_match(text, id)) << text;
  }
  EXPECT_EQ(h.document.Name, "Untitled");
  EXPECT_EQ(h.document.Root.Kind, "group");
  EXPECT_TRUE(h.document.Root.Enabled);
  ASSERT_EQ(h.snapshots.count(init.ID), 1u);
  EXPECT_EQ(h.snapshots[init.ID].ID, h.document.ID);
}

// The document is changed first and appended afterwards, the order Append relies on for its
// snapshot.
TEST(PuppetHistory, AppendChainsRevisionsAndKeepsEarlierSnapshots) {
  History h = History::Seed();
  h.document.Root.Name = "One";
  // The id is copied out because the next Append may move the revisions and leave a reference
  // dangling. `second` can stay a reference, as nothing is appended after it.
  const std::string first = h.Append("set_node_name", "alice", "", "s1", {h.document.Root.Guid}).ID;
  h.document.Root.Name = "Two";
  const auto& second = h.Append("set_node_name", "bob", "agent:x", "s2", {});
  EXPECT_EQ(second.Sequence, 2);
  EXPECT_EQ(second.ParentRevisionID, first);
  EXPECT_EQ(second.AuditSource, "agent:x");
  EXPECT_EQ(h.document.Revision, 2);
  // Each snapshot must be a copy of its own: later renames of the live document don't reach the
  // earlier ones.
  EXPECT_EQ(h.snapshots[first].Root.Name, "One");
  EXPECT_EQ(h.snapshots[second.ID].Root.Name, "Two");
  EXPECT_EQ(h.snapshots[h.revisions[0].ID].Root.Name, "Root");
}

TEST(PuppetHistory, TailReturnsTheNewestInLogOrder) {
  History h = History::Seed();
  // Together with init the log holds the sequences 0 to 4, so the newest two are 3 and 4, still
  // oldest first.
  for (int i = 1; i <= 4; ++i) h.Append("set_node_z", "u", "", "s" + std::to_string(i), {});
  ASSERT_EQ(h.revisions.size(), 5u);
  auto two = h.Tail(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Sequence, 3);
  EXPECT_EQ(two[1].Sequence, 4);
  EXPECT_EQ(h.Tail(0).size(), 5u);
  EXPECT_EQ(h.Tail(50).size(), 5u);
}

// Always aims at the root. With the default empty request id the edit is not remembered, so equal
// calls are applied each time.
domain::PuppetEditCommand Rename(const History& h, std::string name, std::string request_id = "") {
  domain::PuppetEditCommand c;
  c.Kind = "set_node_name";
  c.TargetGuid = h.document.Root.Guid;
  c.Params = {{"name", std::move(name)}};
  c.RequestID = std::move(request_id);
  return c;
}

// The two refusals arise at different steps: the empty target fails while the command is built,
// the unknown node only when the command is checked against the document.
TEST(PuppetHistory, RefusedEditAnswersWithTheReasonAndAppendsNothing) {
  History h = History::Seed();
  auto cmd = Rename(h, "x");
  cmd.TargetGuid.clear();
  auto resp = h.Edit("alice", "", cmd);
  EXPECT_FALSE(resp.Applied);
  EXPECT_EQ(resp.Detail, "puppet.edit: TargetGuid must not be empty");
  // A refused edit answers with a blank revision, so its empty id is the sign that nothing was
  // logged.
  EXPECT_TRUE(resp.Revision.ID.empty());
  EXPECT_EQ(h.revisions.size(), 1u);
  cmd = Rename(h, "x");
  cmd.TargetGuid = "node_missing";
  resp = h.Edit("alice", "", cmd);
  EXPECT_FALSE(resp.Applied);
  EXPECT_EQ(h.revisions.size(), 1u);
  EXPECT_EQ(h.document.Root.Name, "Root");
}

TEST(PuppetHistory, RepeatedRequestIdAnswersTheFirstResult) {
  History h = History::Seed();
  auto first = h.Edit("alice", "agent:a", Rename(h, "One", "req-1"));
  ASSERT_TRUE(first.Applied);
  EXPECT_EQ(first.Revision.Author, "alice");
  EXPECT_EQ(first.Revision.AuditSource, "agent:a");
  // A different command under the same key is not applied.
  auto again = h.Edit("alice", "", Rename(h, "Two", "req-1"));
  EXPECT_TRUE(again.Applied);
  EXPECT_EQ(again.Revision.ID, first.Revision.ID);
  EXPECT_EQ(again.Detail, first.Detail);
  // Init and the first rename; the repeat added nothing.
  EXPECT_EQ(h.revisions.size(), 2u);
  EXPECT_EQ(h.document.Root.Name, "One");
}

// The log grows as 0 "Root", 1 "Body", 2 undo to "Root", 3 redo to "Body", which makes four
// entries although only two contents occur.
TEST(PuppetHistory, UndoAndRedoAreRevertsThatOnlyAppend) {
  History h = History::Seed();
  auto renamed = h.Edit("alice", "", Rename(h, "Body"));
  ASSERT_TRUE(renamed.Applied);
  const std::string head = renamed.Revision.ID;
  auto undo = h.RevertTo(renamed.Revision.ParentRevisionID, "alice", "");
  ASSERT_TRUE(undo) << undo.error().Text();
  EXPECT_EQ(h.document.Root.Name, "Root");
  EXPECT_EQ(undo->revision.Sequence, 2);
  EXPECT_EQ(undo->revision.ParentRevisionID, head);
  EXPECT_EQ(undo->revision.CommandKind, "revert_to");
  // The restored snapshot was numbered 0, but the counter goes on from the head.
  EXPECT_EQ(undo->document.Revision, 2);
  // The root is the only node, so the list of the whole tree has one entry.
  EXPECT_EQ(undo->revision.AffectedGuids, std::vector<std::string>{h.document.Root.Guid});
  auto redo = h.RevertTo(head, "alice", "");
  ASSERT_TRUE(redo);
  EXPECT_EQ(h.document.Root.Name, "Body");
  EXPECT_EQ(redo->revision.Sequence, 3);
  EXPECT_EQ(h.revisions.size(), 4u);
  // Already at that content: nothing appended, the head answers.
  auto same = h.RevertTo(head, "alice", "");
  ASSERT_TRUE(same);
  // The answer names the redo revision, which is the head now, and not the older revision that was
  // asked for.
  EXPECT_EQ(same->revision.ID, redo->revision.ID);
  EXPECT_EQ(h.revisions.size(), 4u);
  EXPECT_EQ(same->detail, "revert_to " + head + ": document already carries the target state; no revision appended");
}

TEST(PuppetHistory, RevertRefusesUnknownAndForeignRevisions) {
  History h = History::Seed();
  auto empty = h.RevertTo("", "a", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "puppet.document.revert_to: RevisionId must not be empty");
  auto unknown = h.RevertTo("rev_0000000000000000", "a", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "puppet.document.revert_to: revision \"rev_0000000000000000\" not found");
  // Append stamps the current document's id on every revision, so a foreign one has to be pushed
  // into the log by hand. It has no snapshot either; the expected text shows that the document is
  // compared before the snapshot is looked up.
  domain::PuppetRevision foreign = h.revisions[0];
  foreign.ID = "rev_1111111111111111";
  foreign.DocumentID = "doc_other";
  h.revisions.push_back(foreign);
  auto other = h.RevertTo(foreign.ID, "a", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "puppet.document.revert_to: revision \"rev_1111111111111111\" belongs to document "
            "\"doc_other\", not the current document \"" +
                h.document.ID + "\"");
}

}  // namespace
}  // namespace quillnest::puppeteditor::edit

namespace quillnest::puppeteditor::edit {
namespace {

// Requests of one kind are identical, yet staging the same one three times below must give three
// separate assets.
domain::PuppetAssetStageReq StageReq(std::string kind) {
  domain::PuppetAssetStageReq r;
  r.Kind = std::move(kind);
  r.DataRef = "sha256:00";
  r.Name = "arm";
  return r;
}

TEST(PuppetAssets, ReviewMovesEachAssetOnceAndRecordsRevisions) {
  History h = History::Seed();
  const std::string root = h.document.Root.Guid;
  // Kinds match by letter case, so the capital letter alone causes the refusal.
  EXPECT_EQ(h.Stage(StageReq("Texture")).error().Text(), "puppet.asset.stage: invalid kind \"Texture\"");
  auto bad = StageReq("texture");
  bad.DataRef.clear();
  EXPECT_EQ(h.Stage(bad).error().Text(), "puppet.asset.stage: DataRef must not be empty");
  // These are copies taken at staging time. They keep State "staged" while the history's own
  // entries move on, so later states are read through FindAsset or the replies.
  const auto ref = *h.Stage(StageReq("reference"));
  const auto first = *h.Stage(StageReq("texture"));
  const auto second = *h.Stage(StageReq("texture"));
  const auto spare = *h.Stage(StageReq("texture"));
  EXPECT_EQ(ref.State, "staged");
  EXPECT_EQ(ref.DocumentID, h.document.ID);
  // Staging alone is not a change of the document and logs nothing.
  EXPECT_EQ(h.revisions.size(), 1u);
  // The refused commit leaves the asset staged, which is why the reject that follows can succeed.
  EXPECT_EQ(h.Commit(ref.ID, root, "alice").error().Text(),
            "puppet.asset.commit: asset \"" + ref.ID + "\" kind \"reference\" cannot attach as a texture");
  auto rejected = h.Reject(ref.ID, "", "alice", "agent:x");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->Asset.State, "rejected");
  // An empty reason is accepted and leaves the summary ending in a colon and a space.
  EXPECT_EQ(h.revisions.back().Summary, "rejected asset " + ref.ID + ": ");
  EXPECT_EQ(h.revisions.back().AuditSource, "agent:x");
  auto c1 = h.Commit(first.ID, root, "alice");
  ASSERT_TRUE(c1) << c1.error().Text();
  EXPECT_EQ(c1->Revision.CommandKind, "commit_asset");
  EXPECT_EQ(c1->Revision.AffectedGuids, std::vector<std::string>{root});
  EXPECT_EQ(h.snapshots[c1->Revision.ID].Root.TextureAssetID, first.ID);
  ASSERT_TRUE(h.Commit(second.ID, root, "alice"));
  // The second texture replaces the first on the node, while the first asset keeps its "committed"
  // state.
  EXPECT_EQ(h.document.Root.TextureAssetID, second.ID);
  EXPECT_EQ(h.FindAsset(first.ID)->State, "committed");
  EXPECT_EQ(h.Commit(first.ID, root, "alice").error().Text(),
            "puppet.asset.commit: asset \"" + first.ID + "\" is committed, not staged");
  EXPECT_EQ(h.Reject(ref.ID, "x", "alice", "").error().Text(),
            "puppet.asset.reject: asset \"" + ref.ID + "\" is rejected, not staged");
  EXPECT_EQ(h.Commit(spare.ID, "node_none", "alice").error().Text(),
            "puppet.asset.commit: node \"node_none\" not found");
  // Only `spare` is left: its commit failed on the unknown node and did not move it.
  EXPECT_EQ(h.StagedAssetCount(), 1);
  EXPECT_EQ(h.ListAssets("committed")->size(), 2u);
  EXPECT_EQ(h.ListAssets("")->size(), 4u);
  EXPECT_EQ(h.ListAssets("Staged").error().Text(), "puppet.asset.list: invalid state \"Staged\"");
  // Init, one reject and two commits; the refused calls added none.
  EXPECT_EQ(h.revisions.size(), 4u);
}

TEST(PuppetHistory, AgentRevertReplaysItsFirstResult) {
  History h = History::Seed();
  const std::string init = h.revisions[0].ID;
  // Without this edit the document would already equal its init state, and the revert would append
  // nothing.
  h.Edit("alice", "", Rename(h, "Body"));
  bool remembered = false;
  auto first = h.AgentRevertTo("req-9", init, "bot", "agent:a", remembered);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(remembered);
  EXPECT_EQ(first->revision.AuditSource, "agent:a");
  // Moves the document past the revert, so a replay can be told apart from the current state.
  h.Edit("alice", "", Rename(h, "Later"));
  const std::size_t count = h.revisions.size();
  // The revision id is unknown and would be refused if the revert ran, so success proves the
  // answer came from memory.
  auto again = h.AgentRevertTo("req-9", "rev_elsewhere", "bot", "agent:a", remembered);
  ASSERT_TRUE(again);
  EXPECT_FALSE(remembered);
  EXPECT_EQ(again->revision.ID, first->revision.ID);
  // The replay carries the name as it stood right after the revert, although the live document now
  // says "Later".
  EXPECT_EQ(again->document.Root.Name, "Root");
  EXPECT_EQ(h.revisions.size(), count);
  EXPECT_EQ(h.processed.count("revert:req-9"), 1u);
}

}  // namespace
}  // namespace quillnest::puppeteditor::edit
