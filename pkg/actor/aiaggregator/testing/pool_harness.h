// What the pool actor's end-to-end tests share: a container whose root
// actor spawns the real AI manager, which spawns real pool actors on a fake
// clock; provider units at the loopback fake provider; calls to the manager
// as an administrator and to a pool by its id.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/invoke/call.h"
#include "zarvo/transport/json.h"

namespace quillnest::aiaggregator::testing {

// A value another actor answered with as T: the record, raw JSON bytes or
// any other value through its JSON form. A value that does not decode fails
// the test.
template <class T>
T As(const zarvo::schema::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json =
      v.Get<zarvo::schema::Bytes>() ? v.Get<zarvo::schema::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// The stream event that ends a model's answer.
inline const std::string kFinish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";

// A fake provider script refusing the request with `status` and `message`.
inline std::string Refuse(int status, std::string_view message, std::string_view headers = "{}") {
  return R"({"status":)" + std::to_string(status) + R"(,"headers":)" + std::string(headers) +
         R"(,"body":"{\"error\":{\"message\":\")" + std::string(message) + R"(\"}}"})";
}

class PoolHarness : public ::testing::Test {
 protected:
  PoolHarness() {
    fake.Reset();
    session = *b.app->SpawnGatewaySession("client");
    manager = b.app->LookupService(aimanager::kServiceName);
  }

  // A provider name no other test of this process uses: unit health is
  // shared by the whole process, also across repeated runs.
  static std::string Unique(std::string_view base) {
    static std::atomic<int> n{0};
    return std::string(base) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(n++);
  }

  // A unit of `provider` at the fake provider, and a unit that is the pool
  // `pool`.
  static domain::ManualCallableUnit U(std::string provider, std::string model, std::string modality = "") {
    domain::ManualCallableUnit u{};
    u.ProviderName = std::move(provider);
    u.Model = std::move(model);
    u.Modality = std::move(modality);
    u.Protocol = "openai";
    u.Endpoint = llmclient::testing::FakeProvider::Shared().BaseURL() + "/v1";
    u.MaxContextLength = 4096;
    return u;
  }
  static domain::ManualCallableUnit Nest(std::string pool) {
    domain::ManualCallableUnit u{};
    u.AggregatorID = std::move(pool);
    return u;
  }

  // Providers of the "openai" kind at the fake provider for the provider
  // units, then the pool `id` (named `name`, or its id) over `units` with the
  // fallback strategy, so that units are tried in list order. Returns once
  // the pool's actor holds the units.
  void Pool(const std::string& id, const std::vector<domain::ManualCallableUnit>& units, int max_concurrency = 0,
            const std::string& name = "") {
    ConfigurePool(id, units, max_concurrency, name);
    AwaitPool(id, units);
  }

  // Pool's first half: the manager knows the pool once it returns, while
  // its actor may not hold the units yet. The clock stands still.
  void ConfigurePool(const std::string& id, const std::vector<domain::ManualCallableUnit>& units,
                     int max_concurrency = 0, const std::string& name = "") {
    std::vector<std::string> order;
    std::map<std::string, std::vector<domain::ProviderModel>> models;
    for (const auto& u : units) {
      if (u.ProviderName.empty()) continue;
      if (!models.contains(u.ProviderName)) order.push_back(u.ProviderName);
      domain::ProviderModel pm{};
      pm.Name = u.Model;
      pm.Modality = u.Modality;
      pm.MaxContextLength = 4096;
      models[u.ProviderName].push_back(pm);
    }
    for (const std::string& p : order) {
      domain::AIManagerProviderConfigureReq r{};
      r.Name = p;
      r.Kind = "openai";
      r.Endpoint = fake.BaseURL() + "/v1";
      r.AuthToken = "sk-" + p;
      r.MaxConcurrency = max_concurrency;
      r.Models = models[p];
      ASSERT_EQ(Admin(aimanager::kCallProviderConfigure, r), "ok");
    }
    domain::AIManagerAggregatorConfigureReq pool{};
    pool.ID = id;
    pool.Name = name.empty() ? id : name;
    pool.Strategy = "fallback";
    pool.Units = units;
    ASSERT_EQ(Admin(aimanager::kCallAggregatorConfigure, pool), "ok");
  }

  // Pool's second half: returns once the pool's actor holds `units` and has
  // started. It may move the clock on by a poll interval.
  void AwaitPool(const std::string& id, const std::vector<domain::ManualCallableUnit>& units) {
    const auto configured = [&] {
      std::shared_ptr<Actor> a = PoolActor(id);
      if (!a) return false;
      const std::vector<CallableUnit> got = a->Units();
      return got.size() == units.size() && (units.empty() || got[0].ProviderName == units[0].ProviderName);
    };
    // A spawn returns once the new pool has initialised; it registers its
    // calls when it starts, so the manager's push can come first and be
    // refused. The pool then reads its configuration at its next poll.
    if (!wendrel::app::testing::Eventually(configured, std::chrono::seconds(2))) clock->Advance(kPollInterval);
    ASSERT_TRUE(wendrel::app::testing::Eventually(configured));
    // A push is served as soon as its own call is registered, while the
    // pool's start may still be registering the rest: the test's calls wait
    // for the start to end.
    const zarvo::base::Result<wendrel::id::ActorID> pool_id = wendrel::id::Parse(PoolActor(id)->ID());
    ASSERT_TRUE(pool_id);
    ASSERT_TRUE(
        wendrel::app::testing::Eventually([&] { return wendrel::app::testing::ActorStarted(b.app, *pool_id); }));
  }

  // A call to the manager as an administrator: "ok" or the error's text.
  std::string Admin(std::string_view call_id, const zarvo::schema::Any& payload) {
    std::vector<wendrel::message::Headers> headers{
        {{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
    zarvo::base::Result<zarvo::schema::Any> v =
        b.app->InvokeAsCaller(session, manager, call_id, payload, headers)->Final(wendrel::concurrency::Background());
    return v || v.error().Is(zarvo::base::kEOF) ? "ok" : v.error().Text();
  }

  std::shared_ptr<Actor> PoolActor(const std::string& id) {
    std::lock_guard lk(mu);
    for (const auto& a : actors) {
      if (a->AggHealthKey() == id) return a;
    }
    return nullptr;
  }

  // Starts `call_id` on the actor of the pool `pool`.
  wendrel::actor::CallPtr Start(const std::string& pool, std::string_view call_id, const zarvo::schema::Any& payload) {
    wendrel::actor::ContextPtr r;
    {
      std::lock_guard lk(mu);
      r = root;
    }
    wendrel::actor::RefPtr ref = r->LookupID(*wendrel::id::Parse(PoolActor(pool)->ID()));
    return b.app->InvokeAsCaller(nullptr, ref, call_id, payload);
  }

  // The models the fake provider was asked for, in order.
  std::vector<std::string> AskedModels() {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      const auto at = r.body.find(R"("model":")");
      if (at == std::string::npos) continue;
      const auto start = at + 9;
      out.push_back(r.body.substr(start, r.body.find('"', start) - start));
    }
    return out;
  }

  // Waits until the fake provider has received `n` model requests.
  bool AwaitRequests(std::size_t n) {
    return wendrel::app::testing::Eventually([&] { return fake.Requests().size() >= n; });
  }

  persist::testing::TempDir tmp;
  llmclient::testing::FakeProvider& fake = llmclient::testing::FakeProvider::Shared();
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock =
      std::make_shared<wendrel::concurrency::testing::FakeClock>(zarvo::base::Time::Now());
  std::mutex mu;
  std::vector<std::shared_ptr<Actor>> actors;           // guarded by mu
  wendrel::actor::ContextPtr root;                      // guarded by mu
  std::function<wendrel::actor::ActorPtr()> fake_pool;  // guarded by mu; the next pool's actor, once
  // Last, so that the container stops before the state its actors use goes.
  wendrel::app::testing::Booted b{{wendrel::app::WithClock(clock), wendrel::app::WithRootActor([this] {
                                     auto r = std::make_shared<wendrel::app::testing::ScriptedActor>(
                                         "root", std::make_shared<wendrel::app::testing::Journal>());
                                     r->on_init = [this](const wendrel::actor::ContextPtr& ctx) {
                                       return SpawnManager(ctx);
                                     };
                                     return r;
                                   })}};
  wendrel::actor::RefPtr session, manager;

 private:
  zarvo::base::Status SpawnManager(const wendrel::actor::ContextPtr& ctx) {
    {
      std::lock_guard lk(mu);
      root = ctx;
    }
    aimanager::Options o;
    o.store = persist::PersistConfig{.Backend = "fs", .DataDir = tmp.path(), .Prefix = "aimanager"};
    o.key_file = tmp.path() + "/aimanager.key";
    o.clock = clock.get();
    o.aggregator_factory = [this]() -> wendrel::actor::ActorPtr {
      std::lock_guard lk(mu);
      if (fake_pool) return std::exchange(fake_pool, nullptr)();
      auto a = std::make_shared<Actor>();
      actors.push_back(a);
      return a;
    };
    zarvo::base::Result<wendrel::actor::RefPtr> m =
        ctx->Spawn(wendrel::actor::Props([o] { return std::make_shared<aimanager::Actor>(o); }), "aimanager");
    if (!m) return zarvo::base::Fail(m.error());
    return {};
  }
};

}  // namespace quillnest::aiaggregator::testing
