// A script actor in the container, beside native actors: called from the
// outside and from a native actor in both modes, reaching its actor through
// its context, published, watched, restarted after a fault, and reloaded.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/actor/call_id.h"
#include "wendrel/actor/definition.h"
#include "wendrel/actor/host.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/internal/scriptactor/script_host.h"
#include "wendrel/invoke/call.h"
#include "wendrel/schema/builtin.h"
#include "zarvo/transport/json.h"

namespace wendrel::internal::scriptactor {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using app::testing::Booted;
using app::testing::Eventually;
using app::testing::Journal;
using app::testing::kSafety;
using app::testing::MustRegister;
using app::testing::Scripted;
using app::testing::ScriptedActor;

// The script actor's handlers. The first source carries the module's import.
const std::vector<std::pair<std::string, std::string>> kHandlers = {
    {"sa.echo",
     "import { Context, ActorRef, Stream } from \"wendrel\"\n"
     "var calls: int = 0\n"
     "export fun echo(ctx: Context, p: any): any { return p }"},
    {"sa.bump", "export fun bump(ctx: Context): int { calls = calls + 1\n return calls }"},
    {"sa.whoami", "export fun whoami(ctx: Context): string { return ctx.self() + \"/\" + ctx.namespace() }"},
    {"sa.count", "export stream fun count(ctx: Context): int { yield 1\n yield 2\n return 3 }"},
    {"sa.nothing", "export fun nothing(ctx: Context) { }"},
    {"sa.spin", "export fun spin(ctx: Context): int { while true { }\n return 0 }"},
    {"sa.ask",
     "export fun ask(ctx: Context, id: string): string {\n"
     "  var r: InvokeResult = ctx.lookup_id(id).invoke(\"nat.hello\", \"script\")\n"
     "  if r.err != \"\" { return \"err: \" + r.err }\n"
     "  return r.value\n}"},
    {"sa.lookup",
     "export fun lookup(ctx: Context, id: string): string {\n"
     "  return ctx.lookup_id(id).invoke(\"nat.hello\", \"x\").err\n}"},
    {"sa.sum",
     "export fun sum(ctx: Context, id: string): int {\n"
     "  var s: Stream = ctx.lookup_id(id).invoke_stream(\"nat.ticks\", \"\")\n"
     "  var total: int = 0\n"
     "  while true {\n"
     "    var c: StreamChunk = s.recv()\n"
     "    if !c.ok || c.err != \"\" { return total }\n"
     "    total = total + 1\n"
     "  }\n"
     "  return total\n}"},
    {"sa.planstream",
     "export fun planstream(ctx: Context, id: string): string {\n"
     "  var s: Stream = ctx.stream(id, \"nat.ticks\", \"\", 0)\n"
     "  var got: string = \"\"\n"
     "  while true {\n"
     "    var c: StreamChunk = s.recv()\n"
     "    if !c.ok { return got }\n"
     "    if c.err != \"\" { return got + \" err: \" + c.err }\n"
     "    got = got + c.data\n"
     "  }\n"
     "  return got\n}"},
    {"sa.bound",
     "export fun bound(ctx: Context): string {\n"
     "  var c: StreamChunk = Stream.recv()\n"
     "  return ActorRef.invoke(\"sa.echo\", \"\").err + \"|\" + c.err\n}"},
    {"sa.back",
     "export fun back(ctx: Context, id: string): string {\n"
     "  var r: InvokeResult = ctx.lookup_id(id).invoke(\"nat.back\", \"x\")\n"
     "  return r.err\n}"},
    {"sa.kids",
     "export fun kids(ctx: Context): any {\n"
     "  var id: string = ctx.spawn(\"kid\", 7)\n"
     "  var before: any = ctx.children()\n"
     "  var stopped: bool = ctx.stop(id)\n"
     "  return [id, before, stopped, ctx.stop(\"nothex\")]\n}"},
    {"sa.planned",
     "export fun planned(ctx: Context, id: string): any {\n"
     "  var one: any = ctx.call(id, \"nat.hello\", \"plan\", 0)\n"
     "  var node: string = ctx.plan(id, \"nat.hello\", \"later\", 0)\n"
     "  return [one, node != \"\", ctx.stop(node), ctx.plan(\"nothex\", \"nat.hello\", \"\", 0)]\n}"},
    {"sa.selfcall",
     "export fun selfcall(ctx: Context): any {\n"
     "  var r: InvokeResult = ctx.lookup_id(ctx.self()).invoke(\"sa.echo\", \"x\")\n"
     "  return [ctx.call(ctx.self(), \"sa.echo\", \"x\", 0), r.err]\n}"},
    {"sa.misc",
     "var tick_count: int = 0\n"
     "export fun misc(ctx: Context, id: string): any {\n"
     "  var missing: string = ctx.lookup_service(\"nope\").invoke(\"x.y\", \"\").err\n"
     "  return [ctx.watch(id), ctx.unwatch(id), ctx.watch(\"nothex\"), missing, ctx.now() != \"\",\n"
     "          ctx.root() != \"\", ctx.children(), ctx.after(0, \"sa.tick\", \"\")]\n}"},
    {"sa.tick", "export fun tick(ctx: Context, p: any) { tick_count = tick_count + 1 }"},
    {"sa.ticks", "export fun ticks(ctx: Context): int { return tick_count }"},
    {"sa.fails",
     "export stream fun fails(ctx: Context, d: int): int { yield 1\n var q: int = 10 / d\n yield q\n return 0 }"},
    {"sa.pure", "export fun pure(ctx: Context): int { calls = calls + 1\n return calls }"},
    {"sa.policy",
     "export fun policy(ctx: Context): any {\n"
     "  var p: PolicyCheckResult = ctx.check_policy(\"nobody\", \"x\")\n"
     "  return [p.allow, p.found, ctx.policy_version(), ctx.parent() != \"\", ctx.done()]\n}"},
};

// Turns a list of id and source pairs into a definition with one component, "status", declared
// with the value "fresh". The sources work as one module: "sa.bump" uses the `calls` variable
// declared in the "sa.echo" source, and "sa.ticks" reads the `tick_count` declared with "sa.misc".
// Dropping or replacing an entry can therefore break handlers elsewhere in the list.
std::shared_ptr<actor::Definition> Def(const std::vector<std::pair<std::string, std::string>>& handlers) {
  auto def = std::make_shared<actor::Definition>();
  def->Namespace = "sa";
  def->Components.push_back(actor::ComponentDecl{"status", schema::kIDString, zs::Any(std::string("fresh"))});
  for (const auto& [id, src] : handlers) {
    // The mode hangs on the id alone, so a reload body built through this function keeps "sa.pure"
    // stateless as well.
    const actor::HandlerMode mode = id == "sa.pure" ? actor::kStateless : actor::kStateful;
    def->Handlers.push_back(actor::HandlerDecl{id, mode, src, {}});
  }
  return def;
}

// The body of a reload whose echo handler answers with `prefix` first, and
// which adds a handler.
std::string ReloadBody(std::string_view prefix, std::string_view echo_body = "") {
  // Works on a copy, so kHandlers stays as it is and each body starts from the same list that the
  // actor was spawned with.
  auto handlers = kHandlers;
  // The replacement source must repeat the import and the `calls` variable, because the other
  // sources rely on them. Doubled braces are fmt's escape for a single one. With the prefix "v2"
  // the handler's body becomes `return "v2 " + p`, so a payload of "hi" answers "v2 hi". A
  // non-empty `echo_body` is used as it stands and the prefix is then ignored; "return (" makes a
  // source that does not compile.
  handlers[0].second = fmt::format(
      "import {{ Context, ActorRef, Stream }} from \"wendrel\"\n"
      "var calls: int = 0\n"
      "export fun echo(ctx: Context, p: any): any {{ {} }}",
      echo_body.empty() ? fmt::format("return \"{} \" + p", prefix) : std::string(echo_body));
  // Neither id is in kHandlers, so a call to one of them can be answered only once a reload has
  // taken effect.
  handlers.push_back({"sa.extra", "export fun extra(ctx: Context): string { return \"extra\" }"});
  handlers.push_back({"sa.more", "export stream fun more(ctx: Context): string { yield \"a\"\n return \"b\" }"});
  actor::ReloadReq req;
  req.Definition = Def(handlers);
  return *zarvo::transport::MarshalJSON(req);
}

// A script actor that can also be made to fault (a native handler that
// throws), so that its supervisor restarts it.
class FaultyHost final : public ScriptHost {
 public:
  // The script side starts first, and a failure there is returned before anything is added.
  // "sa.crash" is registered by hand and is not part of the definition, so it keeps this id even
  // on a host whose definition uses another namespace.
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    if (auto s = ScriptHost::OnStart(ctx); !s) return s;
    return ctx->Register("sa.crash", [](actor::PureContextPtr) -> zb::Status { throw std::runtime_error("boom"); });
  }
};

// Hands over a factory, not a finished host: each run of it makes a new FaultyHost with a
// definition of its own, so no state can pass from one host to the next through it.
actor::Props ScriptProps() {
  return actor::Props([] {
    auto h = std::make_shared<FaultyHost>();
    h->SetDefinition(Def(kHandlers));
    return h;
  });
}

// Declared ahead because the Result overload below calls it before its definition.
std::string Number(const zs::Any& v);
// An end without a value also comes out as "error: ..." here, whereas Text turns it into
// "nothing". Use Text for calls that may answer with no value.
std::string Number(const zb::Result<zs::Any>& v) { return v ? Number(*v) : "error: " + v.error().Text(); }
// Accepts several numeric types, so an expectation such as "3" does not depend on which of them
// carried the value. Bytes get a prefix to keep them apart from a string with the same content,
// and an unexpected type shows its name after "?", which makes a failed comparison readable.
std::string Number(const zs::Any& v) {
  if (const auto* d = v.Get<double>()) return fmt::format("{}", *d);
  if (const auto* i = v.Get<std::int64_t>()) return fmt::format("{}", *i);
  if (const auto* i = v.Get<std::int32_t>()) return fmt::format("{}", *i);
  if (const auto* i = v.Get<zs::Int>()) return fmt::format("{}", std::int64_t(*i));
  if (const auto* b = v.Get<zs::Bytes>()) return "bytes " + b->str();
  if (const auto* s = v.Get<std::string>()) return *s;
  return std::string("?") + std::string(v.TypeName());
}

// Flattens an answer into one string. The test for the end must come before the general error
// test, or a handler that returns nothing would read as a failure. A nil value gives the same
// "nothing" as an end without a value, so the two can't be told apart here. Numbers end up as "?"
// and their type name; compare those through Number.
std::string Text(const zb::Result<zs::Any>& v) {
  if (!v && v.error().Is(zb::kEOF)) return "nothing";  // answered without a value
  if (!v) return "error: " + v.error().Text();
  if (const auto* s = v->Get<std::string>()) return *s;
  if (const auto* b = v->Get<zs::Bytes>()) return "bytes " + b->str();
  if (v->IsNil()) return "nothing";
  return std::string("?") + std::string(v->TypeName());
}

// Boots an app with two actors, `script_` running kHandlers and `native_` offering the "nat."
// handlers that the scripts call. GoogleTest makes a new fixture for each test, so script globals
// start afresh: `calls` is 0 at the start of each test, and the counts the tests expect rest on
// that.
class ScriptActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    booted_ = std::make_unique<Booted>(std::vector<app::Option>{});
    auto script = app()->Spawn(ScriptProps(), "scripted");
    // A fatal failure inside SetUp makes GoogleTest skip the test body, so the bodies may use
    // `script_` and `native_` without checking them.
    ASSERT_TRUE(script) << script.error().Text();
    script_ = *script;
    auto native = app()->Spawn(
        Scripted(
            "native", journal_,
            [](ScriptedActor& a) {
              a.on_start = [](const actor::ContextPtr& ctx) -> zb::Status {
                MustRegister(ctx, "nat.hello", [](actor::PureContextPtr, std::string who) { return "hello " + who; });
                MustRegister(ctx, "nat.ticks",
                             [](actor::PureContextPtr, actor::EmitterPtr out) -> zb::Status {
                               // Four chunks and no final value: "sa.sum" therefore counts 4 and
                               // "sa.planstream" joins them to "tttt". A failed Send ends the
                               // handler with that failure.
                               for (int i = 0; i < 4; ++i) {
                                 if (auto s = out->Send(std::string("t")); !s) return s;
                               }
                               return {};
                             },
                             {actor::Streaming<std::string>()});
                // Calls the script actor named by id, once in each mode.
                MustRegister(ctx, "nat.relay", [](actor::PureContextPtr c, std::string id) -> zb::Result<std::string> {
                  actor::RefPtr target = c->LookupID(*id::Parse(id));
                  // The lookup's answer is tested for null before use, so a missing target comes
                  // back as an ordinary error of this handler.
                  if (!target) return zb::Fail("no script actor");
                  // A call can fail in two places: Invoke may return an error in place of a call,
                  // and reading the answer may fail later. The first ends the handler; the second
                  // is turned into text by Text and would show in the result.
                  auto echo = target->Invoke(c->Lifecycle(), "sa.echo", std::string("ping"));
                  if (!echo) return zb::Fail(echo.error());
                  std::string out = Text((*echo)->Final(c->Lifecycle()));
                  auto count = target->Invoke(c->Lifecycle(), "sa.count", zs::Any());
                  if (!count) return zb::Fail(count.error());
                  // Leaves the loop on the first result without a value, whether that is the end
                  // of the stream or a failure. A stream that broke off early would show as a
                  // shorter string than the expected "ping 1 2 3".
                  for (;;) {
                    zb::Result<zs::Any> v = (*count)->Next(c->Lifecycle());
                    if (!v) break;
                    out += " " + Number(*v);
                  }
                  return out;
                });
                // Calls back the script actor that called it.
                MustRegister(ctx, "nat.back", [](actor::PureContextPtr c, std::string) -> zb::Result<std::string> {
                  // The caller here is the script actor, whose handler is still waiting for this
                  // answer. "sa.echo" is stateful and so needs the very lane that is held by that
                  // wait. The refusal is passed on as this handler's error and reaches the script
                  // in `r.err`.
                  auto echo = c->Caller()->Invoke(c->Lifecycle(), "sa.echo", std::string("back"));
                  if (!echo) return zb::Fail(echo.error());
                  zb::Result<zs::Any> v = (*echo)->Final(c->Lifecycle());
                  if (!v) return zb::Fail(v.error());
                  return Text(v);
                });
                // Sends a script control call to the actor named by id.
                MustRegister(ctx, "nat.reload", [](actor::PureContextPtr c, std::string id) -> zb::Result<std::string> {
                  actor::RefPtr target = c->LookupID(*id::Parse(id));
                  if (!target) return zb::Fail("no script actor");
                  // The sender is a native actor that is neither the target nor its parent, which
                  // is what the refusal tested in the reload test depends on. The body itself is
                  // well formed and would make echo answer "x ...", so a reload that slipped
                  // through would be seen in the next echo.
                  auto call =
                      target->Invoke(c->Lifecycle(), actor::kCallScriptReload, zs::Any(zs::Bytes(ReloadBody("x"))));
                  if (!call) return zb::Fail(call.error());
                  return Text((*call)->Final(c->Lifecycle()));
                });
                return {};
              };
            }),
        "native");
    ASSERT_TRUE(native) << native.error().Text();
    native_ = *native;
    // Handlers are registered while the actors start, so a call made before this point could
    // arrive ahead of its handler.
    ASSERT_TRUE(app()->WaitForAllCellsStart(kSafety));
  }
  // Takes the app down while the references and the journal are still alive. Left to the
  // destructors, `native_` and `script_` would go first, as members are destroyed in reverse
  // order. app() must not be used after this.
  void TearDown() override { booted_.reset(); }

  const std::shared_ptr<app::App>& app() { return booted_->app; }
  // Calls the script actor from the test's thread, outside any actor, and blocks until the final
  // answer. A refused Invoke and a failed answer come back as the same kind of Result, so a test
  // tells them apart only by the error text.
  zb::Result<zs::Any> Call(std::string_view call_id, const zs::Any& payload = {}) {
    zb::Result<actor::CallPtr> call = script_->Invoke(concurrency::Background(), call_id, payload);
    if (!call) return zb::Fail(call.error());
    return (*call)->Final(concurrency::Background());
  }

  // Collects what a streamed call sends, up to its end. A handler's return value arrives as the
  // last chunk: "sa.count" yields 1 and 2, returns 3, and gives three entries.
  std::vector<std::string> Stream(std::string_view call_id, const zs::Any& payload = {}) {
    std::vector<std::string> out;
    zb::Result<actor::CallPtr> call = script_->Invoke(concurrency::Background(), call_id, payload);
    if (!call) return {"error: " + call.error().Text()};
    for (;;) {
      zb::Result<zs::Any> v = (*call)->Next(concurrency::Background());
      if (!v) {
        // The normal end adds nothing to the list, while a failure becomes its last entry behind
        // the chunks already received, as in "1", "error: ...".
        if (!v.error().Is(zb::kEOF)) out.push_back("error: " + v.error().Text());
        return out;
      }
      out.push_back(Number(*v));
    }
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::unique_ptr<Booted> booted_;
  actor::RefPtr script_;
  actor::RefPtr native_;
};

TEST_F(ScriptActorTest, AnswersUnaryCalls) {
  EXPECT_EQ(Text(Call("sa.echo", zs::Any(std::string("hi")))), "hi");
  // The namespace the script sees is the app's "qn", not the "sa" that the definition carries.
  EXPECT_EQ(Text(Call("sa.whoami")), script_->ID().String() + "/qn");
  // A round trip: the test calls the script, which calls "nat.hello" with "script" and returns the
  // reply's value. A failure on the inner call would show up as "err: ..." instead.
  EXPECT_EQ(Text(Call("sa.ask", zs::Any(native_->ID().String()))), "hello script");
  EXPECT_EQ(Number(Call("sa.bump")), "1");
}

TEST_F(ScriptActorTest, StreamsChunksThenTheFinalValue) {
  EXPECT_THAT(Stream("sa.count"), ::testing::ElementsAre("1", "2", "3"));
  // A failing chunk ends the stream with the error; what was sent stays sent.
  std::vector<std::string> failed = Stream("sa.fails", zs::Any(std::int32_t{0}));
  // The payload 0 is the divisor `d`. The handler yields 1 and then fails on 10 / 0, before its
  // second yield, which leaves one chunk and one error. The size is asserted because the lines
  // below index both entries.
  ASSERT_EQ(failed.size(), 2u) << ::testing::PrintToString(failed);
  EXPECT_EQ(failed[0], "1");
  EXPECT_THAT(failed[1], ::testing::StartsWith("error: "));
  EXPECT_EQ(Text(Call("sa.nothing")), "nothing");  // no value: only the end
  EXPECT_EQ(Number(Call("sa.sum", zs::Any(native_->ID().String()))), "4");
  // The context's stream of a call, read to its end.
  EXPECT_EQ(Text(Call("sa.planstream", zs::Any(native_->ID().String()))), "tttt");
}

// Renders a generic value compactly for comparisons.
std::string Show(const zs::Any& v) {
  // Compares by JSON text. Script structs come out with their keys in alphabetical order, not in
  // the order they were declared, so expected strings must be written that way. A value that can't
  // be marshalled shows its type name after "?".
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(v);
  return json ? *json : "?" + std::string(v.TypeName());
}

TEST_F(ScriptActorTest, ContextOperationsAnswerWithValues) {
  const std::string native = native_->ID().String();
  // Has the 32 characters of a real id, so it parses, and the failure comes from the lookup: "not
  // found". The cases "abc" and 31 times "f" are too short and fail in the parse instead, the
  // second by a single character.
  const std::string unknown(32, 'a');
  struct Case {
    std::string call_id;
    std::string payload;
    std::string want;
  };
  // The wanted texts are prefixes. Those for ids that do not parse stop after the colon, before
  // the parser's own reason, so its wording is left open. "sa.bound" uses the imported ActorRef
  // and Stream objects directly, which have no native side, and joins their two errors with "|".
  const Case cases[] = {
      {"sa.lookup", "abc", "script invoke nat.hello: parse actor id \"abc\": "},
      {"sa.lookup", std::string(31, 'f'), "script invoke nat.hello: parse actor id \"" + std::string(31, 'f') + "\": "},
      {"sa.lookup", unknown, "script invoke nat.hello: actor " + unknown + " not found"},
      {"sa.bound", "", "script invoke sa.echo: actor host is not fully wired|not found"},
  };
  for (const Case& c : cases) {
    // An empty payload stands for none at all, as "sa.bound" takes nothing beyond its context.
    zb::Result<zs::Any> got = c.payload.empty() ? Call(c.call_id) : Call(c.call_id, zs::Any(c.payload));
    EXPECT_THAT(Text(got), ::testing::StartsWith(c.want)) << c.call_id << " " << c.payload;
  }
  // Spawned children are listed and stopped; an id that does not parse is not.
  zb::Result<zs::Any> kids = Call("sa.kids");
  ASSERT_TRUE(kids) << kids.error().Text();
  const std::string shown = Show(*kids);
  const auto* list = kids->Get<std::vector<zs::Any>>();
  // Must hold before the first element is read below; `shown` prints the whole answer if it does
  // not.
  ASSERT_TRUE(list != nullptr && !list->empty()) << shown;
  const std::string kid = Text((*list)[0]);
  EXPECT_EQ(kid.size(), 32u) << shown;
  // In order: the new id, the children listed before the stop, the result of stopping the child,
  // and the result for "nothex". The id differs from run to run, so the expected text is built
  // from the answer itself.
  EXPECT_EQ(shown, "[\"" + kid + "\",[\"" + kid + "\"],true,false]");
  // Plan nodes: one call read to its end, one stream read to its end.
  zb::Result<zs::Any> planned = Call("sa.planned", zs::Any(native));
  ASSERT_TRUE(planned) << planned.error().Text();
  // The call's reply, then whether `plan` gave a node id, then whether stopping that node worked.
  // The last entry is the empty id that `plan` returns for a target that does not parse.
  EXPECT_EQ(Show(*planned), R"(["hello plan",true,true,""])");
  zb::Result<zs::Any> policy = Call("sa.policy");
  ASSERT_TRUE(policy) << policy.error().Text();
  // In order: allow, found, the policy version, whether there is a parent id, and `done`. No
  // policy is set up for "nobody", so the check answers with false values and raises no error.
  EXPECT_EQ(Show(*policy), "[false,false,0,true,false]");
}

TEST_F(ScriptActorTest, WatchesLookupsAndSelfCallsGoThroughTheNativeContext) {
  zb::Result<zs::Any> got = Call("sa.misc", zs::Any(native_->ID().String()));
  ASSERT_TRUE(got) << got.error().Text();
  // Eight answers in the order of the script's list. Watching and unwatching a live actor both
  // give true, an id that does not parse gives false, and an unknown service gives an error text.
  // The empty list is `children`. The last true says only that `after` accepted the call; whether
  // it ran is checked through `tick_count` below.
  EXPECT_EQ(Show(*got), R"([true,true,false,"script invoke x.y: service \"nope\" not found",true,true,[],true])");
  // The self-call that after scheduled arrives on the actor's lanes.
  EXPECT_TRUE(Eventually([&] { return Number(Call("sa.ticks")) == "1"; }));
}

TEST_F(ScriptActorTest, EveryCallRunsUnderTheDefaultBudget) {
  // The handler loops forever and the fixture boots with no options, so nothing but the default
  // limit ends it. If that limit stopped working, this call would hang and not fail.
  EXPECT_THAT(Text(Call("sa.spin")), ::testing::HasSubstr("instruction budget exceeded"));
  EXPECT_EQ(Text(Call("sa.echo", zs::Any(std::string("after")))), "after");  // the next call runs normally
}

TEST_F(ScriptActorTest, StatelessCallsEnterTheRuntimeOneAtATime) {
  // Stateless calls run on tasks of their own, at once; each enters the
  // runtime alone, so no update of the script's global is lost.
  constexpr int kCalls = 16;
  // The calls are started first and read afterwards. Waiting for each answer inside the first loop
  // would run them one after another, and the test would no longer have them overlap.
  std::vector<actor::CallPtr> calls;
  for (int i = 0; i < kCalls; ++i) {
    zb::Result<actor::CallPtr> call = script_->Invoke(concurrency::Background(), "sa.pure", zs::Any());
    ASSERT_TRUE(call) << call.error().Text();
    calls.push_back(*call);
  }
  // The answers may come in any order, so they are compared as a set. A lost update shows up as a
  // repeated number: if two calls both read 3, both answer 4, the set has fewer than 16 members
  // and 16 is missing. A failed call would add an "error: ..." entry.
  std::set<std::string> seen;
  for (const actor::CallPtr& call : calls) seen.insert(Number(call->Final(concurrency::Background())));
  std::set<std::string> want;
  // Counts from 1 because `calls` is 0 in a new fixture and no other handler that raises it is
  // called in this test.
  for (int i = 1; i <= kCalls; ++i) want.insert(std::to_string(i));
  EXPECT_EQ(seen, want);
}

// The lane is held for as long as a stateful handler waits for an answer. A call that needs the
// same lane can't finish before that wait does, which is why both the indirect and the direct case
// must be refused and not queued.
TEST_F(ScriptActorTest, AHandlerWaitingOnItsCallersLaneIsRefused) {
  // The script waits on the native actor, which calls the script's owner
  // lane back: refused at once, never deadlocked.
  EXPECT_THAT(Text(Call("sa.back", zs::Any(native_->ID().String()))), ::testing::HasSubstr("is waiting on its caller"));
  // Calling its own owner lane, directly or as a plan call.
  zb::Result<zs::Any> self = Call("sa.selfcall");
  ASSERT_TRUE(self) << self.error().Text();
  // `ctx.call` reports the refusal as null, while `invoke` puts it in `err`, so one answer shows
  // both forms. MatchesRegex must match the whole text, hence the escaped brackets at both ends.
  EXPECT_THAT(Show(*self), ::testing::MatchesRegex(R"re(\[null,".*is waiting on its caller"\])re"));
}

TEST_F(ScriptActorTest, RestartedAfterAFaultWithItsStateRebuilt) {
  // Kept from before the fault, and used again after it: the restarted actor goes by the same id.
  const id::ActorID id = script_->ID();
  // Opened before the first call, so that the first publication is there for Recv to read.
  zb::Result<std::shared_ptr<projection::UpdateSubscription>> watch = app()->Projections()->Watch(id);
  ASSERT_TRUE(watch);
  EXPECT_EQ(Number(Call("sa.bump")), "1");  // a call refreshes the projection
  // Polled, since the projection may appear a little after the call has been answered.
  ASSERT_TRUE(Eventually([&] { return app()->Projections()->Has(id); }));
  zb::Result<projection::Update> first = (*watch)->Recv();
  ASSERT_TRUE(first) << first.error().Text();
  // Either form of update will do here, a full snapshot or a delta, as long as it carries the
  // declared component.
  EXPECT_TRUE(first->Snapshot.Fields.contains("status") || first->Delta.contains("status"));

  EXPECT_EQ(Number(Call("sa.bump")), "2");
  EXPECT_THAT(Text(Call("sa.crash")), ::testing::HasSubstr("actor panic: boom"));
  // The supervisor restarts it: fresh script globals, its component again.
  EXPECT_TRUE(Eventually([&] { return Number(Call("sa.bump")) == "1"; }));
  // Checks that the component is still published under the same id after the restart.
  EXPECT_TRUE(app()->Projections()->GetField(id, "status").has_value());
  // Each poll above is itself a "sa.bump" call, and polling stops at the first "1", so the next
  // count is exactly 2. Had the old globals survived, the counter would have gone on from 2 and
  // never come back to 1.
  EXPECT_EQ(Number(Call("sa.bump")), "2");
}

TEST_F(ScriptActorTest, ReloadsSwapTheScriptsAndKeepThemOnFailure) {
  // The control call comes from the container, one of the permitted senders. Its payload is the
  // JSON body wrapped as Bytes, and success has no value to return.
  EXPECT_EQ(Text(Call(actor::kCallScriptReload, zs::Any(zs::Bytes(ReloadBody("v2"))))), "nothing");
  EXPECT_EQ(Text(Call("sa.echo", zs::Any(std::string("hi")))), "v2 hi");
  EXPECT_EQ(Text(Call("sa.extra")), "extra");
  // A handler added by the reload works in streaming form as well: "a" is yielded and "b" is the
  // return value.
  EXPECT_THAT(Stream("sa.more"), ::testing::ElementsAre("a", "b"));
  // A script that does not compile changes nothing.
  EXPECT_THAT(Text(Call(actor::kCallScriptReload, zs::Any(zs::Bytes(ReloadBody("", "return ("))))),
              ::testing::HasSubstr("script load: "));
  // Still the answer of the first reload: the failed one neither replaced the handlers nor brought
  // back the original echo.
  EXPECT_EQ(Text(Call("sa.echo", zs::Any(std::string("hi")))), "v2 hi");
  // Only the actor, its parent and the container may send control calls.
  zb::Result<actor::CallPtr> denied =
      native_->Invoke(concurrency::Background(), "nat.reload", zs::Any(script_->ID().String()));
  // The call to "nat.reload" itself goes through. The refusal happens one step further in, on the
  // control call that this handler sends, and comes back as its answer.
  ASSERT_TRUE(denied);
  EXPECT_THAT(Text((*denied)->Final(concurrency::Background())), ::testing::HasSubstr("wendrel.policy.denied"));
  EXPECT_EQ(Text(Call("sa.echo", zs::Any(std::string("hi")))), "v2 hi");
}

TEST_F(ScriptActorTest, NativeActorsCallScriptsInBothModes) {
  zb::Result<actor::CallPtr> call =
      native_->Invoke(concurrency::Background(), "nat.relay", zs::Any(script_->ID().String()));
  ASSERT_TRUE(call);
  // "ping" is the echoed payload; 1, 2 and 3 are the chunks of "sa.count", each added behind a
  // space.
  EXPECT_EQ(Text((*call)->Final(concurrency::Background())), "ping 1 2 3");
}

TEST_F(ScriptActorTest, GatewaySessionsCallScriptsInBothModes) {
  zb::Result<actor::RefPtr> session = app()->SpawnGatewaySession("session");
  ASSERT_TRUE(session) << session.error().Text();
  // Returns the call directly, with no Result to check first, so a failure can show only when the
  // answer is read.
  actor::CallPtr echo = app()->InvokeAsCaller(*session, script_, "sa.echo", std::string("from the gateway"));
  EXPECT_EQ(Text(echo->Final(concurrency::Background())), "from the gateway");
  actor::CallPtr count = app()->InvokeAsCaller(*session, script_, "sa.count", {});
  std::vector<std::string> chunks;
  // Stops on an error just as on the end, so the full list expected below is what proves that the
  // stream was complete.
  for (zb::Result<zs::Any> v = count->Next(concurrency::Background()); v; v = count->Next(concurrency::Background())) {
    chunks.push_back(Number(*v));
  }
  EXPECT_THAT(chunks, ::testing::ElementsAre("1", "2", "3"));
}

// A script actor without declared components that holds a state record.
struct PanelStats {
  std::string Mode;
};
ZARVO_RECORD(PanelStats, "scriptactor_test", ZARVO_FIELD(Mode, "Mode", R"(json:"mode")"));
struct Panel {
  std::string Title;
  std::int32_t Hits = 0;
  PanelStats Stats;
  std::string Hidden;
  std::string secret;
};
// The tags decide what is published: `Title` has none and appears as "title", `Hits` takes the
// name "hit_count" from its tag, `Hidden` is left out by "-", and `secret` is non-public because
// its name starts in lower case, although it is registered as a field.
ZARVO_RECORD(Panel, "scriptactor_test", ZARVO_FIELD(Title, "Title", ""),
             ZARVO_FIELD(Hits, "Hits", R"(json:"hit_count,omitempty")"), ZARVO_FIELD(Stats, "Stats", ""),
             ZARVO_FIELD(Hidden, "Hidden", R"(json:"-")"), ZARVO_FIELD(secret, "secret", ""));

class PanelHost final : public ScriptHost {
 public:
  zb::Status OnStart(const actor::ContextPtr& ctx) override {
    if (auto s = ScriptHost::OnStart(ctx); !s) return s;
    // Set after the script host has started. The definition used with this host declares no
    // components, so the fields of this record are what gets published.
    SetState(zs::Any(Panel{"draft", 0, {"idle"}, "h", "s"}));
    // Changes the title in the held record and passes the state back through SetState, leaving the
    // other fields as they were. It uses the Panel pointer unchecked, relying on the state set in
    // OnStart.
    return ctx->Register("st.retitle", [this](actor::PureContextPtr, std::string title) -> zb::Status {
      zs::Any state = State();
      state.Get<Panel>()->Title = std::move(title);
      SetState(std::move(state));
      return {};
    });
  }
};

TEST_F(ScriptActorTest, WithoutComponentsPublishesTheStatesPublicFields) {
  // Leaves Components empty, which is what makes the host publish its state instead.
  auto def = std::make_shared<actor::Definition>();
  def->Namespace = "st";
  def->Handlers.push_back(actor::HandlerDecl{"st.ping",
                                             actor::kStateful,
                                             "import { Context } from \"wendrel\"\n"
                                             "export fun ping(ctx: Context): string { return \"pong\" }",
                                             {}});
  zb::Result<actor::RefPtr> panel = app()->Spawn(actor::Props([def] {
                                                   auto h = std::make_shared<PanelHost>();
                                                   h->SetDefinition(def);
                                                   return h;
                                                 }),
                                                 "panel");
  ASSERT_TRUE(panel) << panel.error().Text();
  // SetUp waited before this actor existed, so a second wait is needed.
  ASSERT_TRUE(app()->WaitForAllCellsStart(kSafety));
  const id::ActorID id = (*panel)->ID();
  zb::Result<std::shared_ptr<projection::UpdateSubscription>> watch = app()->Projections()->Watch(id);
  ASSERT_TRUE(watch);
  const auto call = [&](std::string_view call_id, zs::Any payload) {
    zb::Result<actor::CallPtr> c = (*panel)->Invoke(concurrency::Background(), call_id, payload);
    return c ? Text((*c)->Final(concurrency::Background())) : "error: " + c.error().Text();
  };
  // A script call publishes every public field under its wire name.
  EXPECT_EQ(call("st.ping", zs::Any()), "pong");
  ASSERT_TRUE(Eventually([&] { return app()->Projections()->Has(id); }));
  const auto field = [&](std::string_view component) {
    std::optional<projection::ViewProjection> view = app()->Projections()->GetField(id, component);
    return view ? Show(zs::Any(view->Fields)) : std::string("absent");
  };
  struct Case {
    std::string component;
    std::string want;
  };
  // A plain value is wrapped under "value", while a record such as `Stats` is published with its
  // own fields. `Hits` is 0 and tagged "omitempty", yet it is still published.
  const Case published[] = {
      {"title", R"({"value":"draft"})"}, {"hit_count", R"({"value":0})"}, {"stats", R"({"mode":"idle"})"}};
  for (const Case& c : published) EXPECT_EQ(field(c.component), c.want) << c.component;
  // Neither the field left out of JSON nor the non-public one.
  std::optional<projection::Snapshot> all = app()->Projections()->Get(id);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& [name, view] : all->Fields) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("hit_count", "stats", "title"));

  // A native handler that changes one field: only that one reaches watchers.
  zb::Result<projection::Update> first = (*watch)->Recv();
  // Takes the first publication off the subscription, so that the next Recv returns the update
  // caused by "st.retitle".
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(call("st.retitle", zs::Any(std::string("final"))), "nothing");
  zb::Result<projection::Update> next = (*watch)->Recv();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Kind, projection::kUpdateDelta);
  std::vector<std::string> changed;
  for (const auto& [name, view] : next->Delta) changed.push_back(name);
  // "hit_count" and "stats" kept their values and must not appear in the delta.
  EXPECT_THAT(changed, ::testing::ElementsAre("title"));
  EXPECT_EQ(field("title"), R"({"value":"final"})");
}

TEST_F(ScriptActorTest, WithoutComponentsPublishesTheScriptsExportedVariables) {
  auto def = std::make_shared<actor::Definition>();
  def->Namespace = "gl";
  // The source holds both kinds of variable: `visits` and `place` are exported, `secret` is not,
  // although the handler changes it too. `place` is changed through one of its fields, so a change
  // inside a struct has to be noticed as well, not just a new value assigned to the variable.
  def->Handlers.push_back(actor::HandlerDecl{"gl.visit",
                                             actor::kStateful,
                                             "import { Context } from \"wendrel\"\n"
                                             "struct Place { type: string, at: array<int> }\n"
                                             "export var visits: int = 0\n"
                                             "export var place: Place = Place{type: \"home\", at: [1, 2]}\n"
                                             "var secret: string = \"s\"\n"
                                             "export fun visit(ctx: Context, where: string): int {\n"
                                             "  visits = visits + 1\n place.type = where\n secret = where\n"
                                             "  return visits\n}",
                                             {}});
  // Uses Context without an import of its own, because the source before it already brings it into
  // the shared module.
  def->Handlers.push_back(
      actor::HandlerDecl{"gl.ping", actor::kStateful, "export fun ping(ctx: Context): string { return \"pong\" }", {}});
  // Its host can also be made to fault, so that it restarts.
  zb::Result<actor::RefPtr> spot = app()->Spawn(actor::Props([def] {
                                                  auto h = std::make_shared<FaultyHost>();
                                                  h->SetDefinition(def);
                                                  return h;
                                                }),
                                                "spot");
  ASSERT_TRUE(spot) << spot.error().Text();
  ASSERT_TRUE(app()->WaitForAllCellsStart(kSafety));
  const id::ActorID id = (*spot)->ID();
  zb::Result<std::shared_ptr<projection::UpdateSubscription>> watch = app()->Projections()->Watch(id);
  ASSERT_TRUE(watch);
  const auto call = [&](std::string_view call_id, zs::Any payload) {
    zb::Result<actor::CallPtr> c = (*spot)->Invoke(concurrency::Background(), call_id, payload);
    // Goes through Number because "gl.visit" answers with an int; strings such as "pong" pass
    // through unchanged.
    return c ? Number((*c)->Final(concurrency::Background())) : "error: " + c.error().Text();
  };
  const auto field = [&](std::string_view component) {
    std::optional<projection::ViewProjection> view = app()->Projections()->GetField(id, component);
    return view ? Show(zs::Any(view->Fields)) : std::string("absent");
  };
  // Blocks until the next update arrives and returns the names it changed. A failed Recv gives a
  // single "error: ..." entry, which shows up in the comparison.
  const auto next_delta = [&] {
    zb::Result<projection::Update> next = (*watch)->Recv();
    std::vector<std::string> changed;
    if (!next) return std::vector<std::string>{"error: " + next.error().Text()};
    for (const auto& [name, view] : next->Delta) changed.push_back(name);
    return changed;
  };
  // Every exported variable, and only those, as the module's code set them.
  EXPECT_EQ(call("gl.ping", zs::Any()), "pong");
  ASSERT_TRUE(Eventually([&] { return app()->Projections()->Has(id); }));
  // "gl.ping" does not touch the variables, so the first publication shows the values from the
  // module's own initialisers.
  EXPECT_EQ(field("visits"), R"({"value":0})");
  EXPECT_EQ(field("place"), R"({"at":[1,2],"type":"home"})");
  std::optional<projection::Snapshot> all = app()->Projections()->Get(id);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> names;
  for (const auto& [name, view] : all->Fields) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("place", "visits"));
  ASSERT_TRUE((*watch)->Recv());  // the first publication

  // A handler that changes the variables: watchers see the new values, and
  // a call that changes nothing publishes nothing.
  EXPECT_EQ(call("gl.visit", zs::Any(std::string("away"))), "1");
  // Both differ: `visits` goes from 0 to 1 and the place's type from "home" to "away".
  EXPECT_THAT(next_delta(), ::testing::ElementsAre("place", "visits"));
  EXPECT_EQ(field("place"), R"({"at":[1,2],"type":"away"})");
  EXPECT_EQ(call("gl.ping", zs::Any()), "pong");
  EXPECT_EQ(call("gl.visit", zs::Any(std::string("away"))), "2");
  // Proves two things at once. The ping in between published nothing, or its update would be the
  // one read here. The second visit set the type to "away" again, so only `visits`, now 2, counts
  // as changed.
  EXPECT_THAT(next_delta(), ::testing::ElementsAre("visits"));
  EXPECT_EQ(field("visits"), R"({"value":2})");

  // Restarted, it publishes the variables of its fresh module.
  EXPECT_THAT(call("sa.crash", zs::Any()), ::testing::HasSubstr("actor panic: boom"));
  // A poll that meets the actor before it is back returns an error text and is tried again. The
  // old module would have answered 3, so "1" can come only from a fresh one.
  EXPECT_TRUE(Eventually([&] { return call("gl.visit", zs::Any(std::string("new"))) == "1"; }));
  // The projection held 2 before the fault, so reading 1 shows a publication made after the
  // restart. It is polled because it may lag behind the call's answer.
  EXPECT_TRUE(Eventually([&] { return field("visits") == R"({"value":1})"; }));
  // The array is back from the initialiser and only the type was set by the visit.
  EXPECT_EQ(field("place"), R"({"at":[1,2],"type":"new"})");
}

}  // namespace
}  // namespace wendrel::internal::scriptactor
