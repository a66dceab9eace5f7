// The status queries, the bundle component listing and the caller identity
// resolution, over tables filled by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/actor/appmanager/impl.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/testing/nice_context.h"

namespace quillnest::appmanager {
namespace {

domain::AppDependency Dep(std::string id) {
  domain::AppDependency d;
  d.ID = std::move(id);
  return d;
}

domain::AppManifest Manifest(std::string id, std::vector<domain::AppDependency> deps = {}) {
  domain::AppManifest m;
  m.ID = std::move(id);
  // Built from `m.ID` because `id` has been moved from by now.
  m.Name = "Name of " + m.ID;
  m.Runtime = "zarvo";
  m.Dependencies = std::move(deps);
  return m;
}

domain::AppBundle Bundle(std::string title) {
  domain::AppBundle b;
  b.Title = std::move(title);
  return b;
}

class QueriesTest : public ::testing::Test {
 protected:
  // Fills the tables directly, without the handlers. No `state_text` leaves the app without a
  // record, while "" makes a record with a blank state. The manifest goes into both tables because
  // `List` and `Get` read `apps` and the bundle listing reads `records`.
  void Add(domain::AppManifest m, std::optional<std::string> state_text = "running") {
    impl_.apps[m.ID] = m;
    if (state_text) {
      state::AppRecord r;
      r.Manifest = m;
      r.State = *state_text;
      impl_.records[m.ID] = r;
    }
  }
  std::vector<std::string> IDs() {
    std::vector<std::string> out;
    for (const auto& s : impl_.List().Items) out.push_back(s.ID);
    return out;
  }
  Actor::Impl impl_;
};

// Added as b, a, c, so the expected order cannot come from the order of insertion.
TEST_F(QueriesTest, EmptyListAndByteOrder) {
  EXPECT_TRUE(impl_.List().Items.empty());
  Add(Manifest("b"));
  Add(Manifest("a"));
  Add(Manifest("c"));
  EXPECT_EQ(IDs(), (std::vector<std::string>{"a", "b", "c"}));
}

// The two tables may disagree. A manifest without a record is still listed, while a record without
// a manifest is neither listed nor found, since both queries start from `apps`.
TEST_F(QueriesTest, RecordAndManifestMismatches) {
  Add(Manifest("no.record"), std::nullopt);
  Add(Manifest("blank.state"), "");
  state::AppRecord orphan;
  orphan.Manifest = Manifest("no.manifest");
  impl_.records["no.manifest"] = orphan;
  EXPECT_EQ(IDs(), (std::vector<std::string>{"blank.state", "no.record"}));
  auto no_record = impl_.Get("no.record");
  ASSERT_TRUE(no_record);
  // A missing record and a blank state are reported alike, as "registered".
  EXPECT_EQ(no_record->Status.State, "registered");
  EXPECT_EQ(no_record->Status.Name, "Name of no.record");
  EXPECT_EQ(impl_.Get("blank.state")->Status.State, "registered");
  auto missing = impl_.Get("no.manifest");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), R"(appmanager: app "no.manifest" not found)");
}

// The blank entry and the unsorted order are there to show that `Permissions` passes through
// unchanged while `GrantedCapabilities` is filtered and sorted.
TEST_F(QueriesTest, GrantedCapabilitiesAreTheSortedNonEmptyPermissions) {
  domain::AppManifest m = Manifest("a");
  m.Permissions = {"fs.read", "", "app.state"};
  Add(m);
  const domain::AppStatus s = impl_.List().Items.at(0);
  EXPECT_EQ(s.GrantedCapabilities, (std::vector<std::string>{"app.state", "fs.read"}));
  EXPECT_EQ(s.Permissions, (std::vector<std::string>{"fs.read", "", "app.state"}));
}

// "x" depends on itself and "a" names it twice, the two cases that could add a wrong or repeated
// dependent. `List` and `DependentsOf` work the dependents out separately, so both are checked.
TEST_F(QueriesTest, DependentsAreListedOnceSortedAndNeverTheAppItself) {
  Add(Manifest("x", {Dep("x")}));
  Add(Manifest("b", {Dep("x")}));
  Add(Manifest("a", {Dep("x"), Dep("x")}));
  Add(Manifest("lonely"));
  const auto list = impl_.List().Items;
  // The sorted ids are a, b, lonely, x, which puts "x" at index 3.
  EXPECT_EQ(list.at(3).ID, "x");
  EXPECT_EQ(list.at(3).Dependents, (std::vector<std::string>{"a", "b"}));
  // The dependency of "x" on itself still shows among its dependencies; it is missing from the
  // dependents alone.
  EXPECT_EQ(list.at(3).Dependencies.size(), 1u);
  EXPECT_EQ(impl_.Get("x")->Status.Dependents, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(impl_.DependentsOf("lonely").empty());
}

// "running" and "active" count as live, "stopped" does not. Three apps share the title "Files",
// and the app id within the card id keeps their cards apart. The apps are added out of order to
// show that the listing sorts them.
TEST_F(QueriesTest, BundleCardsOfRunningAppsOnly) {
  domain::AppManifest a = Manifest("a");
  a.Bundles = {Bundle("Files")};
  domain::AppManifest b = Manifest("b");
  b.Bundles = {Bundle("Files")};
  domain::AppManifest stopped = Manifest("c");
  stopped.Bundles = {Bundle("Files")};
  domain::AppManifest active = Manifest("d");
  active.Bundles = {Bundle("Notes")};
  Add(b);
  Add(a);
  Add(stopped, "stopped");
  Add(active, "active");
  std::vector<std::string> ids;
  for (const auto& d : impl_.AppBundleDescriptors()) ids.push_back(d.Ref.CardID);
  EXPECT_EQ(ids, (std::vector<std::string>{"app-bundle:a:files", "app-bundle:b:files", "app-bundle:d:notes"}));
  auto got = impl_.ComponentGet("app-bundle:b:files");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Component.Title, "Files");
  // The card of the stopped app: its record and bundle exist, yet the lookup treats the id as
  // unknown.
  auto unknown = impl_.ComponentGet("app-bundle:c:files");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().Text(),
      R"(appmanager: component "app-bundle:c:files" not found (app bundles are virtual: the id exists only while its app artifact is loaded))");
}

// Counts writes into a file store.
class NullCountingStore final : public persist::Persist {
 public:
  persist::Status Delete(std::string_view) override { return {}; }
  // Reports success and leaves the value as it was.
  persist::Status Load(std::string_view, persist::ValueRef) override { return {}; }
  persist::Status Save(std::string_view, persist::ConstValueRef) override {
    ++saves;
    return {};
  }
  int saves = 0;
};

// The first 64 entries cause one write. The next 30 are pending when `SaveState` writes them,
// which is the second. If the count went on from 30, the 34th entry after that would write again;
// the test expects 63 without a write and the third one at the 64th.
TEST(AuditTest, SixtyFourAppendsWriteOnceAndAWriteBetweenRestartsTheCount) {
  persist::testing::TempDir dir;
  auto store = std::make_shared<NullCountingStore>();
  Actor::Impl impl;
  impl.actor_id = "0000000000000000000000000000a99a";
  impl.options.opened = store;
  impl.options.key_file = dir / "k";
  for (int i = 0; i < 64; ++i) impl.AuditLifecycle("app", "register", "r");
  EXPECT_EQ(store->saves, 1);
  for (int i = 0; i < 30; ++i) impl.AuditLifecycle("app", "register", "r");
  ASSERT_TRUE(impl.SaveState());
  EXPECT_EQ(store->saves, 2);
  for (int i = 0; i < 63; ++i) impl.AuditLifecycle("app", "register", "r");
  EXPECT_EQ(store->saves, 2);
  impl.AuditLifecycle("app", "register", "r");
  EXPECT_EQ(store->saves, 3);
}

// "gone" is not in `apps`, so there is no manifest to take a runtime from. The entry is still
// recorded, with its action under `Callable`.
TEST(AuditTest, ALifecycleEntryOfARemovedAppHasNoRuntimeButATime) {
  Actor::Impl impl;
  impl.apps["kept"] = Manifest("kept");
  impl.AuditLifecycle("kept", "register", "registered");
  impl.AuditLifecycle("gone", "unregister", "removed");
  const auto records = impl.audit.Ordered();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Runtime, "zarvo");
  EXPECT_EQ(records[1].Runtime, "");
  EXPECT_EQ(records[1].Callable, "unregister");
  EXPECT_TRUE(records[1].Allowed);
  EXPECT_FALSE(records[1].Time.IsZero());
}

TEST(ExportKeyTest, MadeOnceStoredAndKept) {
  persist::testing::TempDir dir;
  auto store = std::make_shared<NullCountingStore>();
  Actor::Impl impl;
  impl.actor_id = "0000000000000000000000000000a99a";
  impl.options.opened = store;
  impl.options.key_file = dir / "k";
  impl.export_sig_key = "not a key";  // what an older document may hold
  auto first = impl.ExportSigningKey();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 64u);
  // Replacing the unusable value costs one write. The second call must return the same bytes and
  // leave the count at one, which shows that the key is kept and not made again.
  EXPECT_EQ(store->saves, 1);
  auto again = impl.ExportSigningKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store->saves, 1);
}

// The dependency is put into `records` alone, which is enough for its bundles to be found.
TEST(AuthManifestTest, BundlePermissionsBecomeCallablePermissions) {
  Actor::Impl impl;
  state::AppRecord dep;
  dep.Manifest = Manifest("dep");
  domain::AppBundle files = Bundle("Files");
  domain::AppBundleTool read;
  read.CallableID = "read";
  files.Tools = {read};
  dep.Manifest.Bundles = {files};
  impl.records["dep"] = dep;
  domain::AppManifest m = Manifest("app", {Dep("dep")});
  // "fs.read" passes through as it is. "plugin.dep.files" names the bundle titled "Files" of "dep"
  // and is replaced by a permission for the callable of its one tool, "plugin.dep.read".
  m.Permissions = {"fs.read", "plugin.dep.files"};
  auto auth = impl.LoadAuthManifest(m);
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(auth->Permissions, (std::vector<std::string>{"fs.read", "plugin.dep.read"}));
  EXPECT_EQ(auth->ID, "app");
  // No record exists for "gone", so its bundle permission cannot be resolved and the load fails.
  m.Permissions = {"plugin.gone.x"};
  m.Dependencies = {Dep("gone")};
  EXPECT_FALSE(impl.LoadAuthManifest(m));
}

TEST(AppLockTest, OneHolderPerAppAndASecondReleaseDoesNothing) {
  Actor::Impl impl;
  std::function<void()> release = impl.LockApp("a");
  std::atomic<bool> taken{false};
  std::function<void()> second;
  // Has to wait in `LockApp` until the main thread releases "a". It stores its own release
  // function in `second`, which the main thread touches after the join.
  std::thread waiter([&] {
    second = impl.LockApp("a");
    taken = true;
  });
  // Taken while "a" is held: with one lock for all apps this line would block for good.
  std::function<void()> other = impl.LockApp("b");  // another app's lock is its own
  other();
  // Holds whichever thread runs first, since "a" has not been released yet.
  EXPECT_FALSE(taken.load());
  release();
  // By now the waiter may already hold the lock, so a release that acted twice would free someone
  // else's hold.
  release();
  waiter.join();
  EXPECT_TRUE(taken.load());
  // Still held by the waiter: the doubled release did not free it.
  std::atomic<bool> third_taken{false};
  // Tries the lock while the waiter's hold is still in place. If the doubled release had freed it,
  // this thread could get through before `second` is called.
  std::thread third([&] {
    std::function<void()> r = impl.LockApp("a");
    third_taken = true;
    r();
  });
  EXPECT_FALSE(third_taken.load());
  second();
  third.join();
  EXPECT_TRUE(third_taken.load());
}

TEST(FreeAgentTest, BoundUnderTheAppsStarKeyAndUnbound) {
  Actor::Impl impl;
  domain::AppManifest m = Manifest("app");
  domain::AppAgentBinding binding;
  domain::FreeAgentBinding fa;
  fa.AllowCreate = true;
  fa.AgentKinds = {"coder"};
  binding.FreeAgent = fa;
  m.AgentBinding = binding;
  impl.BindFreeAgentPolicy(m);
  ASSERT_TRUE(impl.free_agent.contains(FreeAgentKey("app", "*")));
  // The key has a zero byte between its parts. The length of 5 (three letters, the zero byte and
  // the star) is given because a string built from the bare literal would stop at "app".
  EXPECT_EQ(FreeAgentKey("app", "*"), std::string("app\0*", 5));
  // A reference into the map, so it must not be used after the unbind below removes the entry.
  const appbinding::FreeAgentPolicy& p = impl.free_agent.at(FreeAgentKey("app", "*"));
  EXPECT_TRUE(p.Allows("create", "coder"));
  EXPECT_FALSE(p.Allows("create", "other"));
  impl.UnbindFreeAgentPolicy(m);
  EXPECT_TRUE(impl.free_agent.empty());
}

// The two ids differ in case alone, which is enough for a miss; the error repeats the id as it was
// asked for.
TEST(CallableTest, ExactIDOnly) {
  domain::AppManifest m = Manifest("notes");
  domain::AppCallableDescriptor c;
  c.ID = "add_note";
  m.Callables = {c};
  EXPECT_TRUE(LookupCallable(m, "add_note"));
  auto miss = LookupCallable(m, "Add_Note");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Text(), R"(appmanager: callable "Add_Note" not found in app "notes")");
}

// A handler's context with a chosen runtime identity and nothing to call.
class CallerContext final : public wendrel::actor::ForwardingContext {
 public:
  // Calls other than `Identity` go on to a nice mock, which answers unexpected ones with default
  // values and no warning.
  explicit CallerContext(wendrel::id::Identity who)
      : ForwardingContext(wendrel::actor::testing::NewNiceMockContext()), who_(std::move(who)) {}
  wendrel::id::Identity Identity() override { return who_; }

 private:
  wendrel::id::Identity who_;
};

// All rows claim agent "B", role "admin", project "P" and workspace "W". A subject "A" replaces
// "B", and a blank subject leaves it. The workspace goes when the runtime gives an identity and
// stays when it gives none, and in that last case the claimed role is dropped.
TEST(CallerTest, TheRuntimeIdentityDecides) {
  const struct {
    std::string name;
    wendrel::id::Identity identity;
    CallerIdentity want;
  } cases[] = {
      {"subject and role",
       {wendrel::id::IdentityKind::kToken, "A", wendrel::id::Role("agent")},
       {"A", "agent", "P", ""}},
      {"role only", {wendrel::id::IdentityKind::kToken, "", wendrel::id::Role("agent")}, {"B", "agent", "P", ""}},
      // A claimed role is no identity: without one from the runtime it goes.
      {"none", {}, {"B", "", "P", "W"}},
  };
  for (const auto& c : cases) {
    auto ctx = std::make_shared<CallerContext>(c.identity);
    const CallerIdentity got = ResolveCallerWorkspace(ctx, "B", "admin", "P", "W");
    EXPECT_EQ(got.AgentID, c.want.AgentID) << c.name;
    EXPECT_EQ(got.Role, c.want.Role) << c.name;
    EXPECT_EQ(got.ProjectID, c.want.ProjectID) << c.name;
    EXPECT_EQ(got.WorkspaceID, c.want.WorkspaceID) << c.name;
  }
  // A missing context must end like the "none" row: no role, and the workspace kept.
  const CallerIdentity no_ctx = ResolveCallerWorkspace(nullptr, "B", "admin", "P", "W");
  EXPECT_EQ(no_ctx.Role, "");
  EXPECT_EQ(no_ctx.WorkspaceID, "W");
}

}  // namespace
}  // namespace quillnest::appmanager
