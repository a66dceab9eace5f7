/*
 * Drives calls between actors through a booted application and checks the mode, the answer and the
 * caller each one shows. A test boots its own application, spawns scripted actors whose on_start
 * registers the handlers, and starts calls with InvokeAsCaller or with Invoke on a reference.
 * Either way it gets a call handle, read with Final for one answer or with Next and Recv for a
 * stream. Handlers run apart from the test body, so a shared journal, a gate or a recording
 * transport reports what happened, and the tests wait on those before they assert.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wendrel/actor/emitter.h"
#include "wendrel/actor/options.h"
#include "wendrel/app/system_msg.h"
#include "wendrel/app/testing/impl_of.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/codec/codec.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/internal/cell/cell.h"

namespace wendrel::app {
namespace {

using namespace testing;  // NOLINT: the container's test actors
using message::Frame;
using message::FrameKind;

// No test spawns an actor under this id, so a message to it either leaves through a transport or
// is refused as unregistered, depending on how the application was booted.
const id::ActorID kRemote = *id::Parse("00000000000000070000000000000099");

// The callee of these tests: one call of each mode, and who called.
actor::Props Target(std::shared_ptr<Journal> journal) {
  // The closures hold the journal by shared pointer, so a handler that is still running can write
  // to it even when the test has dropped its own copy.
  return Scripted("t", journal, [journal](ScriptedActor& a) {
    a.on_start = [journal](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "t.greet", [](actor::PureContextPtr, Greeting g) -> zb::Result<Greeting> {
        return Greeting{"hello " + g.Name};
      });
      // The shape of a handler decides its mode: this one takes an emitter and returns only a
      // status, so its values go out through Send and the caller sees a stream. The option
      // declares the chunk type, which the emitter alone leaves open.
      MustRegister(ctx, "t.feed",
                   [](actor::PureContextPtr, actor::EmitterPtr out) -> zb::Status {
                     for (int i = 0; i < 3; ++i) {
                       // A failed Send ends the handler with that failure as its status, so no
                       // further chunk is tried. A full run sends "chunk 0", "chunk 1" and "chunk
                       // 2".
                       if (zb::Status st = out->Send(Greeting{fmt::format("chunk {}", i)}); !st) return st;
                     }
                     return {};
                   },
                   {actor::Streaming<Greeting>()});
      // There is no result to send back, which makes a call of this handler a "tell"; the journal
      // entry is the evidence that it ran.
      MustRegister(ctx, "t.note", [journal](actor::PureContextPtr, std::string text) { journal->Add("note " + text); });
      MustRegister(ctx, "t.who", WhoCalled);
      // Returns the record behind a shared pointer; the caller must still be able to read the
      // answer as a plain Greeting, as NameOf does.
      MustRegister(ctx, "t.ptr", [](actor::PureContextPtr) { return std::make_shared<Greeting>(Greeting{"by ref"}); });
      return zb::Status();
    };
  });
}

// Folds three outcomes into one string, so that a single comparison covers success, failure and an
// answer of the wrong type, and a mismatch prints the error's text. A failed call reads "error: "
// followed by that text, which the check of the unknown call relies on.
std::string NameOf(const zb::Result<zs::Any>& v) {
  if (!v) return "error: " + v.error().Text();
  const Greeting* g = v->Get<Greeting>();
  return g ? g->Name : "not a greeting";
}

// Reports a failed call without ending the test, since a helper that returns a value cannot use
// ASSERT. The "?" fallback equals no expected caller or role, so the caller's own comparisons fail
// as well and name the case.
Who WhoOf(const actor::CallPtr& call) {
  zb::Result<zs::Any> v = call->Final(concurrency::Background());
  EXPECT_TRUE(v) << v.error().Text();
  const Who* who = v ? v->Get<Who>() : nullptr;
  return who ? *who : Who{"?", "?"};
}

TEST(InvokeTest, UnaryStreamAndTellFromOutside) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  actor::RefPtr t = *b.app->Spawn(Target(journal), "t");
  actor::RefPtr session = *b.app->SpawnGatewaySession("s1");

  actor::CallPtr unary = b.app->InvokeAsCaller(session, t, "t.greet", Greeting{"ada"});
  EXPECT_EQ(unary->Mode(), "unary");
  EXPECT_EQ(NameOf(unary->Final(concurrency::Background())), "hello ada");

  // Bytes already in the binary value format travel raw, as the request.
  const zs::TypeDesc param = b.app->HandlerTableFor(t)->Desc("t.greet")->parameters.at(0).type;
  // The bytes are encoded against the parameter type taken from the live handler table, so they
  // match what "t.greet" declares. The answer "hello bo" then shows that the handler received a
  // decoded Greeting and not the bytes.
  const std::string tbc = *codec::NewBinary(b.app->Schemas())->Encode(param, codec::Ref(Greeting{"bo"}));
  EXPECT_EQ(NameOf(b.app->InvokeAsCaller(session, t, "t.greet", zs::Bytes(tbc))->Final(concurrency::Background())),
            "hello bo");

  actor::CallPtr stream = b.app->InvokeAsCaller(session, t, "t.feed", {});
  EXPECT_EQ(stream->Mode(), "stream");
  // The chunks must arrive in the order sent. The fourth read, after chunks 0 to 2, has to give
  // end of stream as an error rather than an empty value.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NameOf(stream->Next(concurrency::Background())), fmt::format("chunk {}", i));
  zb::Result<zs::Any> end = stream->Next(concurrency::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(zb::kEOF));

  actor::CallPtr tell = b.app->InvokeAsCaller(session, t, "t.note", std::string("hi"));
  EXPECT_EQ(tell->Mode(), "tell");
  // A tell carries no answer to wait for, so the journal is how the test learns that the handler
  // has run.
  EXPECT_TRUE(journal->Await("note hi"));
  // Awaited by nobody: its handle holds the end of the answer, and reading
  // it never waits for a frame its receiver does not send.
  zb::Result<zs::Any> told = tell->Recv();
  ASSERT_FALSE(told);
  EXPECT_TRUE(told.error().Is(zb::kEOF));

  EXPECT_EQ(NameOf(b.app->InvokeAsCaller(session, t, "t.ptr", {})->Final(concurrency::Background())), "by ref");

  actor::CallPtr unknown = b.app->InvokeAsCaller(session, t, "t.nope", {});
  // An unregistered call id still yields a handle, with the mode "unary"; the failure comes out of
  // Final, so callers handle it where they handle any failed answer.
  EXPECT_EQ(unknown->Mode(), "unary");
  EXPECT_EQ(NameOf(unknown->Final(concurrency::Background())),
            R"(error: wendrel.cell: call ID "t.nope" not registered)");
}

// A call made while the callee is still starting waits for its handlers;
// the answer is still the handler's own record.
TEST(InvokeTest, ACalleeStillStartingAnswersInItsOwnTypes) {
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  // The gate is closed before the spawn, so on_start cannot slip past it and register the handler
  // early.
  gate->Close();
  Booted b({});
  const auto starts_behind_the_gate = [gate](ScriptedActor& a) {
    a.on_start = [gate](const actor::ContextPtr& ctx) {
      gate->Pass();
      MustRegister(ctx, "t.greet", [](actor::PureContextPtr, Greeting g) -> zb::Result<Greeting> {
        return Greeting{"hello " + g.Name};
      });
      return zb::Status();
    };
  };
  // The asynchronous start lets Spawn return while on_start is held at the gate, which this same
  // thread opens only further down.
  actor::RefPtr t = *b.app->Spawn(Scripted("t", journal, starts_behind_the_gate).WithAsyncStart(), "t");
  // Once on_start has entered the gate, the actor is known to be starting and "t.greet" is known
  // to be unregistered. Without this wait the call could be made before the start has begun.
  ASSERT_TRUE(gate->AwaitEntered(1));
  actor::RefPtr session = *b.app->SpawnGatewaySession("s1");
  actor::CallPtr unary = b.app->InvokeAsCaller(session, t, "t.greet", Greeting{"ada"});
  // Opening the gate only after the call is made is the point of the test: opened earlier, the
  // handler might already be registered and nothing would have to wait.
  gate->Open();
  EXPECT_EQ(NameOf(unary->Final(concurrency::Background())), "hello ada");
}

// A reader that closes a stream before its end has gone: the producer is
// told, and stops, instead of producing for nobody.
TEST(InvokeTest, ClosingAStreamBeforeItsEndStopsTheProducer) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  const auto endless = [journal](ScriptedActor& a) {
    a.on_start = [journal](const actor::ContextPtr& ctx) {
      // One handler per way of reading, each journalling under its own name, so that the stop of
      // the first stream cannot be taken for the stop of the second.
      for (const std::string name : {"t.read_by_next", "t.read_by_recv"}) {
        MustRegister(ctx, name,
                     [journal, name](actor::PureContextPtr, actor::EmitterPtr out) -> zb::Status {
                       // Bounded, so that a producer nobody stops still ends the test.
                       for (int i = 0; i < 20000; ++i) {
                         // A failing Send is how the producer learns that its reader has gone. The
                         // journal entry is written only on this branch, so a loop that merely
                         // runs to its bound leaves no entry and the test's wait for it fails.
                         if (!out->Send(Greeting{fmt::format("chunk {}", i)})) {
                           journal->Add(name + " stopped");
                           break;
                         }
                         // The pause keeps the producer busy long after the reader closes: 20000
                         // rounds of at least 1 ms take 20 seconds or more, while the reader
                         // leaves after one chunk.
                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }
                       return {};
                     },
                     {actor::Streaming<Greeting>()});
      }
      return zb::Status();
    };
  };
  actor::RefPtr t = *b.app->Spawn(Scripted("t", journal, endless), "t");
  actor::RefPtr session = *b.app->SpawnGatewaySession("s1");
  for (const std::string name : {"t.read_by_next", "t.read_by_recv"}) {
    actor::CallPtr stream = b.app->InvokeAsCaller(session, t, name, {});
    ASSERT_EQ(stream->Mode(), "stream");
    // Both ways of reading take exactly one chunk before the close, so the stream is known to be
    // flowing and is far from its end.
    if (name == "t.read_by_recv") {
      ASSERT_TRUE(stream->Recv());
    } else {
      EXPECT_EQ(NameOf(stream->Next(concurrency::Background())), "chunk 0");
    }
    ASSERT_TRUE(stream->Close());
    EXPECT_TRUE(journal->Await(name + " stopped"));
  }
}

TEST(InvokeTest, TheCallerIsExplicitOnEveryPath) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  actor::RefPtr t = *b.app->Spawn(Target(journal).WithRole("svc"), "t");
  actor::RefPtr session = *b.app->SpawnGatewaySession("s1");
  // An actor that asks `t` through its context's planner.
  auto ask_t = [t](ScriptedActor& a) {
    a.on_start = [t](const actor::ContextPtr& ctx) {
      // The handler makes a second call from inside the first and returns what `t` saw. The
      // expected caller is therefore "sys" with its own role, not whoever called "sys.ask".
      MustRegister(ctx, "sys.ask", [t](actor::PureContextPtr c) -> zb::Result<Who> {
        zb::Result<zs::Any> got = c->Planner()->Call(c->Lifecycle(), t, "t.who", {}).Await();
        if (!got) return zb::Fail(got.error());
        return *got->Get<Who>();
      });
      return zb::Status();
    };
  };
  actor::RefPtr sys = *b.app->Spawn(Scripted("sys", journal, ask_t).WithRole("system").WithPlanner(), "sys");
  const std::string root = b.app->Self()->ID().String();
  const message::Headers as_user = {{"wendrel.caller_role", "user"}};
  // A header that is present but empty differs from no header: "sys" has the role "system", yet
  // with this header the callee must see an empty role.
  const message::Headers empty_role = {{"wendrel.caller_role", ""}};
  struct Case {
    std::string name;
    actor::CallPtr call;
    Who want;
  };
  // The calls go out while this list is being built, and their answers are read in the loop below.
  // Each case holds its own handle, so a slow or failed call does not disturb the others, and the
  // name tells which one failed.
  const std::vector<Case> cases = {
      {"outside caller without role", b.app->InvokeAsCaller(session, t, "t.who", {}), {session->ID().String(), ""}},
      {"outside caller with a role header",
       b.app->InvokeAsCaller(session, t, "t.who", {}, {as_user}),
       {session->ID().String(), "user"}},
      {"through an actor's context",
       b.app->InvokeAsCaller(nullptr, sys, "sys.ask", {}),
       {sys->ID().String(), "system"}},
      {"a role header is never overridden",
       b.app->InvokeAsCaller(sys, t, "t.who", {}, {empty_role}),
       {sys->ID().String(), ""}},
      {"no caller acts as the root", b.app->InvokeAsCaller(nullptr, t, "t.who", {}), {root, ""}},
      {"a local actor's reference calls as that actor",
       *t->Invoke(concurrency::Background(), "t.who", {}),
       {t->ID().String(), "svc"}},
      {"a remote reference to a local actor calls from the root",
       *b.app->RemoteRef(t->ID())->Invoke(concurrency::Background(), "t.who", {}),
       {root, ""}},
  };
  for (const Case& c : cases) {
    const Who got = WhoOf(c.call);
    EXPECT_EQ(got.Caller, c.want.Caller) << c.name;
    EXPECT_EQ(got.Role, c.want.Role) << c.name;
  }
}

// Every reference an actor's context hands out calls as that actor: the
// callee sees the asking actor's id and role, not the id or role of the
// actor the reference names (nor the root's, for the root).
TEST(InvokeTest, ReferencesFromAContextCallAsTheActorThatAsked) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  auto answers_who = [](ScriptedActor& a) {
    a.on_start = [](const actor::ContextPtr& ctx) {
      MustRegister(ctx, "t.who", WhoCalled);
      // Exposing the domain "tgt" is what LookupService("tgt") later resolves to this actor; the
      // status of Expose becomes the result of the start.
      return ctx->RegisterDomain("tgt").Expose();
    };
  };
  actor::RefPtr svc = *b.app->Spawn(Scripted("svc", journal, answers_who).WithRole("svc"), "svc");
  // A shared box, because the child's reference comes into being only in the asker's on_start,
  // while both the "ask" handler and the test body need it. The test reads it after the asker has
  // started, when it has been filled.
  auto spawned = std::make_shared<actor::RefPtr>();
  // The asker (role "agent") lives under a parent (role "boss") and spawns a
  // child (role "kid"); all of them answer "t.who".
  auto asker_setup = [svc, spawned, journal](ScriptedActor& a) {
    a.on_start = [svc, spawned, journal](const actor::ContextPtr& ctx) -> zb::Status {
      zb::Result<actor::RefPtr> kid = ctx->Spawn(Scripted("kid", journal,
                                                          [](ScriptedActor& k) {
                                                            k.on_start = [](const actor::ContextPtr& c) {
                                                              MustRegister(c, "t.who", WhoCalled);
                                                              return zb::Status();
                                                            };
                                                          })
                                                     .WithRole("kid"),
                                                 "kid");
      if (!kid) return zb::Fail(kid.error());
      *spawned = *kid;
      MustRegister(ctx, "ask", [svc, spawned](actor::PureContextPtr c, std::string how) -> zb::Result<Who> {
        // The reference stays null when the route is unknown or finds nothing, and the check below
        // turns that into an error naming the route instead of a call through a null pointer.
        actor::RefPtr ref;
        if (how == "id") ref = c->LookupID(svc->ID());
        if (how == "service") ref = c->LookupService("tgt");
        if (how == "parent") ref = c->Parent();
        if (how == "children" && !c->Children().empty()) ref = c->Children().front();
        if (how == "spawned") ref = *spawned;
        if (!ref) return zb::Fail(zb::Errorf("no reference by {}", how));
        // The call is made through the reference itself, with no caller given, so the identity the
        // callee sees can come only from how the context made that reference.
        zb::Result<actor::CallPtr> call = ref->Invoke(c->Lifecycle(), "t.who", {});
        if (!call) return zb::Fail(call.error());
        zb::Result<zs::Any> got = (*call)->Final(c->Lifecycle());
        if (!got) return zb::Fail(got.error());
        return *got->Get<Who>();
      });
      return {};
    };
  };
  auto boss_setup = [asker_setup, journal](ScriptedActor& a) {
    a.on_start = [asker_setup, journal](const actor::ContextPtr& ctx) -> zb::Status {
      MustRegister(ctx, "t.who", WhoCalled);
      // Spawning from the parent's context puts the asker under "boss", which is what makes
      // Parent() in the asker name an actor that answers "t.who".
      zb::Result<actor::RefPtr> asker = ctx->Spawn(Scripted("asker", journal, asker_setup).WithRole("agent"), "asker");
      if (!asker) return zb::Fail(asker.error());
      return {};
    };
  };
  actor::RefPtr boss = *b.app->Spawn(Scripted("boss", journal, boss_setup).WithRole("boss"), "boss");
  // The asker spawns the child in its own on_start, so the child's start shows that the asker
  // already stands in the tree under "boss".
  ASSERT_TRUE(journal->Await("kid OnStart"));
  std::vector<actor::RefPtr> under_boss = b.app->Tree()->Children(boss);
  ASSERT_EQ(under_boss.size(), 1u);
  const actor::RefPtr asker = under_boss.front();
  // The asker registers "ask" only after its child has been spawned, so the child's journal entry
  // does not prove that "ask" exists; the asker's own start has to be complete.
  ASSERT_TRUE(Eventually([&] { return Impl(b.app)->GetCell(asker->ID())->IsStarted(); }));
  // The journal names a start as it begins: every callee must have
  // registered its answer before the asker calls it.
  ASSERT_TRUE(Impl(b.app)->WaitForCellStart(svc));
  ASSERT_TRUE(Impl(b.app)->WaitForCellStart(*spawned));
  // The routes lead to three actors: "id" and "service" to svc, "parent" to boss, "children" and
  // "spawned" to the kid. Their roles all differ from "agent", so a reference that called as its
  // target would show up in the role as well as in the id.
  for (const std::string how : {"id", "service", "parent", "children", "spawned"}) {
    const Who got = WhoOf(b.app->InvokeAsCaller(nullptr, asker, "ask", how));
    EXPECT_EQ(got.Caller, asker->ID().String()) << how;
    EXPECT_EQ(got.Role, "agent") << how;
  }
}

TEST(InvokeTest, UnknownTargets) {
  auto journal = std::make_shared<Journal>();
  Booted b({});
  actor::RefPtr gone = *b.app->Spawn(Target(journal), "gone");
  ASSERT_TRUE(b.app->Tree()->Destroy(gone));
  // Both ways of calling a destroyed actor still hand back a handle, and the error appears in
  // Final. The reference itself stays usable after Destroy.
  for (const actor::CallPtr& call :
       {b.app->InvokeAsCaller(nullptr, gone, "t.who", {}), *gone->Invoke(concurrency::Background(), "t.who", {})}) {
    zb::Result<zs::Any> got = call->Final(concurrency::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "target not found");
  }
  // Delivery, unlike a call, has no handle to carry an error, so the refusal comes back at once as
  // a status. This application was booted without a remote transport; the transport test delivers
  // to the same id with success.
  zb::Status st = Impl(b.app)->Deliver(std::make_shared<SysRef>(kRemote), actor::Envelope{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "wendrel/app: deliver target 00000000000000070000000000000099 not registered");
}

// A call handle may outlive the application that made it (a promise's task
// that reads its answer late), and reads the application's clock for its
// time-out in Final. A clock the application was given may go with the
// application: the handle keeps it.
TEST(InvokeTest, ACallHandleKeepsTheApplicationsClockPastTheApplication) {
  auto clock = std::make_shared<concurrency::testing::FakeClock>();
  // A weak pointer watches the clock's lifetime without extending it, so that it can tell when the
  // last owner lets go.
  const std::weak_ptr<concurrency::testing::FakeClock> watched = clock;
  auto journal = std::make_shared<Journal>();
  std::weak_ptr<App> app_gone;
  // Declared outside the block so that the handle outlives the booted application, which is
  // destroyed at the closing brace.
  actor::CallPtr call;
  {
    Booted b({WithClock(clock)});
    app_gone = b.app;
    actor::RefPtr target = *b.app->Spawn(Target(journal), "t");
    call = b.app->InvokeAsCaller(nullptr, target, "t.greet", Greeting{"late"});
    concurrency::Signal ready;
    call->WhenReady([ready] { ready.Notify(); });
    // The answer must have arrived before the block ends, or the application's shutdown would race
    // with the handler and Final could have nothing to read.
    ASSERT_TRUE(ready.WaitFor(kSafety));
  }
  // The test's own reference has to go first; with it the clock could never expire, and the checks
  // below would say nothing about the handle.
  clock.reset();
  // The runner's threads may hold the application a moment longer, and with
  // it the clock; only the handle may hold the clock after that.
  ASSERT_TRUE(Eventually([&] { return app_gone.expired(); }));
  EXPECT_FALSE(watched.expired()) << "the handle lost the clock its Final reads";
  EXPECT_EQ(NameOf(call->Final(concurrency::Background())), "hello late");
  // Dropping the handle must release the clock too, which shows that the handle was its last owner
  // and that nothing else kept it alive.
  call.reset();
  EXPECT_TRUE(Eventually([&] { return watched.expired(); }));
}

TEST(InvokeTest, RemoteActorsAreReachedThroughTheTransport) {
  auto journal = std::make_shared<Journal>();
  auto remote = std::make_shared<RecordingTransport>();
  Booted b({WithRemoteTransport(remote)});
  actor::RefPtr t = *b.app->Spawn(Target(journal), "t");
  auto impl = Impl(b.app);

  // A call to a remote actor leaves from the root, without a caller role;
  // cancelling it twice sends one cancel frame.
  actor::CallPtr call = *b.app->RemoteRef(kRemote)->Invoke(concurrency::Background(), "r.work", std::string("hi"));
  std::optional<Frame> sent = remote->Await([](const Frame& f) { return f.Kind == FrameKind::kCall; });
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->From, b.app->Self()->ID());
  EXPECT_EQ(sent->To, kRemote);
  EXPECT_EQ(sent->CallID, "r.work");
  EXPECT_EQ(sent->SchemaID, 12u);
  EXPECT_EQ(sent->Body, "hi");
  EXPECT_TRUE(sent->Headers.empty());
  call->Cancel();
  call->Cancel();
  auto cancels = [&] {
    int n = 0;
    for (const Frame& f : remote->Sent()) n += f.Kind == FrameKind::kCancel ? 1 : 0;
    return n;
  };
  // The handle was cancelled twice, so a count of 1 shows that the second Cancel sent no frame.
  EXPECT_EQ(cancels(), 1);
  const std::optional<Frame> cancel = remote->Await([](const Frame& f) { return f.Kind == FrameKind::kCancel; });
  // The shared correlation id ties the cancel frame to the call frame sent earlier, which lets the
  // remote side know which call to drop.
  EXPECT_EQ(cancel->CorID, sent->CorID);
  EXPECT_EQ(cancel->CallID, "r.work");

  // System messages cross as system frames; only the watch messages can.
  actor::Envelope watch;
  watch.Payload = actor::Watch{t, {actor::WatchKind::kTerminated}};
  ASSERT_TRUE(impl->Deliver(std::make_shared<SysRef>(kRemote), std::move(watch)));
  std::optional<Frame> sys = remote->Await([](const Frame& f) { return f.Kind == FrameKind::kSystem; });
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->To, kRemote);
  EXPECT_EQ(sys->Body, R"({"k":"watch","w":")" + t->ID().String() + R"(","kinds":["terminated"]})");
  // The number of frames is taken before the refused message, so that the comparison afterwards
  // shows that the refusal left nothing on the transport.
  const std::size_t before = remote->Sent().size();
  actor::Envelope stop;
  stop.Payload = actor::Stop{};
  zb::Status refused = impl->Deliver(std::make_shared<SysRef>(kRemote), std::move(stop));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "app: unsupported system message message.Stop");
  EXPECT_EQ(remote->Sent().size(), before);

  // A call from the remote actor is answered back through the transport.
  Frame in;
  in.From = kRemote;
  in.To = t->ID();
  in.Kind = FrameKind::kCall;
  // The remote side picks this number, and the answer must carry it back. The checks below use it
  // to pick the answer out of the call, cancel and system frames already recorded.
  in.CorID = 77;
  in.CallID = "t.greet";
  in.PayloadMode = message::PayloadMode::kRaw;
  in.Encoding = message::Encoding::kJSON;
  // The request's schema id is read from the live handler, so the frame matches the registration
  // without the test fixing a number for it.
  in.SchemaID = impl->GetCell(t->ID())->Handlers()->Lookup("t.greet")->RequestSchemaID;
  in.Body = R"({"name":"rx"})";
  remote->Push(in);
  std::optional<Frame> reply =
      remote->Await([](const Frame& f) { return f.CorID == 77 && f.Kind == FrameKind::kReply; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->To, kRemote);
  EXPECT_EQ(reply->Body, R"({"name":"hello rx"})");
  // The answer is complete with its end frame, sent after the reply.
  ASSERT_TRUE(remote->Await([](const Frame& f) { return f.CorID == 77 && f.Kind == FrameKind::kEnd; }));
  std::vector<FrameKind> answer;
  for (const Frame& f : remote->Sent()) {
    if (f.CorID == 77) {
      answer.push_back(f.Kind);
      EXPECT_EQ(f.To, kRemote);
    }
  }
  // The frames were collected in the order sent, after the end frame had been seen, so this also
  // rules out a second reply or an end that comes before the reply.
  EXPECT_EQ(answer, (std::vector<FrameKind>{FrameKind::kReply, FrameKind::kEnd}));

  // A remote watcher hears of the actor's end as a system frame.
  remote->Push(SystemFrame(t->ID(), R"({"k":"watch","w":")" + kRemote.String() + R"("})"));
  std::shared_ptr<internal::cell::Cell> t_cell = impl->GetCell(t->ID());
  // The watch arrives through the transport and is taken up some time later. Destroying the actor
  // before the watcher is recorded would leave nobody to notify, and the last check would fail.
  ASSERT_TRUE(Eventually([&] { return t_cell->Watchers().size() == 1; }));
  ASSERT_TRUE(b.app->Tree()->Destroy(t));
  const std::string ended = R"({"k":"terminated","o":")" + t->ID().String() + R"("})";
  EXPECT_TRUE(remote->Await([&](const Frame& f) { return f.Kind == FrameKind::kSystem && f.Body == ended; }));
}

}  // namespace
}  // namespace wendrel::app
