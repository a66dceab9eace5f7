#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/internal/cell/cell.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::vector<std::string> Ending(const Journal& journal, std::string_view hook) {
  std::vector<std::string> out;
  for (const std::string& line : journal.Lines()) {
    if (line.ends_with(hook)) out.push_back(line);
  }
  return out;
}

TEST(SpawnTest, FixedIDIsKeptAndCannotBeTakenTwice) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  ASSERT_TRUE(b.app->Spawn(Scripted("b", journal,
                                    [](ScriptedActor& a) {
                                      a.on_start = [](const actor::ContextPtr& ctx) {
                                        MustRegister(ctx, "b.hello", [](actor::PureContextPtr) -> zb::Result<Greeting> {
                                          return Greeting{"b"};
                                        });
                                        return ctx->RegisterDomain("b").Expose();
                                      };
                                    }),
                           "b"));
  const id::ActorID fixed = *id::Parse("00000000000000000000000000000f1d");
  const actor::Props a_props =
      Scripted("a", journal,
               [](ScriptedActor& a) {
                 a.on_start = [](const actor::ContextPtr& ctx) {
                   MustRegister(ctx, "a.ask", [](actor::PureContextPtr ctx) -> zb::Result<Greeting> {
                     zb::Result<zs::Any> got =
                         ctx->Planner()->Call(ctx->Lifecycle(), ctx->LookupService("b"), "b.hello", {}).Await();
                     if (!got) return zb::Fail(got.error());
                     if (const Greeting* g = got->Get<Greeting>()) return *g;
                     return zb::Fail("not a greeting");
                   });
                   return zb::Status();
                 };
               })
          .WithPlanner()
          .WithID(fixed);
  zb::Result<actor::RefPtr> a = b.app->Spawn(a_props, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->ID(), fixed);

  zb::Result<actor::RefPtr> again = b.app->Spawn(a_props, "a2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(tree::kErrWouldCycle));
  EXPECT_EQ(again.error().Text(), "wendrel/tree: would create cycle");

  // The refused spawn left the live actor's table of open calls alone: the
  // answers to its own calls still reach it.
  zb::Result<zs::Any> asked = b.app->InvokeAsCaller(nullptr, *a, "a.ask", {})->Final(concurrency::Background());
  ASSERT_TRUE(asked) << asked.error().Text();
  ASSERT_NE(asked->Get<Greeting>(), nullptr);
  EXPECT_EQ(asked->Get<Greeting>()->Name, "b");
}

TEST(SpawnTest, RolesPassDownUntilAChildNamesItsOwn) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  std::shared_ptr<tree::Tree> tree = b.app->Tree();
  actor::RefPtr p = *b.app->Spawn(Scripted("p", journal).WithRole("system"), "p");
  actor::RefPtr c1 = *tree->Spawn(p, Scripted("c1", journal), "c1");
  actor::RefPtr c2 = *tree->Spawn(p, Scripted("c2", journal).WithRole("user"), "c2");
  actor::RefPtr g = *tree->Spawn(c1, Scripted("g", journal), "g");
  auto impl = Impl(b.app);
  EXPECT_EQ(impl->GetCell(c1->ID())->Role(), "system");
  EXPECT_EQ(impl->GetCell(c2->ID())->Role(), "user");
  EXPECT_EQ(impl->GetCell(g->ID())->Role(), "system");

  // A name is taken among one parent's children only.
  zb::Result<actor::RefPtr> taken = tree->Spawn(p, Scripted("x", journal), "c1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "wendrel/tree: name taken");
  EXPECT_TRUE(tree->Spawn(c2, Scripted("x", journal), "c1"));
}

TEST(SpawnTest, DestroyEndsTheSubtreeWithinTheTerminationLimit) {
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  gate->Close();
  Booted b({WithTerminateTimeout(std::chrono::milliseconds(50))});
  std::shared_ptr<tree::Tree> tree = b.app->Tree();
  actor::RefPtr p = *b.app->Spawn(Scripted("p", journal), "p");
  actor::RefPtr c1 = *tree->Spawn(p, Scripted("c1", journal), "c1");
  actor::RefPtr c2 = *tree->Spawn(p, Scripted("c2", journal), "c2");
  // g never finishes its OnStop on its own.
  actor::RefPtr g = *tree->Spawn(c2,
                                 Scripted("g", journal,
                                          [gate](ScriptedActor& a) {
                                            a.on_stop = [gate](const actor::ContextPtr&) {
                                              gate->Pass();
                                              return zb::Status();
                                            };
                                          }),
                                 "g");
  auto impl = Impl(b.app);
  std::shared_ptr<internal::cell::Cell> g_cell = impl->GetCell(g->ID());

  EXPECT_TRUE(tree->Destroy(p));
  EXPECT_TRUE(g_cell->IsStopped());  // its clean-up was forced
  for (const actor::RefPtr& ref : {p, c1, c2, g}) {
    EXPECT_EQ(impl->GetCell(ref->ID()), nullptr);
    EXPECT_EQ(tree->LookupID(ref->ID()), nullptr);
  }
  EXPECT_THAT(Ending(*journal, "OnDestroy"), ElementsAre("c1 OnDestroy", "g OnDestroy", "c2 OnDestroy", "p OnDestroy"));
  gate->Open();
}

// A parent's leaves of one type end together: each child's OnStop returns
// only once every sibling has entered its own, which one after another
// would never do (the limit would force them all). The parent still ends
// after every child.
TEST(SpawnTest, DestroyEndsSiblingLeavesOfOneTypeTogether) {
  constexpr int kChildren = 6;
  auto journal = std::make_shared<Journal>();
  auto all_stopping = std::make_shared<std::latch>(kChildren);
  Booted b({WithTerminateTimeout(std::chrono::seconds(20))});
  std::shared_ptr<tree::Tree> tree = b.app->Tree();
  actor::RefPtr p = *b.app->Spawn(Scripted("p", journal), "p");
  for (int i = 0; i < kChildren; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_TRUE(tree->Spawn(p,
                            Scripted(name, journal,
                                     [all_stopping, journal, name](ScriptedActor& a) {
                                       a.on_stop = [all_stopping, journal, name](const actor::ContextPtr&) {
                                         all_stopping->arrive_and_wait();
                                         journal->Add(name + " stopped");
                                         return zb::Status();
                                       };
                                     }),
                            name));
  }
  auto impl = Impl(b.app);
  std::vector<std::shared_ptr<internal::cell::Cell>> cells;
  for (const actor::RefPtr& child : tree->Children(p)) cells.push_back(impl->GetCell(child->ID()));
  ASSERT_EQ(cells.size(), static_cast<std::size_t>(kChildren));

  ASSERT_TRUE(tree->Destroy(p));
  const std::vector<std::string> destroyed = Ending(*journal, "OnDestroy");
  ASSERT_EQ(destroyed.size(), static_cast<std::size_t>(kChildren + 1));
  EXPECT_EQ(destroyed.back(), "p OnDestroy");
  // None was forced: each child's OnStop returned before its OnDestroy.
  const std::vector<std::string> lines = journal->Lines();
  for (int i = 0; i < kChildren; ++i) {
    const std::string name = "c" + std::to_string(i);
    auto stopped = std::find(lines.begin(), lines.end(), name + " stopped");
    auto ended = std::find(lines.begin(), lines.end(), name + " OnDestroy");
    EXPECT_TRUE(stopped < ended) << name;
  }
  for (const auto& cell : cells) EXPECT_TRUE(cell->IsStopped());
}

TEST(SpawnTest, SpawnAfterBootWaitsForTheStart) {
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  gate->Close();
  Booted b({});
  auto impl = Impl(b.app);

  // An asynchronous start is not waited for.
  zb::Result<actor::RefPtr> held = b.app->Spawn(Scripted("held", journal,
                                                         [gate](ScriptedActor& a) {
                                                           a.on_start = [gate](const actor::ContextPtr&) {
                                                             gate->Pass();
                                                             return zb::Status();
                                                           };
                                                         })
                                                    .WithAsyncStart(),
                                                "held");
  ASSERT_TRUE(held);
  ASSERT_TRUE(gate->AwaitEntered(1));
  EXPECT_FALSE(impl->GetCell((*held)->ID())->IsStarted());
  gate->Open();

  zb::Result<actor::RefPtr> bad = b.app->Spawn(
      Scripted(
          "bad", journal,
          [](ScriptedActor& a) { a.on_start = [](const actor::ContextPtr&) { return zb::Status(zb::Fail("nope")); }; }),
      "bad");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(),
              MatchesRegex("wendrel/app: actor [0-9a-f]{32} stopped before completing OnStart: nope"));

  // Stop idles the actor and keeps it; Destroy ends it.
  actor::RefPtr s = *b.app->Spawn(Scripted("s", journal), "s");
  ASSERT_TRUE(b.app->Tree()->Stop(s));
  ASSERT_TRUE(journal->Await("s OnStop"));
  ASSERT_NE(impl->GetCell(s->ID()), nullptr);
  EXPECT_TRUE(impl->GetCell(s->ID())->IsIdle());
  ASSERT_TRUE(b.app->Tree()->Destroy(s));
  EXPECT_EQ(impl->GetCell(s->ID()), nullptr);
  EXPECT_EQ(journal->Count("s OnDestroy"), 1);
}

// Whoever finds a cell in the container's table can reach it: the boot's
// deferred starts walk that table, and an actor started from there may call
// out in its OnStart before its spawn has returned, so the answer must find
// the cell. A reader walks the table while actors are spawned and destroyed
// one after another, and sends each cell it finds a message as soon as it
// first sees it; a cell taken out of the table meanwhile does not count.
TEST(SpawnTest, EveryCellInTheTableCanBeDeliveredTo) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  auto impl = Impl(b.app);
  std::atomic<bool> done{false};
  int unreachable = 0;  // the reader's alone until it is joined
  std::string why;
  std::thread reader([&] {
    // By id, not by address: a destroyed cell's memory may hold the next one.
    std::set<std::string> probed;
    while (!done.load(std::memory_order_acquire)) {
      for (const std::shared_ptr<internal::cell::Cell>& cell : impl->LiveCells()) {
        if (!probed.insert(cell->Self()->ID().String()).second) continue;
        // A call nobody registered, from nobody: refused, and the refusal
        // goes nowhere.
        actor::Envelope probe;
        probe.Frame.Kind = message::FrameKind::kCall;
        probe.Frame.CallID = "s.nothing";
        zb::Status st = impl->Deliver(cell->Self(), std::move(probe));
        if (!st && impl->GetCell(cell->Self()->ID()) == cell && unreachable++ == 0) why = st.error().Text();
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    zb::Result<actor::RefPtr> made = b.app->Spawn(Scripted("s", journal), "s");
    if (!made) {
      ADD_FAILURE() << made.error().Text();
      break;
    }
    EXPECT_TRUE(b.app->Tree()->Destroy(*made));
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_EQ(unreachable, 0) << why;
}

// A child spawned from an actor's context with its start awaited: a failed
// start fails the spawn with its own error and leaves the id free, so the
// same child can be spawned again once its start can succeed.
TEST(SpawnTest, AnAwaitedChildStartFailsTheSpawnWithItsErrorAndFreesItsID) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  auto impl = Impl(b.app);
  const id::ActorID fixed = *id::Parse("00000000000000000000000000000c1d");
  const auto child = [&](bool fails) {
    return Scripted(fails ? "broken" : "whole", journal,
                    [fails](ScriptedActor& a) {
                      a.on_start = [fails](const actor::ContextPtr&) {
                        return fails ? zb::Status(zb::Fail("the stored file cannot be read")) : zb::Status();
                      };
                    })
        .WithID(fixed)
        .WithAwaitStart();
  };
  // The parent spawns from a handler, as a service spawns the children it
  // is asked for: the broken child first, the whole one after.
  std::vector<zb::Result<actor::RefPtr>> spawned;
  actor::RefPtr parent =
      *b.app->Spawn(Scripted("p", journal,
                             [&](ScriptedActor& a) {
                               a.on_start = [&](const actor::ContextPtr& ctx) {
                                 MustRegister(ctx, "p.spawn", [&](actor::PureContextPtr c) -> zb::Result<Greeting> {
                                   spawned.push_back(c->Spawn(child(spawned.empty()), "c"));
                                   return Greeting{"p"};
                                 });
                                 return zb::Status();
                               };
                             }),
                    "p");
  const auto spawn = [&] {
    return b.app->InvokeAsCaller(nullptr, parent, "p.spawn", {})->Final(concurrency::Background());
  };
  ASSERT_TRUE(spawn());
  ASSERT_FALSE(spawned.at(0));
  EXPECT_THAT(
      spawned[0].error().Text(),
      MatchesRegex("wendrel/app: actor 0+c1d stopped before completing OnStart: the stored file cannot be read"));
  // The failed child leaves the tree; then its id is free.
  while (impl->GetCell(fixed) != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(spawn());
  ASSERT_TRUE(spawned.at(1)) << spawned[1].error().Text();
  ASSERT_NE(impl->GetCell(fixed), nullptr);
  EXPECT_TRUE(impl->GetCell(fixed)->IsStarted()) << "the spawn returned once the child had started";
  ASSERT_TRUE(b.app->Tree()->Destroy(parent));
}

TEST(SpawnTest, PropertiesWithoutFactoryAreRefused) {
  Booted b({});
  zb::Result<actor::RefPtr> got = b.app->Spawn(actor::Props(), "empty");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrNoActorFactory));
  EXPECT_EQ(b.app->Tree()->Children(b.app->Self()).size(), 0u);
}

}  // namespace
}  // namespace wendrel::app
