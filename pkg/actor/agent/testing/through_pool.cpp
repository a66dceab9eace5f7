#include "pkg/actor/agent/testing/through_pool.h"

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::agent::testing {

std::string CallAsAdmin(wendrel::app::testing::Booted& b, const wendrel::actor::RefPtr& session,
                        const wendrel::actor::RefPtr& manager, std::string_view call_id,
                        const zarvo::schema::Any& payload) {
  std::vector<wendrel::message::Headers> headers{
      {{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
  zarvo::base::Result<zarvo::schema::Any> v =
      b.app->InvokeAsCaller(session, manager, call_id, payload, headers)->Final(wendrel::concurrency::Background());
  return v || v.error().Is(zarvo::base::kEOF) ? "ok" : v.error().Text();
}

domain::AIManagerProviderConfigureReq ProviderAtFake(const llmclient::testing::FakeProvider& fake,
                                                     const std::string& provider) {
  domain::AIManagerProviderConfigureReq r{};
  r.Name = provider;
  r.Kind = "openai";
  r.Endpoint = fake.BaseURL() + "/v1";
  r.AuthToken = "sk-" + provider;
  domain::ProviderModel pm{};
  pm.Name = "m1";
  pm.MaxContextLength = 4096;
  r.Models.push_back(pm);
  return r;
}

domain::AIManagerAggregatorConfigureReq PoolOverFake(const llmclient::testing::FakeProvider& fake,
                                                     const std::string& provider) {
  domain::AIManagerAggregatorConfigureReq pool{};
  pool.ID = "p";
  pool.Name = "P";
  pool.Strategy = "fallback";
  domain::ManualCallableUnit u{};
  u.Model = "m1";
  u.ProviderName = provider;
  u.Endpoint = fake.BaseURL() + "/v1";
  u.Protocol = "openai";
  u.MaxContextLength = 4096;
  pool.Units.push_back(u);
  return pool;
}

zarvo::base::Status SpawnManager(const wendrel::actor::ContextPtr& root, const std::string& dir, std::mutex& mu,
                                 std::vector<std::shared_ptr<aiaggregator::Actor>>& actors) {
  aimanager::Options o;
  o.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir, .Prefix = "aimanager"};
  o.key_file = dir + "/aimanager.key";
  o.aggregator_factory = [&mu, &actors] {
    auto a = std::make_shared<aiaggregator::Actor>();
    std::lock_guard lk(mu);
    actors.push_back(a);
    return a;
  };
  zarvo::base::Result<wendrel::actor::RefPtr> m =
      root->Spawn(wendrel::actor::Props([o] { return std::make_shared<aimanager::Actor>(o); }), "aimanager");
  if (!m) return zarvo::base::Fail(m.error());
  return {};
}

wendrel::actor::RefPtr AwaitPool(wendrel::app::testing::Booted& b, std::mutex& mu,
                                 const wendrel::actor::ContextPtr& root,
                                 const std::vector<std::shared_ptr<aiaggregator::Actor>>& actors) {
  wendrel::actor::RefPtr ref;
  const bool ready = wendrel::app::testing::Eventually([&] {
    std::lock_guard lk(mu);
    for (const auto& a : actors) {
      if (a->AggHealthKey() != "p" || a->Units().empty()) continue;
      const zarvo::base::Result<wendrel::id::ActorID> id = wendrel::id::Parse(a->ID());
      if (!id) return false;
      if (!wendrel::app::testing::ActorStarted(b.app, *id)) return false;
      ref = root->LookupID(*id);
      return ref != nullptr;
    }
    return false;
  });
  return ready ? ref : nullptr;
}

}  // namespace quillnest::agent::testing
