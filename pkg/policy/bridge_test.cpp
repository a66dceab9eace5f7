#include "pkg/policy/bridge.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/user/testing/booted_user.h"
#include "pkg/actor/user/user.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/gateway/server.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::policy {
namespace {

namespace zb = zarvo::base;
namespace wt = wendrel::app::testing;
using domain::PermissionEntry;
using wendrel::id::Role;

std::vector<PermissionEntry> DefaultEntries() { return user::DefaultPermissionMatrix().Entries; }

// Whether `role` may call `call_id` under `rules`.
bool Allowed(const std::vector<Policy>& rules, std::string_view role, std::string_view call_id) {
  wendrel::service::DefaultPolicyStore store;
  (void)store.Reload(rules);
  const wendrel::service::PolicyCheckResult r = store.Evaluate(Role(role), call_id);
  return !r.Found || r.Allow;
}

TEST(MatrixDenyRules, DefaultMatrixGivesOneRulePerDeniedScope) {
  const std::vector<Policy> rules = MatrixDenyRules(DefaultEntries());
  std::map<std::string, int> per_role;
  for (const Policy& p : rules) {
    EXPECT_FALSE(p.Allow);
    ++per_role[p.Role.Text()];
  }
  // The viewer is denied every scope but those of reading projects; the
  // operator every change but shell commands and agents.
  // The glasses are denied every scope.
  EXPECT_EQ(rules.size(), 203u);
  EXPECT_EQ(per_role, (std::map<std::string, int>{{"developer", 3}, {"viewer", 62}, {"operator", 54}, {"glass", 84}}));
  // Actions in byte order, scopes in table order.
  EXPECT_EQ(rules[0].Scope, "workspace.add_mount");
  EXPECT_EQ(rules[1].Scope, "workspace.remove_mount");

  // An action outside the table stands for itself; true actions add nothing.
  const std::vector<Policy> custom =
      MatrixDenyRules({PermissionEntry{.Role = "r", .Actions = {{"files.sync", false}, {"files.read", true}}}});
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].Scope, "files.sync");
}

// What each role of the default matrix reaches from the gateway: the cell's
// deny rules and the gateway's effect check together. The rows follow what
// the README promises of each role: a viewer reads and changes nothing but
// its own sign-in and page; an operator drives agents and runs commands; a
// developer changes projects, files and settings but mounts nothing; the
// administrator reaches everything.
TEST(MatrixRules, EachRoleReachesWhatItsDescriptionPromises) {
  wendrel::service::DefaultPolicyStore store;
  ASSERT_TRUE(store.Reload(MatrixRules(DefaultEntries())));
  auto reaches = [&](std::string_view role, std::string_view call_id, std::string_view effect) {
    const wendrel::service::PolicyCheckResult r = store.Evaluate(Role(role), call_id);
    if (r.Found && !r.Allow) return false;
    return static_cast<bool>(wendrel::gateway::CheckEffect(&store, role, call_id, effect));
  };
  struct Row {
    std::string_view call_id, effect;
    bool admin, developer, operator_, viewer;
  };
  const Row rows[] = {
      {"project.read", "none", true, true, true, true},
      {"project.git_log", "", true, true, true, true},
      {"project.write", "mutating", true, true, false, false},
      {"project.shell_exec", "irreversible", true, true, true, false},
      {"workspace.add_mount", "mutating", true, false, false, false},
      {"workspace.create_agent", "mutating", true, true, false, false},
      {"chat_submit", "irreversible", true, true, true, false},
      {"message_list", "none", true, true, true, true},
      {"task_create", "none", true, true, true, false},
      {"open_global_browser", "none", true, true, true, false},
      {"shell.exec", "irreversible", true, true, true, false},
      {"shell.session_open", "irreversible", true, true, true, false},
      {"filesystem.read", "none", true, true, true, true},
      {"filesystem.write", "mutating", true, true, false, false},
      {"websearch.download", "mutating", true, true, false, false},
      {"aimanager.provider_configure", "mutating", true, true, false, false},
      {"voice.set_notify_config", "mutating", true, true, false, false},
      {"browsermanager.open_global", "irreversible", true, true, false, false},
      {"pluginhost.plugin_dom_put", "mutating", true, true, false, false},
      {"oracle.report_diagnostic", "mutating", true, true, false, false},
      {"interfacemanager.report_interaction", "mutating", true, true, false, false},
      {"sshmanager.shell_open", "irreversible", true, true, false, false},
      {"user.auth_refresh", "mutating", true, true, true, true},
      {"user.create", "mutating", true, false, false, false},
      {"user.permission_update", "mutating", true, false, false, false},
      {"workspace.ui_save_layout", "reversible", true, true, true, true},
      {"workspace.preferences_save", "mutating", true, true, false, false},
      // Model use spends the user's credit: the roles that drive agents
      // have it, a viewer does not; reading how the models stand is open.
      {"aiaggregator.dispatch", "mutating", true, true, true, false},
      {"aiaggregator.summarize", "mutating", true, true, true, false},
      {"aiaggregator.intent", "mutating", true, true, true, false},
      {"aiaggregator.tool_judge", "mutating", true, true, true, false},
      {"aiaggregator.probe_tokens", "mutating", true, true, true, false},
      {"aiaggregator.status", "none", true, true, true, true},
      {"complete_message", "mutating", true, true, true, false},
      {"voice.synthesize", "mutating", true, true, true, false},
      {"voice.recognize", "mutating", true, true, true, false},
      {"websearch.search", "mutating", true, true, true, false},
      {"websearch.fetch", "none", true, true, true, true},
      // A call no action names: the administrator's alone.
      {"newservice.do_something", "", true, false, false, false},
      {"newservice.read_something", "none", true, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.call_id));
    EXPECT_EQ(reaches("admin", r.call_id, r.effect), r.admin);
    EXPECT_EQ(reaches("developer", r.call_id, r.effect), r.developer);
    EXPECT_EQ(reaches("operator", r.call_id, r.effect), r.operator_);
    EXPECT_EQ(reaches("viewer", r.call_id, r.effect), r.viewer);
    // A role the matrix does not name reaches no changing call.
    if (r.effect != "none") {
      EXPECT_FALSE(reaches("guest", r.call_id, r.effect));
    }
  }
}

TEST(MatrixRules, DenyByDefault) {
  const std::vector<Policy> loaded = MatrixRules(DefaultEntries());
  const std::vector<Policy> before = DefaultDenyRules();
  const std::vector<Policy> mixed = MatrixRules({
      PermissionEntry{.Role = "half", .Actions = {{"workspace.mount", true}, {"workspace.unmount", false}}},
      PermissionEntry{.Role = "", .Actions = {{"project.shell_exec", false}}},
      PermissionEntry{.Role = "admin", .Actions = {{"project.shell_exec", true}}},
  });
  struct Case {
    std::string name;
    const std::vector<Policy>* rules;
    std::string role;
    std::string call_id;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"admin may do everything", &loaded, "admin", "workspace.create", true},
      {"admin invokes agents", &loaded, "admin", "agent.chat_submit", true},
      {"viewer may not invoke agents", &loaded, "viewer", "agent.chat_submit", false},
      {"nor may a role below viewer", &loaded, "viewer.guest", "agent.chat_submit", false},
      {"developer may not mount", &loaded, "developer", "workspace.add_mount", false},
      {"developer creates workspaces", &loaded, "developer", "workspace.create", true},
      {"operator runs shell commands", &loaded, "operator", "project.shell_exec", true},
      {"operator may not write", &loaded, "operator", "project.edit", false},
      {"viewer reads projects", &loaded, "viewer", "project.read", true},
      {"and searches them", &loaded, "viewer", "project.grep", true},
      {"and walks their concept tree", &loaded, "viewer", "project.wiki_get_concept_tree", true},
      {"which anonymous callers may not", &loaded, "anonymous", "project.wiki_get_concept_tree", false},
      {"viewer may not import archives", &loaded, "viewer", "project.archive_import", false},
      {"nor commit", &loaded, "viewer", "project.git_commit", false},
      {"nor set git config", &loaded, "viewer", "project.git_config_set", false},
      {"operator may not commit", &loaded, "operator", "project.git_commit", false},
      {"developer commits", &loaded, "developer", "project.git_commit", true},
      {"anonymous callers read nothing", &loaded, "anonymous", "project.read", false},
      {"anonymous callers are refused", &loaded, "anonymous", "workspace.create", false},
      {"peers are refused", &loaded, "peer.remote", "agent.chat_submit", false},
      {"the runtime's actors keep their rights", &loaded, "system", "project.write", true},
      {"agents keep theirs", &loaded, "agent", "agent.invoke_tool", true},
      {"ungoverned calls stay open", &loaded, "anonymous", "user.auth_login", true},
      {"before loading, admin is refused", &before, "admin", "workspace.create", false},
      {"before loading, system is not", &before, "system", "workspace.create", true},
      {"before loading, ungoverned calls stay open", &before, "viewer", "user.list", true},
      {"a shared scope stays denied when one action denies it", &mixed, "half", "workspace.remove_mount", false},
      {"the other scope of the allowed action is open", &mixed, "half", "workspace.add_mount", true},
      {"an action a named role leaves out stays denied", &mixed, "half", "workspace.create", false},
      {"an entry without a role denies to named roles", &mixed, "admin", "project.shell_exec", false},
      {"and to the runtime's actors", &mixed, "system", "project.shell_exec", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Allowed(*c.rules, c.role, c.call_id), c.allowed) << c.name;
}

// The application with the user accounts service, and a host over it whose
// service can be hidden.
struct World {
  explicit World(const std::string& dir) {
    user::Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = "user"};
    o.jwt = auth::JWTConfig{.Secret = std::string(64, 's'), .Issuer = "quillnest"};
    o.on_permissions_changed = [notify = notify] {
      if (auto bridge = notify->lock()) bridge->Notify();
    };
    booted = std::make_unique<user::testing::BootedUser>(o);
    app = booted->booted.app;
    ref = booted->user;
    session = *app->SpawnGatewaySession("client");
  }

  // Holds the application weakly and the flag shared, as the runtime's host
  // does: a reload still running when a test ends must not reach into the
  // world the test has already torn down.
  class Host final : public StoreHost {
   public:
    explicit Host(World& w) : app_(w.app), hidden_(w.hidden) {}
    wendrel::actor::RefPtr LookupService(std::string_view name) override {
      std::shared_ptr<wendrel::app::App> app = app_.lock();
      return hidden_->load() || !app ? nullptr : app->LookupService(name);
    }
    std::shared_ptr<wendrel::service::PolicyStore> PolicyStore() override {
      std::shared_ptr<wendrel::app::App> app = app_.lock();
      return app ? app->PolicyStore() : nullptr;
    }

   private:
    std::weak_ptr<wendrel::app::App> app_;
    std::shared_ptr<std::atomic<bool>> hidden_;
  };

  bool Allowed(std::string_view role, std::string_view call_id) {
    const auto r = app->PolicyStore()->Evaluate(Role(role), call_id);
    return !r.Found || r.Allow;
  }
  zb::Status UpdateMatrix(PermissionEntry entry) {
    std::vector<wendrel::message::Headers> headers = {
        {{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
    auto v = app->InvokeAsCaller(session, ref, user::kCallPermissionUpdate,
                                 domain::PermissionUpdateReq{.Role = entry.Role, .Actions = entry.Actions}, headers)
                 ->Final(wendrel::concurrency::Background());
    if (!v) return zb::Fail(v.error());
    return {};
  }

  std::shared_ptr<std::weak_ptr<Bridge>> notify = std::make_shared<std::weak_ptr<Bridge>>();
  std::shared_ptr<std::atomic<bool>> hidden = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<user::testing::BootedUser> booted;
  std::shared_ptr<wendrel::app::App> app;
  wendrel::actor::RefPtr ref;
  wendrel::actor::RefPtr session;
};

TEST(Bridge, DeniesUntilLoadedRetriesAndFollowsEveryChange) {
  persist::testing::TempDir tmp;
  World w(tmp.path());
  *w.hidden = true;  // the service is not there yet
  std::shared_ptr<Bridge> bridge =
      Bridge::New(std::make_shared<World::Host>(w),
                  Bridge::Options{.retry = std::chrono::milliseconds(20), .log = [](auto, auto, auto, auto) {}});
  *w.notify = bridge;
  bridge->Start();
  EXPECT_FALSE(w.Allowed("admin", "workspace.create"));  // at once, before any load
  EXPECT_FALSE(w.Allowed("viewer", "agent.chat_submit"));

  *w.hidden = false;
  ASSERT_TRUE(wt::Eventually([&] { return bridge->Loads() >= 1; }));
  EXPECT_TRUE(w.Allowed("admin", "workspace.create"));
  EXPECT_FALSE(w.Allowed("viewer", "agent.chat_submit"));

  // A change made inside the system, not through the gateway, still reaches
  // the store.
  ASSERT_TRUE(w.UpdateMatrix(PermissionEntry{.Role = "viewer", .Actions = {{"agent.invoke", true}}}));
  EXPECT_TRUE(wt::Eventually([&] { return w.Allowed("viewer", "agent.chat_submit"); }));
  bridge->Stop();
}

TEST(Bridge, ANoticeDoesNotWaitForAPendingRetry) {
  persist::testing::TempDir tmp;
  World w(tmp.path());
  *w.hidden = true;  // the first load fails and waits for its retry
  std::shared_ptr<Bridge> bridge =
      Bridge::New(std::make_shared<World::Host>(w),
                  Bridge::Options{.retry = std::chrono::hours(1), .log = [](auto, auto, auto, auto) {}});
  *w.notify = bridge;
  bridge->Start();
  ASSERT_FALSE(w.Allowed("admin", "workspace.create"));
  *w.hidden = false;
  // The accounts service announces its matrix as it starts: the load comes
  // now, not an hour later.
  bridge->Notify();
  ASSERT_TRUE(wt::Eventually([&] { return bridge->Loads() >= 1; }));
  EXPECT_TRUE(w.Allowed("admin", "workspace.create"));
  bridge->Stop();
}

TEST(Bridge, AStartAfterStopDoesNothing) {
  // A boot that ends before its actors start stops the bridge before the
  // start job runs; that late start must neither load nor listen.
  persist::testing::TempDir tmp;
  World w(tmp.path());
  std::shared_ptr<Bridge> bridge =
      Bridge::New(std::make_shared<World::Host>(w),
                  Bridge::Options{.retry = std::chrono::milliseconds(20), .log = [](auto, auto, auto, auto) {}});
  ASSERT_TRUE(w.app->PolicyStore()->Reload({}));
  ASSERT_TRUE(w.Allowed("admin", "workspace.create"));
  bridge->Stop();
  bridge->Start();
  MatrixChanged();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bridge->Loads(), 0u);
  EXPECT_TRUE(w.Allowed("admin", "workspace.create")) << "the store's rules were replaced";
}

TEST(Bridge, MatrixChangedReachesTheStartedBridgesOnly) {
  persist::testing::TempDir tmp;
  World w(tmp.path());
  std::shared_ptr<Bridge> bridge =
      Bridge::New(std::make_shared<World::Host>(w),
                  Bridge::Options{.retry = std::chrono::milliseconds(20), .log = [](auto, auto, auto, auto) {}});
  MatrixChanged();  // not started: nothing to reach
  EXPECT_EQ(bridge->Loads(), 0u);
  bridge->Start();
  ASSERT_TRUE(wt::Eventually([&] { return bridge->Loads() >= 1; }));
  ASSERT_TRUE(w.Allowed("admin", "workspace.create"));

  // The store loses the matrix behind the bridge's back; the signal brings
  // it back.
  ASSERT_TRUE(w.app->PolicyStore()->Reload(DefaultDenyRules()));
  MatrixChanged();
  EXPECT_TRUE(wt::Eventually([&] { return w.Allowed("admin", "workspace.create"); }));
  // The store holds the matrix a moment before the reload counts itself.
  ASSERT_TRUE(wt::Eventually([&] { return bridge->Loads() >= 2; }));

  bridge->Stop();
  const std::uint64_t loads = bridge->Loads();
  ASSERT_TRUE(w.app->PolicyStore()->Reload(DefaultDenyRules()));
  MatrixChanged();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(bridge->Loads(), loads) << "a stopped bridge no longer listens";
  EXPECT_FALSE(w.Allowed("admin", "workspace.create"));
}

TEST(ReloadPolicyStoreFromUser, MissingServiceLeavesTheStoreAlone) {
  persist::testing::TempDir tmp;
  World w(tmp.path());
  *w.hidden = true;
  World::Host host(w);
  const std::uint64_t version = w.app->PolicyStore()->Version();
  zb::Status st = ReloadPolicyStoreFromUser(wendrel::concurrency::Background(), host, [](auto, auto, auto, auto) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "user service not found");
  EXPECT_EQ(w.app->PolicyStore()->Version(), version);
}

}  // namespace
}  // namespace quillnest::policy
