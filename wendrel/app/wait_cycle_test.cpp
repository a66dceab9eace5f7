// Wait cycles between actors fail fast with the "waiting on its caller"
// refusal, whichever way the waits are made; a call whose answer is read by
// callback is no wait and is never refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "wendrel/app/testing/test_actors.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors
using namespace std::chrono_literals;

// How a handler waits for the call it makes.
enum class Via { kFinal, kPlanner };

// Far below the default call time-out: a cycle that is not caught fails the
// test in seconds instead of hanging it.
constexpr auto kGuard = 10s;

// The actors of a test, filled in once they are spawned.
struct Refs {
  actor::RefPtr a, b;
};

// Calls `call_id` on `to` and waits for the answer; the answer as text, or
// the error's text.
template <class Ctx>
std::string CallAndWait(const Ctx& c, Via via, const actor::RefPtr& to, std::string_view call_id) {
  auto [ctx, cancel] = concurrency::WithTimeout(c->Lifecycle(), kGuard);
  zb::Result<zs::Any> got = [&]() -> zb::Result<zs::Any> {
    if (via == Via::kPlanner) return c->Planner()->Call(ctx, to, call_id, {}).Await();
    zb::Result<actor::CallPtr> call = to->Invoke(ctx, call_id, {});
    if (!call) return zb::Fail(call.error());
    return (*call)->Final(ctx);
  }();
  cancel();
  if (!got) return got.error().Text();
  const std::string* text = got->Get<std::string>();
  return text ? *text : "not a text";
}

std::string Refusal(std::string_view call_id, const actor::RefPtr& waiting) {
  return fmt::format(R"(wendrel.cell: call "{}" refused: lane "owner" of actor {} is waiting on its caller)", call_id,
                     waiting->ID().String());
}

// Registers b.mid, which calls back a.inner and answers with what it got;
// as a stateless call or on b's owner lane.
void RegisterMidCallingBack(const actor::ContextPtr& ctx, const std::shared_ptr<Refs>& refs, Via via, bool stateless) {
  if (stateless) {
    MustRegister(ctx, "b.mid",
                 [refs, via](actor::PureContextPtr c) { return CallAndWait(c, via, refs->a, "a.inner"); });
  } else {
    MustRegister(ctx, "b.mid", [refs, via](actor::ContextPtr c) { return CallAndWait(c, via, refs->a, "a.inner"); });
  }
}

std::string Answer(const actor::CallPtr& call) {
  zb::Result<zs::Any> got = call->Final(concurrency::Background());
  if (!got) return "error: " + got.error().Text();
  const std::string* text = got->Get<std::string>();
  return text ? *text : "not a text";
}

// a.outer calls b.mid, which calls back a.inner while a.outer waits: the
// call back is refused at once, on every path.
TEST(WaitCycleTest, ACallBackIntoAWaitingCallerIsRefused) {
  struct Case {
    std::string name;
    Via via;
    bool stateless_mid;
  };
  const std::vector<Case> cases = {
      {"call handles", Via::kFinal, false},
      {"planner", Via::kPlanner, false},
      {"call handles through a stateless call", Via::kFinal, true},
      {"planner through a stateless call", Via::kPlanner, true},
  };
  for (const Case& tc : cases) {
    auto journal = std::make_shared<Journal>();
    auto refs = std::make_shared<Refs>();
    Booted booted({});
    const Via via = tc.via;
    auto a = Scripted("a", journal, [refs, via](ScriptedActor& s) {
      s.on_start = [refs, via](const actor::ContextPtr& ctx) {
        MustRegister(ctx, "a.inner", [](actor::ContextPtr) { return std::string("inner"); });
        MustRegister(ctx, "a.outer",
                     [refs, via](actor::ContextPtr c) { return CallAndWait(c, via, refs->b, "b.mid"); });
        return zb::Status();
      };
    });
    auto b = Scripted("b", journal, [refs, via, stateless = tc.stateless_mid](ScriptedActor& s) {
      s.on_start = [refs, via, stateless](const actor::ContextPtr& ctx) {
        RegisterMidCallingBack(ctx, refs, via, stateless);
        return zb::Status();
      };
    });
    refs->a = *booted.app->Spawn(a.WithPlanner(), "a");
    refs->b = *booted.app->Spawn(b.WithPlanner(), "b");
    // a.outer's call to b.mid counts as a possible wait from the moment it
    // is sent, so the call back is held until a.outer waits, then refused;
    // never a.outer's own wait, however the threads interleave.
    const std::string got = Answer(booted.app->InvokeAsCaller(nullptr, refs->a, "a.outer", {}));
    EXPECT_EQ(got, Refusal("a.inner", refs->a)) << tc.name;
    // Nothing is left stuck: the actor still answers.
    EXPECT_EQ(Answer(booted.app->InvokeAsCaller(nullptr, refs->a, "a.inner", {})), "inner") << tc.name;
  }
}

// a.outer reads b.feed, a streaming call whose handler, on a task of its
// own, calls back a.inner: the call back is refused at once, as it is for a
// handler on a lane.
TEST(WaitCycleTest, AStreamingHandlersCallBackIntoItsReaderIsRefused) {
  auto journal = std::make_shared<Journal>();
  auto refs = std::make_shared<Refs>();
  Booted booted({});
  auto a = Scripted("a", journal, [refs](ScriptedActor& s) {
    s.on_start = [refs](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "a.inner", [](actor::ContextPtr) { return std::string("inner"); });
      MustRegister(ctx, "a.outer", [refs](actor::ContextPtr c) {
        auto [guarded, cancel] = concurrency::WithTimeout(c->Lifecycle(), kGuard);
        zb::Result<actor::CallPtr> feed = refs->b->Invoke(guarded, "b.feed", {});
        zb::Result<zs::Any> chunk = feed ? (*feed)->Next(guarded) : zb::Result<zs::Any>(zb::Fail(feed.error()));
        cancel();
        if (!chunk) return chunk.error().Text();
        const std::string* text = chunk->Get<std::string>();
        return text ? *text : std::string("not a text");
      });
      return zb::Status();
    };
  });
  auto b = Scripted("b", journal, [refs](ScriptedActor& s) {
    s.on_start = [refs](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "b.feed",
                   [refs](actor::ContextPtr c, actor::EmitterPtr out) -> zb::Status {
                     return out->Send(zs::Any(CallAndWait(c, Via::kFinal, refs->a, "a.inner")));
                   },
                   {actor::Streaming<std::string>()});
      return zb::Status();
    };
  });
  refs->a = *booted.app->Spawn(a, "a");
  refs->b = *booted.app->Spawn(b, "b");
  EXPECT_EQ(Answer(booted.app->InvokeAsCaller(nullptr, refs->a, "a.outer", {})), Refusal("a.inner", refs->a));
}

// a.hop calls b.leaf while b.hop calls a.leaf, both at the same moment: one
// of the two calls is refused, and the other request then completes.
TEST(WaitCycleTest, TwoRequestsWaitingOnEachOthersActorsDoNotDeadlock) {
  for (Via via : {Via::kFinal, Via::kPlanner}) {
    auto journal = std::make_shared<Journal>();
    auto refs = std::make_shared<Refs>();
    Booted booted({});
    // Each hop waits until both have started, so that both calls are made
    // while the other actor is busy.
    auto actor_of = [&](std::string self, std::function<actor::RefPtr()> other) {
      return Scripted(self, journal, [=](ScriptedActor& s) {
        s.on_start = [=](const actor::ContextPtr& ctx) {
          MustRegister(ctx, self + ".leaf", [self](actor::ContextPtr) { return self + " leaf"; });
          MustRegister(ctx, self + ".hop", [=](actor::ContextPtr c) {
            journal->Add(self + " hops");
            EXPECT_TRUE(journal->Await("a hops") && journal->Await("b hops"));
            const actor::RefPtr to = other();
            return CallAndWait(c, via, to, to == refs->a ? "a.leaf" : "b.leaf");
          });
          return zb::Status();
        };
      });
    };
    refs->a = *booted.app->Spawn(actor_of("a", [refs] { return refs->b; }).WithPlanner(), "a");
    refs->b = *booted.app->Spawn(actor_of("b", [refs] { return refs->a; }).WithPlanner(), "b");
    actor::CallPtr a_hop = booted.app->InvokeAsCaller(nullptr, refs->a, "a.hop", {});
    actor::CallPtr b_hop = booted.app->InvokeAsCaller(nullptr, refs->b, "b.hop", {});
    const std::set<std::string> got = {Answer(a_hop), Answer(b_hop)};
    // The refused hop answers at once, which frees its actor for the other.
    const std::set<std::string> a_refused = {Refusal("b.leaf", refs->b), "a leaf"};
    const std::set<std::string> b_refused = {Refusal("a.leaf", refs->a), "b leaf"};
    EXPECT_TRUE(got == a_refused || got == b_refused) << ::testing::PrintToString(got);
  }
}

// a.outer sends b.mid and takes its answer by callback, then keeps its lane
// busy: b.mid's call back into a is no cycle, it queues and is served once
// a.outer has returned.
TEST(WaitCycleTest, ACallAnsweredByCallbackIsNoWait) {
  auto journal = std::make_shared<Journal>();
  auto refs = std::make_shared<Refs>();
  Booted booted({});
  auto a = Scripted("a", journal, [refs, journal](ScriptedActor& s) {
    s.on_start = [refs, journal](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "a.inner", [](actor::ContextPtr) { return std::string("inner"); });
      MustRegister(ctx, "a.outer", [refs, journal](actor::ContextPtr c) {
        zb::Result<actor::CallPtr> call = refs->b->Invoke(c->Lifecycle(), "b.mid", {});
        if (!call) return call.error().Text();
        actor::CallPtr mid = *call;
        mid->WhenReady([mid, journal] { journal->Add("outer got " + Answer(mid)); });
        // Still running when b.mid calls back.
        EXPECT_TRUE(journal->Await("mid calls back"));
        return std::string("sent");
      });
      return zb::Status();
    };
  });
  auto b = Scripted("b", journal, [refs, journal](ScriptedActor& s) {
    s.on_start = [refs, journal](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "b.mid", [refs, journal](actor::ContextPtr c) {
        journal->Add("mid calls back");
        return CallAndWait(c, Via::kFinal, refs->a, "a.inner");
      });
      return zb::Status();
    };
  });
  refs->a = *booted.app->Spawn(a, "a");
  refs->b = *booted.app->Spawn(b, "b");
  EXPECT_EQ(Answer(booted.app->InvokeAsCaller(nullptr, refs->a, "a.outer", {})), "sent");
  EXPECT_TRUE(journal->Await("outer got inner"));
}

// a.outer sends b.mid and does not read the answer until b.mid has given
// up, so whether a waits on b stays undecided: b.mid's call back into a is
// held in admission. Its sender's context ending (deadline or cancel) ends
// the hold at once: the call back is answered with that context's error,
// a.inner never runs, and the request completes.
TEST(WaitCycleTest, ACallHeldInAdmissionEndsWithItsSendersContext) {
  struct Case {
    std::string name;
    Via via;
    bool cancel;  // cancelled once held; otherwise a short deadline
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"deadline, call handle", Via::kFinal, false, "context deadline exceeded"},
      {"cancel, call handle", Via::kFinal, true, "context canceled"},
      {"deadline, planner", Via::kPlanner, false, "context deadline exceeded"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto journal = std::make_shared<Journal>();
    auto refs = std::make_shared<Refs>();
    Booted booted({});
    auto a = Scripted("a", journal, [refs, journal](ScriptedActor& s) {
      s.on_start = [refs, journal](const actor::ContextPtr& ctx) {
        MustRegister(ctx, "a.inner", [journal](actor::ContextPtr) {
          journal->Add("inner ran");
          return std::string("inner");
        });
        MustRegister(ctx, "a.outer", [refs, journal](actor::ContextPtr c) {
          zb::Result<actor::CallPtr> mid = refs->b->Invoke(c->Lifecycle(), "b.mid", {});
          if (!mid) return mid.error().Text();
          EXPECT_TRUE(journal->Await("mid gave up"));
          return Answer(*mid);
        });
        return zb::Status();
      };
    });
    auto b = Scripted("b", journal, [refs, journal, tc](ScriptedActor& s) {
      s.on_start = [refs, journal, tc](const actor::ContextPtr& ctx) {
        MustRegister(ctx, "b.mid", [refs, journal, tc](actor::ContextPtr c) {
          auto [held, cancel] =
              tc.cancel ? concurrency::WithCancel(c->Lifecycle()) : concurrency::WithTimeout(c->Lifecycle(), 50ms);
          if (tc.cancel) {
            concurrency::Go([cancel] {
              EXPECT_TRUE(Eventually(
                  [] { return concurrency::DescribeWaits().find("is held in admission") != std::string::npos; }));
              cancel();
            });
          }
          zb::Result<zs::Any> got = [&]() -> zb::Result<zs::Any> {
            if (tc.via == Via::kPlanner) return c->Planner()->Call(held, refs->a, "a.inner", {}).Await();
            zb::Result<actor::CallPtr> back = refs->a->Invoke(held, "a.inner", {});
            if (!back) return zb::Fail(back.error());
            // Read without the ended context: the answer is the cell's.
            return (*back)->Final(concurrency::Background());
          }();
          journal->Add("mid gave up");
          cancel();
          return got ? std::string("answered") : got.error().Text();
        });
        return zb::Status();
      };
    });
    refs->a = *booted.app->Spawn(a, "a");
    refs->b = *booted.app->Spawn(b.WithPlanner(), "b");
    EXPECT_EQ(Answer(booted.app->InvokeAsCaller(nullptr, refs->a, "a.outer", {})), tc.answer);
    EXPECT_THAT(journal->Lines(), ::testing::Not(::testing::Contains("inner ran")));
  }
}

// a.outer calls b.mid while b restarts, so the call is held until the
// restart ends; then b.mid, served by the new actor, calls back a.inner
// while a.outer still waits. The held call stays in the wait relation, so
// the call back is refused as for any other call, and once it is all over
// no wait is left behind.
TEST(WaitCycleTest, ACycleThroughACallHeldByARestartIsRefused) {
  struct Case {
    std::string name;
    Via via;
    bool stateless_mid;
  };
  const std::vector<Case> cases = {
      {"call handles", Via::kFinal, false},
      {"planner", Via::kPlanner, false},
      {"call handles through a stateless call", Via::kFinal, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto journal = std::make_shared<Journal>();
    auto refs = std::make_shared<Refs>();
    auto stopping = std::make_shared<Gate>();  // holds b's OnStop, so the restart holds admission
    Booted booted({});
    const Via via = tc.via;
    auto a = Scripted("a", journal, [refs, via](ScriptedActor& s) {
      s.on_start = [refs, via](const actor::ContextPtr& ctx) {
        MustRegister(ctx, "a.inner", [](actor::ContextPtr) { return std::string("inner"); });
        MustRegister(ctx, "a.outer",
                     [refs, via](actor::ContextPtr c) { return CallAndWait(c, via, refs->b, "b.mid"); });
        return zb::Status();
      };
    });
    auto b = Scripted("b", journal, [refs, via, stopping, stateless = tc.stateless_mid](ScriptedActor& s) {
      s.on_stop = [stopping](const actor::ContextPtr&) {
        stopping->Pass();
        return zb::Status();
      };
      s.on_start = [refs, via, stateless](const actor::ContextPtr& ctx) {
        MustRegister(ctx, "b.boom", [](actor::ContextPtr) -> zb::Status { throw std::runtime_error("boom"); });
        RegisterMidCallingBack(ctx, refs, via, stateless);
        return zb::Status();
      };
    });
    refs->a = *booted.app->Spawn(a.WithPlanner(), "a");
    refs->b = *booted.app->Spawn(b.WithPlanner(), "b");
    stopping->Close();
    EXPECT_EQ(Answer(booted.app->InvokeAsCaller(nullptr, refs->b, "b.boom", {})), "error: actor panic: boom");
    ASSERT_TRUE(stopping->AwaitEntered(1));
    actor::CallPtr outer = booted.app->InvokeAsCaller(nullptr, refs->a, "a.outer", {});
    // a.outer waits on its held call before the restart lets go.
    EXPECT_TRUE(Eventually([] { return concurrency::DescribeWaits().find(" waits on ") != std::string::npos; }))
        << concurrency::DescribeWaits();
    stopping->Open();
    EXPECT_EQ(Answer(outer), Refusal("a.inner", refs->a));
    EXPECT_TRUE(Eventually([] { return concurrency::DescribeWaits().empty(); })) << concurrency::DescribeWaits();
    // Nothing is left stuck: both actors still answer.
    EXPECT_EQ(Answer(booted.app->InvokeAsCaller(nullptr, refs->a, "a.inner", {})), "inner");
  }
}

// a.outer waits on b.mid, which waits on c.leaf, which waits on d.slow,
// which is held. When jobs queue at the runner's hard cap, the warning names
// that chain call by call: which call waits on which, and where each runs.
TEST(BlockedCallsTest, WarningAtTheHardCapNamesTheBlockedCallChains) {
  std::mutex mu;
  std::vector<std::string> warned;  // guarded by mu
  concurrency::Runner runner({.name = "qn-warn", .on_warn = [&](const concurrency::RunnerMetrics& m) {
                                std::lock_guard lk(mu);
                                if (m.queued > 0) warned.push_back(m.waits);
                              }});
  auto journal = std::make_shared<Journal>();
  auto slow = std::make_shared<Gate>();
  auto refs = std::make_shared<std::map<std::string, actor::RefPtr>>();
  Booted booted({WithRunner(&runner)}, &runner);
  // "a" calls "b", "b" calls "c", "c" calls "d"; "d" holds.
  const std::vector<std::pair<std::string, std::string>> hops = {
      {"a.outer", "b.mid"}, {"b.mid", "c.leaf"}, {"c.leaf", "d.slow"}};
  for (const auto& [call_id, next] : hops) {
    const std::string self = call_id.substr(0, 1);
    auto props = Scripted(self, journal, [refs, call_id, next](ScriptedActor& s) {
      s.on_start = [refs, call_id, next](const actor::ContextPtr& ctx) {
        MustRegister(ctx, call_id, [refs, next](actor::ContextPtr c) {
          return CallAndWait(c, Via::kFinal, refs->at(next.substr(0, 1)), next);
        });
        return zb::Status();
      };
    });
    (*refs)[self] = *booted.app->Spawn(props, self);
  }
  auto d = Scripted("d", journal, [slow](ScriptedActor& s) {
    s.on_start = [slow](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "d.slow", [slow](actor::ContextPtr) {
        slow->Pass();
        return std::string("slow");
      });
      return zb::Status();
    };
  });
  (*refs)["d"] = *booted.app->Spawn(d, "d");
  auto lane = [&](const std::string& actor) {
    return fmt::format(R"(lane "owner" of actor {})", refs->at(actor)->ID().String());
  };
  const std::string chain = fmt::format(
      R"(blocked calls: call "a.outer" on {} waits on call "b.mid" on {} waits on call "c.leaf" on {} waits on call "d.slow" on {})",
      lane("a"), lane("b"), lane("c"), lane("d"));
  slow->Close();
  actor::CallPtr outer = booted.app->InvokeAsCaller(nullptr, refs->at("a"), "a.outer", {});
  ASSERT_TRUE(slow->AwaitEntered(1));
  // Each handler publishes its wait as it starts to wait.
  ASSERT_TRUE(Eventually([&] { return concurrency::DescribeWaits().find(chain) != std::string::npos; }))
      << concurrency::DescribeWaits();

  const std::size_t cap = runner.Metrics().hard_cap;
  // From now on no thread starts: jobs that hold a thread each take the idle
  // ones, and the next one queues.
  runner.SetLimits(runner.Metrics().live, runner.Metrics().live);
  const concurrency::Signal hold;
  for (int i = 0; i < 256; ++i) {
    {
      std::lock_guard lk(mu);
      if (!warned.empty()) break;
    }
    runner.Go([hold] { hold.Wait(); });
  }
  std::string waits;
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(warned.empty());
    waits = warned.front();
  }
  EXPECT_THAT(waits, ::testing::HasSubstr(
                         fmt::format(R"(call "a.outer" on {} waits on call "b.mid" on {})", lane("a"), lane("b"))));
  EXPECT_THAT(waits, ::testing::HasSubstr(
                         fmt::format(R"(call "b.mid" on {} waits on call "c.leaf" on {})", lane("b"), lane("c"))));
  EXPECT_THAT(waits, ::testing::HasSubstr(chain));

  runner.SetLimits(kDefaultRunnerWarnThreshold, cap);
  hold.Notify();
  slow->Open();
  EXPECT_EQ(Answer(outer), "slow");
}

// A runner for the tests below, whose idle threads soon leave.
concurrency::RunnerOptions QuickRunner(std::string name) {
  return {.name = std::move(name),
          .idle_timeout = std::chrono::milliseconds(20),
          .on_warn = [](const concurrency::RunnerMetrics&) {}};
}

// Caps `runner` so that every thread but one is blocked for good (the
// container's own: its run and the gateway's, once both wait) and no more
// may start; returns the cap once a job has run on the one free thread.
std::size_t LeaveOneFreeThread(concurrency::Runner& runner) {
  EXPECT_TRUE(Eventually([&] { return runner.Metrics().blocked >= 2; })) << runner.Metrics().blocked;
  const std::size_t cap = runner.Metrics().blocked + 1;
  runner.SetLimits(cap, cap);
  EXPECT_TRUE(Eventually([&] { return runner.Metrics().live <= cap; })) << runner.Metrics().live;
  const concurrency::Signal probed;
  runner.Go([probed] { probed.Notify(); });
  EXPECT_TRUE(probed.WaitFor(kGuard));
  return cap;
}

// Calls `call_id` of `to` from outside, waiting at most kGuard.
zb::Result<zs::Any> CallGuarded(Booted& booted, const actor::RefPtr& to, std::string_view call_id) {
  auto [guarded, cancel] = concurrency::WithTimeout(concurrency::Background(), kGuard);
  const actor::CallPtr call = booted.app->InvokeAsCaller(nullptr, to, call_id, {});
  zb::Result<zs::Any> got = call->Final(guarded);
  cancel();
  return got;
}

// With one free thread left under the runner's hard cap, a chain of nested
// planner calls through idle actors still completes: each handler's wait for
// the next call serves that call in place on the same thread, instead of
// holding its thread blocked while the call queues for another one.
TEST(ServedInPlaceTest, NestedPlannerCallsThroughIdleActorsRunOnTheWaitingThread) {
  concurrency::Runner runner(QuickRunner("qn-inplace"));
  auto journal = std::make_shared<Journal>();
  auto refs = std::make_shared<std::vector<actor::RefPtr>>();
  auto threads = std::make_shared<std::vector<std::thread::id>>(4);
  Booted booted({WithRunner(&runner)}, &runner);
  for (std::size_t i = 0; i < 4; ++i) {
    auto props = Scripted(fmt::format("hop{}", i), journal, [refs, threads, i](ScriptedActor& s) {
      s.on_start = [refs, threads, i](const actor::ContextPtr& ctx) {
        MustRegister(ctx, "t.hop", [refs, threads, i](actor::ContextPtr c) -> std::string {
          (*threads)[i] = std::this_thread::get_id();
          if (i + 1 == refs->size()) return std::string("leaf");
          return CallAndWait(c, Via::kPlanner, (*refs)[i + 1], "t.hop");
        });
        return zb::Status();
      };
    });
    refs->push_back(*booted.app->Spawn(props.WithPlanner(), fmt::format("hop{}", i)));
  }
  const std::size_t cap = LeaveOneFreeThread(runner);
  zb::Result<zs::Any> got = CallGuarded(booted, refs->front(), "t.hop");
  const concurrency::RunnerMetrics m = runner.Metrics();
  ASSERT_TRUE(got) << got.error().Text() << "; live " << m.live << ", blocked " << m.blocked << ", idle " << m.idle
                   << ", queued " << m.queued << ", cap " << cap << "\n"
                   << concurrency::DescribeWaits();
  EXPECT_EQ(*got->Get<std::string>(), "leaf");
  for (std::size_t i = 1; i < threads->size(); ++i) EXPECT_EQ((*threads)[i], (*threads)[0]) << "hop " << i;
  runner.SetLimits(kDefaultRunnerWarnThreshold, kDefaultRunnerHardCap);
}

// Brief stateless calls run on their sender's thread as they are sent. With
// no thread free but the one running the caller, the caller's calls
// complete only that way. (A stateless call that is not brief never does:
// it could hold its sender past the sender's own time limit.)
TEST(ServedInPlaceTest, BriefStatelessCallsRunOnTheWaitingThread) {
  concurrency::Runner runner(QuickRunner("qn-inplace-brief"));
  auto journal = std::make_shared<Journal>();
  auto leaves = std::make_shared<std::vector<actor::RefPtr>>();
  auto threads = std::make_shared<std::vector<std::thread::id>>(4);
  Booted booted({WithRunner(&runner)}, &runner);
  for (std::size_t i = 1; i < threads->size(); ++i) {
    auto props = Scripted(fmt::format("leaf{}", i), journal, [threads, i](ScriptedActor& s) {
      s.on_start = [threads, i](const actor::ContextPtr& ctx) {
        const auto leaf = [threads, i](actor::PureContextPtr) {
          (*threads)[i] = std::this_thread::get_id();
          return std::string("leaf");
        };
        MustRegister(ctx, "t.leaf", leaf, {actor::Brief()});
        return zb::Status();
      };
    });
    leaves->push_back(*booted.app->Spawn(props, fmt::format("leaf{}", i)));
  }
  auto caller = Scripted("caller", journal, [leaves, threads](ScriptedActor& s) {
    s.on_start = [leaves, threads](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "t.all", [leaves, threads](actor::ContextPtr c) {
        (*threads)[0] = std::this_thread::get_id();
        std::string out;
        for (const actor::RefPtr& leaf : *leaves) out += CallAndWait(c, Via::kFinal, leaf, "t.leaf") + ";";
        return out;
      });
      return zb::Status();
    };
  });
  const actor::RefPtr all = *booted.app->Spawn(caller, "caller");
  (void)LeaveOneFreeThread(runner);
  zb::Result<zs::Any> got = CallGuarded(booted, all, "t.all");
  ASSERT_TRUE(got) << got.error().Text() << "\n" << concurrency::DescribeWaits();
  EXPECT_EQ(*got->Get<std::string>(), "leaf;leaf;leaf;");
  for (std::size_t i = 1; i < threads->size(); ++i) EXPECT_EQ((*threads)[i], (*threads)[0]) << "leaf " << i;
  runner.SetLimits(kDefaultRunnerWarnThreshold, kDefaultRunnerHardCap);
}

}  // namespace
}  // namespace wendrel::app
