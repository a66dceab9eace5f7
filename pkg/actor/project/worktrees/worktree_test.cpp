// The worktree cache against real repositories and files: manifests and
// their loading, the legacy migration, and reconciliation with adoption.
#include "pkg/actor/project/worktrees/worktree.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/actor/project/core/errors.h"
#include "pkg/git/gitcmd.h"
#include "pkg/git/gitops.h"
#include "pkg/git/testing/test_repo.h"
#include "pkg/persist/document/testing/unreadable.h"

namespace quillnest::project {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
using git::GitOutputDone;

// Runs WorktreeRegistry against temporary git repositories and JSON files, and checks its tables,
// its files and git's own state together. The fixture attaches the registry to one project id; the
// tests fill tables_ by hand or through Load, call the registry, and compare the outcome.
// Manifests carry both a worktree record and the agents bound to it, so saving and loading are
// checked as two directions of one format. Reconcile is then checked in steps, where a later call
// depends on the tables and folders the earlier one left.
constexpr std::string_view kID = "0123456789abcdef0123456789abcdef";

// Binary mode keeps the bytes as stored, which the exact manifest comparisons need. A file that
// cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixed times and names derived from the id make the saved JSON predictable: id "w1" gives name
// and branch "n-w1".
domain::ProjectWorktree WtRecord(std::string id, std::string path, std::string status = "active") {
  domain::ProjectWorktree w;
  w.ID = std::move(id);
  // Built from w.ID because id has already been moved from.
  w.Name = "n-" + w.ID;
  w.Path = std::move(path);
  w.Branch = w.Name;
  w.BaseRef = "HEAD";
  w.Status = std::move(status);
  w.CreatedAt = w.LastUsedAt = "2024-01-01T00:00:00Z";
  return w;
}

class WorktreeCacheTest : public git::testing::TempRepos {
 protected:
  // The base SetUp has to run first, since base_ is used for the registry's root folder.
  void SetUp() override {
    TempRepos::SetUp();
    registry_ = std::make_unique<WorktreeRegistry>(base_ + "/.actors");
    // The callback only records the ids it is given, so a test can tell which worktrees had their
    // protected files cleared.
    registry_->Attach(WorktreeOwner{std::string(kID), nullptr, [this](std::string_view id) {
                                      cleared_.emplace_back(id);
                                      return zb::Status();
                                    }});
  }
  std::string Manifest(std::string_view id) { return registry_->ManifestStoreBase() + "/" + std::string(id) + ".json"; }

  std::unique_ptr<WorktreeRegistry> registry_;
  WorktreeTables tables_;
  std::vector<std::string> cleared_;
};

// The project id given to Attach becomes a path segment, and manifests and worktree folders are
// siblings below it. The failed-save test relies on that split: it blocks one folder while the
// other stays usable.
TEST_F(WorktreeCacheTest, FoldersFollowTheProjectID) {
  const std::string state = base_ + "/.actors/project/" + std::string(kID);
  EXPECT_EQ(registry_->WorktreesStateDir(), state);
  EXPECT_EQ(registry_->ManifestStoreBase(), state + "/manifests");
  EXPECT_EQ(registry_->WorktreeBaseDir(), state + "/worktree");
}

TEST_F(WorktreeCacheTest, ManifestsNameTheBoundAgentsOnly) {
  tables_.worktrees["w1"] = WtRecord("w1", "/p/w1");
  tables_.worktrees["w2"] = WtRecord("w2", "/p/w2");
  tables_.worktrees["w2"].ParentWorktreeID = "w1";
  // Both agents share w2, and only the child has a parent row. The manifest must therefore list
  // "agent-child" with "agent-root", and "agent-root" with an empty parent.
  tables_.agent_worktree["agent-root"] = "w2";
  tables_.agent_worktree["agent-child"] = "w2";
  tables_.agent_parent["agent-child"] = "agent-root";
  ASSERT_TRUE(registry_->PersistAll(tables_).has_value());
  // Compared as whole text, so key order and spacing count. With no parent and no bound agent, w1
  // has neither a ParentWorktreeID nor an agents key.
  EXPECT_EQ(Read(Manifest("w1")),
            R"({"ID":"w1","Name":"n-w1","Path":"/p/w1","Branch":"n-w1","BaseRef":"HEAD","Status":"active",)"
            R"("CreatedAt":"2024-01-01T00:00:00Z","LastUsedAt":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(Read(Manifest("w2")),
            R"({"ID":"w2","Name":"n-w2","Path":"/p/w2","Branch":"n-w2","BaseRef":"HEAD","Status":"active",)"
            R"("CreatedAt":"2024-01-01T00:00:00Z","LastUsedAt":"2024-01-01T00:00:00Z","ParentWorktreeID":"w1",)"
            R"("agents":{"agent-child":"agent-root","agent-root":""}})");

  // An id no longer registered: its manifest and protected files go.
  tables_.worktrees.erase("w1");
  ASSERT_TRUE(registry_->PersistManifest(tables_, "w1").has_value());
  EXPECT_FALSE(fs::exists(Manifest("w1")));
  // Exactly one entry shows that the earlier PersistAll cleared nothing for w1 and w2 while both
  // were registered.
  EXPECT_EQ(cleared_, std::vector<std::string>{"w1"});
}

// Covers the lenient side of loading: a lower-case "id" key, an empty id and an unknown field are
// all accepted.
TEST_F(WorktreeCacheTest, LoadingFillsTheTables) {
  const std::string dir = registry_->ManifestStoreBase();
  Write(dir + "/a.json", R"({"id":"","Name":"first","Status":"active","agents":{"x":"","y":"p"}})");
  Write(dir + "/b.json", R"({"ID":"b","Name":"second","Status":"stale","agents":{"x":""},"Unknown":1})");
  ASSERT_TRUE(registry_->Load(tables_).has_value());
  ASSERT_EQ(tables_.worktrees.size(), 2u);
  EXPECT_EQ(tables_.worktrees.at("a").Name, "first");  // an empty id loads under its file name
  EXPECT_EQ(tables_.worktrees.at("b").Status, "stale");
  // Both files claim agent x, and the binding from b.json is the one that stands. Agent y appears
  // only in a.json, so it stays bound to a.
  EXPECT_EQ(tables_.agent_worktree, (std::map<std::string, std::string>{{"x", "b"}, {"y", "a"}}));
  // An empty parent makes no row: x has "" in both files and is absent, while y keeps "p".
  EXPECT_EQ(tables_.agent_parent, (std::map<std::string, std::string>{{"y", "p"}}));
}

// A manifest that cannot be read fails the load with the cause naming its
// file (the project stays up failed on it) and stays as it is: loading
// without it would let a reconcile adopt its worktree afresh over it.
TEST_F(WorktreeCacheTest, AnUnreadableManifestFailsTheLoadAndStaysAsItIs) {
  const std::string dir = registry_->ManifestStoreBase();
  Write(dir + "/a.json", R"({"ID":"a","Name":"first","Status":"active"})");
  // The neighbour a.json is valid, so a failure has to come from c.json. ASSERT_FALSE inside the
  // lambda leaves only that round, not the whole test.
  persist::document::testing::ForEachUnreadable(kTypeName, dir + "/c.json", [&](const std::string& cause) {
    zb::Status loaded = registry_->Load(tables_);
    ASSERT_FALSE(loaded);
    persist::document::testing::ExpectCause(loaded.error().Text(), cause);
  });
}

TEST_F(WorktreeCacheTest, LegacyStateBecomesManifests) {
  const std::string legacy = registry_->WorktreesStateDir() + "/worktrees-state.json";
  // The bare array form, with leading spaces. Of its three records the one with an empty ID is
  // dropped, which leaves l1 and l2.
  Write(legacy, R"(  [{"ID":"l1","Name":"one","Status":"active"},{"ID":"l2","Status":"stale"},{"ID":""}])");
  ASSERT_TRUE(registry_->Load(tables_).has_value());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(tables_.worktrees.size(), 2u);
  EXPECT_EQ(Read(Manifest("l1")).find("agents"), std::string::npos);

  // The object form also carries bindings. Only a1 names a worktree that exists; a2 points to an
  // unknown id and a3 to none, so neither is bound and no manifest is made for "gone".
  Write(legacy,
        R"({"worktrees":[{"ID":"e1","Status":"active"}],"agentWorktreeBindings":{"a1":"e1","a2":"gone","a3":""},)"
        R"("agentParents":{"a1":"p1"}})");
  ASSERT_TRUE(registry_->Load(tables_).has_value());
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_FALSE(fs::exists(Manifest("gone")));
  EXPECT_EQ(tables_.agent_worktree, (std::map<std::string, std::string>{{"a1", "e1"}}));
  EXPECT_EQ(tables_.agent_parent.at("a1"), "p1");

  // An undecodable legacy file stays; the manifests load all the same.
  Write(legacy, "[{");
  ASSERT_TRUE(registry_->Load(tables_).has_value());
  EXPECT_TRUE(fs::exists(legacy));
  // l1 and l2 from the array and e1 from the object, read back from their manifests.
  EXPECT_EQ(tables_.worktrees.size(), 3u);
  // Called directly, the migration reports the decoding error that Load passed over. The leading
  // "[" selects the array form, hence the word "array" in the message.
  zb::Status st = registry_->MigrateLegacyWorktreesState();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("project: unmarshal legacy worktrees array: ")) << st.error().Text();
}

TEST_F(WorktreeCacheTest, ReconcileMarksMissingWorktreesAndAdoptsGitsOwn) {
  const std::string repo = NewRepo("repo");
  ASSERT_TRUE(git::GitWorktreeAdd(repo, "kept", base_ + "/wts/kept", "").has_value());
  ASSERT_TRUE(git::GitWorktreeAdd(repo, "foreign", base_ + "/wts/foreign", "").has_value());
  Git(repo, {"worktree", "add", "-q", "--detach", base_ + "/wts/detached"});
  // The trailing slash is deliberate: the record must still match the path git lists without one,
  // or "kept" would be marked stale and adopted a second time.
  tables_.worktrees["k"] = WtRecord("k", base_ + "/wts/kept/");
  tables_.worktrees["g"] = WtRecord("g", base_ + "/wts/gone");
  // Neither this record nor the discarded one may change status: the residual one has no folder
  // and the discarded one still has its folder, so presence on disk does not decide for them.
  tables_.worktrees["r"] = WtRecord("r", base_ + "/wts/residual", "residual");
  tables_.worktrees["d"] = WtRecord("d", base_ + "/wts/detached", "discarded");

  zb::Result<bool> changed = registry_->Reconcile(repo, tables_);
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(tables_.worktrees.at("k").Status, "active");
  EXPECT_EQ(tables_.worktrees.at("g").Status, "stale");
  EXPECT_EQ(tables_.worktrees.at("r").Status, "residual");
  EXPECT_EQ(tables_.worktrees.at("d").Status, "discarded");
  // Only the foreign worktree is adopted: not the main folder, not one a
  // record of another status names.
  ASSERT_EQ(tables_.worktrees.size(), 5u);
  // Adopted records get a 36-character id, while the hand-made ones have one letter, so the length
  // picks out the adopted record among the five.
  for (const auto& [id, w] : tables_.worktrees) {
    if (id.size() != 36) continue;
    EXPECT_EQ(w.Name, "foreign");
    EXPECT_EQ(w.Path, base_ + "/wts/foreign");
    EXPECT_EQ(w.Branch, "foreign");
    // An adopted worktree has no recorded base, so the repository's current HEAD commit stands in
    // for it.
    EXPECT_EQ(w.BaseRef, git::GitRevParseHead(repo).value());
    EXPECT_EQ(w.Status, "stale");
    EXPECT_EQ(w.CreatedAt, w.LastUsedAt);
  }
  // Already stale and still missing counts as a change again.
  tables_.worktrees.clear();
  tables_.worktrees["g"] = WtRecord("g", base_ + "/wts/gone", "stale");
  tables_.worktrees["f"] = WtRecord("f", base_ + "/wts/foreign");
  tables_.worktrees["k"] = WtRecord("k", base_ + "/wts/kept");
  tables_.worktrees["d"] = WtRecord("d", base_ + "/wts/detached");
  EXPECT_EQ(registry_->Reconcile(repo, tables_).value(), true);
  fs::remove_all(base_ + "/wts/gone");
  tables_.worktrees.erase("g");
  // The three records left are active with their folders present, and they name the linked
  // worktrees git lists, so nothing is marked or adopted.
  EXPECT_EQ(registry_->Reconcile(repo, tables_).value(), false);
  // A folder git still lists but that is gone from the disk is stale.
  fs::remove_all(base_ + "/wts/kept");
  // Deleting the folder by hand leaves git's own entry in place, so git's list alone would still
  // show the worktree as present.
  EXPECT_EQ(registry_->Reconcile(repo, tables_).value(), true);
  EXPECT_EQ(tables_.worktrees.at("k").Status, "stale");
}

TEST_F(WorktreeCacheTest, ReconcileOutsideARepository) {
  const std::string plain = base_ + "/plain";
  fs::create_directories(plain);
  EXPECT_EQ(registry_->Reconcile(plain, tables_).value(), false);  // nothing to reconcile, adoption skipped
  tables_.worktrees["w"] = WtRecord("w", "/p/w");
  // With an active record to check, a failing git list becomes an error. The record keeps its
  // status, because a failed listing is no proof that the folder is gone.
  zb::Result<bool> r = registry_->Reconcile(plain, tables_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("project: reconcile worktrees: git worktree list failed: "));
  EXPECT_EQ(tables_.worktrees.at("w").Status, "active");
}

TEST_F(WorktreeCacheTest, AFailedManifestSaveUndoesTheCreation) {
  const std::string repo = NewRepo("repo");
  // A file where the manifest folder belongs: the save cannot succeed.
  Write(registry_->ManifestStoreBase(), "in the way\n");
  // The worktree folder lies outside the blocked manifest path, so git can create folder and
  // branch before the save fails. The checks below cover what must be undone: the table row, git's
  // worktree entry, the branch and the folder.
  zb::Result<domain::ProjectWorktree> made = registry_->Create(repo, tables_, "feat", "", "", "");
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Text().starts_with("project.worktree.create: ")) << made.error().Text();
  EXPECT_TRUE(tables_.worktrees.empty());
  // The single entry left is the main folder.
  EXPECT_EQ(git::GitWorktreeList(repo).value().size(), 1u);
  EXPECT_EQ(GitOutputDone(nullptr, repo, {"branch", "--list", "feat"}), "");
  std::size_t folders = 0;
  // The iterator throws if the base folder is missing, so the undo has to leave that folder itself
  // in place.
  for (const auto& e : fs::directory_iterator(registry_->WorktreeBaseDir())) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 0u);
}

}  // namespace
}  // namespace quillnest::project
