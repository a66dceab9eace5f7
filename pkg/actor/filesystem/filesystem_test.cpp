// The filesystem actor in a running container, called as the page and the
// agents call it, on real trees in temporary folders; a scripted
// "workspace" answers the start pull.
#include "pkg/actor/filesystem/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/filesystem/service.h"
#include "pkg/actor/filesystem/vars/vars.h"
#include "pkg/domain/gen/filesystem.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/oracle.h"
#include "pkg/domain/gen/project_part1.h"
#include "pkg/domain/gen/project_part3.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/pluginreach/pluginreach.h"
#include "pkg/util/path.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "wendrel/schema/manifest.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::filesystem {
namespace {

namespace fs = std::filesystem;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using wendrel::app::testing::Journal;
using wendrel::app::testing::MustRegister;
using wendrel::app::testing::Scripted;
using wendrel::app::testing::ScriptedActor;

// An answer can come back as the typed value itself or as JSON, so the tests read both through one
// door. The typed value is tried first, and anything else goes through JSON text and is decoded
// into T.
template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  // Bytes are taken as JSON text already and used unchanged; marshalling them again would wrap the
  // text in another JSON value and the decoding below would miss the fields.
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  // A non-fatal check, because the fatal kind returns without a value and cannot stand in a
  // function that returns T. After a failed decode the caller still gets `out`, as far as it was
  // filled.
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// Parent folders are made as needed and an existing file is replaced. The stream is a temporary
// that closes at the end of its statement, so the content is in place before the test goes on to
// call the actor.
void Put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Reads the bytes unchanged, so line endings can be compared exactly. A file that cannot be opened
// gives the empty string; tests about a file's absence ask fs::exists instead.
std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file of `size` bytes that starts with two text lines, longer together
// than the binary test's probe, and is sparse after.
void Sparse(const fs::path& p, off_t size) {
  // The two lines take 11 and 601 bytes, 612 together. ::truncate then extends the file with zero
  // bytes up to `size`, so a file of many megabytes costs almost no disk or time. Callers pass
  // sizes well over 612.
  Put(p, "first line\n" + std::string(600, 'x') + "\n");
  ASSERT_EQ(::truncate(p.c_str(), size), 0);
}

// Shared ground of the tests: a private folder on disk, one booted container, and helpers that
// send calls to the filesystem service in it. A test calls Boot first, as the helpers need booted_
// and fs_; roots come either from the projects given to Boot or from a later Push.
class FilesystemTest : public ::testing::Test {
 protected:
  FilesystemTest() {
    static int counter = 0;
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // tests of one process apart, so no two share a tree.
    dir_ = fs::temp_directory_path() / ("qn-fs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
    // The temporary folder may itself be reached through a link. The actor decides on disk what
    // lies inside a root, and the tests compare whole paths in its messages, so both sides start
    // from the path with its links resolved.
    dir_ = fs::canonical(dir_);
  }
  ~FilesystemTest() override {
    // The container goes first, so that no actor still works in the tree while it is being
    // deleted. The removal takes an error code, because a throw from a destructor would end the
    // test process.
    booted_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Boots with the actor; with `projects` a workspace answers the pull;
  // with `oracle` a diagnostics service records its reports in reports_.
  void Boot(std::optional<domain::ProjectRefListResp> projects = std::nullopt, Options options = {},
            bool oracle = false) {
    auto journal = std::make_shared<Journal>();
    std::vector<wendrel::app::Option> opts;
    // The root actor is built by the container, not here, so the closure holds its own copies of
    // the arguments. It shares the report queue by pointer instead of holding the fixture, which
    // keeps the actors free of any reference to `this`.
    opts.push_back(wendrel::app::WithRootActor([projects, options, journal, oracle, reports = reports_] {
      auto root = std::make_shared<ScriptedActor>("root", journal);
      root->on_init = [projects, options, journal, oracle, reports](const wa::ContextPtr& ctx) -> zb::Status {
        if (oracle) {
          auto made = ctx->Spawn(
              Scripted("oracle", journal,
                       [reports](ScriptedActor& a) {
                         a.on_start = [reports](const wa::ContextPtr& c) -> zb::Status {
                           // Stateful: reports are recorded in the order they come.
                           MustRegister(c, "oracle.report_diagnostic",
                                        [reports](wa::ContextPtr, domain::OracleReportDiagnosticReq r) -> zb::Status {
                                          // The handler does nothing but queue the report, so the
                                          // test can wait for it outside the actor. A test can
                                          // then tell from the first entry which search reported
                                          // first.
                                          reports->Push(std::move(r));
                                          return {};
                                        });
                           return c->RegisterDomain("oracle").Expose();
                         };
                       }),
              "oracle");
          if (!made) return zb::Fail(made.error());
        }
        // Kept as a function of the context, because the parent differs: the root spawns the
        // filesystem itself when there is no workspace, and otherwise the workspace does so from
        // its own start.
        auto filesystem = [options](const wa::ContextPtr& c) -> zb::Status {
          auto made = c->Spawn(wa::Props([options] { return std::make_shared<Actor>(options); }), "filesystem");
          if (!made) return zb::Fail(made.error());
          return {};
        };
        // With no projects given there is no workspace at all, and the actor has to start with
        // nobody to answer its pull. A given but empty list is another case: a workspace that
        // answers with no projects.
        if (!projects) return filesystem(ctx);
        // Boot starts sibling actors all at once, so a filesystem beside the
        // workspace could pull before the workspace answers and keep no
        // roots. It starts once the workspace is exposed.
        auto ws = ctx->Spawn(Scripted("workspace", journal,
                                      [projects, filesystem](ScriptedActor& a) {
                                        a.on_start = [projects, filesystem](const wa::ContextPtr& c) -> zb::Status {
                                          MustRegister(
                                              c, kCallWorkspaceListProject,
                                              [projects](wa::PureContextPtr) -> zb::Result<domain::ProjectRefListResp> {
                                                return *projects;
                                              },
                                              {wa::WithVisibility(wa::kVisibilityPublic)});
                                          // The exposure comes before the spawn below, as the
                                          // filesystem looks for this service while it starts. A
                                          // failure of either is returned and fails the
                                          // workspace's own start, so a half-built world does not
                                          // pass for a booted one.
                                          if (zb::Status st = c->RegisterDomain(kWorkspaceService).Expose(); !st) {
                                            return st;
                                          }
                                          return filesystem(c);
                                        };
                                      }),
                             "workspace");
        if (!ws) return zb::Fail(ws.error());
        return {};
      };
      return root;
    }));
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::move(opts));
    // Looked up by service name, the way other actors reach it, not kept from the spawn. An
    // assertion here ends Boot alone; the calling test would go on with an empty fs_.
    fs_ = booted_->app->LookupService(kServiceName);
    ASSERT_TRUE(fs_);
  }

  // One call's final value; `role` empty sends no identity.
  zb::Result<zs::Any> Raw(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers;
    // An empty role adds no header at all, which is not the same as a header with an unknown role:
    // the first stands for the program's own calls, the second reaches no file.
    if (!role.empty()) headers.push_back({{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}});
    wa::CallPtr call = booted_->app->InvokeAsCaller(nullptr, fs_, call_id, payload, headers);
    // Waits for the end of the call's stream and takes its last value, with a background context
    // that sets no deadline of its own.
    zb::Result<zs::Any> v = call->Final(wc::Background());
    // A call that answers with no value ends its stream at once.
    if (!v && v.error().Is(zb::kEOF)) return zs::Any();
    // The runtime puts its own prefix before a handler's error. It is taken off here, so that the
    // tests compare just the text the actor wrote.
    if (!v) return zb::Fail(zb::Error(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text())));
    return v;
  }
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    zb::Result<zs::Any> v = Raw(call_id, payload, role);
    if (!v) return zb::Fail(v.error());
    return As<T>(*v);
  }
  // Success gives the marker "<no error>" in place of a text, so a table of cases can hold the
  // expected outcome as one string and check both refusals and successes with the same comparison.
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    zb::Result<zs::Any> v = Raw(call_id, payload, role);
    return v ? std::string("<no error>") : v.error().Text();
  }
  void Push(std::vector<std::string> roots) {
    // Sent without an identity, as the program's own push. The list replaces the one before it, so
    // a second Push in a test does not add to the first.
    ASSERT_TRUE(Raw(kCallSyncRoots, domain::FileSystemSyncRootsReq{std::move(roots)}, ""));
  }
  std::string List(std::string path, int depth, bool all = false) {
    domain::FileSystemListReq req;
    req.Path = std::move(path);
    req.Depth = depth;
    req.All = all;
    // A failure is folded into the returned text behind "error: ", which lets a test compare
    // listings and refusals alike in one line.
    zb::Result<std::string> text = Call<std::string>(kCallList, req);
    return text ? *text : "error: " + text.error().Text();
  }
  // By default the call is an administrator's without a confirmation, the one role that is asked
  // about a path outside the roots instead of being refused there.
  zb::Status Write(const fs::path& p, std::string content, bool confirm = false, std::string_view role = "admin") {
    zb::Result<zs::Any> v = Raw(kCallWrite, domain::FileSystemWriteReq{p.string(), std::move(content), confirm}, role);
    if (!v) return zb::Fail(v.error());
    return {};
  }

  fs::path dir_;
  // Shared with the scripted diagnostics service, which pushes from its own actor while the test
  // pops. The queue holds up to 16 reports, far more than a test here causes.
  std::shared_ptr<wc::BoundedQueue<domain::OracleReportDiagnosticReq>> reports_ =
      std::make_shared<wc::BoundedQueue<domain::OracleReportDiagnosticReq>>(16);
  std::unique_ptr<wendrel::app::testing::Booted> booted_;
  wa::RefPtr fs_;
};

// The question put to an administrator, which a confirmation answers. It is a different text from
// OutsideCaller below, the refusal that names the caller's roots, so a test also tells which of
// the two rules stopped the call.
std::string Outside(std::string_view call, const fs::path& p) {
  return std::string(call) + ": path " + zb::Quote(p.string()) +
         " is outside allowed roots; set confirm=true to proceed";
}

// Roots -----------------------------------------------------------------------

TEST_F(FilesystemTest, StartPullTakesEachProjectThenItsMounts) {
  const fs::path p1 = dir_ / "p1", m1 = dir_ / "m1", p2 = dir_ / "p2";
  Put(m1 / "only.txt", "in the mount\n");
  fs::create_directories(p1);
  fs::create_directories(p2);
  domain::ProjectRefListResp projects;
  domain::ProjectRef a, b;
  // The list is deliberately untidy: a trailing slash, a mount with an empty path, and the first
  // project named twice. The roots it stands for are p1, m1 and p2 in this order, each project
  // directly followed by its mounts.
  a.Path = p1.string() + "/";
  a.Mounts = {domain::ProjectMount{"m", m1.string()}, domain::ProjectMount{"empty", ""}};
  b.Path = p2.string();
  projects.Items = {a, b, a};
  Boot(projects);
  // The first project is the default root; a relative read finds the file
  // under the mount.
  ASSERT_TRUE(Write("new.txt", "x"));
  EXPECT_TRUE(fs::exists(p1 / "new.txt"));
  zb::Result<domain::FileSystemReadResp> read =
      Call<domain::FileSystemReadResp>(kCallRead, domain::FileSystemReadReq{"only.txt"});
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Content, "in the mount\n");
  // Both writes carry no confirmation, so their success shows that the mount and the second
  // project are roots too. The next write, straight into dir_, is asked about, which shows that
  // the empty mount path opened nothing wider.
  EXPECT_TRUE(Write(m1 / "a.txt", "x"));
  EXPECT_TRUE(Write(p2 / "a.txt", "x"));
  EXPECT_EQ(Err(kCallWrite, domain::FileSystemWriteReq{(dir_ / "elsewhere.txt").string(), "x", false}),
            Outside(kCallWrite, dir_ / "elsewhere.txt"));
}

TEST_F(FilesystemTest, StartsWithoutWorkspaceAndAsksNothingWithoutRoots) {
  Boot();
  // An unconfirmed administrator's write goes through here: with no roots known there is no inside
  // or outside to ask about. An account's call meets the opposite result, see
  // WithoutRootsAnAccountReadsNothing.
  EXPECT_TRUE(Write(dir_ / "anywhere.txt", "x"));
}

TEST_F(FilesystemTest, ChangesRefuseARelativePathWithoutARoot) {
  Boot();
  const std::string name = "qn-fs-rel-" + std::to_string(::getpid());
  // Without a root, a relative name could only resolve against the process's working folder. This
  // is the place such a stray file would appear, and the process id in the name keeps it from
  // meeting another run's file.
  const fs::path here = fs::current_path() / name;
  Put(dir_ / "kept.txt", "x");
  struct Case {
    std::string_view call;
    zs::Any payload;
    std::string shown;
  };
  // Each payload has its confirmation set and the removals also have force, so the refusal cannot
  // be put down to a missing flag. The last row matters most: "." resolved against the working
  // folder would remove that folder with its content.
  const Case cases[] = {
      {kCallWrite, domain::FileSystemWriteReq{name, "x", true}, name},
      {kCallWriteBase64, domain::FileSystemWriteBase64Req{name, "eA==", true}, name},
      {kCallEdit, domain::FileSystemEditReq{name, "", "x", false, true, true}, name},
      {kCallRm, domain::FileSystemRmReq{name, false, true, true}, name},
      {kCallRm, domain::FileSystemRmReq{".", true, true, true}, "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Err(c.call, c.payload), fmt::format(fmt::runtime(msg::kNoRootForRelative), c.call, zb::Quote(c.shown)));
    EXPECT_FALSE(fs::exists(here)) << c.call;
  }
  EXPECT_TRUE(fs::exists(dir_ / "kept.txt"));
}

TEST_F(FilesystemTest, PushInstallsRootsAsSentAndSkipsEmptyForDefault) {
  Boot();
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  // The empty entry stays in the list but cannot serve as a default, so relative paths go to the
  // second one. Both the relative write and the listing of the empty path must agree on it.
  Push({"", work.string()});
  ASSERT_TRUE(Write("rel.txt", "x"));
  EXPECT_TRUE(fs::exists(work / "rel.txt"));
  EXPECT_EQ(List("", 0), "rel.txt");
}

TEST_F(FilesystemTest, RootsAnswerHomeAndTheVolumeRoot) {
  Boot();
  const fs::path work = dir_ / "work";
  Push({work.string()});
  const char* old = std::getenv("HOME");
  // Copied into a string before ::setenv runs, because changing a variable may invalidate the
  // pointer that std::getenv gave.
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone", 1);
  zb::Result<domain::FileSystemRootsResp> r = Call<domain::FileSystemRootsResp>(kCallRoots, zs::Any());
  ::unsetenv("HOME");
  zb::Result<domain::FileSystemRootsResp> none = Call<domain::FileSystemRootsResp>(kCallRoots, zs::Any());
  // Put back before the assertions below. A failed ASSERT returns at once and would otherwise
  // leave the changed environment to the later tests of the same process.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(r && none);
  EXPECT_EQ(r->Home, "/home/someone");
  // The answer names the volume's root, where browsing can start, and not the allowed roots, which
  // here hold only `work`. With HOME unset, the home falls back to the first root, although that
  // folder was never created on disk.
  EXPECT_EQ(r->Roots, (std::vector<std::string>{"/"}));
  EXPECT_EQ(none->Home, work.string());
}

TEST(ServiceResolution, PathRules) {
  // Built directly, without a container: path resolution needs nothing but the options and the
  // list of roots. With no roots set, the results stay relative and are just cleaned by text, so
  // "a/../b" gives "b" though no folder "a" exists.
  Actor::Service s{Options{}};
  EXPECT_EQ(s.ResolvePath(""), ".");
  EXPECT_EQ(s.ResolvePath("a/../b"), "b");
  s.SetAllowedRoots({"", "/work"});
  EXPECT_EQ(*s.AllowedRoots(), (std::vector<std::string>{"", "/work"}));
  // The empty path and "." both mean the default root, which is "/work" because the empty first
  // entry is passed over. An absolute path is left as it is; "/c/Users/x" is an ordinary absolute
  // path here and is not turned into a drive.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", "/work"}, {".", "/work"}, {"a/./b", "/work/a/b"}, {"/etc/x", "/etc/x"}, {"/c/Users/x", "/c/Users/x"}};
  for (const Case& c : cases) EXPECT_EQ(s.ResolvePath(c.in), c.out) << c.in;
}

TEST_F(FilesystemTest, ReadSearchTakesTheRootHoldingTheFileElseTheFirst) {
  Actor::Service s{Options{}};
  const fs::path a = dir_ / "a", b = dir_ / "b";
  // The file is in the second root alone. The read search must therefore look on disk in each root
  // in turn; plain ResolvePath would have answered with the first root and missed the file.
  Put(b / "notes.md", "n");
  fs::create_directories(a);
  s.SetAllowedRoots({a.string(), b.string()});
  EXPECT_EQ(s.ResolvePathSearch("notes.md"), (b / "notes.md").string());
  // No root holds this name, so the search falls back to the first one. A later "not found" then
  // speaks of the same place where a write of that name would land.
  EXPECT_EQ(s.ResolvePathSearch("other.md"), (a / "other.md").string());
}

// Confirmation ----------------------------------------------------------------

TEST_F(FilesystemTest, ConfirmOutsideRootsOnDisk) {
  Boot();
  const fs::path proj = dir_ / "proj";
  fs::create_directories(proj);
  // Its name begins with the root's name, "proj". A comparison of plain string prefixes would take
  // it for a folder inside the root; the check has to stop at a path separator.
  fs::create_directories(dir_ / "project2");
  fs::create_directories(dir_ / "out");
  fs::create_directory_symlink(dir_ / "out", proj / "link");
  Push({proj.string()});
  struct Case {
    fs::path path;
    bool asks;
  } cases[] = {
      {proj / "a.txt", false},
      {dir_ / "project2" / "a.txt", true},
      {dir_ / "PROJ" / "a.txt", true},
      // A link inside the root that leads out of it is outside.
      {proj / "link" / "a.txt", true},
  };
  for (const Case& c : cases) {
    // The unconfirmed try comes first. The write call creates only new files, so the confirmed
    // write of the same path further down can succeed only if the refused one left nothing behind.
    zb::Status st = Write(c.path, "x");
    if (c.asks) {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().Text(), Outside(kCallWrite, c.path));
      EXPECT_TRUE(Write(c.path, "x", true)) << c.path;
    } else {
      EXPECT_TRUE(st) << c.path << ": " << st.error().Text();
    }
  }
  // The root itself needs no confirmation: the write fails only because it
  // exists.
  EXPECT_EQ(Err(kCallWrite, domain::FileSystemWriteReq{proj.string(), "x", false}),
            "filesystem.write: file exists: " + proj.string() + ", use filesystem.edit to modify existing files");
  // A caller without an identity is not asked.
  EXPECT_TRUE(Write(dir_ / "out" / "anon.txt", "x", false, ""));
}

TEST_F(FilesystemTest, DataFolderIsRefusedButForTheMetaProjectAndWorktrees) {
  const fs::path data = dir_ / "qn-data";
  Put(data / "secret.key", "s");
  Put(data / "data" / "wiki.md", "w");
  Put(data / ".actors" / "project" / "abc" / "worktree" / "w1" / "f.txt", "f");
  // This file lies beside the worktree folder, not below it. It shows that the opening covers the
  // checkouts alone and not the whole folder of a project.
  Put(data / ".actors" / "project" / "abc" / "manifests" / "w1.json", "{}");
  Put(dir_ / "b.txt", "b");
  // The three folders in the order of Options: the closed data folder, then the meta project's
  // folder and the actors' folder, both of which lie inside it. The openings are therefore
  // exceptions within a refused tree, not places of their own.
  Boot(std::nullopt, Options{data.string(), (data / "data").string(), (data / ".actors").string()});
  // The calls go out as an administrator's, who otherwise reads anywhere, so a refusal here can
  // come only from the fence around the data folder.
  auto read = [&](const fs::path& p) { return Err(kCallRead, domain::FileSystemReadReq{p.string()}); };
  EXPECT_EQ(read(data / "secret.key"), "filesystem.read: path " + zb::Quote((data / "secret.key").string()) +
                                           " is inside the program's data folder");
  EXPECT_NE(read(data / ".actors" / "project" / "abc" / "manifests" / "w1.json"), "<no error>");
  EXPECT_EQ(read(data / "data" / "wiki.md"), "<no error>");
  EXPECT_EQ(read(data / ".actors" / "project" / "abc" / "worktree" / "w1" / "f.txt"), "<no error>");
  // Sent with the confirmation set, which must not open the data folder. The content is compared
  // afterwards, as an error alone would not prove that the file was left untouched.
  EXPECT_NE(Err(kCallEdit, domain::FileSystemEditReq{(data / "secret.key").string(), "s", "t", false, false, true}),
            "<no error>");
  EXPECT_EQ(Get(data / "secret.key"), "s");
  // Listings of the folder holding it pass it over.
  EXPECT_EQ(List(dir_.string(), 0), "b.txt");
  // The deep listing could reach the open folders below qn-data, yet it shows none of them: the
  // walk passes over the data folder as a whole. The openings serve calls that name a path in
  // them.
  EXPECT_EQ(List(dir_.string(), -1), "b.txt");
}

// A plug-in's calls reach only the folders its host vouches for, decided on
// disk, never the data folder, whatever Confirm says; its other calls are
// refused, and a plug-in the host does not know reaches nothing.
TEST_F(FilesystemTest, APluginCallerReachesOnlyItsOwnFolders) {
  const fs::path project = dir_ / "project";
  const fs::path app = dir_ / "app";
  Put(project / "notes.md", "n");
  Put(app / "cfg.json", "{}");
  Put(dir_ / "other" / "secret.txt", "x");
  fs::create_directory_symlink(dir_ / "other", project / "out");
  // The data folder lies inside the vouched folder: still closed.
  Put(app / "qn-data" / "token", "t");
  // The workspace's one project is the very folder the plug-in must not reach. The allowed roots
  // therefore hold `other`, and a plug-in's call that fell back on them would get through and fail
  // the cases below.
  Boot(domain::ProjectRefListResp{{domain::ProjectRef{"p", (dir_ / "other").string()}}},
       Options{(app / "qn-data").string(), (app / "qn-data" / "data").string(), ""});
  // The lookup captures the test's folders by reference, so it may be asked only while they are in
  // scope. An id it does not know gets an empty list, which has to mean no reach at all and not a
  // reach without limits.
  const std::shared_ptr<void> reach = pluginreach::Install([&](std::string_view id) -> std::vector<std::string> {
    if (id == "notes") return {project.string(), app.string()};
    return {};
  });
  // Two headers make the identity: the role says that a plug-in calls, the subject says which one.
  // The subject is what the lookup installed above receives, so "stranger" gets no folders
  // although its role is the same.
  const auto as = [&](std::string_view subject, std::string_view call_id, const zs::Any& payload) {
    const std::vector<wendrel::message::Headers> headers = {
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(pluginreach::kPluginCallerRole)},
         {std::string(wendrel::message::kHeaderCallerSubject), std::string(subject)}}};
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, fs_, call_id, payload, headers)->Final(wc::Background());
    return v || v.error().Is(zb::kEOF) ? std::string("<no error>")
                                       : wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text());
  };
  const auto outside = [](std::string_view call, std::string_view path) {
    return std::string(call) + ": path " + zb::Quote(path) + " is outside the plug-in's folders";
  };
  struct Case {
    std::string subject, call, path, want;
  };
  // Joined to the first vouched folder, this leads to dir_/other/secret.txt and so out of it. The
  // refusal quotes the path as it was sent, not the resolved one.
  const std::string rel_escape = "../other/secret.txt";
  // The rows on `qn-data` lie inside a vouched folder and are still refused with the data folder's
  // own message. Its "data" folder, the meta project's place that other callers may read, is
  // closed here as well. "stranger" asks for a file that "notes" may read.
  const std::vector<Case> cases = {
      {"notes", std::string(kCallRead), (project / "notes.md").string(), "<no error>"},
      {"notes", std::string(kCallRead), "notes.md", "<no error>"},
      {"notes", std::string(kCallRead), (app / "cfg.json").string(), "<no error>"},
      {"notes", std::string(kCallRead), rel_escape, outside(kCallRead, rel_escape)},
      {"notes", std::string(kCallRead), (project / "out" / "secret.txt").string(),
       outside(kCallRead, (project / "out" / "secret.txt").string())},
      {"notes", std::string(kCallRead), (dir_ / "other" / "secret.txt").string(),
       outside(kCallRead, (dir_ / "other" / "secret.txt").string())},
      {"notes", std::string(kCallRead), (app / "qn-data" / "token").string(),
       std::string(kCallRead) + ": path " + zb::Quote((app / "qn-data" / "token").string()) +
           " is inside the program's data folder"},
      {"notes", std::string(kCallRead), (app / "qn-data" / "data").string(),
       std::string(kCallRead) + ": path " + zb::Quote((app / "qn-data" / "data").string()) +
           " is inside the program's data folder"},
      {"stranger", std::string(kCallRead), (project / "notes.md").string(),
       outside(kCallRead, (project / "notes.md").string())},
      {"notes", std::string(kCallWrite), (project / "new.md").string(), "<no error>"},
      {"notes", std::string(kCallWrite), (project / "out" / "planted.txt").string(),
       outside(kCallWrite, (project / "out" / "planted.txt").string())},
  };
  for (const Case& c : cases) {
    // Every write in the table carries a confirmation, so the refused ones also show that it
    // cannot widen a plug-in's reach.
    const zs::Any payload = c.call == kCallRead ? zs::Any(domain::FileSystemReadReq{c.path})
                                                : zs::Any(domain::FileSystemWriteReq{c.path, "made", true});
    EXPECT_EQ(as(c.subject, c.call, payload), c.want) << c.subject << " " << c.call << " " << c.path;
  }
  EXPECT_EQ(Get(project / "new.md"), "made");
  // The write went through the link `out`, so the error text alone would not show where it might
  // have landed. The check looks at the link's real target.
  EXPECT_FALSE(fs::exists(dir_ / "other" / "planted.txt"));
  // JSON bytes, as the plug-in host hands a request over.
  EXPECT_EQ(as("notes", kCallWrite, zs::Any(zs::Bytes(std::string(R"({"Path":"raw.md","Content":"raw"})")))),
            "<no error>");
  // The relative name landed in the first folder vouched for, which is also where the relative
  // read above found notes.md.
  EXPECT_EQ(Get(project / "raw.md"), "raw");
  // Both calls aim inside the plug-in's own folder, so the refusal is about the kind of call and
  // not about the path.
  EXPECT_EQ(as("notes", kCallList, domain::FileSystemListReq{project.string()}),
            "filesystem.list: not open to plug-ins");
  EXPECT_EQ(as("notes", kCallRm, domain::FileSystemRmReq{(project / "notes.md").string()}),
            "filesystem.rm: not open to plug-ins");
  EXPECT_TRUE(fs::exists(project / "notes.md"));
}

// Who calls ---------------------------------------------------------------------

// "<call>: path <shown> is outside the caller's roots: <roots>".
std::string OutsideCaller(std::string_view call, std::string_view shown, std::string_view roots) {
  return fmt::format(fmt::runtime(msg::kOutsideCallerRoots), call, zb::Quote(shown), roots);
}

// One read call of each kind on `path`, with `confirm` as sent.
struct ReadCall {
  std::string_view call;
  bool on_folder;  // lists and searches name a folder, the others a file
  std::function<zs::Any(std::string, bool)> payload;
};
// One builder per read call that takes a path, so each rule on reads can be put to all seven in
// the same way. A new read call with a path belongs in this list, or the tests of reach will not
// cover it.
std::vector<ReadCall> ReadCalls() {
  return {
      {kCallList, true,
       [](std::string p, bool c) {
         return zs::Any(domain::FileSystemListReq{p, 0, "", false, false, false, c});
       }},
      {kCallListJSON, true,
       [](std::string p, bool c) {
         return zs::Any(domain::FileSystemListReq{p, 0, "", false, false, false, c});
       }},
      {kCallGlob, true,
       [](std::string p, bool c) {
         return zs::Any(domain::FileSystemGlobReq{"*", p, 0, false, "", "", c});
       }},
      {kCallGrep, true,
       [](std::string p, bool c) {
         domain::FileSystemGrepReq req;
         req.Pattern = "s";
         req.Path = p;
         req.Confirm = c;
         return zs::Any(req);
       }},
      {kCallRead, false,
       [](std::string p, bool c) {
         return zs::Any(domain::FileSystemReadReq{p, 0, 0, 0, "", c});
       }},
      {kCallReadBase64, false,
       [](std::string p, bool c) {
         return zs::Any(domain::FileSystemReadBase64Req{p, c});
       }},
      {kCallReadChunk, false,
       [](std::string p, bool c) {
         // Offset 0 and length 1, as a length of zero is refused before the path is looked at and
         // would hide the outcome under test.
         return zs::Any(domain::FileSystemReadChunkReq{p, 0, 1, c});
       }},
  };
}

// A read reaches only the caller's roots: an account's are the folders of
// the workspace's projects, and a confirmation it sends does not take it
// further; a role not known here reaches none. An administrator reads
// anywhere. Decided on disk: a link inside a root that leads out is out.
TEST_F(FilesystemTest, ReadsStayInTheCallersRoots) {
  const fs::path proj = dir_ / "proj", outside = dir_ / "outside";
  Put(proj / "notes.md", "shared\n");
  Put(outside / "secret.txt", "secret\n");
  // Two links lead out of the root, one for each kind of target: the folder link serves the lists
  // and searches, the file link serves the calls that name a file.
  fs::create_directory_symlink(outside, proj / "out");
  fs::create_symlink(outside / "secret.txt", proj / "secret-link");
  Boot(domain::ProjectRefListResp{{domain::ProjectRef{"p", proj.string()}}});
  const std::string roots = zb::Quote(proj.string());
  struct Target {
    fs::path folder, file;
  };
  const Target in{proj, proj / "notes.md"}, out{outside, outside / "secret.txt"},
      through_link{proj / "out", proj / "secret-link"};
  struct Case {
    std::string role;
    bool confirm;
    Target target;
    std::string reached;  // "" when the read goes through, else the roots the refusal names
  };
  // Eleven cases against seven calls make 77 calls. The roles "anonymous" and "auditor" are
  // refused even inside the project, with "(none)" as their roots. The administrator's rows carry
  // no confirmation and still go out, since reads do not ask that role.
  const std::vector<Case> cases = {
      {"viewer", false, in, ""},          {"viewer", false, out, roots},
      {"viewer", true, out, roots},       {"viewer", false, through_link, roots},
      {"developer", false, in, ""},       {"developer", true, out, roots},
      {"operator", true, out, roots},     {"anonymous", false, in, "(none)"},
      {"auditor", true, in, "(none)"},    {"admin", false, out, ""},
      {"admin", false, through_link, ""},
  };
  for (const Case& c : cases) {
    for (const ReadCall& r : ReadCalls()) {
      const std::string path = (r.on_folder ? c.target.folder : c.target.file).string();
      const std::string label = fmt::format("{} as {}{} on {}", r.call, c.role, c.confirm ? " confirming" : "", path);
      // The expected refusal quotes the path as sent, so for a link it names the link inside the
      // root and not the place it leads to.
      const std::string want = c.reached.empty() ? "<no error>" : OutsideCaller(r.call, path, c.reached);
      EXPECT_EQ(Err(r.call, r.payload(path, c.confirm), c.role), want) << label;
    }
  }
  // A relative path and the empty one land in the default root.
  EXPECT_EQ(Err(kCallRead, domain::FileSystemReadReq{"notes.md"}, "viewer"), "<no error>");
  EXPECT_EQ(Err(kCallList, domain::FileSystemListReq{}, "viewer"), "<no error>");
  EXPECT_EQ(Err(kCallRead, domain::FileSystemReadReq{"../outside/secret.txt"}, "viewer"),
            OutsideCaller(kCallRead, "../outside/secret.txt", roots));
  // A search from inside the roots passes over a linked file outside them.
  domain::FileSystemGrepReq grep;
  // The text stands only in outside/secret.txt; notes.md holds "shared". Any hit must therefore
  // have come through a link.
  grep.Pattern = "secret";
  grep.Path = proj.string();
  zb::Result<domain::FileSystemGrepResp> bounded = Call<domain::FileSystemGrepResp>(kCallGrep, grep, "viewer");
  ASSERT_TRUE(bounded) << bounded.error().Text();
  // The message after << is evaluated only when the check fails, and then the list is not empty,
  // so front() is valid there.
  EXPECT_TRUE(bounded->Files.empty()) << bounded->Files.front();
  zb::Result<domain::FileSystemGrepResp> unbounded = Call<domain::FileSystemGrepResp>(kCallGrep, grep, "admin");
  ASSERT_TRUE(unbounded) << unbounded.error().Text();
  // One hit, under the link's own name. The same file could also be reached by way of the folder
  // link `out`, so its absence here shows that the walk does not enter linked folders, not even
  // for a caller without bounds.
  EXPECT_EQ(unbounded->Files, std::vector<std::string>{"secret-link"});
}

// Roots that are not known are no roots: an account then reads nothing.
TEST_F(FilesystemTest, WithoutRootsAnAccountReadsNothing) {
  Boot();
  Put(dir_ / "a.txt", "a");
  const std::string path = (dir_ / "a.txt").string();
  // An account with no roots is refused everywhere, where an administrator and the program's own
  // calls go on reading. An empty list of roots must not be taken as "no limits" for it.
  EXPECT_EQ(Err(kCallRead, domain::FileSystemReadReq{path}, "viewer"), OutsideCaller(kCallRead, path, "(none)"));
  EXPECT_EQ(Err(kCallRead, domain::FileSystemReadReq{path}, "admin"), "<no error>");
  EXPECT_EQ(Err(kCallRead, domain::FileSystemReadReq{path}, ""), "<no error>");
}

// Who may change a file, and where: a viewer and an unknown role nothing;
// a developer or operator inside the workspace's roots, whatever it
// confirms; an administrator, an agent's stamped confirmation and the
// program's own calls beyond them.
TEST_F(FilesystemTest, ChangesByWhoCalls) {
  const fs::path proj = dir_ / "proj", outside = dir_ / "outside";
  fs::create_directories(proj);
  fs::create_directories(outside);
  Boot(domain::ProjectRefListResp{{domain::ProjectRef{"p", proj.string()}}});
  const std::string roots = zb::Quote(proj.string());
  struct Case {
    std::string role;
    bool confirm;
    fs::path folder;
    std::string want;  // "" when the changes go through; "role" for a refused role; else the roots named
  };
  // The rows pair a role with a confirmation and a place. A confirmation takes "admin" and "agent"
  // outside but leaves "developer" and "operator" refused there. The second "agent" row shows the
  // other side: without the confirmation, an agent nobody knows is refused even inside the
  // project.
  const std::vector<Case> cases = {
      {"viewer", false, proj, "role"},
      {"viewer", true, outside, "role"},
      {"anonymous", true, proj, "role"},
      {"auditor", true, proj, "role"},
      {"developer", false, proj, ""},
      {"developer", true, outside, roots},
      {"operator", true, outside, roots},
      {"admin", true, outside, ""},
      {"agent", true, outside, ""},
      // The calling agent is no agent the workspace knows: it has no roots.
      {"agent", false, proj, "(none)"},
      {"", false, outside, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case works in a folder of its own, made by the test directly. Writes create only new
    // files, so a folder used twice would make a later case fail on the files of an earlier one.
    const fs::path dir = c.folder / fmt::format("case{}", n++);
    Put(dir / "old.txt", "old\n");
    Put(dir / "gone.txt", "x");
    const std::string made = (dir / "new.txt").string(), bytes = (dir / "bytes.bin").string(),
                      edited = (dir / "old.txt").string(), removed = (dir / "gone.txt").string();
    // The four changes of a case aim at four different files, so the outcome of one cannot decide
    // the next: the edit and the removal find files put there beforehand, the two writes find
    // none.
    struct Change {
      std::string_view call;
      std::string path;
      zs::Any payload;
    };
    // The one flag of the case fills every confirmation, and for the removal the force flag too. A
    // case without it therefore also tests the removal that stops at its preview.
    const Change changes[] = {
        {kCallWrite, made, domain::FileSystemWriteReq{made, "new", c.confirm}},
        {kCallWriteBase64, bytes, domain::FileSystemWriteBase64Req{bytes, "eA==", c.confirm}},
        {kCallEdit, edited, domain::FileSystemEditReq{edited, "old", "new", false, false, c.confirm}},
        {kCallRm, removed, domain::FileSystemRmReq{removed, false, c.confirm, c.confirm}},
    };
    for (const Change& ch : changes) {
      const std::string label =
          fmt::format("{} as {}{} in {}", ch.call, c.role, c.confirm ? " confirming" : "", dir.string());
      std::string want = "<no error>";
      if (c.want == "role") {
        want = fmt::format(fmt::runtime(msg::kRoleRefused), ch.call, zb::Quote(c.role));
      } else if (!c.want.empty()) {
        want = OutsideCaller(ch.call, ch.path, c.want);
      }
      EXPECT_EQ(Err(ch.call, ch.payload, c.role), want) << label;
    }
    const bool changed = c.want.empty();
    // The disk is compared as well as the answers, so a call that reports a refusal after it has
    // already changed something fails here.
    EXPECT_EQ(fs::exists(made), changed) << c.role;
    EXPECT_EQ(fs::exists(bytes), changed) << c.role;
    EXPECT_EQ(Get(dir / "old.txt"), changed ? "new\n" : "old\n") << c.role;
    // A removal that goes through without a confirmation only previews.
    EXPECT_EQ(fs::exists(removed), !(changed && c.confirm)) << c.role;
  }
  // An administrator is still asked first outside the roots.
  EXPECT_EQ(Err(kCallWrite, domain::FileSystemWriteReq{(outside / "x.txt").string(), "x", false}, "admin"),
            Outside(kCallWrite, outside / "x.txt"));
}

// An agent's own roots, as its workspace and project tell them: a
// workspace that knows the agent in project "p" beside a project "q", the
// project answering the agent's worktree binding and its roots, and the
// agent itself, whose calls the runtime marks with role "agent".
class AgentReachTest : public FilesystemTest {
 protected:
  // The actor ids exist only once the actors are spawned, after the scripted handlers were written
  // down. The handlers read them from this shared place when called, on tasks other than the one
  // that fills it, hence the mutex.
  struct Ids {
    std::mutex mu;
    std::string project, agent;  // guarded by mu
  };

  void BootWorld(bool bound) {
    Put(proj_ / "notes.md", "n");
    Put(other_ / "other.md", "o");
    Put(worktree_ / "work.md", "w");
    auto journal = std::make_shared<Journal>();
    auto ids = std::make_shared<Ids>();
    auto agent_slot = std::make_shared<wa::RefPtr>();
    // Copied into locals before the closures are made. Inside a member function, [=] would capture
    // `this` as soon as a member is named, and the actors would then hold a bare pointer to the
    // fixture.
    const std::string proj = proj_.string(), other = other_.string(), worktree = worktree_.string();
    std::vector<wendrel::app::Option> opts;
    opts.push_back(wendrel::app::WithRootActor([=] {
      auto root = std::make_shared<ScriptedActor>("root", journal);
      root->on_init = [=](const wa::ContextPtr& ctx) -> zb::Status {
        auto project =
            ctx->Spawn(Scripted("project", journal,
                                [=](ScriptedActor& a) {
                                  a.on_start = [=](const wa::ContextPtr& c) -> zb::Status {
                                    MustRegister(c, kCallProjectWorktreeBoundCheck,
                                                 [=](wa::PureContextPtr, domain::ProjectWorktreeBoundCheckReq r)
                                                     -> zb::Result<domain::ProjectWorktreeBoundCheckResp> {
                                                   std::lock_guard lock(ids->mu);
                                                   // The binding is answered only for the agent's own
                                                   // actor id; anyone else gets the default answer, not
                                                   // bound. A filesystem that asked with the wrong id
                                                   // would see no worktree and fail the test of the
                                                   // bound agent.
                                                   if (!bound || r.AgentActorID != ids->agent) return {};
                                                   return domain::ProjectWorktreeBoundCheckResp{true, worktree};
                                                 });
                                    MustRegister(c, kCallProjectInfo,
                                                 [=](wa::PureContextPtr) -> zb::Result<domain::ProjectInfoResp> {
                                                   return domain::ProjectInfoResp{{{"p", proj}}};
                                                 });
                                    return {};
                                  };
                                }),
                       "project");
        if (!project) return zb::Fail(project.error());
        auto agent = ctx->Spawn(Scripted("agent", journal).WithRole("agent"), "agent");
        if (!agent) return zb::Fail(agent.error());
        {
          // Filled before the workspace is spawned. The filesystem starts from within the
          // workspace's start, so by the time it can ask about projects or agents the ids are in
          // place.
          std::lock_guard lock(ids->mu);
          ids->project = (*project)->ID().String();
          ids->agent = (*agent)->ID().String();
        }
        *agent_slot = *agent;
        auto ws = ctx->Spawn(
            Scripted("workspace", journal,
                     [=](ScriptedActor& a) {
                       a.on_start = [=](const wa::ContextPtr& c) -> zb::Status {
                         MustRegister(c, kCallWorkspaceListProject,
                                      [=](wa::PureContextPtr) -> zb::Result<domain::ProjectRefListResp> {
                                        std::lock_guard lock(ids->mu);
                                        // Both projects are in the list, so both folders become
                                        // allowed roots. Only "p" carries an actor id, the address
                                        // under which its project can be asked for the agent's
                                        // roots.
                                        domain::ProjectRef p{"p", proj}, q{"q", other};
                                        p.ActorID = ids->project;
                                        return domain::ProjectRefListResp{{p, q}};
                                      });
                         MustRegister(c, kCallWorkspaceListAgents,
                                      [=](wa::PureContextPtr,
                                          domain::WorkspaceListAgentsReq) -> zb::Result<domain::AgentRefListResp> {
                                        std::lock_guard lock(ids->mu);
                                        // The reference has a short id and the real actor id,
                                        // which differ. The call carries the actor, so the
                                        // filesystem has to find the agent by ActorID and go on
                                        // from there to project "p".
                                        domain::AgentRef a;
                                        a.ID = "a1";
                                        a.ActorID = ids->agent;
                                        a.ProjectID = "p";
                                        return domain::AgentRefListResp{{a}};
                                      });
                         if (zb::Status st = c->RegisterDomain(kWorkspaceService).Expose(); !st) return st;
                         auto made = c->Spawn(wa::Props([] { return std::make_shared<Actor>(); }), "filesystem");
                         if (!made) return zb::Fail(made.error());
                         return {};
                       };
                     }),
            "workspace");
        if (!ws) return zb::Fail(ws.error());
        return {};
      };
      return root;
    }));
    booted_ = std::make_unique<wendrel::app::testing::Booted>(std::move(opts));
    fs_ = booted_->app->LookupService(kServiceName);
    ASSERT_TRUE(fs_);
    agent_ = *agent_slot;
    ASSERT_TRUE(agent_);
  }

  // The error text of the agent's own call, "<no error>" when it succeeded.
  std::string AsAgent(std::string_view call_id, const zs::Any& payload) {
    // No headers are given: the agent is the caller itself, and the runtime supplies its role. The
    // call thus takes the same way as one an agent makes on its own.
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(agent_, fs_, call_id, payload)->Final(wc::Background());
    return v || v.error().Is(zb::kEOF) ? std::string("<no error>")
                                       : wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text());
  }

  // These start from dir_, which is already resolved: the base class is constructed before the
  // members of the derived one. The worktree lies beside both projects and inside neither.
  const fs::path proj_ = dir_ / "p", other_ = dir_ / "q", worktree_ = dir_ / "wt";
  wa::RefPtr agent_;
};

TEST_F(AgentReachTest, AnAgentReachesItsProjectsRoots) {
  BootWorld(false);
  // The workspace's allowed roots hold both projects, yet the refusals name this one folder. An
  // agent's reach comes from its own project and not from the shared list.
  const std::string mine = zb::Quote(proj_.string());
  const std::string theirs = (other_ / "other.md").string();
  EXPECT_EQ(AsAgent(kCallRead, domain::FileSystemReadReq{(proj_ / "notes.md").string()}), "<no error>");
  // Another project of the workspace is no root of this agent's.
  EXPECT_EQ(AsAgent(kCallRead, domain::FileSystemReadReq{theirs}), OutsideCaller(kCallRead, theirs, mine));
  const std::string made = (proj_ / "made.md").string(), planted = (other_ / "planted.md").string();
  EXPECT_EQ(AsAgent(kCallWrite, domain::FileSystemWriteReq{made, "m", false}), "<no error>");
  EXPECT_EQ(AsAgent(kCallWrite, domain::FileSystemWriteReq{planted, "m", false}),
            OutsideCaller(kCallWrite, planted, mine));
  EXPECT_FALSE(fs::exists(planted));
  // The confirmation its permission step stamps once the user answered
  // takes it there.
  EXPECT_EQ(AsAgent(kCallRead, domain::FileSystemReadReq{theirs, 0, 0, 0, "", true}), "<no error>");
  EXPECT_EQ(AsAgent(kCallWrite, domain::FileSystemWriteReq{planted, "m", true}), "<no error>");
}

TEST_F(AgentReachTest, ABoundAgentReachesItsWorktreeAlone) {
  BootWorld(true);
  // A file of the agent's own project, which an unbound agent may read. The binding replaces the
  // project's roots instead of adding to them, so both the read and the edit are refused and name
  // the worktree alone.
  const std::string notes = (proj_ / "notes.md").string();
  EXPECT_EQ(AsAgent(kCallRead, domain::FileSystemReadReq{(worktree_ / "work.md").string()}), "<no error>");
  EXPECT_EQ(AsAgent(kCallRead, domain::FileSystemReadReq{notes}),
            OutsideCaller(kCallRead, notes, zb::Quote(worktree_.string())));
  EXPECT_EQ(AsAgent(kCallEdit, domain::FileSystemEditReq{notes, "n", "x", false, false, false}),
            OutsideCaller(kCallEdit, notes, zb::Quote(worktree_.string())));
  EXPECT_EQ(Get(proj_ / "notes.md"), "n");
}

// Each call registers the effect it truly has, so that a gate deciding by
// effect lets the reads through and stops the changes.
TEST_F(FilesystemTest, EveryCallDeclaresItsEffect) {
  Boot();
  zb::Result<wendrel::schema::WendrelManifest> manifest = booted_->app->ExportWendrelManifest();
  ASSERT_TRUE(manifest) << manifest.error().Text();
  std::map<std::string, std::string> got;
  for (const zs::ManifestCallable& c : manifest->Manifest.callables) {
    // The manifest covers the whole container, so the callables of other services are left out by
    // their namespace.
    if (c.ns == kServiceName) got[c.name] = c.effect;
  }
  const std::map<std::string, std::string> want = {
      {"list", "none"},       {"list_json", "none"}, {"read", "none"},           {"read_base64", "none"},
      {"read_chunk", "none"}, {"roots", "none"},     {"glob", "none"},           {"grep", "none"},
      {"write", "mutating"},  {"edit", "mutating"},  {"sync_roots", "mutating"}, {"write_base64", "irreversible"},
      {"rm", "irreversible"},
  };
  // The whole map is compared, not single entries. A call that is added, dropped or renamed fails
  // here just like one whose effect changed, until the table above is brought in line.
  EXPECT_EQ(got, want);
}

// Listing -----------------------------------------------------------------------

TEST_F(FilesystemTest, ListingForms) {
  Boot();
  Put(dir_ / "t" / "a" / "x", "");
  Put(dir_ / "t" / "b.txt", "");
  Put(dir_ / "t" / "c" / "y", "");
  Put(dir_ / "t" / ".env", "");
  Put(dir_ / "t" / "node_modules" / "m.js", "");
  // A plain file with a name that the listing skips. It is missing from every listing below, so
  // the skip goes by the name and not by the kind of entry.
  Put(dir_ / "t" / "build", "");
  fs::create_directory_symlink(dir_ / "t" / "a", dir_ / "t" / "d");
  const std::string t = (dir_ / "t").string();
  // Levels come one after the other: first the whole top level, then what lies in its folders. The
  // link `d` points to a folder but is shown without a slash and is not entered, so nothing like
  // "d/x" follows.
  EXPECT_EQ(List(t, -1), "a/\nb.txt\nc/\nd\na/x\nc/y");
  EXPECT_EQ(List(t, 1), "a/\nb.txt\nc/\nd\na/x\nc/y");
  EXPECT_EQ(List(t, 0), "a/\nb.txt\nc/\nd");
  // A depth below -1 behaves like 0; only -1 stands for no limit. The tree has just two levels,
  // which is why -1 and 1 gave the same text.
  EXPECT_EQ(List(t, -2), "a/\nb.txt\nc/\nd");
  // Asking for all entries brings back the hidden file but not node_modules or build. A skipped
  // folder is still listed when the call names it as its path, as the next line shows.
  EXPECT_EQ(List(t, 0, true), ".env\na/\nb.txt\nc/\nd");
  EXPECT_EQ(List((dir_ / "t" / "node_modules").string(), 0), "m.js");
  const std::string missing = (dir_ / "missing").string();
  // A missing folder fails a flat listing, but a deeper one answers "(empty directory)" with no
  // error. Callers have to know both forms.
  EXPECT_EQ(List(missing, 0), "error: filesystem.list: open " + missing + ": No such file or directory");
  EXPECT_EQ(List(missing, 2), "(empty directory)");
  domain::FileSystemListReq req;
  req.Path = t;
  req.Depth = -1;
  zb::Result<domain::FileEntryListResp> json = Call<domain::FileEntryListResp>(kCallListJSON, req);
  ASSERT_TRUE(json);
  ASSERT_EQ(json->NumEntries, 6);
  EXPECT_EQ(json->Items[4].Name, "a/x");
  EXPECT_FALSE(json->Items[4].IsDir);
  EXPECT_TRUE(json->Items[0].IsDir);
  EXPECT_FALSE(json->Items[4].ModTime.empty());
  EXPECT_FALSE(json->Truncated);
}

TEST_F(FilesystemTest, ListingStopsAtFiveThousandEntries) {
  Boot();
  // One tree over the limit and one exactly at it. At 5000 the answer is also marked as truncated,
  // although nothing was left out, so the mark means that the limit was reached.
  for (int n : {6000, 5000}) {
    const fs::path t = dir_ / ("many" + std::to_string(n));
    fs::create_directories(t);
    for (int i = 0; i < n; ++i) ::close(::open((t / fmt::format("f{:05d}", i)).c_str(), O_CREAT | O_WRONLY, 0644));
    const std::string text = List(t.string(), -1);
    const std::string note = "\n\n[truncated: showing first 5000 entries]";
    ASSERT_TRUE(text.ends_with(note)) << n;
    // 5000 names joined by line breaks have 4999 of them, and the note adds two more in front of
    // its text.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4999 + 2) << n;
    domain::FileSystemListReq req;
    req.Path = t.string();
    req.Depth = -1;
    zb::Result<domain::FileEntryListResp> json = Call<domain::FileEntryListResp>(kCallListJSON, req);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->NumEntries, 5000);
    EXPECT_TRUE(json->Truncated);
  }
}

// Reading -----------------------------------------------------------------------

TEST_F(FilesystemTest, ReadWindows) {
  Boot();
  Put(dir_ / "crlf.txt", "a\r\nb\r\n");
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  Put(dir_ / "ten.txt", ten);
  auto read = [&](std::string name, int offset, int limit, int tail) {
    domain::FileSystemReadReq req;
    req.Path = (dir_ / name).string();
    req.Offset = offset;
    req.Limit = limit;
    req.Tail = tail;
    return Call<domain::FileSystemReadResp>(kCallRead, req);
  };
  auto crlf = read("crlf.txt", 0, 0, 0);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->Content, "a\nb\n");
  EXPECT_EQ(crlf->TotalLines, 2);
  auto tail = read("ten.txt", 2, 0, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->Content, "l8\nl9\nl10\n");
  EXPECT_EQ(tail->StartLine, 8);
  auto past = read("ten.txt", 15, 0, 0);
  ASSERT_TRUE(past);
  EXPECT_EQ(past->StartLine, 11);
  EXPECT_EQ(past->NumLines, 0);
  EXPECT_FALSE(past->Truncated);
  auto window = read("ten.txt", 2, 3, 0);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->Content, "l2\nl3\nl4\n");
  EXPECT_TRUE(window->Truncated);
  EXPECT_EQ(Err(kCallRead, domain::FileSystemReadReq{"nowhere.txt"}), "[warning] file not found: nowhere.txt");
}

TEST_F(FilesystemTest, ReadRefusesBinaryAndLargeWithoutWindow) {
  Boot();
  // The length is given because of the zero byte: built from the bare literal, the string would
  // end after "ab" and hold no sign of a binary file.
  Put(dir_ / "bin", std::string("ab\0cd\n", 6));
  domain::FileSystemReadReq bin{(dir_ / "bin").string()};
  // A tail request goes through the same binary test; it does not get round it by reading
  // elsewhere in the file.
  bin.Tail = 1;
  EXPECT_EQ(Err(kCallRead, bin), "filesystem.read: binary file, cannot display as text");
  Sparse(dir_ / "big.txt", 12 * 1024 * 1024);
  const std::string err = Err(kCallRead, domain::FileSystemReadReq{(dir_ / "big.txt").string()});
  EXPECT_TRUE(err.starts_with("filesystem.read: file size 12 MB exceeds 10 MB limit; use offset+limit or tail")) << err;
  // A short last line after the 12 MB one, so that the answer stays small:
  // a 12 MB line in JSON took most of the call's time limit under the
  // thread sanitizer on a loaded machine.
  std::ofstream(dir_ / "big.txt", std::ios::app) << "\nlast\n";
  domain::FileSystemReadReq tail{(dir_ / "big.txt").string()};
  tail.Tail = 1;
  zb::Result<domain::FileSystemReadResp> r = Call<domain::FileSystemReadResp>(kCallRead, tail);
  ASSERT_TRUE(r) << r.error().Text();
  // The lines are the short first one, the 600 letters, the long run of zero bytes closed by the
  // appended line break, and "last". With a tail given, the 10 MB limit does not apply.
  EXPECT_EQ(r->TotalLines, 4);
  EXPECT_EQ(r->StartLine, 4);
  EXPECT_EQ(r->Content, "last\n");
}

TEST_F(FilesystemTest, Base64AndChunkReads) {
  Boot();
  // 16777216 bytes is 16 MiB, the largest size that is still answered; one byte more is refused
  // and pointed to the chunk call.
  Sparse(dir_ / "cap", 16777216);
  Sparse(dir_ / "over", 16777217);
  zb::Result<domain::FileSystemReadBase64Resp> ok =
      Call<domain::FileSystemReadBase64Resp>(kCallReadBase64, domain::FileSystemReadBase64Req{(dir_ / "cap").string()});
  ASSERT_TRUE(ok);
  EXPECT_EQ(zb::Base64Decode(ok->Content)->size(), 16777216u);
  EXPECT_EQ(Err(kCallReadBase64, domain::FileSystemReadBase64Req{(dir_ / "over").string()}),
            "filesystem.read_base64: file size 16777217 exceeds 16777216 byte cap; use filesystem.read_chunk");
  // The file does not exist, yet the error is about the length: the arguments are checked before
  // the disk is touched.
  EXPECT_EQ(Err(kCallReadChunk, domain::FileSystemReadChunkReq{(dir_ / "missing").string(), 0, 0}),
            "filesystem.read_chunk: length must be positive, got 0");
  // Offset 6 skips "first ", so the data begins with "line". A million bytes are asked for and
  // 524288 come back: an overlong request is cut to 512 KiB, not refused, and a caller has to go
  // on from the Length it was given.
  auto chunk = Call<domain::FileSystemReadChunkResp>(
      kCallReadChunk, domain::FileSystemReadChunkReq{(dir_ / "cap").string(), 6, 1000000});
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->Length, 524288);
  EXPECT_EQ(zb::Base64Decode(chunk->Data)->substr(0, 5), "line\n");
  // An offset equal to the size answers an empty chunk, the natural end of a loop that adds up
  // lengths. The total is still reported.
  auto end = Call<domain::FileSystemReadChunkResp>(
      kCallReadChunk, domain::FileSystemReadChunkReq{(dir_ / "cap").string(), 16777216, 10});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Length, 0);
  EXPECT_EQ(end->Total, 16777216);
}

// Writing -----------------------------------------------------------------------

TEST_F(FilesystemTest, WriteCreatesOnlyNewFiles) {
  Boot();
  Put(dir_ / "exists.txt", "old");
  fs::create_directories(dir_ / "folder");
  // The link's target does not exist, so a check that follows links would see a free name, and the
  // write would then create target.txt through it. The link itself has to count as the existing
  // file.
  fs::create_symlink(dir_ / "target.txt", dir_ / "dangling");
  for (const char* name : {"exists.txt", "folder", "dangling"}) {
    const fs::path p = dir_ / name;
    EXPECT_EQ(Err(kCallWrite, domain::FileSystemWriteReq{p.string(), "new", false}),
              "filesystem.write: file exists: " + p.string() + ", use filesystem.edit to modify existing files");
  }
  EXPECT_EQ(Get(dir_ / "exists.txt"), "old");
  EXPECT_FALSE(fs::exists(dir_ / "target.txt"));
  // Missing parent folders are made on the way, and CRLF line ends are stored as LF.
  ASSERT_TRUE(Write(dir_ / "x" / "y" / "new.txt", "a\r\nb\r\n"));
  EXPECT_EQ(Get(dir_ / "x" / "y" / "new.txt"), "a\nb\n");
  EXPECT_EQ(Err(kCallWrite, domain::FileSystemWriteReq{"", "x", false}), "filesystem.write: path is required");
}

TEST_F(FilesystemTest, WriteBase64ReplacesKeepingTheMode) {
  Boot();
  Push({(dir_ / "root").string()});
  // Decoding comes first: the path outside the roots is not looked at.
  EXPECT_EQ(Err(kCallWriteBase64, domain::FileSystemWriteBase64Req{(dir_ / "elsewhere").string(), "YQ", false}),
            "filesystem.write_base64: invalid base64 content: illegal base64 data at input byte 0");
  EXPECT_EQ(Err(kCallWriteBase64, domain::FileSystemWriteBase64Req{"", "YQ==", false}),
            "filesystem.write_base64: path is required");
  Put(dir_ / "root" / "f.bin", "old");
  ::chmod((dir_ / "root" / "f.bin").c_str(), 0600);
  // The encoded text may hold a line break, which is ignored. The file already exists and is
  // replaced, which the plain write call would refuse, and it keeps its 0600 mode rather than
  // getting the default of a new file.
  ASSERT_TRUE(Raw(kCallWriteBase64, domain::FileSystemWriteBase64Req{"f.bin", "YWJj\nZA==", false}));
  EXPECT_EQ(Get(dir_ / "root" / "f.bin"), "abcd");
  EXPECT_EQ(fs::status(dir_ / "root" / "f.bin").permissions() & fs::perms::mask, fs::perms(0600));
  ASSERT_TRUE(Raw(kCallWriteBase64, domain::FileSystemWriteBase64Req{"sub/new.bin", "YQ==", false}));
  EXPECT_EQ(Get(dir_ / "root" / "sub" / "new.bin"), "a");
}

// Editing -----------------------------------------------------------------------

TEST_F(FilesystemTest, EditMatchCascade) {
  Boot();
  // Each row needs one more loosening of the match. In the first, LF in the old text matches CRLF
  // in the file, and the whole file is stored with LF afterwards. In the second, curly quotes
  // match the straight ones on disk, and the new text goes in with its curly quotes as sent.
  struct Case {
    std::string_view file, old_text, new_text, want;
  } cases[] = {
      {"one\r\ntwo\r\nthree\r\n", "one\ntwo", "1\n2", "1\n2\nthree\n"},
      {"say \"hi\" now\n", "say \u201chi\u201d", "say \u201cbye\u201d", "say \u201cbye\u201d now\n"},
      {"a\nb\n", "a\\nb", "x\\ny", "x\ny\n"},
      {"    if (x) {\n", "\tif (x) {", "\tif (y) {\\t", "\tif (y) {\t\n"},
  };
  int n = 0;
  // In the third row, a backslash and an "n" in the request stand for a line break, in the old and
  // the new text alike. In the fourth, a tab matches an indent of four spaces; the new text brings
  // its own tab, and its written-out "\t" becomes a real one.
  for (const Case& c : cases) {
    const fs::path p = dir_ / ("e" + std::to_string(n++));
    Put(p, c.file);
    auto r = Call<domain::FileSystemEditResp>(
        kCallEdit,
        domain::FileSystemEditReq{p.string(), std::string(c.old_text), std::string(c.new_text), false, false, false});
    ASSERT_TRUE(r) << c.old_text << ": " << r.error().Text();
    EXPECT_EQ(r->Replacements, 1);
    EXPECT_EQ(Get(p), c.want) << c.old_text;
  }
}

TEST_F(FilesystemTest, EditRefusals) {
  Boot();
  const fs::path p = dir_ / "f.txt";
  Put(p, "x = 1\ny = 2\nx = 1\nz\nw\nv\n");
  ::chmod(p.c_str(), 0640);
  auto edit = [&](std::string old_text, std::string new_text, bool all = false) {
    return Call<domain::FileSystemEditResp>(
        kCallEdit, domain::FileSystemEditReq{p.string(), old_text, new_text, all, false, false});
  };
  auto twice = edit("x = 1", "x = 3");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "filesystem.edit: old_string matches 2 times in " + p.string() +
                                      "; use replace_all to replace all occurrences. Match at lines: 1, 3");
  // Nothing in the file resembles the text, so the excerpt shows the first five of its six lines.
  auto missing = edit("nothing", "else");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "filesystem.edit: old_string not found in " + p.string() +
                                        "\nContext around expected location:\nline 1\u2502x = 1\nline 2\u2502y = 2\n"
                                        "line 3\u2502x = 1\nline 4\u2502z\nline 5\u2502w\n");
  auto all = edit("x = 1", "x = 3", true);
  ASSERT_TRUE(all);
  // Two replacements and two hunks: places that lie two lines apart are reported apart, not merged
  // into one.
  EXPECT_EQ(all->Replacements, 2);
  EXPECT_EQ(all->Hunks.size(), 2u);
  EXPECT_EQ(Get(p), "x = 3\ny = 2\nx = 3\nz\nw\nv\n");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms(0640));
  EXPECT_EQ(edit("same", "same").error().Text(), "filesystem.edit: old_string and new_string must differ");
  // The size is checked before anything is read.
  Sparse(dir_ / "huge.txt", 134217729);
  // The limit is 128 MiB, 134217728 bytes, and the file is one byte larger. The old text stands
  // right at its start, so the edit would have been found had the size not been checked first.
  EXPECT_EQ(
      Err(kCallEdit, domain::FileSystemEditReq{(dir_ / "huge.txt").string(), "first", "1st", false, false, false}),
      "filesystem.edit: file size 134217729 exceeds 128 MB limit; use filesystem.write for large files");
  // An empty old text on a missing file does not create it; making new files is left to the write
  // call.
  EXPECT_EQ(
      Err(kCallEdit, domain::FileSystemEditReq{(dir_ / "none").string(), "", "new", false, true, false}),
      "filesystem.edit: file not found: " + (dir_ / "none").string() + ", use filesystem.write to create new files");
}

// Removal -----------------------------------------------------------------------

TEST_F(FilesystemTest, RemovalPreviewsThenRemoves) {
  Boot();
  const fs::path root = dir_ / "root";
  Put(root / "file.txt", "f");
  Put(root / "tree" / "a", "");
  Put(root / "tree" / "b", "");
  Put(root / "tree" / "sub" / "c", "");
  Push({root.string()});
  auto rm = [&](const fs::path& p, bool recursive, bool confirm, bool force) {
    return Call<domain::FileSystemRmResp>(kCallRm, domain::FileSystemRmReq{p.string(), recursive, confirm, force});
  };
  // Neither confirmation nor force is set, so the call describes the removal and leaves the file.
  // A lone file is shown by its short name, while the folder below is listed with full paths.
  auto file = rm(root / "file.txt", false, false, false);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Preview);
  EXPECT_EQ(file->Removed, (std::vector<std::string>{"file.txt"}));
  EXPECT_EQ(file->Count, 1);
  EXPECT_TRUE(fs::exists(root / "file.txt"));
  const fs::path tree = root / "tree";
  auto preview = rm(tree, true, false, false);
  ASSERT_TRUE(preview);
  // The folder itself comes first, then its content in order of name with each subfolder ahead of
  // what it holds. The count of 5 includes the folder.
  EXPECT_EQ(preview->Removed, (std::vector<std::string>{tree.string(), (tree / "a").string(), (tree / "b").string(),
                                                        (tree / "sub").string(), (tree / "sub" / "c").string()}));
  EXPECT_EQ(preview->Count, 5);
  EXPECT_EQ(rm(tree, false, true, false).error().Text(),
            "rm: cannot remove '" + tree.string() + "': Is a directory (use recursive=true)");
  // Force alone removes inside the roots without a preview. The answer then names just the folder
  // that was asked for, while the count still covers the five entries that went with it.
  auto gone = rm(tree, true, false, true);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Preview);
  EXPECT_EQ(gone->Removed, (std::vector<std::string>{tree.string()}));
  EXPECT_EQ(gone->Count, 5);
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(rm(root / "none", false, true, false).error().Text(),
            "rm: cannot remove '" + (root / "none").string() + "': No such file or directory");
}

TEST_F(FilesystemTest, RemovalGuards) {
  Boot();
  const fs::path root = dir_ / "root";
  Put(root / ".git" / "objects" / "ab", "");
  Put(root / "sub" / ".hg" / "x", "");
  Put(dir_ / "out" / "x.txt", "");
  Push({root.string()});
  // Covered are the repository folder itself, a folder inside it, a file inside a nested one, an
  // allowed root, and the folder that holds the root. All flags are set, so none of them lifts the
  // protection.
  for (const fs::path& p : {root / ".git", root / ".git" / "objects", root / "sub" / ".hg" / "x", root, dir_}) {
    EXPECT_EQ(Err(kCallRm, domain::FileSystemRmReq{p.string(), true, true, true}),
              "rm: cannot remove '" + p.string() + "': protected directory")
        << p;
  }
  EXPECT_TRUE(fs::exists(root / ".git" / "objects" / "ab"));
  // Skipped where HOME is unset, empty or the volume's root. The call carries no role, so the
  // question about paths outside the roots does not come first and the protection itself is what
  // answers.
  if (const char* home = std::getenv("HOME"); home && *home && std::string(home) != "/") {
    const std::string h = util::CleanSlashPath(home);
    EXPECT_EQ(Err(kCallRm, domain::FileSystemRmReq{h, true, true, true}, ""),
              "rm: cannot remove '" + h + "': protected directory");
  }
  // Outside the roots: refused without Confirm, Force or not; removed at
  // once with it.
  const fs::path out = dir_ / "out" / "x.txt";
  EXPECT_EQ(Err(kCallRm, domain::FileSystemRmReq{out.string(), false, false, true}), Outside(kCallRm, out));
  // Outside the roots the confirmation answers the question and starts the removal in one step.
  // Inside them, a call with no flags would have got a preview first.
  auto removed = Call<domain::FileSystemRmResp>(kCallRm, domain::FileSystemRmReq{out.string(), false, true, false});
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->Preview);
  EXPECT_FALSE(fs::exists(out));
}

// Searches ----------------------------------------------------------------------

void SetTime(const fs::path& p, time_t secs) {
  // Access and change time are set alike, to whole seconds, so an order by time depends on nothing
  // but `secs`. A link would get the time itself and not pass it to its target.
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class SearchTest : public FilesystemTest {
 protected:
  zb::Result<domain::FileSystemGlobResp> Glob(std::string pattern, std::string path = {}, int maxdepth = 0,
                                              std::string exclude = {}) {
    domain::FileSystemGlobReq req;
    req.Pattern = std::move(pattern);
    req.Path = std::move(path);
    req.Maxdepth = maxdepth;
    req.Exclude = std::move(exclude);
    return Call<domain::FileSystemGlobResp>(kCallGlob, req);
  }
  std::vector<std::string> Sorted(std::string pattern, std::string path = {}, int maxdepth = 0,
                                  std::string exclude = {}) {
    auto r = Glob(std::move(pattern), std::move(path), maxdepth, std::move(exclude));
    if (!r) return {"error: " + r.error().Text()};
    // Sorted by name for the comparison, because the call answers by modification time and the
    // files of a test are made within moments of each other. The order itself is tested in
    // GlobListsNewestFirst.
    EXPECT_EQ(r->NumFiles, static_cast<std::int32_t>(r->Files.size()));
    std::sort(r->Files.begin(), r->Files.end());
    return r->Files;
  }
  zb::Result<domain::FileSystemGrepResp> Grep(domain::FileSystemGrepReq req) {
    return Call<domain::FileSystemGrepResp>(kCallGrep, req);
  }
};

using Strings = std::vector<std::string>;

TEST_F(SearchTest, GlobFastPathAndWalk) {
  Boot();
  const fs::path t = dir_ / "t";
  // Some names are traps: x.ts is a folder, because y.ts lies in it, and "[" and "a,b.txt" contain
  // characters that mean something in a pattern.
  for (const char* f : {"a.ts", "b.md", ".hidden.ts", "x.ts/y.ts", "src/c.ts", "src/sub/d.ts", "node_modules/n.ts",
                        "a,b.txt", "[", "\u00e9t\u00e9.txt", "a.txt", "d/b.txt", "d/e/c.txt"}) {
    Put(t / f, "");
  }
  fs::create_directory_symlink(t / "src", t / "srclink");
  Push({t.string()});
  // A pattern of one level lists the folder x.ts along with the files, and hidden names match a
  // star.
  EXPECT_EQ(Sorted("*.ts"), (Strings{".hidden.ts", "a.ts", "x.ts"}));
  EXPECT_EQ(Sorted("*.{ts,md}"), (Strings{".hidden.ts", "a.ts", "b.md"}));
  // The walk answers files only, so the folder x.ts is gone and y.ts inside it appears.
  // node_modules is searched unless it is excluded, and the linked folder srclink is not entered,
  // or c.ts would come twice.
  EXPECT_EQ(Sorted("**/*.ts"),
            (Strings{".hidden.ts", "a.ts", "node_modules/n.ts", "src/c.ts", "src/sub/d.ts", "x.ts/y.ts"}));
  EXPECT_EQ(Sorted("**/*.ts", "", 0, "**/node_modules"),
            (Strings{".hidden.ts", "a.ts", "src/c.ts", "src/sub/d.ts", "x.ts/y.ts"}));
  // With a path given, results are named from that path. Without one, the fixed front part of the
  // pattern becomes the folder to search, and the names start below it: "src/c.ts" here, "c.ts" on
  // the next line.
  EXPECT_EQ(Sorted("src/**", t.string()), (Strings{"src/c.ts", "src/sub/d.ts"}));
  EXPECT_EQ(Sorted("src/**"), (Strings{"c.ts", "sub/d.ts"}));
  EXPECT_EQ(Sorted("**/sub/*.ts"), (Strings{"src/sub/d.ts"}));
  // Depth counts the parts of the name: d/b.txt has two and is listed, d/e/c.txt has three and is
  // not.
  EXPECT_EQ(Sorted("**/*.txt", "", 2), (Strings{"a,b.txt", "a.txt", "d/b.txt", "\u00e9t\u00e9.txt"}));
  // Commas part the patterns and "!" takes matches away, but an escaped comma inside the braces
  // belongs to the name a,b.txt. An exclusion with nothing to take away from selects nothing, as
  // the next line shows.
  EXPECT_EQ(Sorted("*.ts,!*.spec.ts,{zz,a\\,b.txt}"), (Strings{".hidden.ts", "a,b.txt", "a.ts"}));
  EXPECT_EQ(Sorted("!*.ts"), Strings{});
  EXPECT_EQ(Sorted("{[,zz}"), Strings{"["});
  EXPECT_EQ(Sorted("{a,b"), Strings{"error: filesystem.glob: unmatched '{' in glob pattern \"{a,b\""});
  EXPECT_EQ(Err(kCallGlob, domain::FileSystemGlobReq{}), "filesystem.glob: pattern is required");
}

TEST_F(SearchTest, GlobRefusesAPatternThatStandsForTooMany) {
  Boot();
  Put(dir_ / "t" / "a.ts", "");
  Push({(dir_ / "t").string()});
  std::string wide;
  // Twenty pairs in a row stand for 2^20, over a million patterns, so the limit of 1024 has to be
  // applied before the list is built.
  for (int i = 0; i < 20; ++i) wide += "{a,b}";
  // Just one name, but inside 10000 nested braces: the depth must not exhaust the stack, and the
  // call answers with the same error as for the wide pattern.
  const std::string deep = std::string(10000, '{') + "a.ts" + std::string(10000, '}');
  for (const std::string& pattern : {wide, deep}) {
    EXPECT_EQ(Sorted(pattern), Strings{"error: filesystem.glob: glob pattern " + zb::Quote(pattern) +
                                       " expands to more than 1024 patterns"});
  }
}

TEST_F(SearchTest, GlobListsNewestFirst) {
  Boot();
  const fs::path t = dir_ / "t";
  for (const char* f : {"old.ts", "new.ts", "mid/m.ts", "same1.ts", "same2.ts"}) Put(t / f, "");
  SetTime(t / "old.ts", 1000);
  SetTime(t / "mid" / "m.ts", 2000);
  SetTime(t / "new.ts", 3000);
  SetTime(t / "same2.ts", 500);
  SetTime(t / "same1.ts", 500);
  auto r = Glob("**/*.ts", t.string());
  ASSERT_TRUE(r) << r.error().Text();
  // Newest first, across folders. The two files of equal time come in order of name, although
  // same2.ts was given its time first.
  EXPECT_EQ(r->Files, (Strings{"new.ts", "mid/m.ts", "old.ts", "same1.ts", "same2.ts"}));
}

TEST_F(SearchTest, GrepModesAndTheEmptySearchReport) {
  Boot(std::nullopt, {}, true);
  const fs::path t = dir_ / "t";
  Put(t / "src" / "b.ts", "foo here\nnothing\nfoo again\n");
  Put(t / "src" / "a.ts", "one foo\n");
  Put(t / "vendor" / "v.ts", "foo vendored\n");
  // A named pipe in the tree: opening it would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((t / "src" / "pipe").c_str(), 0644), 0);
  Push({t.string()});
  domain::FileSystemGrepReq req;
  req.Pattern = "foo";
  // vendor/v.ts also holds "foo", but a walk from the root skips that folder. The three matches
  // are one line in a.ts and two in b.ts, counted even though this mode names files only.
  auto files = Grep(req);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(files->Files, (Strings{"src/a.ts", "src/b.ts"}));
  EXPECT_EQ(files->NumMatches, 3);
  EXPECT_EQ(files->OutputMode, "files");
  req.OutputMode = "count";
  auto counts = Grep(req);
  ASSERT_TRUE(counts);
  std::map<std::string, std::int32_t> by_file;
  for (const auto& c : counts->Counts) by_file[c.File] = c.Count;
  EXPECT_EQ(by_file, (std::map<std::string, std::int32_t>{{"src/a.ts", 1}, {"src/b.ts", 2}}));
  // A folder chosen by name is searched even when the walk would skip it.
  req.OutputMode = "files";
  req.Path = "vendor";
  // Names are given from the searched folder, so the file is "v.ts" and not "vendor/v.ts". When
  // the path is itself a file, no name is left below it and the answer is ".".
  EXPECT_EQ(Grep(req)->Files, Strings{"v.ts"});
  req.Path = (t / "src" / "a.ts").string();
  EXPECT_EQ(Grep(req)->Files, Strings{"."});
  // Inverted: nothing selected and nothing reported; then an empty search
  // is the one report.
  req.Path.clear();
  // Inverted, "." selects lines without a single character, and the files have none. The answer is
  // empty, but this search must not be reported.
  req.Pattern = ".";
  req.InvertMatch = true;
  auto inverted = Grep(req);
  ASSERT_TRUE(inverted);
  EXPECT_TRUE(inverted->Files.empty());
  req.Pattern = "absent";
  req.InvertMatch = false;
  auto empty = Grep(req);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Files.empty());
  // Waits with a limit, since the report travels apart from the search's answer and may come after
  // it. Reports keep their order, so one sent by the inverted search would be popped first and
  // fail the comparison of the message.
  std::optional<domain::OracleReportDiagnosticReq> report = reports_->PopFor(wc::testing::kSafety);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Severity, "info");
  EXPECT_EQ(report->Source, "filesystem");
  EXPECT_EQ(report->Message, "grep \"absent\" in " + t.string() + ": no matches");
  EXPECT_EQ(report->CallableID, "filesystem.grep");
  EXPECT_FALSE(reports_->TryPop());
}

TEST_F(SearchTest, GrepFilterLimitsAndPatterns) {
  Boot();
  const fs::path t = dir_ / "t";
  Put(t / "src" / "a.ts", "hit 1\nhit 2\nhit 3\n");
  Put(t / "src" / "sub" / "c.ts", "hit deep\n");
  Put(t / "notes.txt", "FOO bar\nfoobar\n_`\n");
  Put(t / "long.txt", "hit before\n" + std::string(70000, 'x') + "\nhit after\n");
  Push({t.string()});
  auto grep = [&](std::string pattern, std::string glob, std::string path = {}) {
    domain::FileSystemGrepReq req;
    req.Pattern = std::move(pattern);
    req.Glob = std::move(glob);
    req.Path = std::move(path);
    return Grep(req);
  };
  // A filter that no file passes is an error with a warning text, to be told apart from files that
  // were searched and held no match. A filter made of an exclusion alone selects no file either.
  EXPECT_EQ(grep("hit", "*.md").error().Text(), "[warning] no files matched glob \"*.md\"");
  EXPECT_EQ(grep("hit", "!*.md").error().Text(), "[warning] no files matched glob \"!*.md\"");
  EXPECT_EQ(grep("hit", "*.ts")->Files, (Strings{"src/a.ts", "src/sub/c.ts"}));
  // With a path, the filter applies to the name from there and src/sub/c.ts does not fit. Without
  // one, "src" becomes the searched folder and "*.ts" alone remains as the filter, which matches
  // at any depth.
  EXPECT_EQ(grep("hit", "src/*.ts", t.string())->Files, Strings{"src/a.ts"});
  EXPECT_EQ(grep("hit", "src/*.ts")->Files, (Strings{"a.ts", "sub/c.ts"}));
  // A line over 64 KiB ends its file.
  EXPECT_EQ(grep("hit (before|after)", "")->NumMatches, 1);
  domain::FileSystemGrepReq word;
  word.Pattern = "foo";
  word.WordRegexp = true;
  word.IgnoreCase = true;
  word.OutputMode = "content";
  auto w = Grep(word);
  ASSERT_TRUE(w);
  // "FOO bar" matches by ignoring case, while "foobar" falls to the word rule, as "foo" does not
  // end at a word boundary there.
  ASSERT_EQ(w->Matches.size(), 1u);
  EXPECT_EQ(w->Matches[0].Content, "FOO bar");
  domain::FileSystemGrepReq punct;
  punct.Pattern = "^[[:punct:]]+$";
  punct.OutputMode = "content";
  auto p = Grep(punct);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Matches.size(), 1u);
  EXPECT_EQ(p->Matches[0].Line, 3);
  domain::FileSystemGrepReq limited;
  limited.Pattern = "hit";
  limited.Path = (t / "src" / "a.ts").string();
  limited.HeadLimit = 3;
  auto l = Grep(limited);
  ASSERT_TRUE(l);
  // The file has exactly three hits and the limit is three, so the mark says that the limit was
  // reached and not that more hits exist.
  EXPECT_TRUE(l->Truncated);
  EXPECT_EQ(l->NumMatches, 3);
  limited.OutputMode = "content";
  limited.HeadLimit = 0;
  limited.Context = 1;
  auto ctx = Grep(limited);
  ASSERT_TRUE(ctx);
  std::vector<std::int32_t> lines;
  for (const auto& m : ctx->Matches) lines.push_back(m.Line);
  EXPECT_EQ(lines, (std::vector<std::int32_t>{1, 2, 1, 2, 3, 2, 3}));
  EXPECT_EQ(ctx->NumMatches, 7);
  EXPECT_FALSE(ctx->Truncated);
  // Only the front of the message is compared; what follows is the pattern engine's own wording.
  EXPECT_TRUE(grep("(", "").error().Text().starts_with("filesystem.grep: invalid pattern: "));
  // Each line is tested alone, so a text anchor holds at every line; a
  // carriage return inside a line is a line break to the pattern.
  Put(t / "anchors.md", "x\nfoo\nbar\r\na\rb\n");
  for (const char* pattern : {"\\Afoo", "^foo$", "bar\\z", "(?m)^b$", "a\nb"}) {
    auto r = grep(pattern, "*.md");
    ASSERT_TRUE(r) << pattern;
    EXPECT_EQ(r->NumMatches, 1) << pattern;
  }
}

}  // namespace
}  // namespace quillnest::filesystem
