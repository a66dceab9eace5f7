// The delivery wing's calls through the glasses link in a real container:
// an event enqueued, handed to the idle coordinator and completed; nothing
// handed over while the coordinator runs; an event in flight across a stop
// and across a crash; when the inbox's journal is flushed; and saves that
// fail.
#include "pkg/actor/glassinteract/testing/glass_fixture.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/glassinteract.h"

namespace quillnest::glassinteract {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;
using testing::As;
using testing::FailingStore;
using testing::GlassInteractTest;
using testing::Harness;

std::pair<domain::GlassEventEnqueueResp, std::string> Enqueue(Harness& h, std::string priority, std::string key = "") {
  domain::GlassEventEnqueueReq req;
  req.Source = "agent";
  req.Kind = "agent.completed";
  req.Priority = std::move(priority);
  req.Payload = R"({"title":"t"})";
  req.DedupeKey = std::move(key);
  return h.Call<domain::GlassEventEnqueueResp>(kCallEventEnqueue, req, "system");
}

std::size_t Delivered(Harness& h) {
  std::lock_guard lk(h.fakes().mu);
  return h.fakes().delivered.size();
}

TEST_F(GlassInteractTest, AnEnqueuedEventReachesTheIdleCoordinatorAndIsCompleted) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventEnqueued);
  h.Subscribe(kEventDelivered);
  h.Subscribe(kEventCompleted);
  auto [offline, err0] = Enqueue(h, "high");
  ASSERT_EQ(err0, "");
  EXPECT_FALSE(offline.Accepted);
  EXPECT_EQ(offline.Reason, "glass is offline; event not queued");

  ASSERT_EQ(h.Claim("gs_a").second, "");
  auto [queued, err] = Enqueue(h, " high ", "a1:agent.completed");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(queued.Accepted);
  EXPECT_EQ(queued.EventID, "ge_1");
  // The enqueue's own pass delivers it to the idle coordinator.
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  {
    std::lock_guard lk(h.fakes().mu);
    EXPECT_EQ(h.fakes().delivered[0].Priority, "high");
    EXPECT_EQ(h.fakes().delivered[0].Deliveries, 1);
  }
  ASSERT_TRUE(wt::Eventually([&] {
    return h.Call<domain::GlassInboxResp>(kCallInboxState, domain::GlassInboxReq{}, "system").first.Snapshot.InFlight ==
           1;
  }));
  // The same key while it is live answers the same id.
  EXPECT_EQ(Enqueue(h, "low", "a1:agent.completed").first.EventID, "ge_1");

  domain::GlassEventCompleteReq done;
  done.EventID = "ge_1";
  done.Outcome = "handled";
  auto [completed, err3] = h.Call<domain::GlassEventCompleteResp>(kCallEventComplete, done, "agent");
  ASSERT_EQ(err3, "");
  EXPECT_EQ(completed.State, "completed");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventCompleted).size() == 1; }));
  // Each kind comes through a subscription of its own, so the completion
  // may be seen before the delivery that came first; the debug state below
  // shows there was only one.
  EXPECT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventDelivered).size() == 1; }));
  EXPECT_EQ(As<domain::GlassEventCompletedEvent>(h.seen().Of(kEventCompleted)[0].Payload).Event.State, "completed");
  const domain::GlassDebugState d = h.Debug();
  ASSERT_EQ(d.Deliveries.size(), 1u);
  EXPECT_TRUE(d.Deliveries[0].Success);
  ASSERT_TRUE(d.Hud);
  EXPECT_EQ(d.Hud->AgentName, "Coord");
  EXPECT_EQ(Enqueue(h, "high", "a1:agent.completed").first.EventID, "ge_2");
}

TEST_F(GlassInteractTest, NothingIsDeliveredWhileTheCoordinatorRunsAndLowEventsExpire) {
  Harness h(dir_.path(), clock_);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().coordinator_state = "running";
  }
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(Enqueue(h, "low").first.Accepted);
  // Keep the glasses online through the updater's ticks for two minutes.
  for (int i = 0; i < 25; ++i) {
    clock_->Advance(5s);
    ASSERT_EQ(h.Claim("gs_a").second, "");
  }
  auto [inbox, err] = h.Call<domain::GlassInboxResp>(kCallInboxState, domain::GlassInboxReq{}, "system");
  ASSERT_EQ(err, "");
  ASSERT_EQ(inbox.Snapshot.Events.size(), 1u);
  EXPECT_EQ(inbox.Snapshot.Events[0].State, "expired");
  EXPECT_EQ(Delivered(h), 0u);
}

TEST_F(GlassInteractTest, AnEventInFlightAtAStopIsDeliveredAgainAfterTheRestart) {
  {
    Harness h(dir_.path(), clock_);
    ASSERT_EQ(h.Claim("gs_a").second, "");
    ASSERT_TRUE(Enqueue(h, "high").first.Accepted);
    ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
    h.Stop();
  }
  clock_->Advance(120s);
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().delivered[0].EventID, "ge_1");
  EXPECT_EQ(h.fakes().delivered[0].Deliveries, 2);
}

domain::GlassInboxSnapshot Inbox(Harness& h) {
  auto [inbox, err] = h.Call<domain::GlassInboxResp>(kCallInboxState, domain::GlassInboxReq{}, "system");
  EXPECT_EQ(err, "");
  return inbox.Snapshot;
}

// Claims `id` while the coordinator runs, waits until the claim's own pass
// has asked it (that pass then delivers nothing) and lets it be idle: the
// pass of a later enqueue is the only one to hand its event over, with a
// save of its own.
void ClaimWhileTheCoordinatorRuns(Harness& h, const std::string& id) {
  int asked = 0;
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().coordinator_state = "running";
    asked = h.fakes().statuses;
  }
  ASSERT_EQ(h.Claim(id).second, "");
  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(h.fakes().mu);
    return h.fakes().statuses > asked;
  }));
  std::lock_guard lk(h.fakes().mu);
  h.fakes().coordinator_state = "idle";
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The claim writes the whole document; the enqueue and the delivery after
// it are only in the journal, the delivery's mark not even flushed yet. A
// copy of the folder taken then is what a crash of the program leaves, and
// a start from it still has the event in flight.
TEST_F(GlassInteractTest, InboxChangesInTheJournalSurviveACrash) {
  TempDir crashed;
  {
    Harness h(dir_.path(), clock_);
    ClaimWhileTheCoordinatorRuns(h, "gs_a");
    ASSERT_TRUE(Enqueue(h, "high").first.Accepted);
    const std::uint64_t answered = h.Flushes();
    ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
    ASSERT_TRUE(wt::Eventually([&] { return Inbox(h).InFlight == 1; }));
    EXPECT_EQ(h.Flushes(), answered);
    EXPECT_EQ(ReadDoc().find("ge_1"), std::string::npos) << ReadDoc();
    CopyTree(dir_.path(), crashed.path());
  }
  clock_->Advance(120s);
  Harness h(crashed.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().delivered[0].EventID, "ge_1");
  EXPECT_EQ(h.fakes().delivered[0].Deliveries, 2);
}

// An enqueue and a completion are flushed before they are answered. The
// start of a delivery is flushed by the next of those (one flush for both
// records) or by the timer a second later, whichever comes first.
TEST_F(GlassInteractTest, AnswersAreFlushedFirstAndADeliveryMarkWithinASecond) {
  Harness h(dir_.path(), clock_);
  ClaimWhileTheCoordinatorRuns(h, "gs_a");
  const std::uint64_t start = h.Flushes();
  // Handed over: its mark is written (the inbox shows it in flight a
  // moment before that).
  auto handed_over = [&](std::size_t n) { return wt::Eventually([&] { return Delivered(h) == n; }); };
  auto complete = [&](std::string id) {
    domain::GlassEventCompleteReq done;
    done.EventID = std::move(id);
    done.Outcome = "handled";
    return h.Call<domain::GlassEventCompleteResp>(kCallEventComplete, done, "agent").second;
  };

  ASSERT_EQ(Enqueue(h, "high", "a").first.EventID, "ge_1");
  EXPECT_EQ(h.Flushes(), start + 1);
  ASSERT_TRUE(handed_over(1));
  EXPECT_EQ(h.Flushes(), start + 1);
  clock_->Advance(1s);
  ASSERT_TRUE(wt::Eventually([&] { return h.Flushes() == start + 2; }));

  ASSERT_EQ(Enqueue(h, "high", "b").first.EventID, "ge_2");
  EXPECT_EQ(h.Flushes(), start + 3);
  ASSERT_EQ(complete("ge_1"), "");
  EXPECT_EQ(h.Flushes(), start + 4);
  // The completion's pass hands the second event over, unflushed; the
  // next completion's one flush holds both, and the timer finds nothing.
  ASSERT_TRUE(handed_over(2));
  EXPECT_EQ(h.Flushes(), start + 4);
  ASSERT_EQ(complete("ge_2"), "");
  EXPECT_EQ(h.Flushes(), start + 5);
  clock_->Advance(1s);
  EXPECT_EQ(Inbox(h).Completed, 2);
  EXPECT_EQ(h.Flushes(), start + 5);
}

// A pass whose save fails hands nothing over, puts the event back as it
// was and fails; a restart finds the last successful save, and the event
// is delivered as a first delivery.
TEST_F(GlassInteractTest, APassWhoseSaveFailsDeliversNothingAndLeavesTheEventAsItWas) {
  {
    auto store = std::make_shared<FailingStore>(dir_.path());
    Harness h(dir_.path(), clock_, "", store);
    {
      std::lock_guard lk(h.fakes().mu);
      h.fakes().coordinator_state = "running";
    }
    ASSERT_EQ(h.Claim("gs_a").second, "");
    ASSERT_TRUE(Enqueue(h, "high").first.Accepted);
    // The claim's and the enqueue's passes found the coordinator busy.
    ASSERT_TRUE(wt::Eventually([&] {
      std::lock_guard lk(h.fakes().mu);
      return h.fakes().statuses >= 2;
    }));
    const domain::GlassEvent before = Inbox(h).Events.at(0);
    store->failing = true;
    {
      std::lock_guard lk(h.fakes().mu);
      h.fakes().coordinator_state = "idle";
    }
    const std::string err = h.UpdaterTick();
    EXPECT_NE(err.find("glassinteract: persist event delivery: write: no space left on device"), std::string::npos)
        << err;
    EXPECT_EQ(Delivered(h), 0u);
    const domain::GlassInboxSnapshot after = Inbox(h);
    ASSERT_EQ(after.Events.size(), 1u);
    EXPECT_EQ(after.Events[0].State, "pending");
    EXPECT_EQ(after.Events[0].InFlightAt, before.InFlightAt);
    EXPECT_EQ(after.Events[0].Retries, 0);
    EXPECT_TRUE(h.Debug().Deliveries.empty());
    h.Stop();  // its save fails too
  }
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(Inbox(h).Events.at(0).State, "pending");
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().delivered[0].Deliveries, 1);
}

// An enqueue or a completion the store refuses fails its call and leaves
// the inbox as the last successful save has it: a new event is not held,
// a refreshed one and a completed one are as they were.
TEST_F(GlassInteractTest, AnEnqueueOrCompletionThatCannotBeSavedFailsAndChangesNothing) {
  auto store = std::make_shared<FailingStore>(dir_.path());
  Harness h(dir_.path(), clock_, "", store);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_EQ(Enqueue(h, "high", "k").first.EventID, "ge_1");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  ASSERT_TRUE(wt::Eventually([&] { return Inbox(h).Events.at(0).State == "in_flight"; }));
  const domain::GlassEvent kept = Inbox(h).Events.at(0);

  store->failing = true;
  const std::string refused = "the change could not be saved: write: no space left on device";
  auto [fresh, fresh_err] = Enqueue(h, "low");
  EXPECT_EQ(fresh_err, "glass_interact.event_enqueue: " + refused);
  EXPECT_FALSE(fresh.Accepted);
  auto [again, again_err] = Enqueue(h, "low", "k");
  EXPECT_EQ(again_err, "glass_interact.event_enqueue: " + refused);
  domain::GlassEventCompleteReq done;
  done.EventID = "ge_1";
  done.Outcome = "handled";
  EXPECT_EQ(h.Call<domain::GlassEventCompleteResp>(kCallEventComplete, done, "agent").second,
            "glass_interact.event_complete: " + refused);
  const domain::GlassInboxSnapshot after = Inbox(h);
  ASSERT_EQ(after.Events.size(), 1u);
  EXPECT_EQ(after.Events[0].EventID, kept.EventID);
  EXPECT_EQ(after.Events[0].State, kept.State);
  EXPECT_EQ(after.Events[0].CreatedAt, kept.CreatedAt);
  EXPECT_EQ(after.Events[0].Payload, kept.Payload);
  EXPECT_EQ(after.Events[0].Priority, kept.Priority);
  EXPECT_EQ(after.Events[0].TTLAt, kept.TTLAt) << "the refresh as a low event is taken back";
  EXPECT_EQ(after.Events[0].InFlightAt, kept.InFlightAt);

  store->failing = false;
  EXPECT_EQ(Enqueue(h, "low").first.EventID, "ge_3") << "ids are not reused";
  h.Stop();
}

}  // namespace
}  // namespace quillnest::glassinteract
