/*
 * Drives the workspace's project calls, from mounting and creating through updating to unmounting,
 * over real folders in a temporary directory. Besides the answers it checks what a call sets off
 * elsewhere: the saved registry, events, project actors built and destroyed, and the roots pushed
 * to the file service and the projects. Refusals are compared by their full text, which also pins
 * the order in which a request's faults are looked for. Events, pushes and the end of an actor may
 * come after the answer, so they are polled for with Eventually. The folder "data" under the
 * temporary one belongs to the system meta project, and its tier folders decide which mounts count
 * as apps.
 */
#include "pkg/actor/workspace/projects/projects.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/project/project.h"
#include "pkg/actor/workspace/scaffold/app_scaffold.h"
#include "pkg/actor/workspace/testing/workspace_fixture.h"
#include "pkg/domain/gen/desktop.h"
#include "pkg/domain/gen/filesystem.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {
namespace {

using Ref = domain::ProjectRef;
using List = domain::ProjectRefListResp;
using Tree = domain::SystemTreeResp;

// Mounting and changing a project need this role, while creating one is open to "developer" as
// well.
constexpr std::string_view kAdminCaller = "admin";

class ProjectsTest : public WorkspaceTest {
 protected:
  // A fresh folder under the temporary folder.
  std::string Folder(std::string_view rel) {
    // The path is joined as plain text and compared directly with the normalised paths in answers,
    // so rel should have no trailing slash and no "." or ".." parts.
    const std::string p = dir_.path() + "/" + std::string(rel);
    fs::create_directories(p);
    return p;
  }
  // With kind left empty the workspace infers it from the folder's place in the tiers.
  static zb::Result<Ref> Mount(BootedWorkspace& w, const std::string& path, const std::string& name,
                               std::string kind = {}) {
    return w.Call<Ref>("workspace.mount", domain::WorkspaceMountReq{path, name, kind}, kAdminCaller);
  }
  // Turns success into "ok", so a table row can expect either a success or an exact error text.
  static std::string ErrOf(const zb::Result<Ref>& r) { return r ? std::string("ok") : r.error().Text(); }
};

// Keeps the registry's order, which the comparisons below rely on.
std::vector<std::string> Names(const std::vector<Ref>& list) {
  std::vector<std::string> out;
  for (const Ref& r : list) out.push_back(r.Name);
  return out;
}

TEST_F(ProjectsTest, MountRefusesReservedFoldersBadNamesAndMissingFolders) {
  // The meta project's folder is reserved even when it is not ensured.
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string sys = dir_.path() + "/data";
  const std::string ok = Folder("p/ok");
  // Makes the tier folder "dev-app" exist, so its refusal below comes from the tier rule and not
  // from a missing folder.
  Folder("data/dev-app/x");
  struct Case {
    std::string path, name, want;
  };
  // The first rows spell the reserved folder in three ways and get the same normalised path back,
  // so normalising comes before the check. An empty path is reported although the name "a/b" is
  // bad too, so the path is checked before the name. "other/x" does not exist, yet it is refused
  // for its place, so that rule comes before the look at the disk.
  const std::vector<Case> cases{
      {sys, "n", fmt::format("workspace.mount: path {} is reserved for the system meta project", zb::Quote(sys))},
      {sys + "/./", "n",
       fmt::format("workspace.mount: path {} is reserved for the system meta project", zb::Quote(sys))},
      {dir_.path() + "/p/../data", "n",
       fmt::format("workspace.mount: path {} is reserved for the system meta project", zb::Quote(sys))},
      {sys + "/other/x", "n",
       fmt::format("workspace.mount: path {} is under the system meta project but not an app-tier directory",
                   zb::Quote(sys + "/other/x"))},
      {sys + "/dev-app", "n",
       fmt::format("workspace.mount: path {} is under the system meta project but not an app-tier directory",
                   zb::Quote(sys + "/dev-app"))},
      {"", "a/b", "workspace.mount: path is empty"},
      {ok, "a/b", R"(workspace.mount: workspace.mount name "a/b" contains invalid character)"},
      {ok, "a\\b", R"(workspace.mount: workspace.mount name "a\\b" contains invalid character)"},
      {ok, "a#b", R"(workspace.mount: workspace.mount name "a#b" contains reserved '#' character)"},
      {ok, "  ", "workspace.mount: workspace.mount name is empty"},
      {dir_.path() + "/p/missing", "n",
       fmt::format("workspace.mount: path {} is not a directory", zb::Quote(dir_.path() + "/p/missing"))},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrOf(Mount(w, c.path, c.name)), c.want) << c.path << " " << c.name;
  // Path and name are valid here, which leaves the role as the one reason to refuse.
  EXPECT_EQ(ErrOf(w.Call<Ref>("workspace.mount", domain::WorkspaceMountReq{ok, "n", ""}, "developer")),
            R"(forbidden: requires admin role, got "developer")");
  // A refused mount must leave no trace, neither in the registry nor as an event.
  EXPECT_TRUE(ActorTestPeer::Mounts(w.actor()).empty());
  EXPECT_TRUE(w.Events(kEventMounts).empty());
}

TEST_F(ProjectsTest, MountedProjectsAreListedSavedAndShownAsApps) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string a = Folder("p/a");
  const std::string upper = Folder("p/A");
  const std::string tool = Folder("data/dev-app/tool");
  zb::Result<Ref> first = Mount(w, a + "/", "proj");
  ASSERT_TRUE(first) << first.error().Text();
  // The request had a trailing slash; the stored path has none, which lets a later mount of the
  // same folder be recognised.
  EXPECT_EQ(first->Path, a);
  EXPECT_TRUE(first->Root);
  EXPECT_EQ(first->ActorID.size(), 32u);
  EXPECT_TRUE(first->AppKind.empty());
  // Names and paths differing only in letter case are other projects.
  ASSERT_TRUE(Mount(w, upper, "Proj"));
  zb::Result<Ref> app = Mount(w, tool, "tool");
  ASSERT_TRUE(app) << app.error().Text();
  // No kind was sent; it follows from the folder lying inside data/dev-app.
  EXPECT_EQ(app->AppKind, "dev-app");
  // The name "other" is free, so the folder alone causes this refusal. In the next check it is the
  // reverse: a new folder with a name already taken.
  EXPECT_EQ(ErrOf(Mount(w, a, "other")), fmt::format("workspace.mount: already mounted at {}", zb::Quote(a)));
  EXPECT_EQ(ErrOf(Mount(w, Folder("p/b"), "proj")), R"(workspace.mount: project name "proj" already exists)");

  zb::Result<List> list = w.Call<List>("workspace.list_project", zs::Any());
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(Names(list->Items), (std::vector<std::string>{"proj", "Proj", "tool"}));
  // One event for each of the three successful mounts; the two refused ones must add none.
  EXPECT_TRUE(wt::Eventually([&] { return w.Events(kEventMounts).size() == 3u; }));
  EXPECT_EQ(Names(Decode<std::vector<Ref>>(ReadFile(Doc("rmounts")))), Names(list->Items));
  // The pairs record the path and flag a project actor was built with. The flag is false for
  // ordinary projects and true for the meta project. The refused mounts do not appear, so they
  // were turned down before an actor was built.
  EXPECT_EQ(w.Projects(), (std::vector<ProjectCall>{{a, false}, {upper, false}, {tool, false}}));

  zb::Result<Tree> tree = w.Call<Tree>("workspace.system_tree", zs::Any());
  ASSERT_TRUE(tree) << tree.error().Text();
  // "proj" and "Proj" lie outside the tiers and are not shown, and a tier without children gets no
  // node, which leaves dev-app alone.
  ASSERT_EQ(tree->Nodes.size(), 1u);
  EXPECT_EQ(tree->Nodes[0].ID, "dev-app");
  EXPECT_EQ(tree->Nodes[0].Kind, "dev-app-dir");
  ASSERT_EQ(tree->Nodes[0].Children.size(), 1u);
  // The id joins the tier and the project's name, "dev-app" and "tool".
  EXPECT_EQ(tree->Nodes[0].Children[0].ID, "dev-app:tool");
  EXPECT_EQ(tree->Nodes[0].Children[0].Path, tool);
}

// Both mounts pass the first check before either is recorded; one wins and
// the other's project actor is destroyed.
TEST_F(ProjectsTest, TwoMountsOfOneFolderAtOnceMakeOneProject) {
  std::mutex mu;
  std::condition_variable cv;
  int built = 0;
  BootOptions o;
  // Runs while a project actor is being built and holds the first build until the second has
  // begun, so both mounts are past the first check. Waiting releases the mutex, which lets the
  // second build in. The 10 s limit keeps the test from hanging if the second build does not come.
  o.on_project_build = [&] {
    std::unique_lock lk(mu);
    ++built;
    cv.notify_all();
    cv.wait_for(lk, 10s, [&] { return built >= 2; });
  };
  // The hook refers to mu, cv and built by reference. They are declared before the workspace and
  // so are destroyed after it.
  BootedWorkspace w(dir_.path(), std::move(o));
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string a = Folder("p/a");
  // Returns as soon as the call is sent. Waiting for the answer here would keep the second mount
  // from starting while the first is being built.
  auto send = [&](const std::string& name) {
    return w.app()->InvokeAsCaller(nullptr, w.app()->LookupService(kServiceName), "workspace.mount",
                                   domain::WorkspaceMountReq{a, name, ""},
                                   {{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}});
  };
  wa::CallPtr one = send("one");
  wa::CallPtr two = send("two");
  zb::Result<Ref> r1 = ReplyAs<Ref>(one);
  zb::Result<Ref> r2 = ReplyAs<Ref>(two);
  // Exactly one of the two may succeed, and which one is left open.
  ASSERT_NE(r1.has_value(), r2.has_value());
  // Picks the loser: r2 when r1 succeeded, otherwise r1.
  EXPECT_EQ(ErrOf(r1 ? r2 : r1), fmt::format("workspace.mount: already mounted at {}", zb::Quote(a)));
  EXPECT_EQ(ActorTestPeer::Mounts(w.actor()).size(), 1u);
  // The log line tells the second check, made when recording, from the first one. Without it the
  // test would also pass if the mounts had simply run one after the other.
  EXPECT_TRUE(w.logged().Has("workspace.mount: already mounted (lost race)")) << w.logged().All();
  // The losing mount had already built its project actor, so the count falls to 1 once that one is
  // destroyed.
  EXPECT_TRUE(wt::Eventually([&] { return ActorTestPeer::Ctx(w.actor())->Children().size() == 1; }));
}

// A generator that finds an SDK and writes one file.
class FakeCodegen final : public Codegen {
 public:
  // The path need not exist, since Generate below ignores the argument it is given.
  zb::Result<std::string> EnsureDevSDKWorkspace(const std::string&) const override { return std::string("/sdk"); }
  zb::Result<std::vector<std::string>> Generate(const std::string& dir, const std::string&) const override {
    WriteFile(dir + "/main.gen.go", "package main\n");
    return std::vector<std::string>{"main.gen.go"};
  }
};

TEST_F(ProjectsTest, CreateMakesTheFolderItsRepositoryAndTheAppScaffold) {
  BootOptions o;
  o.codegen = std::make_shared<FakeCodegen>();
  BootedWorkspace w(dir_.path(), std::move(o));
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // The path is the parent folder; the project's own folder is the parent joined with the name.
  auto create = [&](std::string path, std::string name, bool git, std::string kind) {
    return w.Call<Ref>("workspace.create", domain::WorkspaceCreateReq{path, name, git, kind}, "developer");
  };
  // Not made here, so the create call has to make the parent as well.
  const std::string parent = dir_.path() + "/apps";
  zb::Result<Ref> made = create(parent, "hello", true, "zarvoapp");
  ASSERT_TRUE(made) << made.error().Text();
  const std::string app = parent + "/hello";
  EXPECT_EQ(made->Path, app);
  EXPECT_EQ(made->AppKind, "zarvoapp");
  // The repository is there because git was true in the request.
  EXPECT_EQ(ReadFile(app + "/.git/HEAD"), "ref: refs/heads/master\n");
  // The manifest is compared as whole text, so field order, indentation and the final newline
  // count as well.
  EXPECT_EQ(ReadFile(app + "/app.manifest.json"), R"({
  "Id": "app.hello",
  "Name": "hello",
  "Version": "0.1.0",
  "Runtime": "zarvo",
  "ProtocolVersion": 1,
  "Namespace": "app.hello",
  "Permissions": [],
  "Schemas": [],
  "Callables": [],
  "Events": [],
  "Projections": [],
  "Entrypoints": [],
  "Dependencies": []
}
)");
  EXPECT_EQ(ReadFile(app + "/main.zarvo").size(), 55u);
  EXPECT_EQ(ReadFile(app + "/README.md"), "# hello\n\nAppKind: zarvoapp\n");

  // A native plug-in project inside its tier: the kind is inferred.
  zb::Result<Ref> plugin = create(dir_.path() + "/data/dev-app", "tool", false, "");
  ASSERT_TRUE(plugin) << plugin.error().Text();
  EXPECT_EQ(plugin->AppKind, "dev-app");
  // The first three come from the scaffold's templates, while main.gen.go is written by
  // FakeCodegen and shows that the generator ran on the project's folder.
  for (const char* f : {"README.md", "app.appdef", "go.mod", "main.gen.go"}) {
    EXPECT_TRUE(Exists(dir_.path() + "/data/dev-app/tool/" + f)) << f;
  }
  EXPECT_NE(ReadFile(dir_.path() + "/data/dev-app/tool/app.appdef").find(R"("tool-ping")"), std::string::npos);

  // A hidden file is enough to make the folder count as not empty.
  WriteFile(parent + "/busy/.hidden", "x");
  struct Case {
    std::string path, name, kind, want;
  };
  // An empty path is refused here because an app kind was asked for. "hello" clashes in both name
  // and folder, and the folder is what gets reported. In the last row neither the parent nor the
  // name is reserved by itself; the check applies to the two joined.
  const std::vector<Case> cases{
      {parent, "busy", "zarvoapp",
       fmt::format("workspace.create: scaffold app: app directory {} is not empty", zb::Quote(parent + "/busy"))},
      {"", "x", "dev-app", R"(workspace.create: path is required for app projects (AppKind "dev-app"))"},
      {parent, ".", "", R"(workspace.create: invalid name ".")"},
      {parent, "a..b", "", R"(workspace.create: invalid name "a..b")"},
      {parent, "a/b", "", R"(workspace.create: workspace.create name "a/b" contains invalid character)"},
      {parent, "hello", "", fmt::format("workspace.create: already mounted at {}", zb::Quote(app))},
      {dir_.path(), "data", "",
       fmt::format("workspace.create: path {} is reserved for the system meta project",
                   zb::Quote(dir_.path() + "/data"))},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrOf(create(c.path, c.name, false, c.kind)), c.want) << c.name;
  // The refused scaffold must leave the user's file in place.
  EXPECT_TRUE(Exists(parent + "/busy/.hidden"));
  EXPECT_EQ(ErrOf(w.Call<Ref>("workspace.create", domain::WorkspaceCreateReq{parent, "v", false, ""}, "viewer")),
            R"(forbidden: requires developer role or higher, got "viewer")");
  // Mount takes a name that create refuses.
  EXPECT_EQ(ErrOf(Mount(w, Folder("p/dots"), "a..b")), "ok");
}

TEST_F(ProjectsTest, NativePluginsFailWithoutTheCodeGeneratorAndKeepTheirTemplates) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string parent = dir_.path() + "/data/dev-app";
  auto create = [&] {
    return w.Call<Ref>("workspace.create", domain::WorkspaceCreateReq{parent, "tool", false, "dev-app"}, "admin");
  };
  // The templates are written before the SDK is looked for, so this failure leaves files behind.
  EXPECT_EQ(ErrOf(create()),
            "workspace.create: scaffold app: scaffold: resolve plugin SDK: " + std::string(kErrNoPluginSDK));
  for (const char* f : {"README.md", "app.appdef", "go.mod"}) EXPECT_TRUE(Exists(parent + "/tool/" + f)) << f;
  EXPECT_NE(ReadFile(parent + "/tool/README.md").find("app-tool.so"), std::string::npos);
  // The kept templates now make the folder non-empty, so a plain retry is refused for that reason
  // and does not get as far as the SDK.
  EXPECT_EQ(ErrOf(create()),
            fmt::format("workspace.create: scaffold app: app directory {} is not empty", zb::Quote(parent + "/tool")));
  // A failed scaffold registers no project, although its folder stays on disk.
  EXPECT_TRUE(ActorTestPeer::Mounts(w.actor()).empty());
}

// Every change pushes the roots once to the file service and once to each
// live project, the project's own folder first.
TEST_F(ProjectsTest, EveryChangePushesTheRootsAndUpdatesFollowTheirRules) {
  BootedWorkspace w(dir_.path(), {.fake_filesystem = true});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // The start's push (of no roots) may come before the fake service serves;
  // only the pushes of the changes are counted.
  auto change_syncs = [&] {
    // Dropping empty pushes loses none of the changes, because project "a" stays mounted
    // throughout and contributes at least its own folder.
    std::vector<domain::FileSystemSyncRootsReq> out;
    for (const auto& s : w.FilesystemSyncs()) {
      if (!s.Roots.empty()) out.push_back(s);
    }
    return out;
  };
  const std::string a = Folder("p/a");
  const std::string b = Folder("p/b");
  zb::Result<Ref> pa = Mount(w, a, "a");
  zb::Result<Ref> pb = Mount(w, b, "b");
  ASSERT_TRUE(pa && pb);
  auto add = [&](const std::string& name, const std::string& path) {
    return w.Call<Ref>("workspace.add_mount", domain::WorkspaceAddMountReq{pa->ActorID, name, path}, kAdminCaller);
  };
  // The mount points at project b's own folder on purpose, so that the same root is contributed
  // twice.
  zb::Result<Ref> added = add("docs", b);
  ASSERT_TRUE(added) << added.error().Text();
  // A mount without a path is accepted. It counts as a change and causes a push, but adds no root.
  ASSERT_TRUE(add("none", ""));
  // Mount names must be unique within their project; the path plays no part in this refusal.
  EXPECT_EQ(ErrOf(add("docs", "/x")), R"(workspace.add_mount: mount "docs" already exists)");
  EXPECT_EQ(ErrOf(w.Call<Ref>("workspace.add_mount", domain::WorkspaceAddMountReq{"nope", "m", "/x"}, kAdminCaller)),
            R"(workspace.add_mount: project "nope" not found)");

  using Upd = domain::WorkspaceUpdateProjectReq;
  using UpdResp = domain::WorkspaceUpdateProjectResp;
  // Sends a permission mode together with the request to clear it. Clearing wins, so the mode
  // below is empty and not "ask".
  zb::Result<UpdResp> upd = w.Call<UpdResp>("workspace.update_project",
                                            Upd{.ProjectID = pa->ActorID,
                                                .Name = "a2",
                                                .LastOpenedAt = "t1",
                                                .PermissionMode = "ask",
                                                .ClearPermissionMode = true,
                                                .AppKind = "zarvoapp"},
                                            kAdminCaller);
  ASSERT_TRUE(upd) << upd.error().Text();
  EXPECT_EQ(upd->Project.Name, "a2");
  EXPECT_EQ(upd->Project.LastOpenedAt, "t1");
  EXPECT_TRUE(upd->Project.PermissionMode.empty());
  // An explicit kind is taken although the folder p/a lies in no tier.
  EXPECT_EQ(upd->Project.AppKind, "zarvoapp");
  // "app" is a tier but not a kind that can be set by an update. The refused calls here must not
  // cause pushes, or the count of six below would be off.
  const std::vector<std::pair<Upd, std::string>> refusals{
      {Upd{.ProjectID = pa->ActorID, .AppKind = "app"},
       R"(workspace.update_project: invalid app kind "app" (want "dev-app" or "zarvoapp"))"},
      {Upd{.ProjectID = pa->ActorID, .Name = "b"}, R"(workspace.update_project: project name "b" already exists)"},
      {Upd{.ProjectID = pa->ActorID, .Name = "x#"},
       R"(workspace.update_project: workspace.update_project name "x#" contains reserved '#' character)"},
      {Upd{.ProjectID = "nope"}, R"(workspace.update_project: project "nope" not found)"},
  };
  for (const auto& [req, want] : refusals) {
    zb::Result<UpdResp> r = w.Call<UpdResp>("workspace.update_project", req, kAdminCaller);
    EXPECT_EQ(r ? std::string("ok") : r.error().Text(), want);
  }
  ASSERT_TRUE(
      w.Call<Ref>("workspace.remove_mount", domain::WorkspaceRemoveMountReq{pa->ActorID, "none"}, kAdminCaller));
  EXPECT_EQ(
      ErrOf(w.Call<Ref>("workspace.remove_mount", domain::WorkspaceRemoveMountReq{pa->ActorID, "none"}, kAdminCaller)),
      R"(workspace.remove_mount: mount "none" not found)");

  // mount a, mount b, add docs, add none, update, remove none: six.
  ASSERT_TRUE(wt::Eventually([&] { return change_syncs().size() == 6; }));
  const std::vector<domain::FileSystemSyncRootsReq> syncs = change_syncs();
  EXPECT_EQ(syncs[0].Roots, (std::vector<std::string>{a}));
  // Index 2 is the push after "docs" was added. The order is a's folder, then its mount "docs",
  // which is b, then project b itself.
  EXPECT_EQ(syncs[2].Roots, (std::vector<std::string>{a, b, b}));  // duplicates kept
  // The mount "none" had no path, so removing it pushes the same roots again.
  EXPECT_EQ(syncs[5].Roots, (std::vector<std::string>{a, b, b}));
  // Gives the latest push a project received and how many it got in total.
  auto last_sync_of = [&](const std::string& id) {
    domain::ProjectSyncRootsReq out;
    int n = 0;
    for (const auto& [who, req] : w.ProjectSyncs()) {
      if (who == id) {
        out = req;
        ++n;
      }
    }
    return std::make_pair(out, n);
  };
  // Project b did not exist at the first change, so it receives one push fewer than project a.
  ASSERT_TRUE(
      wt::Eventually([&] { return last_sync_of(pa->ActorID).second == 6 && last_sync_of(pb->ActorID).second == 5; }));
  // The project's own root carries the new name "a2", so a rename reaches the project actor too.
  // The mount "none" had an empty path and was left out even before its removal.
  const domain::ProjectSyncRootsReq own = last_sync_of(pa->ActorID).first;
  ASSERT_EQ(own.Roots.size(), 2u);
  EXPECT_EQ(own.Roots[0].Name, "a2");
  EXPECT_EQ(own.Roots[0].Path, a);
  EXPECT_EQ(own.Roots[1].Name, "docs");

  // Unmounting tells of changed agents even when the project had none.
  const std::size_t changed = w.Events(kEventAgentsChanged).size();
  zb::Result<Ref> gone = w.Call<Ref>("workspace.unmount", domain::WorkspaceUnmountReq{pb->ActorID}, kAdminCaller);
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(gone->Name, "b");
  // Events reach the subscriber on its own delivery, after the answer.
  EXPECT_TRUE(wt::Eventually([&] { return w.Events(kEventAgentsChanged).size() == changed + 1; }));
  ASSERT_TRUE(wt::Eventually([&] { return change_syncs().size() == 7; }));
  // b's folder is still a root, now once, through the mount "docs" of project a.
  EXPECT_EQ(change_syncs()[6].Roots, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(wt::Eventually([&] { return ActorTestPeer::Ctx(w.actor())->Children().size() == 1; }));
  // Unmounting drops the project from the registry and leaves its folder on disk.
  EXPECT_TRUE(fs::is_directory(b));
  EXPECT_EQ(ErrOf(w.Call<Ref>("workspace.unmount", domain::WorkspaceUnmountReq{pb->ActorID}, kAdminCaller)),
            fmt::format("workspace.unmount: project {} not found", zb::Quote(pb->ActorID)));
}

TEST_F(ProjectsTest, TheSystemMetaProjectIsCreatedAndProtected) {
  auto clock = std::make_shared<FakeClock>();
  // The plugin list is what the tree's installed-plugin node is built from.
  BootedWorkspace w(dir_.path(), {.clock = clock,
                                  .system_project = true,
                                  .plugins_json = R"([{"Id":"p1","Name":"One","Version":"1.2","Status":"loaded"}])"});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string sys = dir_.path() + "/data";
  // The start builds the meta project's actor by itself, with no mount call.
  EXPECT_EQ(w.Projects(), (std::vector<ProjectCall>{{sys, true}}));
  EXPECT_TRUE(fs::is_directory(sys + "/app"));
  const std::vector<Ref> mounts = ActorTestPeer::Mounts(w.actor());
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].Name, "workspace");
  EXPECT_TRUE(mounts[0].System);
  const std::string id = mounts[0].ActorID;

  using Upd = domain::WorkspaceUpdateProjectReq;
  using UpdResp = domain::WorkspaceUpdateProjectResp;
  // The rows combine several forbidden changes to pin the order of the checks: renaming first,
  // then setting the permission mode, clearing it, and last the app kind. The final row passes
  // because giving the present name is no rename, and clearing the app kind is allowed.
  const std::vector<std::pair<Upd, std::string>> cases{
      {Upd{.ProjectID = id, .Name = "x", .PermissionMode = "p"},
       R"(workspace.update_project: cannot rename system meta project "workspace")"},
      {Upd{.ProjectID = id, .PermissionMode = "p", .ClearPermissionMode = true},
       R"(workspace.update_project: cannot change permission mode of system meta project "workspace")"},
      {Upd{.ProjectID = id, .ClearPermissionMode = true, .AppKind = "dev-app"},
       R"(workspace.update_project: cannot clear permission mode of system meta project "workspace")"},
      {Upd{.ProjectID = id, .AppKind = "dev-app"},
       R"(workspace.update_project: cannot change app kind of system meta project "workspace")"},
      {Upd{.ProjectID = id, .Name = "workspace", .LastOpenedAt = "t", .ClearAppKind = true}, "ok"},
  };
  for (const auto& [req, want] : cases) {
    zb::Result<UpdResp> r = w.Call<UpdResp>("workspace.update_project", req, kAdminCaller);
    EXPECT_EQ(r ? std::string("ok") : r.error().Text(), want);
  }
  EXPECT_EQ(ErrOf(w.Call<Ref>("workspace.unmount", domain::WorkspaceUnmountReq{id}, kAdminCaller)),
            R"(workspace.unmount: cannot unmount system meta project "workspace")");

  // The tree is kept for 5 s: a project mounted meanwhile shows later.
  zb::Result<Tree> first = w.Call<Tree>("workspace.system_tree", zs::Any());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Nodes.size(), 1u);
  EXPECT_EQ(first->Nodes[0].ID, "app");
  ASSERT_EQ(first->Nodes[0].Children.size(), 1u);
  // An installed plugin is listed under the "app" tier without being a mounted project. Its id
  // gets the prefix "plugin:", and the path in Extra is the meta project's folder.
  const domain::SystemTreeNode& plugin = first->Nodes[0].Children[0];
  EXPECT_EQ(plugin.ID, "plugin:p1");
  EXPECT_EQ(plugin.Kind, "installed-plugin");
  EXPECT_EQ(plugin.Status, "loaded");
  EXPECT_EQ(plugin.Extra, (std::map<std::string, std::string>{{"path", sys}, {"version", "1.2"}}));
  // Mounting does not drop the cached tree, so the new project stays hidden until the tree is
  // built again.
  ASSERT_TRUE(Mount(w, Folder("data/zarvoapp/z"), "z"));
  clock->Advance(4s);
  zb::Result<Tree> second = w.Call<Tree>("workspace.system_tree", zs::Any());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Nodes.size(), 1u);
  // The count still being 1 shows that the second answer came from the cache.
  EXPECT_EQ(w.PluginListCalls(), 1);
  // The tree is now exactly 5 s old and must be built again, so it is good for less than 5 s and
  // not for 5 s inclusive.
  clock->Advance(1s);
  zb::Result<Tree> third = w.Call<Tree>("workspace.system_tree", zs::Any());
  ASSERT_TRUE(third);
  ASSERT_EQ(third->Nodes.size(), 2u);
  // Tiers keep the order of kAppTiers, with the empty dev-app left out, so zarvoapp comes right
  // after app.
  EXPECT_EQ(third->Nodes[1].Children.at(0).ID, "zarvoapp:z");
  EXPECT_EQ(w.PluginListCalls(), 2);
}

TEST_F(ProjectsTest, AnOldSystemProjectIsPromotedAndItsFolderReportedNextStart) {
  const std::string elsewhere = dir_.path() + "/old";
  // Stands for a registry saved earlier: the project has the name "system-plugins", no system flag
  // and a folder other than "data". The doubled braces are fmt's way to write plain ones.
  WriteFile(Doc("rmounts"), fmt::format(R"([{{"Name":"system-plugins","Path":"{}","Root":true}}])", elsewhere));
  {
    BootedWorkspace w(dir_.path(), {.system_project = true});
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    const std::vector<Ref> mounts = ActorTestPeer::Mounts(w.actor());
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].Name, "workspace");
    EXPECT_TRUE(mounts[0].System);
    // Promotion changes the name and sets the flag but keeps the stored folder; no second project
    // is made for "data".
    EXPECT_EQ(mounts[0].Path, elsewhere);
    EXPECT_TRUE(w.logged().Has("workspace: promoted existing mount to system meta project")) << w.logged().All();
  }
  // This start finds the project already promoted, so nothing is left to promote and the differing
  // folder is what gets logged. The project still runs on its stored folder.
  BootedWorkspace again(dir_.path(), {.system_project = true});
  ASSERT_TRUE(again.Started()) << again.SpawnError();
  EXPECT_EQ(again.Projects(), (std::vector<ProjectCall>{{elsewhere, true}}));
  EXPECT_TRUE(again.logged().Has("warn workspace: system meta project path mismatch")) << again.logged().All();
}

TEST_F(ProjectsTest, AFrontEndErrorReportIsLoggedAndAnswered) {
  BootedWorkspace w(dir_.path());
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  domain::FrontendErrorReport r;
  r.Severity = "error";
  r.SourceComponent = "panel";
  r.Message = "boom";
  r.SessionID = "s1";
  r.StackTrace = "at x";
  zb::Result<zs::Any> got = w.Call<zs::Any>("workspace.report_error", r);
  EXPECT_TRUE(got) << got.error().Text();
  // The report's severity is a field of the entry; the entry itself is logged as info even for an
  // error.
  EXPECT_TRUE(w.logged().Has("info frontend error report severity=error component=panel message=boom session=s1"))
      << w.logged().All();
}

// The real project actor cleans up after its agents at an unmount, which
// destroys it while the workspace lives on, and never at a program exit.
TEST_F(ProjectsTest, UnmountRunsTheProjectsCleanUpAndAnExitDoesNot) {
  auto cleaned = std::make_shared<wt::Journal>();
  BootOptions o;
  // Builds the real project actor, because its behaviour on being destroyed is what is tested.
  // Paths and journal are captured by value, so the factory does not depend on the lifetime of the
  // test's locals.
  o.project_factory = [store = dir_.path() + "/project-store", sys = dir_.path() + "/data", cleaned](
                          const std::string& path, bool cards) -> wa::ActorPtr {
    project::Options po;
    po.store = persist::PersistConfig{.Backend = "fs", .DataDir = store, .Prefix = "project"};
    po.system_project_dir = sys;
    // Takes the place of the project's clean-up and just notes the root it was called for.
    po.unmount = [cleaned](const wa::ContextPtr&, const std::string& root, project::WorktreeTables&) {
      cleaned->Add(root);
    };
    return project::NewActor(path, cards, po)();
  };
  const std::string a = Folder("p/a");
  const std::string b = Folder("p/b");
  {
    BootedWorkspace w(dir_.path(), o);
    ASSERT_TRUE(w.Started()) << w.SpawnError();
    zb::Result<Ref> pa = Mount(w, a, "a");
    ASSERT_TRUE(pa) << pa.error().Text();
    ASSERT_TRUE(Mount(w, b, "b"));
    ASSERT_TRUE(w.Call<Ref>("workspace.unmount", domain::WorkspaceUnmountReq{pa->ActorID}, kAdminCaller));
    // Waits for the clean-up inside the scope, so that it is known to come from the unmount and
    // not from the exit that follows.
    EXPECT_TRUE(cleaned->Await(a));
  }  // the program exits with b still mounted
  // Checked after the workspace is gone. Had the exit run the clean-up as well, b would stand here
  // beside a.
  EXPECT_EQ(cleaned->Lines(), (std::vector<std::string>{a}));
}

// Calls that find the cache stale build side by side; each answers a whole
// tree and the cache is replaced safely (a race here shows under the
// thread sanitizer).
TEST_F(ProjectsTest, SystemTreeCallsAtOnceEachGetAWholeTree) {
  auto clock = std::make_shared<FakeClock>();
  BootedWorkspace w(dir_.path(), {.clock = clock});
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  // One app project gives a tree of one tier with one child, a shape in which a half-built answer
  // would be noticed.
  ASSERT_TRUE(Mount(w, Folder("data/zarvoapp/z"), "z"));
  for (int round = 0; round < 3; ++round) {
    std::vector<wa::CallPtr> calls;
    // The eight calls are sent before any answer is read, so that they can overlap.
    for (int i = 0; i < 8; ++i) {
      calls.push_back(
          w.app()->InvokeAsCaller(nullptr, w.app()->LookupService(kServiceName), "workspace.system_tree", zs::Any()));
    }
    for (const wa::CallPtr& c : calls) {
      zb::Result<Tree> t = ReplyAs<Tree>(c);
      ASSERT_TRUE(t) << t.error().Text();
      ASSERT_EQ(t->Nodes.size(), 1u);
      EXPECT_EQ(t->Nodes[0].Children.size(), 1u);
    }
    // Ages the cache to exactly its 5 s limit, so the next round starts stale again. The first
    // round starts with no cached tree.
    clock->Advance(5s);
  }
}

// With the program's own generator a native app project is a whole
// plug-in project: definition, program files, handlers and the SDK copy.
TEST_F(ProjectsTest, NativeAppProjectsAreGeneratedAgainstTheProgramsSDK) {
  // The module tidy step runs the Go toolchain: its caches stay here.
  for (const char* var : {"GOCACHE", "GOPATH", "GOMODCACHE"}) {
    ::setenv(var, (dir_.path() + "/go/" + var).c_str(), 1);
  }
  ::setenv("GOPROXY", "off", 1);
  BootOptions o;
  // Uses the program's real generator where the other tests use FakeCodegen or none.
  o.codegen = NativeCodegen();
  BootedWorkspace w(dir_.path(), std::move(o));
  ASSERT_TRUE(w.Started()) << w.SpawnError();
  const std::string parent = dir_.path() + "/apps";
  // The parent folder lies outside the tiers, so the kind has to be given; an empty one could not
  // be inferred here.
  zb::Result<Ref> made =
      w.Call<Ref>("workspace.create", domain::WorkspaceCreateReq{parent, "notes", false, "dev-app"}, "developer");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->AppKind, "dev-app");
  const std::string app = parent + "/notes";
  // The vendor-sdk entries are the SDK's copy inside the project, which go.mod is expected to
  // point to below.
  for (const char* f :
       {"README.md", "app.appdef", "go.mod", "main.gen.go", "main_run.gen.go", "server.gen.go", "handlers.go",
        "schemas_gen.go", "app.manifest.json", "client.gen.ts", "vendor-sdk/go.mod", "vendor-sdk/VENDOR_STAMP"}) {
    EXPECT_TRUE(Exists(app + "/" + f)) << f;
  }
  EXPECT_NE(ReadFile(app + "/handlers.go").find("func handlePing(req sdk.Request) (sdk.Response, error) {"),
            std::string::npos);
  const std::string go_mod = ReadFile(app + "/go.mod");
  // The module takes the project's name, "notes".
  EXPECT_TRUE(go_mod.starts_with("module notes\n\ngo 1.19\n")) << go_mod;
  // The replace line makes Go take the SDK from the copied folder, so it need not be downloaded;
  // with GOPROXY set to "off" a download would fail.
  EXPECT_NE(go_mod.find("replace github.com/quillnest/quillnest-plugin-sdk => ./vendor-sdk"), std::string::npos);
}

}  // namespace
}  // namespace quillnest::workspace
