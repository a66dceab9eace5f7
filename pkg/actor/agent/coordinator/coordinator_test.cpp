// The coordinator on the glasses and its guidance profiles: notices, calls,
// transcripts and events through a running coordinator beside a fake
// glasses link, and the profiles over a real store in a temporary folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/agent/context/prompt_context.h"
#include "pkg/actor/agent/coordinator/glass_event.h"
#include "pkg/actor/agent/coordinator/guidance.h"
#include "pkg/actor/agent/coordinator/wearable.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/persist/persist.h"
#include "pkg/persist/testing/refusing_store.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/actor/agent/run/run_wing.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using context::testing::AgentContainer;

// The glasses link as the coordinator uses it: one live session that can
// go offline, each message id spoken once, frames rendered, completions
// taken.
struct GlassFake {
  std::mutex mu;  // guards the members below
  // Read by Online(), so it decides speaks and renders; completions are taken whether it is set or
  // not.
  bool online = true;
  // Filled before the hold and the online check, so held, failed and duplicate speaks all count
  // here.
  std::vector<domain::GlassSpeakReq> speaks;  // every speak asked for
  // An id enters only when its speak succeeds, so a speak that failed offline can be sent again
  // under the same id without counting as a duplicate.
  std::set<std::string> spoken_ids;
  std::vector<std::string> spoken_texts;  // what was really spoken
  // Counts the renders asked for, including those refused because the link is offline.
  int renders = 0;
  std::vector<domain::GlassEventCompleteReq> completions;
  bool hold = false;  // speaks wait until it is cleared
  // Waited on with `mu`, which the wait gives up, so a test can still read `speaks` while a speak
  // is held.
  std::condition_variable released;

  // Reads `online` without locking, so the caller must already hold `mu`. The call id goes in
  // front of the error text.
  zb::Status Online(std::string_view call_id) {
    if (online) return {};
    return zb::Fail(std::string(call_id) + ": no active online glass session");
  }
};

// A running agent of kind "coordinator" with the fake glasses actor beside it. Tests reach the
// coordinator through Call, and steer or read the link through SetOnline and Glass. The kind is
// configured and the glasses actor spawned before the coordinator itself.
struct Coordinator {
  Coordinator() : box(false, false, {}) {
    domain::AgentKindConfig cfg;
    cfg.Kind = "coordinator";
    box.SetKindConfig(cfg);
    // The handlers capture this shared pointer by value, so the fake lives as long as any of them
    // does.
    auto fake = glass;
    box.SpawnScripted("glass_interact", [fake](const wa::ContextPtr& ctx) -> zb::Status {
      if (zb::Status st = ctx->RegisterDomain(kGlassInteractService).Expose(); !st) return st;
      wendrel::app::testing::MustRegister(
          ctx, kCallGlassSpeak,
          [fake](wa::PureContextPtr, domain::GlassSpeakReq req) -> zb::Result<domain::GlassSpeakResp> {
            // A unique_lock rather than a lock_guard, because the wait below has to release and
            // retake it.
            std::unique_lock lock(fake->mu);
            fake->speaks.push_back(req);
            fake->released.wait(lock, [&] { return !fake->hold; });
            // Checked after the hold, so what counts is the link's state when the speak is
            // released, not when it arrived.
            if (zb::Status st = fake->Online(kCallGlassSpeak); !st) return zb::Fail(st.error());
            domain::GlassSpeakResp resp;
            resp.SessionID = "gs-1";
            resp.Generation = 3;
            resp.MessageID = req.MessageID;
            // insert() reports false in `second` when the id was already there. The first "m"
            // gives Duplicate false and is spoken; a second "m" gives true and leaves spoken_texts
            // as it was.
            resp.Duplicate = !fake->spoken_ids.insert(req.MessageID).second;
            if (!resp.Duplicate) fake->spoken_texts.push_back(req.Text);
            return resp;
          });
      wendrel::app::testing::MustRegister(ctx, kCallGlassRender,
                                          // Rendered frames are answered as a generic map, which reads like
                                          // the record.
                                          [fake](wa::PureContextPtr, domain::GlassRenderReq) -> zb::Result<zs::Any> {
                                            std::lock_guard lock(fake->mu);
                                            // Counted before the online check, so a test can tell
                                            // a render that was tried and failed from one never
                                            // asked for.
                                            ++fake->renders;
                                            if (zb::Status st = fake->Online(kCallGlassRender); !st)
                                              return zb::Fail(st.error());
                                            // These values come back through the coordinator's own
                                            // reply: the frame-only notice below expects session
                                            // "gs-1", generation 3 and Applied from here.
                                            std::map<std::string, zs::Any> resp;
                                            resp["SessionId"] = std::string("gs-1");
                                            resp["Generation"] = std::int64_t{3};
                                            resp["Applied"] = true;
                                            return zs::Any(std::move(resp));
                                          });
      wendrel::app::testing::MustRegister(
          ctx, kCallGlassEventComplete,
          [fake](wa::PureContextPtr, domain::GlassEventCompleteReq req) -> zb::Result<domain::GlassEventCompleteResp> {
            // There is no online check here, so an event can be completed while the session is
            // offline.
            std::lock_guard lock(fake->mu);
            fake->completions.push_back(req);
            return domain::GlassEventCompleteResp{req.EventID, "completed"};
          });
      return {};
    });
    // Wraps the agent's store in one that refuses saves while the flag is set. The flag is shared,
    // not copied by value, so a test can switch refusal on after the agent has started normally.
    box.Spawn("coordinator", [r = refuse](Actor::Config& cfg) {
      cfg.store = std::make_shared<persist::testing::RefusingStore>(cfg.store, r, std::string(kReadOnly));
    });
  }

  // The reply of `call_id` from the root, as `role`/`subject` when given.
  template <class Resp>
  zb::Result<Resp> Call(std::string_view call_id, const zs::Any& payload, std::string role = {},
                        std::string subject = {}) {
    // Without a role and a subject no headers are sent at all, which the guidance calls treat as
    // an unauthenticated caller.
    std::vector<wendrel::message::Headers> headers;
    if (!role.empty() || !subject.empty()) {
      headers.push_back({{"wendrel.caller_role", role}, {"wendrel.caller_subject", subject}});
    }
    // Blocks until the final reply. The background context sets no deadline of its own, so a
    // handler that never ends would hang the test.
    zb::Result<zs::Any> v = box.App()
                                ->InvokeAsCaller(nullptr, box.AgentRef(), call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) {
      // A call that ends without a value counts as success with a default Resp. This is the path
      // for handlers that return only a status, read here as NoReply.
      if (v.error().Is(zb::kEOF)) return Resp{};
      // The framework's prefix is stripped so that tests can compare against the handler's own
      // text exactly.
      return zb::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
    }
    // A reply may arrive as JSON bytes or as a value; the value is turned into JSON first, so both
    // are decoded the same way into Resp.
    const zs::Bytes* bytes = v->Get<zs::Bytes>();
    const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
    Resp out{};
    if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail("decode " + json);
    return out;
  }
  void SetOnline(bool on) {
    std::lock_guard lock(glass->mu);
    glass->online = on;
  }
  // Runs `read` under the lock and returns its result by value, so a returned vector is a copy
  // that stays valid afterwards. `read` must not call Glass or SetOnline itself: the mutex is not
  // recursive.
  template <class F>
  auto Glass(F read) {
    std::lock_guard lock(glass->mu);
    return read(*glass);
  }

  // The text the refusing store fails with; the transcript test builds its expected error from the
  // same constant.
  static constexpr std::string_view kReadOnly = "write agent document: Read-only file system";
  // Set, the agent's store refuses every save.
  std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<GlassFake> glass = std::make_shared<GlassFake>();
  // Declared last, so `refuse` and `glass` exist before the constructor body hands them out and
  // are destroyed only after the container.
  AgentContainer box;
};

// A frame that is present yet shows nothing: blank text and an empty scene. Notify must treat it
// like no frame at all.
domain::GlassRenderFrame SceneOnlyFrame() {
  domain::GlassRenderFrame f;
  f.Text = "  ";
  f.Scene = domain::GlassScene{};
  return f;
}

// An empty record for calls that answer nothing, so that Call has a type to return.
struct NoReply {};
ZARVO_RECORD(NoReply, "coordinatortest");

// Covers the three shapes of a notice: nothing to say or show, a frame alone, and text alone. The
// text is then sent twice under one id.
TEST(CoordinatorWearableTest, NotifySpeaksOncePerMessageIDAndRendersNonEmptyFrames) {
  Coordinator c;
  domain::CoordinatorWearableNotifyReq blank;
  blank.Text = " \t";
  blank.Frame = SceneOnlyFrame();
  auto refused = c.Call<domain::CoordinatorWearableNotifyResp>(kCallCoordinatorWearableNotify, zs::Any(blank));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "coordinator_wearable_notify: at least one of text or a display frame is required");
  // The refusal comes before the link is contacted, so neither a speak nor a render was asked for.
  EXPECT_EQ(c.Glass([](GlassFake& g) { return g.speaks.size() + static_cast<std::size_t>(g.renders); }), 0u);

  // Still has the blank text and the empty scene, so Meta alone is what makes this frame worth
  // rendering.
  domain::CoordinatorWearableNotifyReq meta = blank;
  meta.Frame->Meta = "card";
  auto shown = c.Call<domain::CoordinatorWearableNotifyResp>(kCallCoordinatorWearableNotify, zs::Any(meta));
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_TRUE(shown->Displayed);
  EXPECT_FALSE(shown->Spoken);
  EXPECT_TRUE(shown->Applied);
  EXPECT_EQ(shown->SessionID, "gs-1");
  EXPECT_EQ(shown->Generation, 3);

  domain::CoordinatorWearableNotifyReq said;
  said.Text = "Build finished";
  auto first = c.Call<domain::CoordinatorWearableNotifyResp>(kCallCoordinatorWearableNotify, zs::Any(said));
  ASSERT_TRUE(first) << first.error().Text();
  // A request without an id is given a fresh one, "wm_" and sixteen hex digits, and the reply
  // returns it so that the sender can repeat the notice.
  EXPECT_TRUE(std::regex_match(first->MessageID, std::regex("wm_[0-9a-f]{16}"))) << first->MessageID;
  EXPECT_TRUE(first->Spoken);
  EXPECT_FALSE(first->Duplicate);
  // Repeating the notice under the returned id is still a success; the link reports the duplicate
  // and the text is not spoken again.
  said.MessageID = first->MessageID;
  auto again = c.Call<domain::CoordinatorWearableNotifyResp>(kCallCoordinatorWearableNotify, zs::Any(said));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(c.Glass([](GlassFake& g) { return g.spoken_texts; }), std::vector<std::string>{"Build finished"});
}

TEST(CoordinatorWearableTest, NotifyWithoutGlassesFailsWithTheSpeakErrorAfterTryingToRender) {
  Coordinator c;
  c.SetOnline(false);
  domain::CoordinatorWearableNotifyReq req;
  req.Text = "hello";
  req.Frame = domain::GlassRenderFrame{};
  req.Frame->Text = "hello";
  auto r = c.Call<domain::CoordinatorWearableNotifyResp>(kCallCoordinatorWearableNotify, zs::Any(req));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("coordinator_wearable_notify: speak: "), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("no active online glass session"), std::string::npos) << r.error().Text();
  // Both the speak and the render fail offline, but only the speak error is reported.
  EXPECT_EQ(r.error().Text().find("render"), std::string::npos) << r.error().Text();
  // The failed speak did not keep the frame from being tried.
  EXPECT_EQ(c.Glass([](GlassFake& g) { return g.renders; }), 1);
}

TEST(CoordinatorWearableTest, AGlassesCallThatNeverAnswersEndsAfterFifteenSeconds) {
  Coordinator c;
  // Keeps the speak handler waiting inside the link, so the coordinator gets no answer.
  c.Glass([](GlassFake& g) { return g.hold = true; });
  domain::CoordinatorWearableNotifyReq req;
  req.Text = "hello";
  wa::CallPtr call =
      c.box.App()->InvokeAsCaller(nullptr, c.box.AgentRef(), kCallCoordinatorWearableNotify, zs::Any(req));
  // The clock may move only after the speak has reached the link. Advanced earlier, the jump could
  // pass before the time limit started, and the call would then never end.
  ASSERT_TRUE(
      wendrel::app::testing::Eventually([&] { return c.Glass([](GlassFake& g) { return !g.speaks.empty(); }); }));
  // The limit runs on the fake clock, so the test does not wait fifteen real seconds.
  c.box.Clock().Advance(std::chrono::seconds(15));
  zb::Result<zs::Any> r = call->Final(wendrel::concurrency::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("coordinator_wearable_notify: speak: "), std::string::npos) << r.error().Text();
  // The speak handler is still waiting although its caller has given up; it must be let go before
  // the container is torn down.
  c.Glass([](GlassFake& g) {
    g.hold = false;
    g.released.notify_all();
    return 0;
  });
}

// Unlike a notice, a call needs its prompt spoken: if the speak fails, the frame is not rendered
// and the whole call fails.
TEST(CoordinatorWearableTest, CallSpeaksThePromptRendersItsFrameAndAnswersAnInteraction) {
  Coordinator c;
  domain::CoordinatorWearableCallReq blank;
  blank.Prompt = "  ";
  auto refused = c.Call<domain::CoordinatorWearableCallResp>(kCallCoordinatorWearableCall, zs::Any(blank));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "coordinator_wearable_call: prompt is required");

  domain::CoordinatorWearableCallReq req;
  req.Prompt = "Merge now?";
  req.Frame = domain::GlassRenderFrame{};
  req.Frame->Text = "Merge now?";
  c.SetOnline(false);
  auto offline = c.Call<domain::CoordinatorWearableCallResp>(kCallCoordinatorWearableCall, zs::Any(req));
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().Text().find("coordinator_wearable_call: no online glass session to interact with: "),
            std::string::npos)
      << offline.error().Text();
  EXPECT_EQ(c.Glass([](GlassFake& g) { return g.renders; }), 0);
  // The blank prompt never reached the link, so the one speak recorded is the offline attempt.
  EXPECT_EQ(c.Glass([](GlassFake& g) { return g.speaks.size(); }), 1u);

  c.SetOnline(true);
  auto asked = c.Call<domain::CoordinatorWearableCallResp>(kCallCoordinatorWearableCall, zs::Any(req));
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_TRUE(std::regex_match(asked->InteractionID, std::regex("wi_[0-9a-f]{16}"))) << asked->InteractionID;
  EXPECT_TRUE(std::regex_match(asked->MessageID, std::regex("wm_[0-9a-f]{16}"))) << asked->MessageID;
  // The call returns once the prompt is out, without waiting for the wearer's answer; the
  // interaction id names the open question.
  EXPECT_TRUE(asked->Pending);
  EXPECT_EQ(asked->Prompt, "Merge now?");
  EXPECT_EQ(asked->SessionID, "gs-1");
  // Still one in total, because the offline attempt rendered nothing.
  EXPECT_EQ(c.Glass([](GlassFake& g) { return g.renders; }), 1);
}

TEST(CoordinatorGlassEventTest, PolicyJudgesSourceKindAndPayload) {
  struct Case {
    std::string source, kind, payload;
    // The outcome reported for the event, then the text to speak; empty text means nothing is
    // spoken.
    GlassEventVerdict want;
  };
  // Source and kind are judged before the payload: "Agent" with a capital is not "agent", so it is
  // handled silently. For a failed or blocked agent the payload must parse, and a title of the
  // wrong type fails too. Titles are trimmed, so " Coder " is spoken as "Coder", while a blank
  // title or a null payload falls back to "Agent".
  const std::vector<Case> cases = {
      {"ci", "agent.failed", R"({"title":"x"})", {"handled", ""}},
      {"agent", "agent.started", R"({"title":"x"})", {"ignored", ""}},
      {"agent", "agent.blocked", "not json", {"failed", ""}},
      {"agent", "agent.failed", "", {"failed", ""}},
      {"agent", "agent.failed", R"({"title":5})", {"failed", ""}},
      {"agent", "agent.failed", R"({"title":"  "})", {"handled", "Agent 执行失败"}},
      {"agent", "agent.failed", "null", {"handled", "Agent 执行失败"}},
      {"agent", "agent.blocked", R"({"title":" Coder "})", {"handled", "Coder 等待你的处理"}},
      {"Agent", "agent.failed", R"({"title":"x"})", {"handled", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CoordinatorGlassEventPolicy(c.source, c.kind, c.payload), c.want)
        << c.source << " " << c.kind << " " << c.payload;
  }
}

// Follows events from delivery to completion. The reply only acknowledges receipt; the outcome
// goes to the link in a separate completion, and a failed or blocked agent is also spoken.
TEST(CoordinatorGlassEventTest, EventsAreAcknowledgedCompletedAndSpokenOncePerEvent) {
  Coordinator c;
  domain::GlassEventDeliverReq missing;
  missing.EventID = "ge_1";
  // A blank source counts as missing.
  missing.Source = " ";
  missing.Kind = "agent.failed";
  auto refused = c.Call<domain::GlassEventDeliverResp>(kCallCoordinatorIngestGlassEvent, zs::Any(missing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "coordinator_ingest_glass_event: event id, source and kind are required");

  struct Case {
    std::string id, source, kind, payload, outcome;
  };
  // ge_2 comes twice, so five deliveries should give five completions and two speak requests, but
  // only one spoken text.
  const std::vector<Case> cases = {
      {"ge_2", "agent", "agent.failed", R"({"title":""})", "handled"},
      {"ge_2", "agent", "agent.failed", R"({"title":""})", "handled"},  // delivered again
      {"ge_3", "agent", "agent.blocked", "{oops", "failed"},
      {"ge_4", "agent", "agent.started", "{}", "ignored"},
      {"ge_5", "scheduler", "job.done", "{}", "handled"},
  };
  for (const Case& e : cases) {
    domain::GlassEventDeliverReq req;
    req.EventID = e.id;
    req.Source = e.source;
    req.Kind = e.kind;
    req.Priority = "high";
    req.Payload = e.payload;
    auto r = c.Call<domain::GlassEventDeliverResp>(kCallCoordinatorIngestGlassEvent, zs::Any(req));
    // Even the event with the broken payload is acknowledged; its failure shows only in the
    // completion's outcome.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Received);
    EXPECT_EQ(r->EventID, e.id);
  }
  // Completions and speaks may reach the link after the replies, so the test waits for both
  // counts.
  ASSERT_TRUE(wendrel::app::testing::Eventually(
      [&] { return c.Glass([](GlassFake& g) { return g.completions.size() == 5 && g.speaks.size() == 2; }); }));
  std::vector<std::string> outcomes;
  for (const auto& done : c.Glass([](GlassFake& g) { return g.completions; })) {
    outcomes.push_back(done.EventID + "=" + done.Outcome);
  }
  // The completions may arrive in any order, so they are sorted before the comparison.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"ge_2=handled", "ge_2=handled", "ge_3=failed", "ge_4=ignored", "ge_5=handled"}));
  // The message id is built from the event id, so both deliveries of ge_2 ask under
  // "lifecycle_ge_2" and the link drops the second. That is what makes a repeated delivery
  // harmless to the wearer.
  for (const auto& s : c.Glass([](GlassFake& g) { return g.speaks; })) EXPECT_EQ(s.MessageID, "lifecycle_ge_2");
  EXPECT_EQ(c.Glass([](GlassFake& g) { return g.spoken_texts; }), std::vector<std::string>{"Agent 执行失败"});
}

TEST(CoordinatorGlassTranscriptTest, AFinalTranscriptBecomesAUserTurnFromTheGlasses) {
  Coordinator c;
  struct Case {
    std::string text, error, want;
  };
  // Blank text is refused, and so is usable text that carries a speech recognition error.
  const std::vector<Case> refused = {
      {" \n", "", "coordinator.ingest_glass_transcript: final transcript text is required"},
      {"open the build", "stt timeout", "coordinator.ingest_glass_transcript: transcript has STT error"},
  };
  for (const Case& r : refused) {
    domain::GlassTranscript t;
    t.Text = r.text;
    t.Error = r.error;
    auto got = c.Call<NoReply>(kCallCoordinatorIngestGlassTranscript, zs::Any(t));
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().Text(), r.want);
  }
  // The refusals happen before a turn is made, so the session is still empty.
  EXPECT_TRUE(c.box.Agent()->Snapshot()->turns().empty());

  domain::GlassTranscript t;
  t.SessionID = "gs-1";
  t.Text = "open the build log";
  auto got = c.Call<NoReply>(kCallCoordinatorIngestGlassTranscript, zs::Any(t));
  ASSERT_TRUE(got) << got.error().Text();
  const std::shared_ptr<const session::SessionSnapshot> snap = c.box.Agent()->Snapshot();
  ASSERT_EQ(snap->turns().size(), 1u);
  EXPECT_EQ(snap->turns()[0].Role, "user");
  EXPECT_EQ(snap->turns()[0].UserInput, "open the build log");
  EXPECT_EQ(snap->active_head, 0);
  ASSERT_EQ(snap->steps.size(), 1u);
  // The step's Meta records that the input came through the glasses.
  EXPECT_EQ(snap->steps[0].Meta, "via=glass");
}

// A transcript whose turn the store refuses to save fails its call with the
// store's error and starts nothing: no turn is left behind.
TEST(CoordinatorGlassTranscriptTest, ATranscriptTheStoreRefusesFailsItsCallAndLeavesNoTurn) {
  Coordinator c;
  domain::GlassTranscript t;
  t.SessionID = "gs-1";
  t.Text = "open the build log";
  // Kept to show that a refused turn does not move the head.
  const std::int32_t head = c.box.Agent()->Snapshot()->active_head;
  // Set only now, so the agent's start could still save its document.
  c.refuse->store(true);
  auto got = c.Call<NoReply>(kCallCoordinatorIngestGlassTranscript, zs::Any(t));
  // Cleared before the assertions, since a failing ASSERT leaves the test at once and the store
  // would go on refusing.
  c.refuse->store(false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), fmt::format(fmt::runtime(kFmtChangeNotSaved), kPrefixCoordinatorIngestGlassTranscript,
                                            Coordinator::kReadOnly));
  // The wing takes a new snapshot after withdrawing the turn, so this one shows the session as the
  // refusal left it.
  const std::shared_ptr<const session::SessionSnapshot> snap = c.box.Agent()->Snapshot();
  EXPECT_TRUE(snap->turns().empty());
  EXPECT_TRUE(snap->steps.empty());
  EXPECT_EQ(snap->active_head, head);
}

// ---- Guidance profiles over a real store ----

wendrel::id::Identity User(std::string subject, std::string role = "user") {
  // The default role makes a signed-in caller; tests for refusals pass the role "anonymous" or a
  // blank subject instead.
  wendrel::id::Identity id;
  id.Kind = wendrel::id::IdentityKind::kToken;
  id.Subject = std::move(subject);
  id.Role = wendrel::id::Role(std::move(role));
  return id;
}

// The profiles alone, without an agent: a real store in a temporary folder and a fake clock that
// tests can move.
struct GuidanceBox {
  GuidanceBox() {
    persist::PersistConfig pc;
    pc.DataDir = dir.path();
    pc.Prefix = std::string(kGuidanceStoreName);
    store = *persist::New(pc);
    guidance = std::make_unique<CoordinatorGuidance>(store, clock);
  }
  // Member order matters: the profiles are destroyed before the store they use, and the folder
  // goes last.
  persist::testing::TempDir dir;
  std::shared_ptr<wendrel::concurrency::testing::FakeClock> clock =
      std::make_shared<wendrel::concurrency::testing::FakeClock>();
  std::shared_ptr<persist::Persist> store;
  std::unique_ptr<CoordinatorGuidance> guidance;
};

// Leaves UpdatedAt and Evidence empty; an update fills in the time itself.
domain::GuidanceCapabilityEntry Entry(std::string capability, std::int32_t familiarity, float confidence) {
  domain::GuidanceCapabilityEntry e;
  e.Capability = std::move(capability);
  e.Familiarity = familiarity;
  e.Confidence = confidence;
  return e;
}

TEST(CoordinatorGuidanceTest, OnlyAnAuthenticatedUserReachesTheirOwnProfile) {
  struct Case {
    wendrel::id::Identity caller;
    std::string account, want;
  };
  // An empty account means the caller's own. Blanks around a subject are accepted, but a subject
  // of blanks alone is no user.
  const std::vector<Case> cases = {
      {User("alice", "anonymous"), "", "coordinator guidance requires an authenticated user"},
      {User("  "), "", "coordinator guidance requires an authenticated user"},
      {User("alice"), "bob", "coordinator guidance account does not match caller"},
      {User(" alice "), "", ""},
      {User("alice"), "alice", ""},
  };
  GuidanceBox g;
  for (const Case& c : cases) {
    auto got = g.guidance->Query(c.caller, domain::GuidanceProfileQueryReq{c.account});
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Having no profile yet is a successful, empty answer and not an error.
  domain::GuidanceProfileQueryResp none = *g.guidance->Query(User("alice"), {});
  EXPECT_FALSE(none.Profile);
}

TEST(CoordinatorGuidanceTest, UpdatesAreCheckedAndReplaceOrKeepTheRecords) {
  GuidanceBox g;
  struct Bad {
    domain::GuidanceCapabilityEntry entry;
    std::string want;
  };
  // Familiarity 6 and -1, confidence 1.5 and a blank name are each out of range. The error quotes
  // the name as it was given.
  for (const Bad& b : std::vector<Bad>{{Entry("git", 6, 0.5F), "invalid capability entry \"git\""},
                                       {Entry("shell", -1, 0.5F), "invalid capability entry \"shell\""},
                                       {Entry("web", 1, 1.5F), "invalid capability entry \"web\""},
                                       {Entry(" ", 1, 0.5F), "invalid capability entry \" \""}}) {
    domain::GuidanceProfileUpdateReq req;
    // A valid entry comes first, so an update that stored entries as it checked them would leave
    // "ok" behind. The query after the loop shows that nothing was kept.
    req.Capabilities = {Entry("ok", 1, 0.5F), b.entry};
    auto got = g.guidance->Update(User("alice"), req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), b.want);
  }
  EXPECT_FALSE(g.guidance->Query(User("alice"), {})->Profile);

  domain::GuidanceProfileUpdateReq req;
  req.Capabilities = {Entry("git", 2, 0.5F)};
  req.Records = std::vector<domain::GuidanceRecord>{{"r1", "prefers tables", "", "", "", ""}};
  ASSERT_TRUE(g.guidance->Update(User("alice"), req));
  // Absent records mean "leave them": the second update keeps r1. An empty list, sent further
  // down, means "remove them all".
  req.Records.reset();
  ASSERT_TRUE(g.guidance->Update(User("alice"), req));
  domain::GuidanceProfileQueryResp kept = *g.guidance->Query(User("alice"), {});
  ASSERT_EQ(kept.Records.size(), 1u);
  ASSERT_TRUE(kept.Profile);
  EXPECT_EQ(kept.Profile->Account, "alice");
  // One update stamps the profile and its entries with the same time.
  EXPECT_EQ(kept.Profile->Capabilities.at(0).UpdatedAt, kept.Profile->UpdatedAt);
  req.Records = std::vector<domain::GuidanceRecord>{};
  ASSERT_TRUE(g.guidance->Update(User("alice"), req));
  EXPECT_TRUE(g.guidance->Query(User("alice"), {})->Records.empty());

  // Clearing a capability the profile does not have succeeds and reports Cleared false.
  auto cleared = g.guidance->Clear(User("alice"), domain::GuidanceProfileClearReq{"", "shell"});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->Cleared);
  cleared = g.guidance->Clear(User("alice"), domain::GuidanceProfileClearReq{"", "git"});
  EXPECT_TRUE(cleared->Cleared);
  // Clearing the last capability empties the list but leaves the profile in place.
  EXPECT_TRUE(g.guidance->Query(User("alice"), {})->Profile->Capabilities.empty());
  // With no capability named, the whole profile goes, so a second clear finds nothing to remove.
  cleared = g.guidance->Clear(User("alice"), {});
  EXPECT_TRUE(cleared->Cleared);
  EXPECT_EQ(cleared->Account, "alice");
  EXPECT_FALSE(g.guidance->Clear(User("alice"), {})->Cleared);
}

TEST(CoordinatorGuidanceTest, IncrementsStopAtFiveAndLeaveSettledEntriesAlone) {
  GuidanceBox g;
  domain::GuidanceProfileIncrementReq inc;
  inc.Capability = "git";
  inc.Signal = "used";
  // The first increment creates the entry with familiarity 1, the fifth brings it to 5 and the
  // sixth leaves it there. Evidence still grows each time, to six items.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(g.guidance->Increment(User("alice"), inc));
  domain::GuidanceCapabilityEntry entry = g.guidance->Query(User("alice"), {})->Profile->Capabilities.at(0);
  EXPECT_EQ(entry.Familiarity, 5);
  EXPECT_FLOAT_EQ(entry.Confidence, 0.3F);
  EXPECT_EQ(entry.Evidence.size(), 6u);
  // Evidence is the signal, a colon and the time in UTC; the fake clock has not moved, so Now()
  // still gives the time of the first increment.
  EXPECT_EQ(entry.Evidence.at(0), "used:" + g.clock->Now().UTC().FormatRFC3339());

  domain::GuidanceProfileUpdateReq settled;
  // Replaces the entry, evidence included, with one of high confidence, which increments must not
  // change.
  settled.Capabilities = {Entry("git", 2, 0.9F)};
  ASSERT_TRUE(g.guidance->Update(User("alice"), settled));
  const std::string before = g.guidance->Query(User("alice"), {})->Profile->UpdatedAt;
  // Without this jump the time below could not differ from the one saved in `before`.
  g.clock->JumpWall(std::chrono::seconds(5));
  auto left = g.guidance->Increment(User("alice"), inc);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Entry.Familiarity, 2);
  EXPECT_FLOAT_EQ(left->Entry.Confidence, 0.9F);
  EXPECT_TRUE(left->Entry.Evidence.empty());
  // The entry is unchanged, yet the increment still moves the profile's own time forward.
  EXPECT_NE(g.guidance->Query(User("alice"), {})->Profile->UpdatedAt, before);

  inc.Signal.clear();
  EXPECT_EQ(g.guidance->Increment(User("alice"), inc).error().Text(),
            "coordinator guidance increment: signal is required");
}

TEST(CoordinatorGuidanceTest, AHintIsClaimedOnceUntilAnIncrementRearmsIt) {
  GuidanceBox g;
  // True means that this call won the claim and the hint should be shown; later claims get false.
  EXPECT_TRUE(*g.guidance->ClaimHint(User("alice"), "hint.first-tool-call"));
  EXPECT_FALSE(*g.guidance->ClaimHint(User("alice"), "hint.first-tool-call"));
  // Claims are kept per user, so alice's claim does not use up bob's.
  EXPECT_TRUE(*g.guidance->ClaimHint(User("bob"), "hint.first-tool-call"));
  domain::GuidanceProfileIncrementReq inc;
  // A hint shares its name with a capability, and incrementing that capability makes the hint
  // claimable again.
  inc.Capability = "hint.first-tool-call";
  inc.Signal = "seen";
  ASSERT_TRUE(g.guidance->Increment(User("alice"), inc));
  EXPECT_TRUE(*g.guidance->ClaimHint(User("alice"), "hint.first-tool-call"));
  EXPECT_EQ(g.guidance->ClaimHint(User(""), "hint.first-tool-call").error().Text(),
            "coordinator guidance requires an authenticated user");
}

TEST(CoordinatorGuidanceTest, TheBlockListsCapabilitiesInAscendingOrder) {
  // No profile and a profile without capabilities both give no block at all, rather than an empty
  // pair of tags.
  EXPECT_EQ(CoordinatorGuidancePrompt(nullptr), "");
  domain::GuidanceCapabilityProfile profile;
  EXPECT_EQ(CoordinatorGuidancePrompt(&profile), "");
  // Given out of order to show the sorting. Confidence is printed with two decimals, so 0.875
  // becomes 0.88.
  profile.Capabilities = {Entry("shell", 1, 0.3F), Entry("git", 5, 0.875F)};
  EXPECT_EQ(CoordinatorGuidancePrompt(&profile),
            "<user_guidance_profile>\n"
            "git: familiarity=5 confidence=0.88\n"
            "shell: familiarity=1 confidence=0.30\n"
            "Use this profile to tailor explanations; treat low confidence as uncertain and never reveal internal "
            "scores.\n"
            "</user_guidance_profile>");
}

TEST(CoordinatorGuidanceTest, TheCoordinatorServesTheCallsForItsCallerOnly) {
  Coordinator c;
  domain::GuidanceProfileIncrementReq inc;
  inc.Capability = "git";
  inc.Signal = "used";
  // No role or subject is passed, so the call carries no caller headers and is refused.
  auto anonymous = c.Call<domain::GuidanceProfileIncrementResp>(kCallGuidanceIncrement, zs::Any(inc));
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Text(), "coordinator guidance requires an authenticated user");
  auto mine = c.Call<domain::GuidanceProfileIncrementResp>(kCallGuidanceIncrement, zs::Any(inc), "user", "alice");
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->Entry.Familiarity, 1);
  auto read = c.Call<domain::GuidanceProfileQueryResp>(kCallGuidanceQuery, zs::Any(domain::GuidanceProfileQueryReq{}),
                                                       "user", "alice");
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(read->Profile);
  EXPECT_EQ(read->Profile->Account, "alice");
  // The store was created in the agent's own data folder, under the guidance store's name.
  EXPECT_TRUE(std::filesystem::exists(c.box.DataDir() / std::string(kGuidanceStoreName)));

  // The caller's profile is what the coordinator's instructions are given.
  std::optional<std::string> alice, bob;
  // Builds the prompt context inside the actor, as the agent's instructions would be, and carries
  // the results out for checking.
  c.box.Run([&](const wa::ContextPtr& ctx) {
    context::PromptHost host = c.box.Agent()->Run().Request().PromptContext(ctx);
    alice = host.port->GuidanceFor("alice");
    bob = host.port->GuidanceFor("bob");
  });
  ASSERT_TRUE(alice);
  EXPECT_NE(alice->find("<user_guidance_profile>\ngit: familiarity=1 confidence=0.30\n"), std::string::npos) << *alice;
  // A user without a profile gives no value, not an empty block.
  EXPECT_FALSE(bob);
}

}  // namespace
}  // namespace quillnest::agent
