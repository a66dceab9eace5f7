// The pool's one-shot calls end to end: the real AI manager spawns the real
// pool actors, whose model calls go to the loopback fake provider; a
// stand-in media service answers the vision binding. Time is a fake clock
// the tests move.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/images/images.h"
#include "pkg/actor/aiaggregator/intent/intent_extract.h"
#include "pkg/actor/aiaggregator/pool.h"
#include "pkg/actor/aiaggregator/testing/pool_harness.h"
#include "pkg/actor/aimanager/aimanager.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/llmclient/client_stack.h"
#include "pkg/llmclient/health.h"
#include "pkg/llmclient/testing/fake_provider.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

// Records are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::aiaggregator::oneshot {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using llmclient::testing::ChatScript;
using llmclient::testing::FakeProvider;
using testing::As;
using testing::kFinish;
using testing::Refuse;
using wendrel::app::testing::Eventually;
using wendrel::app::testing::Journal;
using wendrel::app::testing::Scripted;

// Builds one stream chunk whose delta carries a single field. AppendJSONQuoted adds the quotes
// itself, so Delta("content", "x") gives {"choices":[{"index":0,"delta":{"content":"x"}}]}, and
// text with line breaks or quotes stays valid JSON.
std::string Delta(std::string_view field, std::string_view text) {
  std::string quoted;
  zb::AppendJSONQuoted(quoted, text);
  return R"({"choices":[{"index":0,"delta":{")" + std::string(field) + R"(":)" + quoted + "}}]}";
}
std::string Text(std::string_view t) { return Delta("content", t); }
std::string Think(std::string_view t) { return Delta("reasoning_content", t); }
// The cached tokens are part of the prompt count, not an addition to it: Usage(120, 1, 100)
// reports a total of 121, and a reader that splits the prompt sees 20 fresh tokens and 100 cached
// ones.
std::string Usage(int prompt, int completion, int cached = 0) {
  return R"({"choices":[],"usage":{"prompt_tokens":)" + std::to_string(prompt) + R"(,"completion_tokens":)" +
         std::to_string(completion) + R"(,"total_tokens":)" + std::to_string(prompt + completion) +
         R"(,"prompt_tokens_details":{"cached_tokens":)" + std::to_string(cached) + "}}}";
}
std::string Say(std::string_view t) { return ChatScript({Text(t), kFinish}); }

// What the stand-in media service answers; mu guards both.
struct Media {
  std::mutex mu;
  // While this is empty the handler fails each lookup, so a test that never sets it runs without a
  // vision binding.
  std::optional<domain::MediaActiveAccountResp> answer;
  // Counts refused lookups too, since the handler adds one before it decides on an answer.
  int calls = 0;
};

// The id matters to the image tests: references to a picture are written as msg:<message
// id>:<block index>.
domain::ChatMessage Message(std::string id, std::string text) {
  domain::ChatMessage m;
  m.ID = std::move(id);
  m.Role = "user";
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  m.Content.push_back(std::move(b));
  return m;
}

// The session "s1" and the message id "m1" are looked for by later tests, in the status of running
// work and in image references, so changing them here breaks those expectations.
domain::SendSessionMessageReq Request(std::string text = "hello") {
  domain::SendSessionMessageReq r;
  r.SessionID = "s1";
  r.AgentID = "agent";
  r.SlotKind = "main";
  r.Messages.push_back(Message("m1", std::move(text)));
  return r;
}

class OneShotTest : public testing::PoolHarness {
 protected:
  OneShotTest() {
    // The handlers capture this copy of the pointer and not the fixture, so the record lives as
    // long as either side holds it. The member's initializer has already run by the time the
    // constructor body starts, so the pointer is set.
    auto m = media;
    (void)*b.app->Spawn(
        Scripted("media", std::make_shared<Journal>(),
                 [m](wa::testing::ScriptedActor& a) {
                   a.on_start = [m](const wa::ContextPtr& ctx) -> zb::Status {
                     if (zb::Status st = ctx->RegisterDomain("media").Expose(); !st) return st;
                     return ctx->Register(
                         "media.active_account",
                         [m](const wa::PureContextPtr&,
                             domain::MediaActiveAccountReq r) -> zb::Result<domain::MediaActiveAccountResp> {
                           std::lock_guard lk(m->mu);
                           // Counted before the refusal below, so a test can tell a lookup that
                           // failed from one that was never made.
                           ++m->calls;
                           if (r.Kind != "vision" || !m->answer) return zb::Fail("media: nothing bound");
                           return *m->answer;
                         });
                   };
                 }),
        "media");
  }

  // The final answer as T, or the error's text without the handler prefix.
  template <class T>
  std::pair<T, std::string> Call(const std::string& pool, std::string_view call_id, const zs::Any& payload) {
    // Start sends the call and Final waits for its last answer. The background context carries no
    // deadline, so the wait lasts until the call itself ends.
    zb::Result<zs::Any> v = Start(pool, call_id, payload)->Final(wc::Background());
    if (!v) {
      // A failed call yields a default T next to the error, so a test may read the answer's fields
      // either way and finds them empty.
      return {T{}, wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text())};
    }
    return {As<T>(*v), ""};
  }

  // The chunk kinds of a dispatch ("resolved_unit:provider/model" for
  // announcements), and its error.
  std::pair<std::vector<std::string>, std::string> Dispatch(const std::string& pool,
                                                            const domain::SendSessionMessageReq& r) {
    wa::CallPtr call = Start(pool, kCallDispatch, r);
    std::vector<std::string> kinds;
    for (;;) {
      zb::Result<zs::Any> v = call->Next(wc::Background());
      // The end of the stream arrives as an error value too. Only kEOF counts as a normal end and
      // gives an empty error text; the chunks read so far are returned in both cases.
      if (!v) return {kinds, v.error().Is(zb::kEOF) ? "" : v.error().Text()};
      domain::AggregatorChunk c = As<domain::AggregatorChunk>(*v);
      // An announcement becomes "resolved_unit:cp/cm", a text chunk "text_delta:hello", and a
      // chunk without text just its kind.
      kinds.push_back(c.ResolvedUnit ? c.Kind + ":" + c.ResolvedUnit->Provider + "/" + c.ResolvedUnit->Model
                                     : c.Kind + (c.Text.empty() ? "" : ":" + c.Text));
    }
  }

  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) out.push_back(r.body);
    return out;
  }
  // Lets calls that are under way reach their waits before time moves.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  std::shared_ptr<Media> media = std::make_shared<Media>();
};

TEST_F(OneShotTest, ProbesAnswerTheFirstUsageAndAskForOneTokenWithoutThinking) {
  const std::string p = Unique("probe");
  // Two units, so that a failover would show up as a second request in the check below.
  Pool("pool", {U(p, "m1"), U(p, "m2")});
  struct Case {
    const char* name;
    std::string script;
    std::int64_t input = 0, output = 0, cached = 0;
    std::string error;
  };
  // In "usage twice" the second report says one output token but zero is expected, which pins down
  // that the first report is the one returned. The error column holds prefixes: what follows
  // "stream open: " comes from the client and is not compared.
  const Case cases[] = {
      // The client counts cached tokens apart from the fresh input.
      {"usage only at the end", ChatScript({Text("x"), kFinish, Usage(120, 1, 100)}), 20, 1, 100, ""},
      {"usage twice", ChatScript({Usage(50, 0), Text("x"), Usage(50, 1)}), 50, 0, 0, ""},
      {"no usage", ChatScript({Text("x"), kFinish}), 0, 0, 0, "aiaggregator.probe_tokens: no usage event received"},
      {"refused", Refuse(400, "bad request"), 0, 0, 0, "aiaggregator.probe_tokens: stream open: "},
  };
  // A requested unit the pool cannot serve fails the selection, pinned or
  // not.
  domain::SendSessionMessageReq absent = Request();
  // Names a model the pool does not list, on a provider it does have, so the selection fails
  // before a request is made.
  absent.Unit = domain::ModelUnit{"absent", p, ""};
  absent.UnitPinned = true;
  EXPECT_TRUE(Call<domain::ProbeTokensResp>("pool", kCallProbeTokens, absent)
                  .second.starts_with("aiaggregator.probe_tokens: strategy select: "));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the scripts and the recorded requests of the previous case, so the request count below
    // belongs to this case alone.
    fake.Reset();
    fake.Script(c.script);
    domain::SendSessionMessageReq r = Request();
    // The request asks for thinking on purpose: the body checks below prove that the probe drops
    // both settings.
    r.ThinkingBudget = 2048;
    r.ReasoningEffort = "high";
    auto [resp, err] = Call<domain::ProbeTokensResp>("pool", kCallProbeTokens, r);
    // An empty prefix matches any text, so for the successful cases the proof lies in the token
    // counts: a failed call would leave them at zero, and both cases expect a non-zero input.
    EXPECT_TRUE(err.starts_with(c.error)) << err;
    if (!c.error.empty()) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    EXPECT_EQ(resp.Usage.InputTokens, c.input);
    EXPECT_EQ(resp.Usage.OutputTokens, c.output);
    EXPECT_EQ(resp.Usage.CacheReadInputTokens, c.cached);
    ASSERT_EQ(fake.Requests().size(), 1u) << "a probe never fails over";
    const std::string body = fake.Requests()[0].body;
    // The comma belongs to the pattern: without it a limit such as 1024 would match as well.
    EXPECT_NE(body.find(R"("max_tokens":1,)"), std::string::npos) << body;
    EXPECT_EQ(body.find("reasoning_effort"), std::string::npos) << body;
    EXPECT_EQ(body.find("thinking"), std::string::npos) << body;
  }
}

TEST_F(OneShotTest, SummariesRetryABlankAnswerOnceAndFailOverOnOpenFailures) {
  const std::string p = Unique("sum");
  // Three units, so that stopping after two blank answers differs visibly from running out of
  // units.
  Pool("pool", {U(p, "m1"), U(p, "m2"), U(p, "m3")});
  struct Case {
    const char* name;
    std::vector<std::string> scripts;
    std::string text, error;
    std::vector<std::string> asked;
  };
  // An answer made only of reasoning counts as blank for a summary, which wants text.
  const std::string reasoning_only = ChatScript({Think("hmm"), kFinish});
  // A blank answer is asked for again once, on the next unit. An open failure moves on through the
  // pool, whereas a stream that breaks after its first text ends the call, so the second script of
  // the last case is never used. The accepted text comes back with its blanks untouched.
  const Case cases[] = {
      {"blank then text", {reasoning_only, Say("  the gist \n")}, "  the gist \n", "", {"m1", "m2"}},
      {"two blanks",
       {reasoning_only, ChatScript({Text("  "), kFinish})},
       "",
       "aiaggregator.summarize: model returned no text (stop_reason=",
       {"m1", "m2"}},
      {"rate limit, then 400, then 404",
       {Refuse(429, "slow"), Refuse(400, "bad"), Refuse(404, "gone")},
       "",
       "aiaggregator.summarize: stream open: ",
       {"m1", "m2", "m3"}},
      {"a stream error ends at once",
       {ChatScript({Text("par")}, false, R"("disconnect":true)"), Say("x")},
       "",
       "aiaggregator.summarize: stream: ",
       {"m1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures of the previous case would otherwise leave units marked, and a marked unit could be
    // passed over, which would change the order in `asked`.
    for (int i = 1; i <= 3; ++i) llmclient::RecordSuccess(p, "m" + std::to_string(i));
    llmclient::ClearProvider(p);
    fake.Reset();
    for (const std::string& s : c.scripts) fake.Script(s);
    auto [resp, err] = Call<domain::SummarizeResp>("pool", kCallSummarize, Request());
    EXPECT_TRUE(c.error.empty() ? err.empty() : err.starts_with(c.error)) << err;
    EXPECT_EQ(resp.Text, c.text);
    EXPECT_EQ(AskedModels(), c.asked);
  }
  // Two 400s in a row stop at the second.
  llmclient::ClearProvider(p);
  // Here the 400s follow each other, unlike the case above where the single 400 sits between a 429
  // and a 404 and all three units are asked. The third script would answer if "m3" were tried.
  fake.Reset();
  fake.Script(Refuse(400, "bad"));
  fake.Script(Refuse(400, "bad again"));
  fake.Script(Say("never"));
  EXPECT_TRUE(Call<domain::SummarizeResp>("pool", kCallSummarize, Request())
                  .second.starts_with("aiaggregator.summarize: stream open: "));
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"m1", "m2"}));
  // A disabled pool still answers.
  llmclient::ClearProvider(p);
  fake.Reset();
  domain::AIManagerAggregatorSetDisabledReq off{};
  off.ID = "pool";
  off.Disabled = true;
  ASSERT_EQ(Admin(aimanager::kCallAggregatorSetDisabled, off), "ok");
  // The manager accepting the change does not mean that the pool actor has seen it yet, so the
  // test waits for the actor's own flag before calling.
  ASSERT_TRUE(Eventually([&] { return PoolActor("pool")->Internals().Disabled(); }));
  fake.Script(Say("still here"));
  EXPECT_EQ(Call<domain::SummarizeResp>("pool", kCallSummarize, Request()).first.Text, "still here");
}

TEST_F(OneShotTest, TheSummaryDeadlineGrowsWithTheInputAndEndsWithTheCaller) {
  const std::string p = Unique("deadline");
  // The last argument limits the provider to one call at a time; the end of this test relies on it
  // to see whether an abandoned call gave its slot back.
  Pool("pool", {U(p, "m1")}, 1);
  // The only frame is held back, so a call that reached the provider keeps waiting for its first
  // event while the test moves the clock.
  const std::string silent = R"({"stall_ms":8000,"frames":[{"data":"[DONE]"}]})";
  std::string big;
  // 25000 times five bytes makes 125,000 bytes of input, enough to move the deadline past the
  // first-event wait.
  for (int i = 0; i < 25000; ++i) big += "word ";
  struct Case {
    const char* name;
    std::string text;
    // `quiet` is the step after which the call must still be running and `fires` the further step
    // that must end it: 119 + 1 = 120 s for the small input, 179 + 1 = 180 s for the large one.
    std::chrono::seconds quiet, fires;
    std::string error_end;
  };
  const Case cases[] = {
      // 120 s: the deadline comes before the 180 s wait for a first event.
      {"small input", "hello", std::chrono::seconds(119), std::chrono::seconds(1), ""},
      // 240 s: the first-event wait ends it.
      {"large input", big, std::chrono::seconds(179), std::chrono::seconds(1), "llmclient: stream idle timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    llmclient::ClearProvider(p);
    fake.Reset();
    fake.Script(silent);
    // Called directly: a call from outside has a time limit of its own.
    std::atomic<bool> ended{false};
    // Written by the reader before it sets `ended`, and read here only once `ended` is seen true
    // or the thread is joined, so the plain string needs no lock.
    std::string err;
    std::thread reader([&] {
      zb::Result<domain::SummarizeResp> v =
          PoolActor("pool")->Internals().OneShot().HandleSummarize(wc::Background(), Request(c.text));
      // A success is recorded with "ok:" in front, so an unexpected answer fails the search for
      // the "aiaggregator.summarize: " prefix below.
      err = v ? "ok:" + v->Text : v.error().Text();
      ended = true;
    });
    // The request has to be with the provider before time moves. Otherwise the clock could jump
    // before the waits under test are set, and they would then count from the later moment.
    ASSERT_TRUE(AwaitRequests(1));
    Settle();
    clock->Advance(c.quiet);
    // Gives a timer that fired too early the chance to end the call, so that the next check would
    // notice it.
    Settle();
    EXPECT_FALSE(ended) << err;
    clock->Advance(c.fires);
    reader.join();
    EXPECT_NE(err.find("aiaggregator.summarize: "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(c.error_end)) << err;
  }
  // A caller that gives up ends the summary at once: the provider's only
  // slot is free again without time moving.
  llmclient::ClearProvider(p);
  fake.Reset();
  fake.Script(silent);
  fake.Script(Say("second"));
  auto [caller, cancel] = wc::WithCancel(wc::Background());
  // The init-capture gives the thread its own copy of the caller's context, while the test keeps
  // `cancel` to end it from outside.
  std::thread abandoned([&, caller = caller] {
    zb::Result<domain::SummarizeResp> v = PoolActor("pool")->Internals().OneShot().HandleSummarize(caller, Request());
    EXPECT_FALSE(v);
  });
  ASSERT_TRUE(AwaitRequests(1));
  Settle();
  cancel();
  abandoned.join();
  // With one slot on the provider and no clock step since the cancel, this answer can only arrive
  // if the cancelled summary released the slot.
  EXPECT_EQ(Call<domain::SummarizeResp>("pool", kCallSummarize, Request()).first.Text, "second");
}

TEST_F(OneShotTest, OneShotCallsWaitingOnTheirProviderHoldNoThreadAndACancelFreesThem) {
  struct Case {
    std::string call;
    const char* stall;
    std::string script;
  };
  // The two scripts stop a call at different points: this one while it waits for the response
  // headers, the next one after the stream has opened and delivered a chunk.
  const std::string before_headers = R"({"stall_headers_ms":30000,"frames":[{"data":"[DONE]"}]})";
  const std::string after_chunk = ChatScript({Text("partial")}, false, R"("hold_ms":30000)");
  const Case cases[] = {
      {std::string(kCallSummarize), "before its headers", before_headers},
      {std::string(kCallSummarize), "after its first chunk", after_chunk},
      {std::string(kCallProbeTokens), "before its headers", before_headers},
      {std::string(kCallProbeTokens), "after its first chunk", after_chunk},
      {std::string(kCallIntent), "before its headers", before_headers},
      {std::string(kCallIntent), "after its first chunk", after_chunk},
      {std::string(kCallToolJudge), "before its headers", before_headers},
  };
  constexpr int kCalls = 16;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " " + c.stall);
    const std::string p = Unique("stalled" + std::to_string(n++));
    const std::string pool = "pool" + std::to_string(n);
    // Twenty slots for sixteen calls, so that none of them queues for admission and all reach the
    // provider together.
    Pool(pool, {U(p, "m1")}, kCalls + 4);
    fake.Reset();
    const auto blocked = [] { return wc::DefaultRunner().Metrics().blocked; };
    // Taken before the calls start, because other work on the runner may already hold blocked
    // threads. The check allows fewer than eight above this figure, half the number of calls, so
    // one blocked thread per call would fail it.
    const std::size_t before = blocked();
    for (int i = 0; i < kCalls; ++i) fake.Script(c.script);
    std::vector<wa::CallPtr> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(Start(pool, c.call, Request()));
    ASSERT_TRUE(AwaitRequests(kCalls));
    // Every call waits on its provider: neither the pool's handler nor the
    // transport holds a thread for it.
    EXPECT_TRUE(Eventually([&] { return blocked() < before + kCalls / 2; }))
        << blocked() << " threads blocked, " << before << " before the calls";
    // Shows that all sixteen calls are still admitted and running, so the low thread count is not
    // explained by calls that ended early.
    EXPECT_EQ(llmclient::DefaultProviderGate().Snapshot().at(p).inflight, kCalls);
    // Cancels them all before collecting any result, since each would otherwise stay held by its
    // script. Every call must then end with an error and give its slot back.
    for (const wa::CallPtr& call : calls) call->Cancel();
    for (const wa::CallPtr& call : calls) EXPECT_FALSE(call->Final(wc::Background()));
    ASSERT_TRUE(Eventually([&] { return llmclient::DefaultProviderGate().Snapshot().at(p).inflight == 0; }));
  }
}

TEST_F(OneShotTest, IntentCallsReadTheMarkedTitle) {
  const std::string p = Unique("intent");
  Pool("pool", {U(p, "m1"), U(p, "m2")});
  const std::string open(kIntentOpen), close(kIntentClose);
  struct Case {
    const char* name;
    // Empty means the built-in title instruction, whose answer is searched for markers. With an
    // instruction of the caller's own, the answer is returned as written, markers included.
    std::string system;
    std::string script;
    std::string text;
    std::string error;  // empty: the call succeeds with `text`
  };
  // The first case cuts the opening marker after its fourth byte, so neither chunk holds it whole,
  // and it has no finish chunk because the closing marker ends the reading. Reasoning may supply a
  // title when nothing else was said, but a think block inside the text never does.
  const Case cases[] = {
      {"markers split across chunks", "",
       ChatScript({Text("Sure.\n" + open.substr(0, 4)), Text(open.substr(4) + "Fix the build"), Text(close)}),
       "Fix the build"},
      {"think blocks never yield a title", "",
       ChatScript({Text("<think>" + open + "secret" + close + "</think>"), Text("done"), kFinish}), "done"},
      {"no markers: the whole answer", "", Say("allow\nit reads files only"), "allow\nit reads files only"},
      {"only reasoning", "", ChatScript({Think(open + "From thinking" + close), kFinish}), "From thinking"},
      {"own instruction: the answer as written", "Judge this.", Say(open + "allow" + close + " because"),
       open + "allow" + close + " because"},
      // Thinking is never taken for the answer to a caller's instruction.
      {"own instruction: reasoning alone is no answer", "Judge this.",
       ChatScript({Think(open + "allow" + close), kFinish}), "", std::string(kErrNoAnswerText)},
      {"own instruction: a think block alone is no answer", "Judge this.",
       ChatScript({Text("<think>ALLOW</think>"), kFinish}), "", std::string(kErrNoAnswerText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reset();
    fake.Script(c.script);
    domain::SendSessionMessageReq r = Request();
    r.System = c.system;
    auto [resp, err] = Call<domain::SummarizeResp>("pool", kCallIntent, r);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(resp.Text, c.text);
  }
  // The last four messages at temperature 0.001 with the built-in
  // instruction; reading stops at the closing marker, though the provider
  // keeps the stream open.
  fake.Reset();
  // The stream stays open for 20 s after the closing marker, so an answer within the 10 s allowed
  // below proves that reading stopped at the marker and did not wait for the end.
  fake.Script(ChatScript({Text(open + "Title" + close)}, false, R"("hold_ms":20000)"));
  domain::SendSessionMessageReq r;
  // Six messages, of which the last four are msg-3 to msg-6; the absence of msg-2 together with
  // the presence of msg-3 fixes the cut exactly.
  for (int i = 1; i <= 6; ++i) r.Messages.push_back(Message("m" + std::to_string(i), "msg-" + std::to_string(i)));
  // Measured on the real clock, since the provider's hold passes in real time.
  const auto started = std::chrono::steady_clock::now();
  auto [resp, err] = Call<domain::SummarizeResp>("pool", kCallToolJudge, r);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(resp.Text, "Title");
  const std::string body = fake.Requests().at(0).body;
  EXPECT_EQ(body.find("msg-2"), std::string::npos);
  EXPECT_NE(body.find("msg-3"), std::string::npos);
  EXPECT_NE(body.find("msg-6"), std::string::npos);
  EXPECT_NE(body.find(R"("temperature":0.001)"), std::string::npos) << body;
  std::string prompt_start;
  zb::AppendJSONQuoted(prompt_start, agentkit::AggregatorIntentPrompt.substr(0, 30));
  // Removes the closing quote, because in the body the prompt goes on after these 30 bytes.
  prompt_start.pop_back();
  EXPECT_NE(body.find(prompt_start), std::string::npos) << body;
}

TEST_F(OneShotTest, IntentFailuresAndFailover) {
  const std::string p = Unique("intentfail");
  Pool("pool", {U(p, "m1"), U(p, "m2")});
  domain::SendSessionMessageReq empty = Request();
  empty.Messages.clear();
  EXPECT_EQ(Call<domain::SummarizeResp>("pool", kCallIntent, empty).second,
            "aiaggregator.intent: no messages provided for intent inference");
  // A pin to a model the pool lacks is dropped.
  fake.Script(Say("【INTENT】Unpinned【/INTENT】"));
  domain::SendSessionMessageReq pinned = Request();
  // The same kind of absent unit makes a token probe fail its selection; an intent call ignores it
  // and takes the pool's first unit.
  pinned.Unit = domain::ModelUnit{"absent", p, ""};
  EXPECT_EQ(Call<domain::SummarizeResp>("pool", kCallIntent, pinned).first.Text, "Unpinned");
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"m1"}));
  fake.Reset();
  // A unit that cannot open gives way to the next.
  fake.Script(Refuse(429, "busy"));
  fake.Script(Say("【INTENT】Second【/INTENT】"));
  EXPECT_EQ(Call<domain::SummarizeResp>("pool", kCallIntent, Request()).first.Text, "Second");
  // Every candidate failing wraps the pool-exhausted error.
  llmclient::ClearProvider(p);
  // Two refusals use up both units, so the call ends with the pool's own exhausted error at the
  // tail and the intent prefix in front.
  fake.Reset();
  fake.Script(Refuse(429, "busy"));
  fake.Script(Refuse(429, "busy too"));
  std::string err = Call<domain::SummarizeResp>("pool", kCallIntent, Request()).second;
  EXPECT_TRUE(err.starts_with("aiaggregator.intent: stream open: ")) << err;
  EXPECT_TRUE(err.ends_with(ErrPoolExhausted.Text())) << err;
  // An error after the open ends the call without another candidate.
  llmclient::ClearProvider(p);
  fake.Reset();
  fake.Script(ChatScript({Text("par")}, false, R"("disconnect":true)"));
  fake.Script(Say("never"));
  err = Call<domain::SummarizeResp>("pool", kCallIntent, Request()).second;
  EXPECT_TRUE(err.starts_with("aiaggregator.intent: stream: ")) << err;
  // The second script stands ready for "m2", so a single recorded request proves that no other
  // unit was tried after the stream had opened.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// A side request's failure counts toward its unit's health only when the
// provider itself failed it (IsProviderRefusal's statuses, of which the
// refused key and access are the ones that answer without a retry): titles
// and summaries cut short or refused otherwise, however often, never cool
// the unit down, and a turn's request still reaches the provider afterwards.
TEST_F(OneShotTest, SideRequestsCountTowardTheUnitsHealthOnlyTheProvidersOwnFailures) {
  // Read from the policy in force, so the loop repeats the uncounted failures exactly as often as
  // would cool a unit down if they did count.
  const int threshold = llmclient::DefaultCooldownPolicy().failure_threshold;
  struct Case {
    const char* name;
    std::string script;
    bool counted;
  };
  const Case cases[] = {
      {"cut mid-answer", ChatScript({Text("par")}, false, R"("disconnect":true)"), false},
      {"refused as malformed", Refuse(400, "bad request"), false},
      {"key refused", Refuse(401, "bad key"), true},
      {"access refused", Refuse(403, "forbidden"), true},
  };
  const std::string p = Unique("side");
  Pool("pool", {U(p, "m1")});
  for (std::string_view call : {kCallIntent, kCallSummarize}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(call) + ": " + c.name);
      llmclient::ClearProvider(p);
      fake.Reset();
      for (int i = 0; i < threshold; ++i) fake.Script(c.script);
      // One of the provider's failures counts at once; the others would
      // cool the unit down at the threshold.
      for (int i = 0; i < (c.counted ? 1 : threshold); ++i) {
        EXPECT_FALSE(Call<domain::SummarizeResp>("pool", call, Request()).second.empty());
      }
      const llmclient::UnitHealthSnapshot health = llmclient::HealthSnapshot()[llmclient::UnitKey(p, "m1")];
      // Any of the three signs is accepted, since a counted failure may show as a running count, a
      // cooldown or a disabled unit. An uncounted one must show none of them.
      EXPECT_EQ(health.consecutive_failures > 0 || health.state == llmclient::unit_state::kCoolingDown ||
                    health.state == llmclient::unit_state::kDisabled,
                c.counted)
          << health.state << " after " << health.consecutive_failures << " failures";
      // A counted failure may have taken the unit out of use, so only the uncounted cases go on to
      // show that a turn still gets through.
      if (c.counted) continue;
      fake.Reset();
      fake.Script(Say("the turn's answer"));
      EXPECT_EQ(Dispatch("pool", Request()).second, "");
      EXPECT_EQ(fake.Requests().size(), 1u) << "the turn's request reached the provider";
    }
  }
}

// A request whose message "m1" holds `n` images.
domain::SendSessionMessageReq WithImages(int n, std::string_view tag = "img") {
  // The text is block 0 of the message, so the images are blocks 1 to n, and WithImages(4) leads
  // to the references msg:m1:1 to msg:m1:4.
  domain::SendSessionMessageReq r = Request("look");
  for (int i = 0; i < n; ++i) {
    domain::ContentBlock b;
    b.Type = "image";
    // The running number makes each picture's data distinct, while a second call with the same tag
    // repeats it exactly. That is what lets the cache test expect hits.
    b.ImageURL = "data:image/png;base64," + std::string(tag) + std::to_string(i);
    r.Messages[0].Content.push_back(b);
  }
  return r;
}

TEST_F(OneShotTest, TextOnlyUnitsGetAtMostThreeDescriptionsFromTheCache) {
  const std::string p = Unique("vision");
  // The text-only unit comes first, so it is chosen for the turn and the second one serves only to
  // describe the pictures.
  Pool("pool", {U(p, "deepseek-chat"), U(p, "gpt-4o")});
  // Scripts are served in order: three descriptions, then the turn's answer. A description of the
  // fourth picture would take the script meant for the answer.
  for (int i = 0; i < 3; ++i) fake.Script(Say("desc" + std::to_string(i)));
  fake.Script(Say("answer"));
  auto [kinds, err] = Dispatch("pool", WithImages(4));
  EXPECT_EQ(err, "");
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"gpt-4o", "gpt-4o", "gpt-4o", "deepseek-chat"}));
  const std::string body = Bodies().back();
  for (int i = 0; i < 3; ++i) {
    std::string want;
    zb::AppendJSONQuoted(
        want, "[image recognized]\ndesc" + std::to_string(i) + "\n[image ref: msg:m1:" + std::to_string(i + 1) + "]");
    // The outer quotes are cut off because the description sits inside a longer JSON string; the
    // escaped line breaks within it stay as they are.
    EXPECT_NE(body.find(want.substr(1, want.size() - 2)), std::string::npos) << want << "\n" << body;
  }
  std::string placeholder;
  zb::AppendJSONQuoted(placeholder, std::string(kImagePlaceholder) + "\n[image ref: msg:m1:4]");
  EXPECT_NE(body.find(placeholder.substr(1, placeholder.size() - 2)), std::string::npos) << body;
  EXPECT_EQ(body.find("image_url"), std::string::npos);
  // The same images again: the three descriptions come from the cache.
  fake.Reset();
  fake.Script(Say("answer"));
  EXPECT_EQ(Dispatch("pool", WithImages(4)).second, "");
  EXPECT_EQ(AskedModels(), (std::vector<std::string>{"deepseek-chat"}));
  EXPECT_NE(Bodies().back().find("desc2"), std::string::npos);
}

TEST_F(OneShotTest, RecognitionRotatesPastRefusalsAndFollowsTheVisionBinding) {
  const std::string p = Unique("recog");
  // The last unit is of kind "image", which makes pictures and is no candidate for describing
  // them, so "v1" and "v2" are the whole choice.
  Pool("pool", {U(p, "deepseek-chat"), U(p, "v1"), U(p, "v2"), U(p, "img", "image")});
  domain::AIAggregatorImageRecognizeReq r;
  r.Image = "data:image/png;base64,AAAA";
  // The first vision unit refuses images: it is marked and the next one
  // answers, leading blanks kept.
  fake.Script(Refuse(400, "This model does not support image input"));
  fake.Script(Say("  a cat"));
  auto [resp, err] = Call<domain::AIAggregatorImageRecognizeResp>("pool", kCallImageRecognize, r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(resp.Text, "  a cat");
  EXPECT_EQ(resp.Model, "v2");
  CallableUnit v1;
  v1.Model = "v1";
  v1.ProviderName = p;
  // The mark outlives the call: later requests pass over "v1", which the remaining steps of this
  // test depend on.
  EXPECT_TRUE(PoolActor("pool")->Internals().UnitNeedsImageSubstitution(v1));
  // Blank twice: the second unit is out of the way, so the error names the
  // selection.
  fake.Reset();
  fake.Script(Say(" "));
  err = Call<domain::AIAggregatorImageRecognizeResp>("pool", kCallImageRecognize, r).second;
  EXPECT_TRUE(err.starts_with("aiaggregator.image_recognize: no vision-capable units available — add a vision model"))
      << err;
  // The user's binding narrows the choice; a miss names it.
  {
    std::lock_guard lk(media->mu);
    media->answer = domain::MediaActiveAccountResp{};
    media->answer->BoundProvider = p;
    media->answer->BoundModel = "v1";
  }
  // The binding names "v1", which is already marked, so nothing matches. The clock has not been
  // moved since the lookups that failed, so this also relies on a failed lookup not being kept for
  // the minute.
  err = Call<domain::AIAggregatorImageRecognizeResp>("pool", kCallImageRecognize, r).second;
  EXPECT_EQ(err, "aiaggregator.image_recognize: no vision-capable units available matching pin " + p +
                     "/v1 — add a vision model (e.g. gpt-4o / gemini flash / qwen-vl) to the aggregator pool");
  // Within a minute the binding is not asked again.
  const int calls = [&] {
    std::lock_guard lk(media->mu);
    return media->calls;
  }();
  (void)Call<domain::AIAggregatorImageRecognizeResp>("pool", kCallImageRecognize, r);
  // Taken only after the call has returned, for the same reason as above: a lookup made by that
  // call needs the mutex.
  std::lock_guard lk(media->mu);
  EXPECT_EQ(media->calls, calls);
}

TEST_F(OneShotTest, RecognitionGoesToTheBoundPool) {
  const std::string p = Unique("bound");
  const std::string eyes = Unique("eyes");
  // Its provider differs from the one in "pool", which has only a text model, so the expected
  // model can come from the bound pool alone.
  Pool(eyes, {U(p + "-eyes", "gpt-4o")});
  Pool("pool", {U(p, "deepseek-chat")});
  {
    std::lock_guard lk(media->mu);
    media->answer = domain::MediaActiveAccountResp{};
    media->answer->BoundAggregator = eyes;
  }
  fake.Script(Say("seen there"));
  domain::AIAggregatorImageRecognizeReq r;
  r.Image = "data:image/png;base64,BBBB";
  // The request names its own pool, yet the user's binding takes precedence over it.
  r.Aggregator = "pool";
  auto [resp, err] = Call<domain::AIAggregatorImageRecognizeResp>("pool", kCallImageRecognize, r);
  EXPECT_EQ(err, "");
  EXPECT_EQ(resp.Text, "seen there");
  EXPECT_EQ(resp.Model, "gpt-4o");
}

TEST_F(OneShotTest, MediaResolutionHandsOverTheUnitAndItsKey) {
  const std::string p = Unique("media");
  Pool("pool", {U(p, "chat"), U(p, "paint", "image"), U(p, "film", "video")});
  // With neither provider nor model set, the pool picks its first unit of the wanted kind, passing
  // over "chat" to reach "paint".
  domain::AIAggregatorImageResolveReq any;
  auto [img, err] = Call<domain::AIAggregatorImageResolveResp>("pool", kCallImageResolve, any);
  EXPECT_EQ(err, "");
  EXPECT_EQ(img.Model, "paint");
  EXPECT_EQ(img.AuthToken, "sk-" + p);
  EXPECT_EQ(img.Protocol, "openai");
  // Asks the video call for a model that exists but is of another kind, so the error can name the
  // kind it found and not just report a miss.
  domain::AIAggregatorVideoResolveReq film{.Provider = p, .Model = "paint"};
  EXPECT_EQ(Call<domain::AIAggregatorVideoResolveResp>("pool", kCallVideoResolve, film).second,
            "aiaggregator.video.resolve: model \"paint\" on provider \"" + p +
                "\" is a \"image\" model, not video-generation");
  Pool("plain", {U(p, "chat")});
  EXPECT_EQ(Call<domain::AIAggregatorImageResolveResp>("plain", kCallImageResolve, any).second,
            "aiaggregator.image.resolve: no image-generation units available — add a provider with a image model "
            "(e.g. gemini-2.5-flash-image)");
}

TEST_F(OneShotTest, StatusShowsUnitsHealthAndRunningWorkOneLevelDeeperForAChild) {
  const std::string p = Unique("status");
  const std::string child = Unique("child");
  Pool(child, {U(p + "-c", "c1")});
  Pool("parent", {U(p, "m1"), Nest(child)});
  // A unit outside the pool that is not healthy shows as on demand.
  const zb::Error auth("http 401: bad key");
  // The provider in this record belongs to neither pool. A refused key disables the unit at once,
  // which is the state looked for near the end.
  llmclient::RecordFailure(p + "-other", "x", &auth);
  fake.Script(ChatScript({Text("a")}, false, R"("hold_ms":20000)"));
  // Sent to the child directly, so the parent learns of the running work only by asking its child
  // for status.
  wa::CallPtr running = Start(child, kCallDispatch, Request());
  ASSERT_TRUE(AwaitRequests(1));
  ASSERT_TRUE(Eventually([&] {
    auto [s, e] = Call<domain::AIAggregatorStatusResp>(child, kCallStatus, zs::Any());
    return !s.Units.empty() && s.Units[0].DispatchActivity && s.Units[0].DispatchActivity->State == "in_use";
  }));
  auto [status, err] = Call<domain::AIAggregatorStatusResp>("parent", kCallStatus, zs::Any());
  EXPECT_EQ(err, "");
  EXPECT_EQ(status.UnitCount, 2);
  // The count above covers the parent's two configured units, while the list also carries units on
  // demand. Health records are not tied to one pool, so more may appear and the loop below
  // searches by id.
  ASSERT_GE(status.Units.size(), 3u);
  EXPECT_EQ(status.Units[0].HealthState, "healthy");
  EXPECT_FALSE(status.Units[0].DispatchActivity);
  ASSERT_TRUE(status.Units[1].DispatchActivity);
  // The parent's own work would be at depth 0; one level of nesting makes this 1, with the child's
  // id and the session of the call that is running there.
  EXPECT_EQ(status.Units[1].DispatchActivity->Depth, 1);
  EXPECT_EQ(status.Units[1].DispatchActivity->AggregatorID, child);
  EXPECT_EQ(status.Units[1].DispatchActivity->SessionID, "s1");
  bool on_demand = false;
  for (const auto& v : status.Units) {
    if (v.ID == p + "-other::x") {
      on_demand = v.OnDemand && v.HealthState == "disabled" && v.RecoveryMode == "manual_or_balance_refresh";
    }
  }
  EXPECT_TRUE(on_demand);
  running->Cancel();
  ASSERT_TRUE(Eventually([&] {
    auto [s, e] = Call<domain::AIAggregatorStatusResp>(child, kCallStatus, zs::Any());
    return !s.Units.empty() && !s.Units[0].DispatchActivity;
  }));
}

TEST_F(OneShotTest, NestedPoolsRelayTheChildsStream) {
  const std::string p = Unique("nest");
  const std::string child = Unique("kid");
  Pool(child, {U(p + "-c", "c1")});
  // The child comes first, so it is chosen before the parent's own unit.
  Pool("parent", {Nest(child), U(p, "m1")});
  fake.Script(Say("from the child"));
  auto [kinds, err] = Dispatch("parent", Request());
  EXPECT_EQ(err, "");
  // The announcement names the unit that answers inside the child, not the child pool itself, and
  // appears once.
  EXPECT_EQ(kinds, (std::vector<std::string>{"resolved_unit:" + p + "-c/c1", "text_delta:from the child"}));
  // The intent call goes through the child too.
  fake.Script(Say("【INTENT】Kid title【/INTENT】"));
  // Without a unit of its own the parent can get this title only through the child.
  Pool("parent", {Nest(child)});
  EXPECT_EQ(Call<domain::SummarizeResp>("parent", kCallIntent, Request()).first.Text, "Kid title");
}

TEST_F(OneShotTest, AnUnknownChildIsNotFoundFromACacheAndASilentChildIsPassedOver) {
  const std::string p = Unique("lost");
  const std::string ghost = Unique("ghost");
  Pool("parent", {U(p, "m1")});
  std::shared_ptr<Actor> parent = PoolActor("parent");
  // This first miss is what fills the cache; the lookups below are judged against it.
  zb::Result<wa::RefPtr> ref = parent->Internals().Nested().ResolveChildAggregatorRef(ghost);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().Text(), "aggregator ref " + zb::Quote(ghost) + ": not found");
  // Created now, the pool stays unknown for 3 s. (Waiting for the new
  // pool may move the clock on, so the cache is asked before that wait.)
  ConfigurePool(ghost, {U(p + "-g", "g1")});
  EXPECT_FALSE(parent->Internals().Nested().ResolveChildAggregatorRef(ghost));
  AwaitPool(ghost, {U(p + "-g", "g1")});
  // Moves exactly to the end of the 3 s, at which point the miss no longer holds and the pool is
  // found.
  clock->Advance(std::chrono::seconds(3));
  EXPECT_TRUE(parent->Internals().Nested().ResolveChildAggregatorRef(ghost));

  // A child whose provider does not answer for 90 s fails the open, and
  // the parent moves on. (The child clears the mark it gets as soon as its
  // own attempt ends, so it is not looked at here.)
  Pool("parent", {Nest(ghost), U(p, "m1")});
  // The stall runs in real time, far longer than the test needs to step the fake clock over the
  // wait for a first chunk.
  fake.Script(R"({"stall_headers_ms":6000,"status":500})");
  fake.Script(Say("parent's own"));
  wa::CallPtr call = Start("parent", kCallDispatch, Request());
  ASSERT_TRUE(AwaitRequests(1));
  Settle();
  clock->Advance(kChildFirstChunkWait);
  std::vector<std::string> kinds;
  for (;;) {
    zb::Result<zs::Any> v = call->Next(wc::Background());
    if (!v) break;
    domain::AggregatorChunk c = As<domain::AggregatorChunk>(*v);
    kinds.push_back(c.Kind + ":" + c.Text);
  }
  // Searches for the text instead of comparing the whole list, because announcements are collected
  // too.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "text_delta:parent's own"), kinds.end());
}

// A stand-in child pool whose dispatch sends `chunks` and then, when `hold`
// is set, stays silent until its caller goes.
wa::ActorPtr FakeChildPool(std::vector<domain::AggregatorChunk> chunks, bool hold) {
  auto a = std::make_shared<wendrel::app::testing::ScriptedActor>("fakepool", std::make_shared<Journal>());
  a->on_start = [chunks, hold](const wa::ContextPtr& ctx) -> zb::Status {
    return ctx->Register(
        kCallDispatch,
        [chunks, hold](const wa::PureContextPtr&, domain::SendSessionMessageReq, wa::EmitterPtr em) -> zb::Status {
          for (const domain::AggregatorChunk& c : chunks) {
            // A send that fails, for instance because the caller has gone, ends the handler with
            // that status and skips the rest of the chunks.
            if (zb::Status st = em->Send(c); !st) return st;
          }
          if (hold) {
            // Tells the runner that this thread is about to block, so it can account for it while
            // the handler waits for its caller to leave.
            wc::BlockingScope blocking;
            em->Done().Wait();
          }
          return {};
        },
        {wa::Streaming<domain::AggregatorChunk>(), wa::WithVisibility(wa::kVisibilityPublic)});
  };
  return a;
}

domain::AggregatorChunk Chunk(std::string kind, std::string text = "") {
  domain::AggregatorChunk c;
  c.Kind = std::move(kind);
  c.Text = std::move(text);
  // Announcements carry a fixed unit, model "cm" on provider "cp", which Dispatch prints as
  // "resolved_unit:cp/cm".
  if (c.Kind == "resolved_unit") c.ResolvedUnit = domain::ModelUnit{"cm", "cp", ""};
  return c;
}

TEST_F(OneShotTest, AChildsEarlyChunksFollowItsAnnouncementAndASilentChildIsMarked) {
  const std::string p = Unique("fakechild");
  const std::string early = Unique("early");
  const std::string mute = Unique("mute");
  for (const auto& [id, child] :
       {std::pair{
            early,
            FakeChildPool({Chunk("text_delta", "first"), Chunk("resolved_unit"), Chunk("text_delta", "then")}, false)},
        std::pair{mute, FakeChildPool({}, true)}}) {
    {
      std::lock_guard lk(mu);
      fake_pool = [child = child] { return child; };
    }
    domain::AIManagerAggregatorConfigureReq pool{};
    pool.ID = id;
    pool.Name = id;
    pool.Units = {U(p + "-" + id, "x")};
    domain::AIManagerProviderConfigureReq provider{};
    provider.Name = p + "-" + id;
    provider.Kind = "openai";
    provider.Endpoint = fake.BaseURL();
    // The provider goes first, since the pool's unit refers to it by name.
    ASSERT_EQ(Admin(aimanager::kCallProviderConfigure, provider), "ok");
    ASSERT_EQ(Admin(aimanager::kCallAggregatorConfigure, pool), "ok");
  }
  Pool("parent", {Nest(early)});
  auto [kinds, err] = Dispatch("parent", Request());
  EXPECT_EQ(err, "");
  // The child sent "first" ahead of its announcement, yet the caller sees the announcement first:
  // early chunks are held back and then delivered in their original order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"resolved_unit:cp/cm", "text_delta:first", "text_delta:then"}));

  // Nothing from the child for 90 s: the open fails and the child is
  // marked unavailable for 30 s.
  Pool("parent", {Nest(mute), U(p, "m1")});
  fake.Script(Say("own unit"));
  wa::CallPtr call = Start("parent", kCallDispatch, Request());
  Settle();
  // At 89 s the parent must still be waiting, so its own unit has not been asked. The step of one
  // more second completes the 90 s and lets it move on.
  clock->Advance(kChildFirstChunkWait - std::chrono::seconds(1));
  Settle();
  EXPECT_TRUE(fake.Requests().empty());
  clock->Advance(std::chrono::seconds(1));
  std::vector<std::string> got;
  for (;;) {
    zb::Result<zs::Any> v = call->Next(wc::Background());
    if (!v) break;
    got.push_back(As<domain::AggregatorChunk>(*v).Kind);
  }
  // Both chunks come from the parent's own unit; the silent child contributed nothing, not even an
  // announcement.
  EXPECT_EQ(got, (std::vector<std::string>{"resolved_unit", "text_delta"}));
  EXPECT_FALSE(llmclient::IsAggregatorAvailable(mute, clock->Now()));
  // Asks about a moment 31 s ahead without moving the clock, one second past the end of the 30 s
  // mark.
  EXPECT_TRUE(llmclient::IsAggregatorAvailable(mute, clock->Now().Add(std::chrono::seconds(31))));
}

}  // namespace
}  // namespace quillnest::aiaggregator::oneshot
