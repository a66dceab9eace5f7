// A whole application: a root that spawns a dozen system actors, each
// depending on the one before, calls across them in every mode, and a clean
// shutdown that leaves no thread behind.
#include "wendrel/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/emitter.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors

constexpr int kActors = 12;

std::string Name(int i) { return fmt::format("s{}", i); }

// System actor i: needs actor i-1 running when it starts, and serves
//   si.chain  (unary)   its predecessor's chain followed by its own name
//   si.count  (stream)  i+1 greetings
//   si.note   (tell)    a journal line
//   si.relay  (unary)   reads its predecessor's stream, tells it a note and
//                       answers how many chunks came
//   si.who    (unary)   who called
void Script(int i, const std::shared_ptr<Journal>& journal, ScriptedActor& a) {
  a.on_start = [i, journal](const actor::ContextPtr& ctx) -> zb::Status {
    const std::string self = Name(i);
    const std::string prev = i > 0 ? Name(i - 1) : "";
    if (i > 0 && !ctx->LookupService(prev)) return zb::Fail(self + ": " + prev + " is not running");
    MustRegister(ctx, self + ".chain", [i, self, prev](actor::PureContextPtr c) -> zb::Result<Greeting> {
      if (i == 0) return Greeting{self};
      zb::Result<zs::Any> got = c->Planner()->Call(c->Lifecycle(), c->LookupService(prev), prev + ".chain", {}).Await();
      if (!got) return zb::Fail(got.error());
      return Greeting{got->Get<Greeting>()->Name + ">" + self};
    });
    MustRegister(ctx, self + ".count",
                 [i](actor::PureContextPtr, actor::EmitterPtr out) -> zb::Status {
                   for (int k = 0; k <= i; ++k) {
                     if (zb::Status st = out->Send(Greeting{fmt::format("{}", k)}); !st) return st;
                   }
                   return {};
                 },
                 {actor::Streaming<Greeting>()});
    MustRegister(ctx, self + ".note",
                 [journal, self](actor::PureContextPtr, std::string text) { journal->Add(self + " note " + text); });
    MustRegister(ctx, self + ".relay", [self, prev](actor::PureContextPtr c) -> zb::Result<Greeting> {
      actor::RefPtr target = c->LookupService(prev);
      int chunks = 0;
      zb::Result<zs::Any> streamed = c->Planner()
                                         ->Stream(c->Lifecycle(), target, prev + ".count", {},
                                                  [&chunks](const zs::Any&) {
                                                    ++chunks;
                                                    return zb::Status();
                                                  })
                                         .Await();
      if (!streamed) return zb::Fail(streamed.error());
      zb::Result<actor::CallPtr> told = target->Invoke(c->Lifecycle(), prev + ".note", std::string("from " + self));
      if (!told) return zb::Fail(told.error());
      return Greeting{fmt::format("{} chunks, {}", chunks, (*told)->Mode())};
    });
    MustRegister(ctx, self + ".who", WhoCalled);
    return ctx->RegisterDomain(self).Expose();
  };
}

TEST(AppTest, ADozenActorsBootCallEachOtherAndShutDownCleanly) {
  concurrency::Runner runner({.name = "qn-apptest", .idle_timeout = std::chrono::milliseconds(20)});
  const concurrency::RunnerMetrics baseline = runner.Metrics();
  auto journal = std::make_shared<Journal>();
  auto host = std::make_shared<App*>(nullptr);
  {
    // The root spawns the actors in reverse and names their dependency
    // order; boot must follow the order for every start to succeed.
    auto root = WithRootActor([journal, host] {
      auto r = std::make_shared<ScriptedActor>("root", journal);
      r->on_init = [journal, host](const actor::ContextPtr& ctx) -> zb::Status {
        std::vector<std::string> order;
        std::map<std::string, std::string> ids;
        for (int i = kActors - 1; i >= 0; --i) {
          actor::Props props = Scripted(Name(i), journal, [i, journal](ScriptedActor& a) { Script(i, journal, a); })
                                   .WithRole("system")
                                   .WithPlanner();
          zb::Result<actor::RefPtr> ref = ctx->Spawn(props, Name(i));
          if (!ref) return zb::Fail(ref.error());
          ids[Name(i)] = (*ref)->ID().String();
        }
        for (int i = 0; i < kActors; ++i) order.push_back(Name(i));
        (*host)->SetChildStartOrder(order, ids);
        return {};
      };
      return r;
    });
    struct {
      std::shared_ptr<App> app;
      std::unique_ptr<Running> run;
    } b;
    b.app = *New({WithNamespace("qn"), root, WithRunner(&runner), WithFakeGateway()});
    *host = b.app.get();
    b.run = std::make_unique<Running>(b.app, &runner);
    ASSERT_TRUE(b.app->GatewayServer()->Ready().WaitFor(kSafety));
    for (int i = 0; i < kActors; ++i) ASSERT_EQ(journal->Count(Name(i) + " OnStart"), 1) << Name(i);
    ASSERT_TRUE(b.app->WaitForAllCellsStart(std::chrono::seconds(5)));

    actor::RefPtr session = *b.app->SpawnGatewaySession("session");
    auto service = [&](int i) { return b.app->LookupService(Name(i)); };
    auto final_name = [](const actor::CallPtr& call) {
      zb::Result<zs::Any> v = call->Final(concurrency::Background());
      if (!v) return "error: " + v.error().Text();
      return v->Get<Greeting>() ? v->Get<Greeting>()->Name : std::string("?");
    };

    // Unary, across the whole chain of actors.
    EXPECT_EQ(final_name(b.app->InvokeAsCaller(session, service(11), "s11.chain", {})),
              "s0>s1>s2>s3>s4>s5>s6>s7>s8>s9>s10>s11");
    // Stream, from outside.
    actor::CallPtr count = b.app->InvokeAsCaller(session, service(5), "s5.count", {});
    EXPECT_EQ(count->Mode(), "stream");
    int chunks = 0;
    while (count->Next(concurrency::Background())) ++chunks;
    EXPECT_EQ(chunks, 6);
    // Tell, from outside.
    EXPECT_EQ(b.app->InvokeAsCaller(session, service(3), "s3.note", std::string("hello"))->Mode(), "tell");
    EXPECT_TRUE(journal->Await("s3 note hello"));
    // Stream and tell between actors.
    EXPECT_EQ(final_name(b.app->InvokeAsCaller(session, service(7), "s7.relay", {})), "7 chunks, tell");
    EXPECT_TRUE(journal->Await("s6 note from s7"));
    // Who called: the session with the role it was given.
    const message::Headers as_user = {{"wendrel.caller_role", "user"}};
    zb::Result<zs::Any> who =
        b.app->InvokeAsCaller(session, service(2), "s2.who", {}, {as_user})->Final(concurrency::Background());
    ASSERT_TRUE(who);
    EXPECT_EQ(who->Get<Who>()->Caller, session->ID().String());
    EXPECT_EQ(who->Get<Who>()->Role, "user");

    zb::Status ended = b.run->Stop();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().Is(concurrency::kCanceled));
  }
  for (int i = 0; i < kActors; ++i) {
    EXPECT_EQ(journal->Count(Name(i) + " OnStop"), 1) << Name(i);
    EXPECT_EQ(journal->Count(Name(i) + " OnDestroy"), 1) << Name(i);
  }
  EXPECT_EQ(journal->Lines().back(), "root OnDestroy");
  // Every thread the application used goes back once idle.
  EXPECT_TRUE(Eventually([&] {
    const concurrency::RunnerMetrics m = runner.Metrics();
    return m.live == baseline.live && m.queued == 0;
  }));
  EXPECT_EQ(runner.Metrics().panics, 0u);
}

}  // namespace
}  // namespace wendrel::app
