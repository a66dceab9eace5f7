/*
 * Drives a booted puppet editor through its service calls and checks what it answers. Edits and
 * reverts are judged by what later snapshot and revision log calls report, so the tests see stored
 * effects as well as replies. Each test declares its TempDir before its Harness; destruction runs
 * in reverse, which stops the editor before its folder goes. ASSERT guards results that later
 * lines dereference, EXPECT the rest.
 */
#include "pkg/actor/puppeteditor/puppeteditor.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/actor/puppeteditor/testing/editor_harness.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::puppeteditor {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;

using testing::Harness;
using testing::kID;
using testing::TempDir;

TEST(PuppetEditor, FreshEditorSeedsOneInitRevision) {
  TempDir dir;
  Harness h(dir.path);
  auto snap = h.Call<domain::PuppetDocumentSnapshotResp>(kCallSnapshot, domain::PuppetDocumentSnapshotReq{});
  ASSERT_TRUE(snap) << snap.error().Text();
  // Seeding is itself a revision, so a fresh document counts 1 and not 0.
  EXPECT_EQ(snap->Snapshot.RevisionCount, 1);
  EXPECT_EQ(snap->Snapshot.Document.Name, "Untitled");
  auto log = h.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{});
  ASSERT_TRUE(log);
  ASSERT_EQ(log->Revisions.size(), 1u);
  EXPECT_EQ(log->Revisions[0].CommandKind, "init");
  EXPECT_EQ(log->Revisions[0].Author, "system");
}

// Undo and redo are the same call here: a revert to a revision ID, first the parent of the rename,
// then the rename itself.
TEST(PuppetEditor, RenameUndoRedoSurviveARestart) {
  TempDir dir;
  std::string root_guid, head;
  {
    // The block ends this editor before the second one opens the same folder, so what `again` sees
    // can only come from the files.
    Harness h(dir.path);
    root_guid = h.Doc().Root.Guid;
    auto renamed = h.Rename(root_guid, "Body");
    ASSERT_TRUE(renamed.Applied) << renamed.Detail;
    EXPECT_EQ(renamed.Revision.Author, "alice");
    head = renamed.Revision.ID;
    // A revert appends a revision of kind "revert_to" and drops none, which is why `head` can
    // still be reverted to after the restart.
    auto undo = h.Call<domain::PuppetDocumentRevertToResp>(
        kCallRevertTo, domain::PuppetDocumentRevertToReq{renamed.Revision.ParentRevisionID});
    ASSERT_TRUE(undo) << undo.error().Text();
    EXPECT_EQ(undo->Document.Root.Name, "Root");
    EXPECT_EQ(undo->Revision.CommandKind, "revert_to");
    EXPECT_EQ(h.Doc().Root.Name, "Root");
    // An empty target is refused inside a successful reply, with Applied false and a Detail; a
    // forbidden role, by contrast, fails the call.
    auto refused = h.Rename("", "x");
    EXPECT_FALSE(refused.Applied);
    EXPECT_EQ(refused.Detail, "puppet.edit: TargetGuid must not be empty");
  }
  Harness again(dir.path);
  EXPECT_EQ(again.Doc().Root.Guid, root_guid);
  auto redo = again.Call<domain::PuppetDocumentRevertToResp>(kCallRevertTo, domain::PuppetDocumentRevertToReq{head});
  ASSERT_TRUE(redo) << redo.error().Text();
  // Init, rename, undo and redo take the numbers 0 to 3. The refused rename and the restart used
  // up none.
  EXPECT_EQ(redo->Revision.Sequence, 3);
  EXPECT_EQ(again.Doc().Root.Name, "Body");
  auto two = again.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{.Limit = 2});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->Revisions.size(), 2u);
  // Limit keeps the newest revisions but lists them oldest first, so the redo comes last.
  EXPECT_EQ(two->Revisions[1].Sequence, 3);
}

TEST(PuppetEditor, ViewersAndRolelessCallersMayNotChangeThePuppet) {
  TempDir dir;
  Harness h(dir.path);
  const std::string root = h.Doc().Root.Guid;
  const domain::PuppetEditReq rename{{.Kind = "set_node_name", .TargetGuid = root, .Params = {{"name", "X"}}}};
  // The init revision exists, so a refused revert is down to the role and not to an unknown ID.
  const std::string head =
      h.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{})->Revisions[0].ID;
  // Roles are matched whole and by case: "Admin" and "admin.viewer" are refused although the
  // harness's default "admin" may edit.
  for (const std::string role : {"viewer", "", "admin.viewer", "Admin"}) {
    auto edit = h.Call<domain::PuppetEditResp>(kCallEdit, rename, "eve", role);
    ASSERT_FALSE(edit) << role;
    EXPECT_NE(edit.error().Text().find("forbidden"), std::string::npos) << edit.error().Text();
    auto revert =
        h.Call<domain::PuppetDocumentRevertToResp>(kCallRevertTo, domain::PuppetDocumentRevertToReq{head}, "eve", role);
    ASSERT_FALSE(revert) << role;
    EXPECT_NE(revert.error().Text().find("forbidden"), std::string::npos) << revert.error().Text();
  }
  // Eight refused calls left the name and the log of one revision as they were, and a viewer may
  // still read both.
  EXPECT_EQ(h.Doc().Root.Name, "Root");
  auto log = h.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{}, "eve", "viewer");
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(log->Revisions.size(), 1u);
  for (const std::string role : {"developer", "operator", "agent"}) {
    // The second and third rename set the name the node already has, and still count as applied.
    auto edit = h.Call<domain::PuppetEditResp>(kCallEdit, rename, "bob", role);
    ASSERT_TRUE(edit) << role << ": " << edit.error().Text();
    EXPECT_TRUE(edit->Applied) << role;
  }
}

// A puppet that cannot be read keeps the editor up failed: no fresh one is
// seeded over it, its calls (a change included) answer the cause naming the
// file, and neither the change nor the stop writes over it.
TEST(PuppetEditor, AnUnreadableDocumentFailsTheEditorAndIsNeverWrittenOver) {
  TempDir dir;
  // Must match the place the harness's store uses: its data folder, the prefix "puppeteditor",
  // then the actor's ID.
  const fs::path stored = dir.path / "puppeteditor" / (std::string(kID) + ".json");
  persist::document::testing::ForEachUnreadable(kActorType, stored.string(), [&](const std::string& cause) {
    Harness h(dir.path);
    // No node "g" is needed, since the expected answer is the load's cause and not a complaint
    // about the target.
    auto edit = h.Call<domain::PuppetEditResp>(
        kCallEdit, domain::PuppetEditReq{{.Kind = "set_node_name", .TargetGuid = "g", .Params = {{"name", "X"}}}});
    ASSERT_FALSE(edit);
    persist::document::testing::ExpectCause(edit.error().Text(), cause, "edit");
    auto log = h.Call<domain::PuppetRevisionLogResp>(kCallRevisionLog, domain::PuppetRevisionLogReq{});
    ASSERT_FALSE(log);
    persist::document::testing::ExpectCause(log.error().Text(), cause, "revision log");
  });
}

TEST(PuppetEditor, CaptureRefusesRasterAndDrawsTheTree) {
  TempDir dir;
  Harness h(dir.path);
  auto png = h.Call<domain::PuppetViewportCaptureResp>(kCallCapture, domain::PuppetViewportCaptureReq{.Format = "png"});
  ASSERT_FALSE(png);
  EXPECT_TRUE(png.error().Text().starts_with("puppet.viewport.capture: raster format \"png\" unavailable"));
  // Format is left empty, which counts as svg. Width 10 is raised to 64, and the unset Height of 0
  // becomes the default 600.
  auto svg = h.Call<domain::PuppetViewportCaptureResp>(kCallCapture, domain::PuppetViewportCaptureReq{.Width = 10});
  ASSERT_TRUE(svg) << svg.error().Text();
  EXPECT_EQ(svg->Width, 64);
  EXPECT_EQ(svg->Height, 600);
  EXPECT_EQ(svg->MimeType, "image/svg+xml");
  const std::string prefix = "data:image/svg+xml;base64,";
  // Has to stop the test on failure, because substr below throws when the text is shorter than the
  // prefix.
  ASSERT_TRUE(svg->Uri.starts_with(prefix));
  auto text = zb::Base64Decode(std::string_view(svg->Uri).substr(prefix.size()));
  ASSERT_TRUE(text);
  // The closing tag right after [group] also shows that the root carries no texture, mesh or
  // disabled tag.
  EXPECT_NE(text->find("z=0 Root [group]</text>"), std::string::npos);
}

}  // namespace
}  // namespace quillnest::puppeteditor
