/*
 * Exercises the handler table through its public calls: registering native and script handlers,
 * stamping service names, putting invokers directly, and reading the results back by call id.
 * Refusals are compared by their whole error text, so a change of wording in the table or the
 * signature rules shows up here. Whether an entry was replaced is judged by comparing invoker
 * pointers, since a change publishes a new invoker and leaves the old one untouched. Later tests
 * cover the version counter, the change hook, the lifetime of replaced entries, and use from
 * several tasks at once.
 */
#include "wendrel/internal/handler/table.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/actor/testing/records.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"
#include "wendrel/internal/handler/testing/func_hooks.h"
#include "wendrel/schema/set.h"
#include "zarvo/schema/describe.h"

namespace wendrel::internal::handler {
namespace {

using actor::ContextPtr;
using actor::EmitterPtr;
using actor::Handler;
using actor::PureContextPtr;
using zarvo::base::Result;
using zarvo::base::Status;
namespace zs = zarvo::schema;
using actor::testing::TestChunk;
using actor::testing::TestReq;
using actor::testing::TestResp;

// Taking a PureContextPtr makes this handler stateless, so a script attached to it must be
// registered with kStateless.
Handler ReadHandler() {
  return Handler([](PureContextPtr, TestReq) { return TestResp{"first"}; });
}

// The error text of a registration that must fail.
std::string Refusal(Status st) { return st ? "<accepted>" : st.error().Text(); }

// Runs the invoker's call and returns the body of its first frame.
std::string FirstBody(const InvokerPtr& inv) {
  // The hook writes into this local by reference, and it is read as soon as Run returns. The
  // helper therefore suits calls that deliver their first frame before Run comes back.
  std::vector<message::Frame> frames;
  InvokeEnv env;
  env.Hooks = std::make_shared<FuncHooks>([&frames](message::Frame f) { frames.push_back(std::move(f)); });
  inv->Run(std::move(env));
  // No frame at all gives an empty string, so the caller's text comparison fails instead of
  // reading a missing element.
  return frames.empty() ? "" : frames.front().Body;
}

// The same ids are tried on a cell's table and on the root table, because the "app" namespace is
// refused on one and open on the other.
TEST(TableTest, CallIDValidation) {
  auto cell = NewTable();
  auto root = NewRootTableWithSchema(nullptr);
  Handler fn([](ContextPtr) {});

  EXPECT_EQ(Refusal(cell->Register("app.status", fn)),
            "wendrel.callable.reserved_namespace: \"app.status\" uses reserved namespace \"app\"");
  // The code at the front of the error text can also be read by itself through Code(), so callers
  // need not parse the text.
  EXPECT_EQ(cell->Register("app.status", fn).error().Code(), kCodeReservedNamespace);
  EXPECT_TRUE(root->Register("app.status", fn));
  // Capitals and underscores are accepted in this id, so a plain lower-case check over the whole
  // id would be too strict.
  EXPECT_TRUE(cell->Register("_wendrel_.Script_Reload", fn));
  EXPECT_EQ(Refusal(cell->Register("Workspace.list", fn)), "wendrel.callable.invalid_id: \"Workspace.list\"");
  // Being the root table lifts the reservation of "app" but not the spelling rules: "App.status"
  // fails as an invalid id, not as a reserved one.
  EXPECT_EQ(Refusal(root->Register("App.status", fn)), "wendrel.callable.invalid_id: \"App.status\"");
  // Script registration goes through the same id check and gives the same text as the native path.
  EXPECT_EQ(Refusal(cell->RegisterScript("app.status", "src", actor::kStateful)),
            "wendrel.callable.reserved_namespace: \"app.status\" uses reserved namespace \"app\"");
}

TEST(TableTest, ConsistentRepeatedRegistrationKeepsTheFirstHandler) {
  auto table = NewTable();
  ASSERT_TRUE(table->Register("svc.read", ReadHandler()));
  auto first = table->Lookup("svc.read");
  ASSERT_TRUE(table->Register("svc.read", ReadHandler()));
  // Agreement is judged by descriptor, mode, visibility and lane, not by the function itself. This
  // different lambda with the same signature is accepted and then dropped.
  ASSERT_TRUE(table->Register("svc.read", Handler([](PureContextPtr, TestReq) { return TestResp{"second"}; })));

  EXPECT_EQ(table->CallIDs(), std::vector<std::string>{"svc.read"});
  // Pointer equality is stricter than equal contents: the repeats must not even publish a copy.
  EXPECT_EQ(table->Lookup("svc.read"), first);
  // FirstBody sets nothing but the hooks, so there is no codec to encode TestResp with. The
  // failure comes back as the body of a frame, not as an exception or an empty result.
  EXPECT_EQ(FirstBody(first),
            "wendrel.handler.codec_encode: no codec configured for handlertest.TestResp (App lacks "
            "WithCodec and no default codec is wired)");
}

TEST(TableTest, RepeatedRegistrationMismatches) {
  // One pair of registrations under the same id. Empty options leave the defaults, which the
  // expected texts below show as visibility "internal" and, for a stateful handler, lane "owner".
  struct Case {
    std::string label;
    Handler first;
    actor::RegisterOptions first_options;
    Handler second;
    actor::RegisterOptions second_options;
    std::string error;
    // The shared error value that the refusal must wrap, so that callers can test for it with Is
    // whatever the detail says.
    const zarvo::base::Error* fixed;
  };
  // These two differ in their context parameter alone, which decides the mode: ContextPtr gives 0
  // (stateful), PureContextPtr gives 1 (stateless).
  Handler stateful([](ContextPtr, TestReq) {});
  Handler stateless([](PureContextPtr, TestReq) {});
  // Some cases also pin which difference is reported. An added EmitterPtr is named as a change
  // from unary to streaming, not as a change of arity. A stateless handler defaults to lane "pure"
  // as well, yet the "mode" case reports the mode, so mode has to be compared before the lane.
  const std::vector<Case> cases = {
      {"request type",
       stateful,
       {},
       Handler([](ContextPtr, TestChunk) {}),
       {},
       "wendrel.callable.signature_mismatch: wendrel/internal/handler: callable signature mismatch: parameter 0 "
       "type differs (existing=TestReq, incoming=TestChunk)",
       &kErrCallableSignatureMismatch},
      {"arity",
       stateful,
       {},
       Handler([](ContextPtr, TestReq, TestChunk) {}),
       {},
       "wendrel.callable.signature_mismatch: wendrel/internal/handler: callable signature mismatch: parameter arity "
       "differs (existing=1, incoming=2)",
       &kErrCallableSignatureMismatch},
      {"streaming",
       stateful,
       {},
       Handler([](ContextPtr, TestReq, EmitterPtr) {}),
       {},
       "wendrel.callable.signature_mismatch: wendrel/internal/handler: callable signature mismatch: callable mode "
       "differs (existing=\"unary\", incoming=\"streaming\")",
       &kErrCallableSignatureMismatch},
      {"error result",
       stateful,
       {},
       Handler([](ContextPtr, TestReq) -> Status { return {}; }),
       {},
       "wendrel.callable.signature_mismatch: wendrel/internal/handler: callable signature mismatch: HasError "
       "differs (existing=false, incoming=true)",
       &kErrCallableSignatureMismatch},
      {"mode",
       stateful,
       {},
       stateless,
       {},
       "wendrel.callable.mode_mismatch: wendrel/internal/handler: handler mode mismatch: existing=0, incoming=1",
       &kErrHandlerModeMismatch},
      {"visibility",
       stateful,
       {},
       stateful,
       {actor::WithVisibility(actor::kVisibilityPublic)},
       "wendrel.callable.visibility_mismatch: wendrel/internal/handler: visibility mismatch: existing=\"internal\", "
       "incoming=\"public\"",
       &kErrVisibilityMismatch},
      {"loop",
       stateful,
       {},
       stateful,
       {actor::WithLoop("batch")},
       "wendrel.callable.loop_mismatch: wendrel/internal/handler: handler loop mismatch: existing=\"owner\", "
       "incoming=\"batch\"",
       &kErrLoopMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh table for each case keeps an earlier case's registration from deciding the outcome.
    auto table = NewTable();
    ASSERT_TRUE(table->Register("svc.call", c.first, c.first_options));
    auto before = table->Lookup("svc.call");
    Status st = table->Register("svc.call", c.second, c.second_options);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // The text alone could match even if the wrapped value were lost, so the error chain is
    // checked separately.
    EXPECT_TRUE(st.error().Is(*c.fixed));
    // A refused registration must leave the very same invoker in force, not an equal copy.
    EXPECT_EQ(table->Lookup("svc.call"), before);
  }
}

TEST(TableTest, RegistrationRefusals) {
  auto table = NewTable();
  // Setting mode_set marks the mode as stated explicitly, which makes the table compare it with
  // the one read from the signature. Here ContextPtr yields existing=0 and the option yields
  // incoming=1.
  actor::RegisterOption explicit_stateless = [](actor::RegCfg& cfg) {
    cfg.mode_set = true;
    cfg.mode = actor::kStateless;
  };
  EXPECT_EQ(Refusal(table->Register("svc.a", Handler([](ContextPtr) {}), {explicit_stateless})),
            "wendrel.callable.mode_mismatch: wendrel/internal/handler: handler mode mismatch: existing=0, incoming=1");
  // An empty Handler is refused by the signature step, and this text has no "wendrel.callable."
  // code in front.
  EXPECT_EQ(Refusal(table->Register("svc.b", Handler())),
            "wendrel/internal/handler: invalid handler signature: handler is nil");
  // The parameter has no given name, so the error calls it "arg0" after its position. TestReq is a
  // struct, which a top-level array may not hold.
  EXPECT_EQ(Refusal(table->Register("svc.c", Handler([](ContextPtr, std::vector<TestReq>) {}))),
            "wendrel.callable.signature_mismatch: svc.c param \"arg0\": top-level arrays must contain scalar elements");
  EXPECT_EQ(Refusal(table->Register("svc.d", Handler([](ContextPtr) {}), {actor::WithToolName("bad name")})),
            "wendrel.callable.tool_name_invalid: tool name \"bad name\" contains invalid characters; only "
            "[a-zA-Z0-9_-] are allowed");
  // The four refusals above used four different ids, and none of them may leave an entry behind.
  EXPECT_TRUE(table->CallIDs().empty());

  // An empty tool name counts as having none and skips the character check.
  EXPECT_TRUE(table->Register("svc.e", Handler([](ContextPtr) {}), {actor::WithToolName("")}));
  EXPECT_TRUE(table->Register("svc.f", Handler([](ContextPtr) {}), {actor::WithToolName("good-tool_1")}));
  EXPECT_EQ(table->Lookup("svc.f")->ToolName, "good-tool_1");
}

TEST(TableTest, StrictTablesWrapTheStrictRules) {
  auto strict = NewStrictTable();
  EXPECT_EQ(Refusal(strict->Register("svc.call", Handler([](ContextPtr, TestReq, TestChunk) {}))),
            "wendrel.callable.signature_mismatch: callable svc.call: expected exactly one struct parameter, got 2");
  // The strict rule limits the parameters to one struct but does not demand one: a handler with
  // just a context passes.
  EXPECT_TRUE(strict->Register("svc.none", Handler([](ContextPtr) {})));
  // The two-parameter handler refused above is fine on an ordinary table, which shows the refusal
  // comes from strictness alone.
  EXPECT_TRUE(NewTable()->Register("svc.call", Handler([](ContextPtr, TestReq, TestChunk) {})));
}

TEST(TableTest, InvokerCarriesSettingsAndSchemaIDs) {
  auto set = schema::New("tab");
  ASSERT_TRUE(set);
  auto table = NewTableWithSchema(NewSetRegistrar(*set));
  ASSERT_TRUE(table->RegisterWithService(
      "svc.call", Handler([](PureContextPtr, TestReq, TestChunk) { return TestResp{}; }), "svc",
      {actor::WithDescription("does it"), actor::WithEffect("none"), actor::WithParams({{"arg0", "the request"}})}));
  auto inv = table->Lookup("svc.call");
  ASSERT_NE(inv, nullptr);
  EXPECT_EQ(inv->Mode, actor::kStateless);
  EXPECT_EQ(inv->Loop, "pure");
  EXPECT_EQ(inv->CallID, "svc.call");
  EXPECT_EQ(inv->ServiceName, "svc");
  EXPECT_EQ(inv->Description, "does it");
  EXPECT_EQ(inv->Effect, "none");
  EXPECT_EQ(inv->ParamDescs.at("arg0"), "the request");
  // Reads the ids from the set after registration, so the test does not depend on the numbers
  // handed out. The result is dereferenced unchecked, so the name must already be in the set.
  const auto id_of = [&](std::string_view name) { return (*set)->LookupByName(name)->ID; };
  // With several parameters, the request id is that of the first one, while ParamSchemaIDs lists
  // them all in order.
  EXPECT_EQ(inv->RequestSchemaID, id_of("TestReq"));
  EXPECT_EQ(inv->ParamSchemaIDs, (std::vector<std::uint64_t>{id_of("TestReq"), id_of("TestChunk")}));
  EXPECT_EQ(inv->ReturnSchemaID, id_of("TestResp"));
  EXPECT_EQ(inv->ReturnSchemaIDs, std::vector<std::uint64_t>{id_of("TestResp")});
  EXPECT_TRUE(inv->Run);
  EXPECT_EQ(table->Desc("svc.call"), inv->Desc);
  EXPECT_EQ(table->Visibility("svc.call"), actor::kVisibilityInternal);
  // Offering a call to other applications must be asked for; by default it stays out of this list.
  EXPECT_TRUE(table->CrossAppCallables().empty());

  ASSERT_TRUE(table->Register("svc.shared", Handler([](PureContextPtr, TestReq) { return TestResp{}; }),
                              {[](actor::RegCfg& cfg) { cfg.cross_app = true; }}));
  auto shared = table->CrossAppCallables();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].CallID, "svc.shared");
  EXPECT_EQ(shared[0].RequestSchemaID, id_of("TestReq"));
  EXPECT_EQ(shared[0].ReturnSchemaID, id_of("TestResp"));
  EXPECT_EQ(shared[0].Desc, *table->Desc("svc.shared"));

  // Without a registrar the single ids stay 0 and the lists stay empty, rather than being filled
  // with one zero per parameter.
  auto plain = NewTable();
  ASSERT_TRUE(plain->Register("svc.call", Handler([](PureContextPtr, TestReq, TestChunk) { return TestResp{}; })));
  auto zero = plain->Lookup("svc.call");
  EXPECT_EQ(zero->RequestSchemaID, 0u);
  EXPECT_EQ(zero->ReturnSchemaID, 0u);
  EXPECT_TRUE(zero->ParamSchemaIDs.empty());
  EXPECT_TRUE(zero->ReturnSchemaIDs.empty());
}

TEST(TableTest, DeclaredChunkType) {
  auto table = NewTable();
  ASSERT_TRUE(table->Register("svc.watch", Handler([](PureContextPtr, TestReq, EmitterPtr) {}),
                              {actor::Streaming<TestChunk>()}));
  auto inv = table->Lookup("svc.watch");
  EXPECT_EQ(inv->ChunkType, zs::TypeOf<TestChunk>());
  EXPECT_EQ(inv->ChunkTypeDesc, *zs::DescribeReflectType<TestChunk>());
  // The descriptor itself still describes the stream's values as "any". The declared type is found
  // in ChunkType and ChunkTypeDesc.
  EXPECT_EQ(inv->Desc.streaming->next->name, "any");
}

TEST(TableTest, ScriptRegistrations) {
  auto table = NewTable();
  ASSERT_TRUE(table->Register("svc.read", ReadHandler()));
  auto native = table->Lookup("svc.read");
  // The mode must agree with ReadHandler's, which is stateless. The native registration had no
  // service name, so the one given here is taken over.
  ASSERT_TRUE(table->RegisterScriptWithService("svc.read", "return 1", actor::kStateless, "svc"));
  auto attached = table->Lookup("svc.read");
  ASSERT_NE(attached->Script, nullptr);
  EXPECT_EQ(attached->Script->Source, "return 1");
  EXPECT_EQ(attached->ServiceName, "svc");
  // Attaching a script keeps the native run operation and descriptor in the published copy.
  EXPECT_TRUE(attached->Run);
  EXPECT_EQ(attached->Desc, native->Desc);
  // A reader's earlier invoker is never changed under it.
  EXPECT_EQ(native->Script, nullptr);
  EXPECT_EQ(Refusal(table->RegisterScript("svc.read", "x", actor::kStateful)),
            "wendrel.callable.mode_mismatch: wendrel/internal/handler: handler mode mismatch: existing=1, incoming=0");

  // No native handler exists under this id, so the result is a script-only entry: no Run, and no
  // descriptor to query.
  ASSERT_TRUE(table->RegisterScript("svc.script", "return 2", actor::kStateful));
  auto script = table->Lookup("svc.script");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->Loop, "owner");
  EXPECT_FALSE(script->Run);
  EXPECT_FALSE(table->Desc("svc.script"));
  // The order matters: a script may join a native handler, but not the reverse. The script-only
  // entry has an empty descriptor, so the comparison already fails on the call id, "" against
  // "svc.script".
  EXPECT_EQ(Refusal(table->Register("svc.script", Handler([](ContextPtr) {}))),
            "wendrel.callable.signature_mismatch: wendrel/internal/handler: callable signature mismatch: callID "
            "differs (existing=\"\", incoming=\"svc.script\")");

  // A script that streams is described as streaming, with values of any type.
  ASSERT_TRUE(table->RegisterScript("svc.ticks", "yield 1", actor::kStateful, {actor::Streaming<zs::Any>()}));
  // Unlike "svc.script" above, a streaming script does have a descriptor, whose single return
  // entry stands for the streamed values.
  std::optional<zs::CallableDesc> ticks = table->Desc("svc.ticks");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->mode, zs::kModeStreaming);
  ASSERT_EQ(ticks->returns.size(), 1u);
  EXPECT_EQ(ticks->returns[0].name, zs::kScalarAny);
}

TEST(TableTest, PutReplacesAndRecordsTheDescriptor) {
  auto table = NewTable();
  auto script = std::make_shared<Invoker>();
  script->CallID = "svc.x";
  script->Script = std::make_shared<const ScriptHandle>(ScriptHandle{"v1"});
  table->Put("svc.x", script);
  EXPECT_EQ(table->Lookup("svc.x"), script);
  auto desc = table->Desc("svc.x");
  // Put records the invoker's descriptor even when it is empty, so the query gives a present but
  // blank value. A script-only registration through RegisterScript gives none.
  ASSERT_TRUE(desc);
  EXPECT_EQ(*desc, zs::CallableDesc{});
  // Putting null is not a way to remove an entry; the earlier invoker stays.
  table->Put("svc.x", nullptr);
  EXPECT_EQ(table->Lookup("svc.x"), script);
}

// A caller may keep an invoker while the version stays put, so every change
// that can alter what Lookup returns must move it on, and tells the change
// hook once the table is free again (the hook looks the table up). A
// reference taken before a change keeps the invoker it names.
TEST(TableTest, VersionMovesOnWithEveryChangeThatAltersALookup) {
  auto table = NewTable();
  Handler fn([](ContextPtr) {});
  std::vector<std::uint64_t> told;  // the version each hook call saw
  // The lookup inside the hook needs the shared side of the table's lock, so it could not finish
  // if the changing thread still held the write side.
  table->SetChangeHook([&] {
    (void)table->Lookup("project.write");
    told.push_back(table->Version());
  });
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps build on each other and must keep this order: stamping finds exactly one call
  // because "project.read" is put last, and the script joins the handler registered first.
  const std::vector<Step> steps = {
      {"register", [&] { ASSERT_TRUE(table->Register("project.write", fn)); }},
      {"stamp", [&] { EXPECT_EQ(table->StampServiceForDomain("project"), 1u); }},
      {"attach script", [&] { ASSERT_TRUE(table->RegisterScript("project.write", "v1", actor::kStateful)); }},
      {"put", [&] { table->Put("project.read", std::make_shared<Invoker>()); }},
  };
  // Pairs each raw pointer with a reference that keeps it alive. The first round finds nothing, so
  // three invokers are collected: as registered, as stamped, and with the script.
  std::vector<std::pair<const Invoker*, InvokerPtr>> kept;
  for (const Step& step : steps) {
    const std::uint64_t before = table->Version();
    if (const InvokerPtr held = table->Lookup("project.write")) kept.emplace_back(held.get(), held);
    EXPECT_EQ(table->Version(), before) << step.name << ": a look-up changes nothing";
    told.clear();
    step.change();
    EXPECT_NE(table->Version(), before) << step.name;
    // Comparing with a one-element list checks two things: the hook ran once for the step, and it
    // already saw the final version.
    EXPECT_EQ(told, std::vector<std::uint64_t>{table->Version()}) << step.name;
  }
  for (const auto& [raw, alive] : kept) {
    ASSERT_NE(alive, nullptr);
    EXPECT_EQ(alive.get(), raw);
    EXPECT_EQ(alive->CallID, "project.write");
  }
  const InvokerPtr now = table->Lookup("project.write");
  ASSERT_NE(now, nullptr);
  // Both changes survive together: attaching the script started from the stamped invoker, not from
  // the one first registered.
  EXPECT_EQ(now->ServiceName, "project");
  EXPECT_NE(now->Script, nullptr);
}

// A version names one state of one table: a caller that kept an invoker
// with its version and later finds another table (a restart made a fresh
// one, perhaps at the freed table's address) must never see the same
// version there.
TEST(TableTest, NoTwoTablesShareAVersion) {
  Handler fn([](ContextPtr) {});
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto table = NewTable();  // freed at the end of each round
    // The version of a still empty table is collected too. If new tables began at a fixed number,
    // the three rounds would give the same value here.
    seen.push_back(table->Version());
    ASSERT_TRUE(table->Register("project.write", fn));
    seen.push_back(table->Version());
  }
  // Sorting brings equal values next to each other, so adjacent_find reaching the end proves that
  // all six differ.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

TEST(TableTest, StampServiceForDomain) {
  auto table = NewTable();
  Handler fn([](ContextPtr) {});
  // "projects.list" merely begins with the same letters, and "project" has no second segment;
  // neither may be stamped.
  for (std::string_view id : {"project.write", "project.read", "projects.list", "project"}) {
    ASSERT_TRUE(table->Register(id, fn));
  }
  ASSERT_TRUE(table->RegisterWithService("project.done", fn, "elsewhere"));
  // Of five calls two change: "project.write" and "project.read". "project.done" matches the
  // domain but keeps the service name it already has.
  EXPECT_EQ(table->StampServiceForDomain("project"), 2u);
  EXPECT_EQ(table->Lookup("project.write")->ServiceName, "project");
  EXPECT_EQ(table->Lookup("project.read")->ServiceName, "project");
  EXPECT_EQ(table->Lookup("projects.list")->ServiceName, "");
  EXPECT_EQ(table->Lookup("project")->ServiceName, "");
  EXPECT_EQ(table->Lookup("project.done")->ServiceName, "elsewhere");
  // A second stamping finds no matching call without a name, so it changes nothing and returns 0.
  EXPECT_EQ(table->StampServiceForDomain("project"), 0u);
}

// The shared descriptor is the registered one after every change that
// replaces an invoker under its id, a reader keeps the one it took, and the
// table lets go of each invoker it replaced.
TEST(TableTest, SharedDescriptorOutlivesAndFollowsReplacements) {
  auto table = NewTable();
  ASSERT_TRUE(table->Register("project.read", ReadHandler()));
  ASSERT_NE(table->SharedDesc("project.read"), nullptr);
  // A full copy, so the comparisons below do not depend on what the table does with its own
  // descriptor.
  const zs::CallableDesc registered = *table->SharedDesc("project.read");
  EXPECT_EQ(registered.name, "project.read");
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"stamp", [&] { EXPECT_EQ(table->StampServiceForDomain("project"), 1u); }},
      {"attach script", [&] { ASSERT_TRUE(table->RegisterScript("project.read", "v1", actor::kStateless)); }},
  };
  for (const Step& step : steps) {
    // The reference returned by Lookup ends with this statement, so the weak pointer stays valid
    // only as long as something else, here the table, holds the invoker.
    std::weak_ptr<const Invoker> replaced = table->Lookup("project.read");
    step.change();
    EXPECT_TRUE(replaced.expired()) << step.name << ": the replaced invoker is still held";
    const std::shared_ptr<const zs::CallableDesc> now = table->SharedDesc("project.read");
    ASSERT_NE(now, nullptr) << step.name;
    EXPECT_EQ(*now, registered) << step.name;
    ASSERT_TRUE(table->Desc("project.read")) << step.name;
    EXPECT_EQ(*table->Desc("project.read"), registered) << step.name;
  }
  const std::shared_ptr<const zs::CallableDesc> held = table->SharedDesc("project.read");
  // The blank invoker brings its empty descriptor along, replacing the one under the id, while the
  // reference taken just before keeps the old one alive.
  table->Put("project.read", std::make_shared<Invoker>());
  EXPECT_EQ(*table->SharedDesc("project.read"), zs::CallableDesc{});
  EXPECT_EQ(*held, registered) << "a descriptor taken before stays whole";
}

TEST(TableTest, EmptyTableQueries) {
  auto table = NewTable();
  EXPECT_TRUE(table->CallIDs().empty());
  EXPECT_EQ(table->Lookup("svc.none"), nullptr);
  EXPECT_FALSE(table->Desc("svc.none"));
  // An unknown id gives no visibility at all rather than "internal"; treating it as internal is
  // left to the caller.
  EXPECT_FALSE(table->Visibility("svc.none"));
}

// Registrations, stamping and look-ups from several tasks at once (run under
// ThreadSanitizer in CI).
TEST(TableTest, ConcurrentRegistrationAndLookup) {
  auto table = NewTable();
  concurrency::WaitGroup wg;
  constexpr int kTasks = 8;
  for (int t = 0; t < kTasks; ++t) {
    // Counted before the task starts; otherwise Wait could return while tasks are still to come,
    // and `wg`, captured by reference, would be gone under them.
    wg.Add();
    concurrency::Go([table, t, &wg] {
      const std::string id = "svc.call_" + std::to_string(t);
      EXPECT_TRUE(table->Register(id, ReadHandler()));
      // Each task attaches to its own id while other tasks stamp the same entries. Both changes
      // publish a copy, so a lost update would show at the end as a missing script or service
      // name.
      EXPECT_TRUE(table->RegisterScript(id, "src", actor::kStateless));
      table->StampServiceForDomain("svc");
      for (int i = 0; i < kTasks; ++i) {
        // Another task may not have registered its id yet, so null is a normal answer here.
        // Whatever is found must be whole, at whichever stage it was caught.
        if (auto inv = table->Lookup("svc.call_" + std::to_string(i))) {
          EXPECT_EQ(inv->Mode, actor::kStateless);
        }
      }
      wg.Done();
    });
  }
  wg.Wait();
  auto ids = table->CallIDs();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
  for (const std::string& id : ids) {
    auto inv = table->Lookup(id);
    // Holds for all ids whatever the interleaving, since each task stamps after registering its
    // own call.
    EXPECT_EQ(inv->ServiceName, "svc");
    EXPECT_NE(inv->Script, nullptr);
  }
}

}  // namespace
}  // namespace wendrel::internal::handler
