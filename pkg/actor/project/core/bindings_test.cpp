/*
 * Exercises the binding tables through their public methods, then the matching of a wrapped
 * ErrOutsideRoots. Each fixture test starts from the same three bindings: one to an active
 * worktree, one to a stale one and one to an id with no record. Refusals are compared by their
 * full text, so rewording a message in errors.h breaks these tests.
 */
#include "pkg/actor/project/core/bindings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/project/core/errors.h"

namespace quillnest::project {
namespace {

// Name and path follow from the id: "live" gives "n-live" and "/wt/live", the path the
// classification test expects.
domain::ProjectWorktree Record(std::string id, std::string status) {
  domain::ProjectWorktree w;
  w.ID = id;
  w.Name = "n-" + id;
  w.Path = "/wt/" + id;
  w.Status = std::move(status);
  return w;
}

class WorktreeTablesTest : public ::testing::Test {
 protected:
  // Fills the maps directly because Bind would refuse the bindings to "old" and "missing". No lock
  // is taken, as no other thread uses the fixture.
  void SetUp() override {
    t_.worktrees["live"] = Record("live", "active");
    t_.worktrees["old"] = Record("old", "stale");
    t_.agent_worktree["a-live"] = "live";
    t_.agent_worktree["a-old"] = "old";
    t_.agent_worktree["a-gone"] = "missing";
  }
  WorktreeTables t_;
};

TEST_F(WorktreeTablesTest, ClassifiesCallers) {
  struct Case {
    std::string caller;
    BindingClass cls;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{{"", BindingClass::kUnbound, ""},
                                         {"nobody", BindingClass::kUnbound, ""},
                                         {"a-live", BindingClass::kBoundActive, "/wt/live"},
                                         {"a-old", BindingClass::kBoundInactive, ""},
                                         {"a-gone", BindingClass::kBoundInactive, ""}}) {
    SCOPED_TRACE(c.caller);
    Binding b = t_.Classify(c.caller);
    EXPECT_EQ(b.cls, c.cls);
    EXPECT_EQ(b.path, c.path);
  }
}

TEST_F(WorktreeTablesTest, BindRefusesUnknownInactiveAndElsewhere) {
  struct Case {
    std::string agent, worktree, want;  // want: the error text, "ok" on success
  };
  // The rows share one table and run in order. The two refusals for "x" must leave no binding
  // behind, or the last row would fail as already bound elsewhere; that row also sets up the
  // checks after the loop.
  for (const Case& c :
       std::vector<Case>{{"x", "missing", R"(project: bind worktree: worktree "missing" not found)"},
                         {"x", "old", R"(project: bind worktree: worktree "old" is stale, not active)"},
                         {"a-old", "live", R"(project: bind worktree: agent "a-old" already bound to worktree "old")"},
                         {"a-live", "live", "ok"},
                         {"x", "live", "ok"}}) {
    SCOPED_TRACE(c.agent + " " + c.worktree);
    zarvo::base::Status st = t_.Bind(c.agent, c.worktree);
    EXPECT_EQ(st ? std::string("ok") : st.error().Text(), c.want);
  }
  EXPECT_EQ(t_.BoundWorktree("x"), "live");
  t_.Unbind("x");
  EXPECT_EQ(t_.BoundWorktree("x"), "");
}

// "w" is refused for its own mark, although its parent "p" has no binding. "c" carries no mark and
// is refused because its parent "a-live" is bound. "g" has neither reason against it and passes.
TEST_F(WorktreeTablesTest, SpawnedWorkersWithoutABindingAreRefused) {
  t_.SetParent("a-live", "p", true);
  t_.SetParent("w", "p", true);  // spawned into a worktree, since unbound
  t_.SetParent("c", "a-live");   // a child of a parent that works in a worktree
  t_.SetParent("g", "p");        // a child of a parent on the main root, never bound
  EXPECT_TRUE(t_.DenyUnboundSpawnChild("project.rm", ""));
  EXPECT_TRUE(t_.DenyUnboundSpawnChild("project.rm", "top"));     // not a spawned worker
  EXPECT_TRUE(t_.DenyUnboundSpawnChild("project.rm", "a-live"));  // still bound
  EXPECT_TRUE(t_.DenyUnboundSpawnChild("project.rm", "g"));       // works where its parent does
  zarvo::base::Status st = t_.DenyUnboundSpawnChild("project.rm", "w");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "project.rm: spawned worker (parent p) lost its worktree binding; refusing to operate on the main repo "
            "root");
  EXPECT_FALSE(t_.DenyUnboundSpawnChild("project.rm", "c"));
}

TEST(ErrOutsideRootsTest, IsRecognisedThroughAWrap) {
  zarvo::base::Error wrapped = zarvo::base::Error::Wrap("project.read: " + ErrOutsideRoots.Text(), ErrOutsideRoots);
  EXPECT_TRUE(wrapped.Is(ErrOutsideRoots));
  // A new error with the same text does not match: Is goes by the wrapped error, not by its
  // wording.
  EXPECT_FALSE(zarvo::base::Error(ErrOutsideRoots.Text()).Is(ErrOutsideRoots));
  EXPECT_EQ(ErrOutsideRoots.Text(), "project: path is outside all configured roots");
}

}  // namespace
}  // namespace quillnest::project
