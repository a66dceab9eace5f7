// Joining caller paths under the project's roots, and the generated-file
// lists: who replaces which list, and what write then refuses.
#include "pkg/actor/project/testing/file_calls_fixture.h"
#include "pkg/domain/gen/project_protected_files.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::project::filetest {
namespace {

class WriteGuardTest : public FileCallsTest {
 protected:
  std::string SetProtected(std::vector<std::string> files, std::string caller, std::int64_t* count = nullptr) {
    domain::SetProtectedFilesReq req{.Files = std::move(files), .CallerAgentID = std::move(caller)};
    const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
    zb::Result<zs::Any> v = Invoke("", kCallSetProtectedFiles, req, admin);
    if (!v) return wt::WithoutHandlerErrorPrefix(v.error().Text());
    domain::SetProtectedFilesResp resp;
    const std::string json = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, resp)) << json;
    if (count) *count = resp.Count;
    return "ok";
  }
  std::string Write(std::string_view caller, std::string path) {
    return Err(caller, kCallWrite, domain::FileSystemWriteReq{.Path = std::move(path), .Content = "x"});
  }
};

TEST_F(WriteGuardTest, SafeJoinKeepsPathsUnderTheRoots) {
  const std::string root = App();
  const std::string parent = fs::path(dir_.path()).parent_path().string();
  struct Case {
    std::string rel;
    bool confirm;
    std::string want;  // the joined path or the error text
  };
  const std::string escapes = fmt::format("project: path {} escapes root {}", zb::Quote(".."), zb::Quote(root));
  const std::vector<Case> cases = {
      {"src/a.go", false, root + "/src/a.go"},
      {"..", false, escapes},
      {"../app-old/x", false,
       fmt::format("project: path {} escapes root {}", zb::Quote("../app-old/x"), zb::Quote(root))},
      {"../lib/x", false, Lib() + "/x"},  // lib is a configured root
      {"../../x", true, parent + "/x"},
  };
  for (const Case& c : cases) {
    zb::Result<std::string> got = Project()->SafeJoin(root, c.rel, c.confirm);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.rel;
  }
  // With "/" configured every absolute path is under a root.
  ASSERT_EQ(Err("", kCallSyncRoots, domain::ProjectSyncRootsReq{{{"app", App()}, {"top", "/"}}}), "ok");
  zb::Result<std::string> up = Project()->SafeJoin(root, "..", false);
  EXPECT_EQ(up ? *up : up.error().Text(), dir_.path());
}

TEST_F(WriteGuardTest, ListsReplaceTheirScopeWhole) {
  std::int64_t count = -1;
  // An unbound caller replaces the project's list; both separators clean
  // to one entry.
  ASSERT_EQ(SetProtected({"gen/out.go", "gen\\out.go", "./gen/b.go"}, ""), "ok");
  ASSERT_EQ(SetProtected({"gen/out.go", "gen\\out.go", "./gen/b.go"}, " ", &count), "ok");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Project()->ConfigSnapshot()->ProtectedFiles,
            (std::vector<std::string>{"gen/out.go", "gen/out.go", "gen/b.go"}));

  // A caller bound to an active worktree stores under it alone.
  ASSERT_EQ(SetProtected({"gen/wt.go", "gen/wt2.go"}, std::string(kBound), &count), "ok");
  EXPECT_EQ(count, 2);
  ConfigCard card = *Project()->ConfigSnapshot();
  EXPECT_EQ(card.ProtectedFiles.size(), 3u);
  ASSERT_TRUE(card.ProtectedFilesByWorktree);
  EXPECT_EQ(card.ProtectedFilesByWorktree->at("w1"), (std::vector<std::string>{"gen/wt.go", "gen/wt2.go"}));

  // A caller bound to an inactive worktree changes nothing.
  EXPECT_EQ(SetProtected({"x.go"}, std::string(kStale)),
            fmt::format("project.set_protected_files: caller {} is bound to worktree w2 which is not active; exit the "
                        "worktree before regenerating",
                        kStale));
  EXPECT_EQ(Project()->ConfigSnapshot()->ProtectedFilesByWorktree, card.ProtectedFilesByWorktree);

  ASSERT_EQ(SetProtected({}, std::string(kBound), &count), "ok");
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Project()->ConfigSnapshot()->ProtectedFilesByWorktree->contains("w1"));
  ASSERT_EQ(SetProtected({}, "", &count), "ok");
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(Project()->ConfigSnapshot()->ProtectedFiles.empty());
}

TEST_F(WriteGuardTest, WritesMeetTheListsInForce) {
  ASSERT_EQ(SetProtected({"gen/out.go"}, ""), "ok");
  ASSERT_EQ(SetProtected({"gen/own.go"}, std::string(kBound)), "ok");
  const std::string refused = std::string("project.write: {} is a generated file and cannot be hand-written; ") +
                              "modify the .appdef and re-run generate";
  struct Case {
    std::string_view caller;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "gen/out.go", fmt::format(fmt::runtime(refused), "out.go")},
      {"", "Gen/out.go", "ok"},                                              // letter case counts
      {"", "gen/own.go", "ok"},                                              // another worktree's list
      {kBound, "gen/out.go", fmt::format(fmt::runtime(refused), "out.go")},  // relative to the worktree
      {kBound, "gen/own.go", fmt::format(fmt::runtime(refused), "own.go")},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.caller, c.path), c.want) << c.caller << " " << c.path;
  EXPECT_FALSE(fs::exists(Worktree() + "/gen/out.go"));
  EXPECT_TRUE(fs::exists(App() + "/Gen/out.go"));
}

}  // namespace
}  // namespace quillnest::project::filetest
