// The pieces the through-the-pool tests share: the AI manager spawned under
// the test's root actor, a provider at the loopback fake provider with a
// pool "p" over its model, and calls to the manager as an administrator.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::agent::testing {

// Calls the manager through the client's session as an administrator: "ok"
// for a value or the end of the stream, the error's text otherwise.
inline std::string CallAsAdmin(wendrel::app::testing::Booted& b, const wendrel::actor::RefPtr& session,
                               const wendrel::actor::RefPtr& manager, std::string_view call_id,
                               const zarvo::schema::Any& payload) {
  std::vector<wendrel::message::Headers> headers{
      {{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
  zarvo::base::Result<zarvo::schema::Any> v =
      b.app->InvokeAsCaller(session, manager, call_id, payload, headers)->Final(wendrel::concurrency::Background());
  return v || v.error().Is(zarvo::base::kEOF) ? "ok" : v.error().Text();
}

// A provider named `provider` at the fake provider, with its model "m1".
inline domain::AIManagerProviderConfigureReq ProviderAtFake(const llmclient::testing::FakeProvider& fake,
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

// The fallback pool "p" over the provider's model "m1".
inline domain::AIManagerAggregatorConfigureReq PoolOverFake(const llmclient::testing::FakeProvider& fake,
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

// Spawns the AI manager under `root`, keeping its store in `dir`; every
// pool actor it makes is added to `actors` under `mu`.
inline zarvo::base::Status SpawnManager(const wendrel::actor::ContextPtr& root, const std::string& dir,
                                        std::mutex& mu, std::vector<std::shared_ptr<aiaggregator::Actor>>& actors) {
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

// The pool "p" among `actors` once it holds its units and has started, as
// `root` (read under `mu`, as `actors` is) finds it; null when that does not
// happen in time. Holding units is not enough: a pool takes the manager's
// push as soon as that one call is registered, while its start may still be
// registering the dispatch.
inline wendrel::actor::RefPtr AwaitPool(wendrel::app::testing::Booted& b, std::mutex& mu,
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
