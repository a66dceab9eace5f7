#include "pkg/actor/aimanager/aimanager.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/aimanager/store/document.h"
#include "pkg/vault/vault.h"
#include "pkg/actor/aimanager/manager.h"
#include "pkg/actor/aimanager/testing/manager_client.h"
#include "pkg/actor/aimanager/testing/stand_in_aggregator.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/llmclient/health.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aimanager {

class ActorTestPeer {
 public:
  static Actor::Impl& State(Actor& a) { return *a.impl_; }
};

namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using persist::testing::Exists;
using persist::testing::ReadFile;
using persist::testing::TempDir;
using persist::testing::WriteFile;

using testing::DocPath;
using testing::Manager;

TEST(AIManager, WithoutADocumentStartsEmptyAndWritesTheThreeMembersAtStop) {
  TempDir tmp;
  Manager m(tmp.path());
  // Counted from 0: the one push to the automatic pool's actor at start.
  auto version = m.Call<std::int64_t>(kCallConfigVersion);
  ASSERT_TRUE(version) << version.error().Text();
  EXPECT_EQ(*version, 1);
  m.Stop();
  const std::string doc = ReadFile(DocPath(tmp));
  EXPECT_TRUE(doc.starts_with(R"({"providers":)")) << doc;
  EXPECT_NE(doc.find(R"("aggregators":{})"), std::string::npos) << doc;
  // The automatic pool's actor id, kept for the next start.
  EXPECT_NE(doc.find(R"("aggActorIDs":{"system":")"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("health"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("modelDefaults"), std::string::npos) << doc;
}

TEST(AIManager, RefusesToInitialiseWithoutAPoolActorFactory) {
  TempDir tmp;
  Options o;
  o.store = persist::PersistConfig{.Backend = "fs", .DataDir = tmp.path(), .Prefix = "aimanager"};
  o.key_file = tmp / "aimanager.key";
  Actor manager(o);
  const Status st = manager.OnInit(wendrel::actor::testing::NewNiceMockContext());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNoAggregatorFactory)) << st.error().Text();
}

// A document that cannot be read keeps the manager up failed: every call,
// a change included, answers the cause naming the file, the container lists
// it failed, and neither the change nor the stop writes over the file.
TEST(AIManager, AnUnreadableDocumentFailsTheManagerAndIsNeverWrittenOver) {
  const std::string_view unreadable[] = {R"({"providers": "not a list"})", R"({"aggregators": [1]})", "\x00\x01"};
  for (std::string_view bytes : unreadable) {
    SCOPED_TRACE(bytes);
    TempDir tmp;
    WriteFile(DocPath(tmp), std::string(bytes));
    const std::string cause_start = fmt::format("aimanager: cannot start: {} cannot be read (", DocPath(tmp));
    {
      Manager m(tmp.path());
      domain::AIManagerProviderConfigureReq add{};
      add.Name = "p";
      add.Kind = "openai";
      add.Endpoint = "http://127.0.0.1:1/v1";
      add.Models.push_back(domain::ProviderModel{.Name = "m", .MaxContextLength = 1000});
      const std::pair<std::string_view, zs::Any> calls[] = {
          {kCallConfigVersion, {}},      {kCallProviderList, {}},
          {kCallAggregatorList, {}},     {kCallProviderResolveToken, domain::AIManagerProviderResolveTokenReq{}},
          {kCallProviderConfigure, add},
      };
      for (const auto& [call_id, payload] : calls) {
        const std::string err = m.Err(call_id, payload);
        EXPECT_TRUE(err.starts_with(cause_start)) << call_id << ": " << err;
      }
      const std::vector<wendrel::actor::FailedActor> failed = m.app()->FailedActors();
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].Type, kActorType);
      EXPECT_TRUE(failed[0].Cause.Text().starts_with(cause_start)) << failed[0].Cause.Text();
      m.Stop();
    }
    EXPECT_EQ(ReadFile(DocPath(tmp)), bytes);
  }
}

TEST(AIManager, PrunesDanglingPoolsAtStartAndSealsKeysInTheClear) {
  TempDir tmp;
  WriteFile(DocPath(tmp), R"({
    "providers": [{"Name": "p", "Kind": "openai", "Endpoint": "http://x", "Models": ["m"], "AuthToken": "sk-clear"}],
    "aggregators": {"lost": {"Id": "lost", "Units": [{"aggregatorID": "gone"}]},
                    "kept": {"Id": "kept", "Name": "Kept", "Units": [{"aggregatorID": "lost"}, {"Model": "m", "ProviderName": "p"}]}},
    "aggActorIDs": {"lost": "00000000000000000000000000000001", "kept": "00000000000000000000000000000002"}
  })");
  Manager m(tmp.path());
  ASSERT_TRUE(m.Call<std::int64_t>(kCallConfigVersion));
  // Saved before the start completed, without waiting for the stop.
  std::string doc = ReadFile(DocPath(tmp));
  auto state = DecodeDocument(doc);
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->aggregators.size(), 1u);
  ASSERT_TRUE(state->aggregators.contains("kept"));
  EXPECT_EQ(state->aggregators["kept"].Units.size(), 1u);
  EXPECT_EQ(state->aggActorIDs.size(), 1u);
  // The key written in the clear by an older version is sealed now.
  EXPECT_EQ(doc.find("sk-clear"), std::string::npos);
  ASSERT_EQ(state->providers.size(), 1u);
  auto vault = KeyVault::FromFile(tmp / "aimanager.key");
  ASSERT_TRUE(vault);
  EXPECT_EQ(*(*vault)->Unseal(state->providers[0].AuthToken), "sk-clear");
}

}  // namespace
}  // namespace quillnest::aimanager

namespace quillnest::aimanager {
namespace {

using domain::AIManagerAggregatorConfigureReq;
using domain::AIManagerProviderConfigureReq;
using domain::ManualCallableUnit;
using testing::Push;
using testing::PushLog;
using testing::StandInAggregator;

AIManagerProviderConfigureReq ProviderReq(std::string name, std::vector<std::string> models, std::string key = "") {
  AIManagerProviderConfigureReq r{};
  r.Name = std::move(name);
  r.Kind = "openai";
  r.Endpoint = "http://127.0.0.1:1/v1";
  r.AuthToken = std::move(key);
  for (std::string& m : models)
    r.Models.push_back(domain::ProviderModel{.Name = std::move(m), .MaxContextLength = 1000});
  return r;
}
ManualCallableUnit Unit(std::string provider, std::string model) {
  return ManualCallableUnit{.Model = std::move(model), .ProviderName = std::move(provider)};
}
ManualCallableUnit NestedUnit(std::string id) { return ManualCallableUnit{.AggregatorID = std::move(id)}; }

TEST(AIManagerProviders, ConfigureListResolveRenameAndDelete) {
  TempDir tmp;
  Manager m(tmp.path());
  EXPECT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1"}, "sk-a"), "user"),
            R"(forbidden: requires admin role, got "user")");
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1", "m2"}, "sk-a")), "ok");
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("B", {"x"})), "ok");
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{.ID = "p", .Name = "P", .Units = {Unit("A", "m1"), Unit("A", "m2")}}),
            "ok");

  std::vector<domain::Provider> list = m.Providers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].AuthToken, "********");
  EXPECT_TRUE(list[0].HasAuthToken);
  EXPECT_FALSE(list[1].HasAuthToken);
  EXPECT_EQ(list[0].Models[0].Modality, "chat");

  // An update with an empty key keeps the stored one; the model list is
  // taken as sent, so the pool loses its unit of m2.
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1"})), "ok");
  auto token = m.Call<domain::AIManagerProviderResolveTokenResp>(kCallProviderResolveToken,
                                                                 domain::AIManagerProviderResolveTokenReq{"A"});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->AuthToken, "sk-a");
  EXPECT_EQ(m.Get("p").Units.size(), 1u);

  // Renames: onto a used name is refused; otherwise the pool units follow.
  AIManagerProviderConfigureReq rename = ProviderReq("B", {"m1"});
  rename.PreviousName = "A";
  EXPECT_EQ(m.Err(kCallProviderConfigure, rename),
            R"(aimanager: provider.configure: rename target "B" already exists)");
  rename.Name = "C";
  ASSERT_EQ(m.Err(kCallProviderConfigure, rename), "ok");
  ASSERT_EQ(m.Get("p").Units.size(), 1u);
  EXPECT_EQ(m.Get("p").Units[0].ProviderName, "C");
  auto model = m.Call<domain::AIManagerProviderResolveModelResp>(kCallProviderResolveModel,
                                                                 domain::AIManagerProviderResolveModelReq{"C", "m1"});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Protocol, "openai");
  EXPECT_EQ(model->MaxContextLength, 1000);

  // A name alone deletes; the named pool stays, empty.
  ASSERT_EQ(m.Err(kCallProviderConfigure, AIManagerProviderConfigureReq{.Name = "C"}), "ok");
  ASSERT_EQ(m.Providers().size(), 1u);
  EXPECT_TRUE(m.Get("p").Units.empty());
  EXPECT_EQ(m.Get("p").Name, "P");

  m.Stop();
  // The key is sealed in the document.
  EXPECT_EQ(ReadFile(DocPath(tmp)).find("sk-a"), std::string::npos);
}

// The file store, refusing every save while `refuse_saves` is set, as a full
// or read-only disk does.
const auto refuse_saves = std::make_shared<std::atomic<bool>>(false);
constexpr std::string_view kDiskFull = "write aimanager document: No space left on device";

// Opens the manager's store as a RefusingStore over the file store.
void UseRefusingStore(Options& o) {
  constexpr std::string_view kBackend = "aimanager-test-refusing";
  static const bool registered = [kBackend] {
    persist::RegisterBackend(
        kBackend, [](const persist::PersistConfig& pc) -> zb::Result<std::shared_ptr<persist::Persist>> {
          persist::PersistConfig files = pc;
          files.Backend = std::string(persist::kFSBackend);
          zb::Result<std::shared_ptr<persist::Persist>> inner = persist::New(files);
          if (!inner) return inner;
          return std::shared_ptr<persist::Persist>(
              std::make_shared<persist::testing::RefusingStore>(*inner, refuse_saves, std::string(kDiskFull)));
        });
    return true;
  }();
  (void)registered;
  o.store.Backend = std::string(kBackend);
}

// While the store refuses to save, every provider change fails with the
// store's error and is taken back: the providers and the pool stay as the
// stored document holds them.
TEST(AIManagerProviders, AChangeTheStoreRefusesFailsWithItsErrorAndIsTakenBack) {
  TempDir tmp;
  Manager m(tmp.path(), UseRefusingStore);
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1", "m2"}, "sk-a")), "ok");
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{.ID = "p", .Name = "P", .Units = {Unit("A", "m1"), Unit("A", "m2")}}),
            "ok");
  const auto unchanged = [&](std::string_view what) {
    std::vector<domain::Provider> list = m.Providers();
    ASSERT_EQ(list.size(), 1u) << what;
    EXPECT_EQ(list[0].Name, "A") << what;
    EXPECT_EQ(list[0].Models.size(), 2u) << what;
    EXPECT_FALSE(list[0].Disabled) << what;
    EXPECT_FALSE(list[0].IsTokenPlan) << what;
    Pool pool = m.Get("p");
    ASSERT_EQ(pool.Units.size(), 2u) << what;
    EXPECT_EQ(pool.Units[0].ProviderName, "A") << what;
  };
  *refuse_saves = true;
  const std::string refused = fmt::format("the change could not be saved: {}", kDiskFull);

  AIManagerProviderConfigureReq rename = ProviderReq("C", {"m1", "m2"});
  rename.PreviousName = "A";
  const struct {
    std::string_view what;
    AIManagerProviderConfigureReq req;
  } cases[] = {
      {"add", ProviderReq("B", {"x"})},
      {"update", ProviderReq("A", {"m1"})},
      {"rename", rename},
      {"delete", AIManagerProviderConfigureReq{.Name = "A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Err(kCallProviderConfigure, c.req), fmt::format("aimanager: provider.configure: {}", refused))
        << c.what;
    unchanged(c.what);
  }

  auto plan = m.Call<domain::AIManagerProviderSetTokenPlanResp>(
      kCallProviderSetTokenPlan, domain::AIManagerProviderSetTokenPlanReq{.ProviderName = "A", .RemainingPct = 50});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_FALSE(plan->Ok);
  EXPECT_EQ(plan->Error, fmt::format("aimanager: provider.set_token_plan: {}", refused));
  unchanged("token plan");
  auto disabled = m.Call<domain::AIManagerProviderSetDisabledResp>(
      kCallProviderSetDisabled, domain::AIManagerProviderSetDisabledReq{.ProviderName = "A", .Disabled = true});
  ASSERT_TRUE(disabled) << disabled.error().Text();
  EXPECT_FALSE(disabled->Ok);
  EXPECT_EQ(disabled->Error, fmt::format("aimanager: provider.set_disabled: {}", refused));
  unchanged("disabled");

  *refuse_saves = false;
  m.Stop();
}

// While the store refuses to save, every pool change and an import fail with
// the store's error and are taken back: the pools (and their actors) and the
// providers stay as the stored document holds them.
TEST(AIManagerPools, AChangeTheStoreRefusesFailsWithItsErrorAndIsTakenBack) {
  TempDir tmp;
  Manager m(tmp.path(), UseRefusingStore);
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1", "m2"})), "ok");
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{.ID = "p", .Name = "P", .Units = {Unit("A", "m1"), Unit("A", "m2")}}),
            "ok");
  const auto pool_ids = [&] {
    std::vector<std::string> ids;
    for (const auto& d : m.Pools()) ids.push_back(d.ID);
    return ids;
  };
  const std::vector<std::string> ids_before = pool_ids();
  const auto unchanged = [&](std::string_view what) {
    EXPECT_EQ(pool_ids(), ids_before) << what;
    Pool pool = m.Get("p");
    EXPECT_EQ(pool.Name, "P") << what;
    EXPECT_EQ(pool.Units.size(), 2u) << what;
    EXPECT_FALSE(pool.Disabled) << what;
    EXPECT_TRUE(m.Get("q").Name.empty()) << what;
    ASSERT_EQ(m.Providers().size(), 1u) << what;
    EXPECT_EQ(m.Get("system").Units.size(), 2u) << what;
  };
  *refuse_saves = true;
  const std::string refused = fmt::format("the change could not be saved: {}", kDiskFull);

  const struct {
    std::string_view what;
    std::string_view call;
    zs::Any req;
    std::string_view prefix;
  } cases[] = {
      {"new pool", kCallAggregatorConfigure,
       AIManagerAggregatorConfigureReq{.ID = "q", .Name = "Q", .Units = {Unit("A", "m1")}},
       "aimanager: aggregator.configure"},
      {"pool update", kCallAggregatorConfigure,
       AIManagerAggregatorConfigureReq{.ID = "p", .Name = "Renamed", .Units = {Unit("A", "m2")}},
       "aimanager: aggregator.configure"},
      {"pool delete", kCallAggregatorConfigure, AIManagerAggregatorConfigureReq{.ID = "p"},
       "aimanager: aggregator.configure"},
      {"automatic pool", kCallAggregatorConfigure, AIManagerAggregatorConfigureReq{.ID = "system", .Name = "x"},
       "aimanager: aggregator.configure"},
      {"import", kCallConfigImport, domain::AIManagerConfigImportReq{"{}"}, "aimanager: config.import"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Err(c.call, c.req), fmt::format("{}: {}", c.prefix, refused)) << c.what;
    unchanged(c.what);
  }
  auto disabled = m.Call<domain::AIManagerAggregatorSetDisabledResp>(
      kCallAggregatorSetDisabled, domain::AIManagerAggregatorSetDisabledReq{.ID = "p", .Disabled = true});
  ASSERT_TRUE(disabled) << disabled.error().Text();
  EXPECT_FALSE(disabled->Ok);
  EXPECT_EQ(disabled->Error, fmt::format("aimanager: aggregator.set_disabled: {}", refused));
  unchanged("disabled");

  *refuse_saves = false;
  m.Stop();
}

// A replacement of the model defaults that the store refuses fails and
// leaves the rows in use as the store holds them.
TEST(AIManagerModelDefaults, ARefusedReplacementLeavesTheStoredRows) {
  TempDir tmp;
  Manager m(tmp.path(), UseRefusingStore);
  using Rows = std::vector<domain::ModelDefault>;
  const auto set = [&](Rows rows) {
    return *m.Call<domain::AIManagerModelDefaultsSetResp>(kCallModelDefaultsSet,
                                                          domain::AIManagerModelDefaultsSetReq{std::move(rows)});
  };
  const auto context_of = [&](std::string_view prefix) -> std::int64_t {
    const zb::Result<domain::AIManagerModelDefaultsGetResp> got =
        m.Call<domain::AIManagerModelDefaultsGetResp>(kCallModelDefaultsGet, {});
    EXPECT_TRUE(got) << got.error().Text();
    if (!got) return -2;
    for (const auto& r : got->Items) {
      if (r.Prefix == prefix) return r.MaxContextLength;
    }
    return -1;
  };
  ASSERT_TRUE(set(Rows{{.Prefix = "zz-kept", .MaxContextLength = 5000}}).Ok);
  *refuse_saves = true;
  const domain::AIManagerModelDefaultsSetResp refused = set(Rows{{.Prefix = "zz-lost", .MaxContextLength = 7000}});
  EXPECT_FALSE(refused.Ok);
  EXPECT_NE(refused.Error.find(kDiskFull), std::string::npos) << refused.Error;
  EXPECT_EQ(context_of("zz-kept"), 5000);
  EXPECT_EQ(context_of("zz-lost"), -1);
  *refuse_saves = false;
  m.Stop();
}

// A final save the store refuses leaves the manager listed as unsaved for
// the program's exit; a later stop that saves clears it.
TEST(AIManager, AStopWhoseSaveFailsLeavesTheManagerListedAsUnsaved) {
  const auto unsaved = [] {
    for (const auto& [owner, error] : persist::Unsaved()) {
      if (owner == kServiceName) return error;
    }
    return std::string();
  };
  TempDir tmp;
  {
    Manager m(tmp.path(), UseRefusingStore);
    ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1"})), "ok");
    *refuse_saves = true;
    m.Stop();
    *refuse_saves = false;
  }
  EXPECT_EQ(unsaved(), kDiskFull);
  {
    Manager m(tmp.path(), UseRefusingStore);
    m.Stop();
  }
  EXPECT_EQ(unsaved(), "");
}

// Watchers see the providers without their keys and the pools' names by
// their actors' ids.
TEST(AIManagerComponents, PublishProvidersMaskedAndPoolNames) {
  TempDir tmp;
  Manager m(tmp.path());
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1"}, "sk-secret")), "ok");
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{.ID = "p", .Name = "Fast", .Units = {Unit("A", "m1")}}),
            "ok");
  std::string actor;
  for (const auto& d : m.Pools()) {
    if (d.ID == "p") actor = d.ActorID;
  }
  ASSERT_FALSE(actor.empty());
  const std::string providers = m.Component("Providers");
  EXPECT_EQ(providers.find("sk-secret"), std::string::npos) << providers;
  EXPECT_NE(providers.find(R"("AuthToken":"********")"), std::string::npos) << providers;
  EXPECT_NE(providers.find(R"("HasAuthToken":true)"), std::string::npos) << providers;
  const std::string names = m.Component("AggregatorNames");
  EXPECT_NE(names.find("\"" + actor + "\":\"Fast\""), std::string::npos) << names;
  EXPECT_NE(names.find(":\"Auto (All Providers)\""), std::string::npos) << names;
  // The stored key itself is untouched.
  auto token = m.Call<domain::AIManagerProviderResolveTokenResp>(kCallProviderResolveToken,
                                                                 domain::AIManagerProviderResolveTokenReq{"A"});
  EXPECT_EQ(token->AuthToken, "sk-secret");
}

TEST(AIManagerPools, ValidatesNormalisesAndCascades) {
  TempDir tmp;
  Manager m(tmp.path());
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1"})), "ok");
  struct Case {
    AIManagerAggregatorConfigureReq req;
    std::string want;
  };
  const Case cases[] = {
      {{.ID = "p", .Name = "", .Units = {NestedUnit("p")}},
       R"(aimanager: aggregator "p": unit references itself (aggregatorID "p"))"},
      {{.ID = "p", .Name = "", .Units = {NestedUnit("nope")}},
       R"(aimanager: aggregator "p": unit references unknown aggregator "nope")"},
      {{.ID = "p", .Name = "", .Units = {ManualCallableUnit{.Model = "m1"}}},
       R"(aimanager: aggregator "p" unit 0: concrete unit requires both Model and ProviderName)"},
      {{.ID = "p", .Name = "", .Units = {ManualCallableUnit{.Model = "m1", .AggregatorID = "system"}}},
       R"(aimanager: aggregator "p" unit 0: cannot mix aggregatorID "system" with Model/ProviderName)"},
      {{.ID = "system", .Name = "x"}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(m.Err(kCallAggregatorConfigure, c.req), c.want);

  const std::pair<std::string, std::string> strategies[] = {
      {" Sticky ", "standard"}, {"priority", "fallback"}, {"", "round_robin"}};
  for (const auto& [in, want] : strategies) {
    ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                    AIManagerAggregatorConfigureReq{.ID = "b", .Name = "", .Units = {Unit("A", "m1")}, .Strategy = in}),
              "ok");
    EXPECT_EQ(m.Get("b").Strategy, want) << in;
  }
  EXPECT_EQ(m.Get("b").Units[0].MaxContextLength, 1000);  // taken from the provider
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{.ID = "a", .Name = "", .Units = {NestedUnit("b")}}),
            "ok");
  EXPECT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{.ID = "b", .Name = "", .Units = {NestedUnit("a")}}),
            "aimanager: aggregator \"b\": reference cycle detected: b \u2192 a \u2192 b");

  Pool system = m.Get("system");
  EXPECT_EQ(system.Name, "Auto (All Providers)");
  EXPECT_EQ(system.Strategy, "smart");
  EXPECT_EQ(system.Units.size(), 1u);

  // Deleting b leaves the nameless a empty, so a goes too.
  ASSERT_EQ(m.Pools().size(), 3u);
  ASSERT_EQ(m.Err(kCallAggregatorConfigure, AIManagerAggregatorConfigureReq{.ID = "b"}), "ok");
  std::vector<domain::AggregatorDescriptor> pools = m.Pools();
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].ID, "system");
}

// A pool actor that, given a gate, registers its calls only once the test
// opens it, as a pool does whose start is still to come when the manager
// pushes.
class LateAggregator final : public wendrel::actor::Base {
 public:
  struct Gate {
    wendrel::concurrency::Signal open;
    wendrel::concurrency::Signal started;
    std::string id;  // set before `started`
  };
  LateAggregator(std::shared_ptr<PushLog> log, std::shared_ptr<Gate> gate)
      : inner_(std::move(log)), gate_(std::move(gate)) {}
  std::string Type() const override { return "aiaggregator"; }
  zb::Status OnStart(const wendrel::actor::ContextPtr& ctx) override {
    if (!gate_) return inner_.OnStart(ctx);
    gate_->open.Wait();
    zb::Status st = inner_.OnStart(ctx);
    gate_->id = ctx->Self()->ID().String();
    gate_->started.Notify();
    return st;
  }

 private:
  StandInAggregator inner_;
  std::shared_ptr<Gate> gate_;
};

TEST(AIManagerPools, APushThePoolRefusedBeforeItStartedIsSentAgain) {
  TempDir tmp;
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>(zb::Time::Now());
  auto gate = std::make_shared<LateAggregator::Gate>();
  auto log = std::make_shared<PushLog>();
  Manager m(tmp.path(), [&](Options& o) {
    o.clock = clock.get();
    // The first pool is the automatic one, spawned at boot: boot waits for
    // it to start, so only the pool configured below is held.
    o.aggregator_factory = [log, gate, made = std::make_shared<int>(0)] {
      return std::make_shared<LateAggregator>(log, ++*made == 2 ? gate : nullptr);
    };
  });
  ASSERT_EQ(m.Err(kCallAggregatorConfigure, AIManagerAggregatorConfigureReq{.ID = "p", .Name = "P", .Units = {}}),
            "ok");
  // Both pushes reached the new pool before it had registered its calls.
  gate->open.Notify();
  ASSERT_TRUE(gate->started.WaitFor(wendrel::concurrency::testing::kSafety));
  const auto version_reached_pool = [&] {
    for (const Push& p : log->Snapshot()) {
      if (p.actor_id == gate->id && p.call_id == kCallAggregatorConfigVersion) return p.version == m.Version();
    }
    return false;
  };
  // The redelivery waits on the manager's clock; each look moves it on.
  EXPECT_TRUE(wendrel::concurrency::testing::Eventually([&] {
    clock->Advance(std::chrono::milliseconds(10));
    return version_reached_pool();
  }));
  m.Stop();
}

TEST(AIManagerPools, NoRedeliveryStartsOnceTheStopHasWaitedForThem) {
  // A stateless call still running while OnStop waits may ask for a
  // redelivery. Its task borrows the manager's state, which may go as soon
  // as the stop is over, so none may start once the stop has waited.
  TempDir tmp;
  Manager m(tmp.path());
  const wendrel::actor::CallPtr push = m.app()->InvokeAsCaller(nullptr, m.app()->Self(), kCallConfigVersion, zs::Any());
  Actor stopped(Options{});
  auto& state = ActorTestPeer::State(stopped);
  state.CloseRedeliveries();
  state.RedeliverIfRefused(nullptr, push);
  EXPECT_EQ(state.redeliveries.Count(), 0);
  (void)push->Close();
}

// A pool reports every successful call. A report that changes nothing the
// manager keeps takes its lock shared only, so it goes through while other
// readers (the pools' key lookups) hold it.
TEST(AIManagerHealth, ASuccessThatChangesNothingGoesThroughBesideReaders) {
  Actor a(Options{});
  auto& state = ActorTestPeer::State(a);
  {
    // The health table is the process's: whatever other tests left in it
    // counts as stored here.
    std::unique_lock lk(state.mu);
    state.persisted_health = state.BuildPersistedHealthLocked();
  }
  std::shared_lock reader(state.mu);
  std::atomic<bool> answered{false};
  std::thread report([&] {
    (void)state.ReportSuccess(nullptr, ReportProviderFailureReq{.ProviderName = "quiet-success", .Model = "m"});
    answered = true;
  });
  EXPECT_TRUE(wendrel::concurrency::testing::Eventually([&] { return answered.load(); }));
  reader.unlock();
  report.join();
  llmclient::ClearProvider("quiet-success");
}

TEST(AIManagerPools, RestartsKeepActorIdsAndPushesCarryVersions) {
  TempDir tmp;
  std::string pool_actor;
  {
    Manager m(tmp.path());
    const auto revision = [&] {
      return m
          .Call<domain::AIManagerAggregatorResolveResp>(kCallAggregatorResolve,
                                                        domain::AIManagerAggregatorResolveReq{"p"})
          ->Revision;
    };
    const std::int64_t read_before = revision();
    const std::int64_t before = m.Version();
    ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                    AIManagerAggregatorConfigureReq{.ID = "p", .Name = "P", .Units = {NestedUnit("system")}}),
              "ok");
    // One for the change, one for the push.
    EXPECT_EQ(m.Version(), before + 2);
    // The pool's actor gets the new version and its configuration. Pushes
    // are handled concurrently and the ones made while the manager started
    // may arrive late, so they are looked up rather than counted.
    std::vector<Push> seen;
    const Push* version = nullptr;
    const Push* config = nullptr;
    for (int i = 0; i < 500 && !(version && config); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen = m.pushes->Snapshot();
      version = config = nullptr;
      for (const Push& p : seen) {
        if (p.call_id == kCallAggregatorConfigApply && p.config.ID == "p") config = &p;
      }
      for (const Push& p : seen) {
        if (config && p.actor_id == config->actor_id && p.call_id == kCallAggregatorConfigVersion) version = &p;
      }
    }
    ASSERT_TRUE(version && config);
    EXPECT_EQ(version->version, before + 2);
    EXPECT_EQ(config->config.Name, "P");
    EXPECT_EQ(config->config.Units.size(), 1u);
    // What the manager hands out is ranked: the push comes after the read
    // before it and before the read after it.
    EXPECT_GT(read_before, 0);
    EXPECT_GT(config->config.Revision, read_before);
    EXPECT_GT(revision(), config->config.Revision);
    pool_actor = config->actor_id;
    m.Stop();
  }
  const std::string doc = ReadFile(DocPath(tmp));
  auto state = DecodeDocument(doc);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->aggActorIDs.at("p"), pool_actor);
  EXPECT_TRUE(state->aggActorIDs.contains("system"));
  {
    Manager m(tmp.path());
    bool found = false;
    for (const auto& d : m.Pools()) found = found || (d.ID == "p" && d.ActorID == pool_actor);
    EXPECT_TRUE(found);
    m.Stop();
  }
  // A malformed recorded id leaves the pool without an actor but keeps it.
  std::string broken = doc;
  broken.replace(broken.find(pool_actor), pool_actor.size(), "not-an-id");
  WriteFile(DocPath(tmp), broken);
  {
    Manager m(tmp.path());
    for (const auto& d : m.Pools()) EXPECT_NE(d.ID, "p");
    EXPECT_EQ(m.Get("p").Name, "P");
    m.Stop();
  }
  EXPECT_TRUE(DecodeDocument(ReadFile(DocPath(tmp)))->aggregators.contains("p"));
}

}  // namespace
}  // namespace quillnest::aimanager

namespace quillnest::aimanager {
namespace {

TEST(AIManagerConfig, ExportMasksKeysAndImportKeepsThem) {
  TempDir tmp;
  Manager m(tmp.path());
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("A", {"m1"}, "sk-a")), "ok");
  ASSERT_EQ(m.Err(kCallProviderConfigure, ProviderReq("B", {"m2"}, "sk-b")), "ok");
  ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                  AIManagerAggregatorConfigureReq{.ID = "p", .Name = "P", .Units = {Unit("A", "m1"), Unit("B", "m2")}}),
            "ok");
  EXPECT_EQ(m.Err(kCallConfigExport, domain::AIManagerConfigExportReq{}, "user"),
            R"(forbidden: requires admin role, got "user")");

  auto masked = m.Call<domain::AIManagerConfigExportResp>(kCallConfigExport, domain::AIManagerConfigExportReq{});
  ASSERT_TRUE(masked) << masked.error().Text();
  EXPECT_EQ(masked->Data.find("sk-a"), std::string::npos);
  EXPECT_NE(masked->Data.find("\"AuthToken\": \"********\""), std::string::npos) << masked->Data;
  EXPECT_EQ(masked->Data.find("\"system\""), std::string::npos);
  auto clear = m.Call<domain::AIManagerConfigExportResp>(kCallConfigExport,
                                                         domain::AIManagerConfigExportReq{.IncludeKeys = true});
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->Data.find("sk-a"), std::string::npos) << "no key leaves the manager, even when asked for";

  // Export then import keeps the keys, and raises the version.
  const std::int64_t before = m.Version();
  ASSERT_EQ(m.Err(kCallConfigImport, domain::AIManagerConfigImportReq{masked->Data}), "ok");
  EXPECT_GT(m.Version(), before);
  auto token = m.Call<domain::AIManagerProviderResolveTokenResp>(kCallProviderResolveToken,
                                                                 domain::AIManagerProviderResolveTokenReq{"A"});
  EXPECT_EQ(token->AuthToken, "sk-a");

  // A malformed text changes nothing.
  const std::string bad = m.Err(kCallConfigImport, domain::AIManagerConfigImportReq{R"({"aggregators": 1})"});
  EXPECT_TRUE(bad.starts_with("aimanager: unmarshal import: ")) << bad;
  EXPECT_EQ(m.Providers().size(), 2u);

  // Dropping provider B drops its unit from the pool; "{}" removes every
  // provider and empties the automatic pool.
  ASSERT_EQ(
      m.Err(
          kCallConfigImport,
          domain::AIManagerConfigImportReq{
              R"({"providers": [{"Name": "A", "Kind": "openai", "Endpoint": "e", "Models": [{"Name": "m1"}], "AuthToken": "********"}]})"}),
      "ok");
  ASSERT_EQ(m.Get("p").Units.size(), 1u);
  EXPECT_EQ(m.Get("p").Units[0].ProviderName, "A");
  ASSERT_EQ(m.Err(kCallConfigImport, domain::AIManagerConfigImportReq{"{}"}), "ok");
  EXPECT_TRUE(m.Providers().empty());
  EXPECT_TRUE(m.Get("system").Units.empty());
  EXPECT_EQ(m.Get("p").Name, "P");
}

}  // namespace
}  // namespace quillnest::aimanager

namespace quillnest::aimanager {
namespace {

// A proxy password and a key inside an endpoint are secrets as the key is:
// no listing shows them, the document seals them, and a form that sends
// back what it was shown keeps them.
TEST(AIManagerSecrets, ProxyPasswordsAndURLKeysNeverLeaveInTheClear) {
  TempDir tmp;
  const std::vector<std::string> secrets = {"sk-key", "proxy-pw", "url-key"};
  AIManagerProviderConfigureReq req = ProviderReq("A", {"m1"}, "sk-key");
  req.Proxy = "http://user:proxy-pw@proxy.example:3128";
  req.Endpoint = "http://127.0.0.1:1/v1?api-key=url-key";
  {
    Manager m(tmp.path());
    ASSERT_EQ(m.Err(kCallProviderConfigure, req), "ok");
    ASSERT_EQ(m.Err(kCallAggregatorConfigure,
                    AIManagerAggregatorConfigureReq{
                        .ID = "p",
                        .Name = "P",
                        .Units = {ManualCallableUnit{
                            .Model = "m1", .Endpoint = req.Endpoint, .ProviderName = "A", .Proxy = req.Proxy}}}),
              "ok");
    auto json = [](const auto& v) { return *zarvo::transport::MarshalJSON(v); };
    const std::vector<std::pair<std::string, std::string>> shown = {
        {"provider_list", json(*m.Call<domain::ProviderListResp>(kCallProviderList))},
        {"list_units", json(*m.Call<domain::AIManagerListUnitsResp>(kCallListUnits, domain::AIManagerListUnitsReq{}))},
        {"aggregator_get", json(m.Get("p"))},
        {"config_export", m.Call<domain::AIManagerConfigExportResp>(
                               kCallConfigExport, domain::AIManagerConfigExportReq{.IncludeKeys = true})
                              ->Data},
    };
    for (const auto& [call, text] : shown) {
      for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << call << ": " << text;
    }
    EXPECT_NE(shown[0].second.find("http://user:********@proxy.example:3128"), std::string::npos) << shown[0].second;
    EXPECT_NE(shown[0].second.find("?api-key=********"), std::string::npos);

    // The settings form saves what it was shown: the stored values stay.
    AIManagerProviderConfigureReq again = req;
    again.AuthToken = std::string(kMaskedKey);
    again.Proxy = "http://user:********@proxy.example:3128";
    again.Endpoint = "http://127.0.0.1:1/v1?api-key=********";
    ASSERT_EQ(m.Err(kCallProviderConfigure, again), "ok");
    Pool pool = m.Get("p");
    ASSERT_EQ(
        m.Err(kCallAggregatorConfigure, AIManagerAggregatorConfigureReq{.ID = "p", .Name = "P", .Units = pool.Units}),
        "ok");
    auto model = m.Call<domain::AIManagerProviderResolveModelResp>(kCallProviderResolveModel,
                                                                   domain::AIManagerProviderResolveModelReq{"A", "m1"});
    ASSERT_TRUE(model);
    EXPECT_EQ(model->Proxy, req.Proxy) << "the pools inside the process get the real values";
    EXPECT_EQ(model->Endpoint, req.Endpoint);
    auto resolved = m.Call<domain::AIManagerAggregatorResolveResp>(kCallAggregatorResolve,
                                                                   domain::AIManagerAggregatorResolveReq{"p"});
    ASSERT_TRUE(resolved);
    EXPECT_NE(json(*resolved).find("proxy-pw"), std::string::npos);
    m.Stop();
  }
  const std::string doc = ReadFile(DocPath(tmp));
  for (const std::string& secret : secrets) EXPECT_EQ(doc.find(secret), std::string::npos) << doc;
  // And a restart opens them again.
  Manager m(tmp.path());
  auto model = m.Call<domain::AIManagerProviderResolveModelResp>(kCallProviderResolveModel,
                                                                 domain::AIManagerProviderResolveModelReq{"A", "m1"});
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Proxy, req.Proxy);
  EXPECT_EQ(model->Endpoint, req.Endpoint);
  m.Stop();
}

}  // namespace
}  // namespace quillnest::aimanager
