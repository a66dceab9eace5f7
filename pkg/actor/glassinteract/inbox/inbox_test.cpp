/*
 * Exercises the inbox from outside, through enqueueing, delivery, completion, housekeeping and its
 * stored form, plus the separate delivery log. Tests pass explicit times based on one fixed
 * instant instead of reading a clock, so holds, lifetimes and timeouts can be checked to the exact
 * second. Each test builds its own Inbox, which makes ids predictable: the first event is ge_1 and
 * the numbers count up from there. An event is queued, begun, then completed, requeued or left to
 * time out, and the tests check the state after these steps.
 */
#include "pkg/actor/glassinteract/inbox/inbox.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::glassinteract::inbox {
namespace {

using namespace std::chrono_literals;
namespace zb = zarvo::base;

// A whole second, 2027-01-15T08:00:00Z, which the delivery log test compares as text.
const zb::Time kT0 = zb::Time::Unix(1'800'000'000);

// Uses EXPECT, not ASSERT, because gtest's fatal assertions only work in functions that return
// void. A failed enqueue therefore yields an empty id, and the caller's own id check fails next.
std::string Add(Inbox& in, zb::Time now, std::string priority = "normal", std::string key = "") {
  zb::Result<Enqueued> r = in.Enqueue(now, "agent", "agent.completed", priority, "{}", key);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->EventID : "";
}

TEST(InboxTest, EnqueueValidatesAndNormalises) {
  const struct {
    const char* source;
    const char* priority;
    const char* payload;
    const char* error;   // empty: accepted
    const char* stored;  // the stored priority
  } cases[] = {
      {"agent", " high ", "{}", "", "high"},
      {"agent", "", "{}", "", "normal"},
      {"agent", "low", "   ", "", "low"},
      {"agent", "HIGH", "{}", R"(priority "HIGH" is not one of high|normal|low)", ""},
      {"agent", "normal", "", "payload is required", ""},
      {"  ", "normal", "{}", "source and kind are required", ""},
  };
  // A new inbox for each row keeps the accepted event's id at ge_1 and lets a refused row prove
  // that nothing was stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    Inbox in;
    zb::Result<Enqueued> r = in.Enqueue(kT0, c.source, " agent.done ", c.priority, c.payload, "");
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(in.Snapshot().Total, 0);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->EventID, "ge_1");
    const std::optional<Event> e = in.Get("ge_1");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Priority, c.stored);
    EXPECT_EQ(e->Kind, "agent.done");
    EXPECT_EQ(e->Payload, c.payload);
    // The lifetime follows the stored priority, not the given one: a blank priority becomes normal
    // and gets the normal lifetime.
    EXPECT_EQ(e->TTLAt, kT0.Add(Lifetime(c.stored)));
  }
}

TEST(InboxTest, ALiveDedupeKeyRefreshesTheEventATerminalOneMakesANewOne) {
  Inbox in;
  ASSERT_EQ(Add(in, kT0, "high", "a:agent.failed"), "ge_1");
  ASSERT_TRUE(in.BeginNext(kT0));
  ASSERT_TRUE(in.Requeue("ge_1", kT0));  // Retries 1, held
  // The key is given with spaces around it and still matches ge_1, so keys are compared trimmed.
  zb::Result<Enqueued> again =
      in.Enqueue(kT0.Add(1min), "agent", "agent.blocked", "low", "{\"x\":1}", " a:agent.failed ");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->EventID, "ge_1");
  EXPECT_TRUE(again->Refreshed);
  Event e = *in.Get("ge_1");
  EXPECT_EQ(e.Retries, 0);
  // A refresh with "low" does not lower the stored priority, yet the lifetime below is that of
  // "low", counted from the refresh: one minute plus two minutes after kT0.
  EXPECT_EQ(e.Priority, "high");
  EXPECT_EQ(e.Kind, "agent.blocked");
  EXPECT_TRUE(e.RetryAt.IsZero());
  EXPECT_EQ(e.TTLAt, kT0.Add(1min).Add(Lifetime("low")));
  // Delivery works at once because the refresh cleared the hold that Requeue had set.
  ASSERT_TRUE(in.BeginNext(kT0.Add(1min)));
  ASSERT_TRUE(in.Complete("ge_1", "handled", kT0.Add(1min)));
  EXPECT_EQ(Add(in, kT0.Add(2min), "high", "a:agent.failed"), "ge_2");
}

TEST(InboxTest, DeliveryOrderIsPriorityThenAgeThenIdText) {
  Inbox in;
  // ge_1 to ge_8 are low and one second apart, so age alone orders them. ge_9 and ge_10 share one
  // instant, which leaves the id to decide.
  for (int i = 0; i < 8; ++i) Add(in, kT0.Add(std::chrono::seconds(i)), "low");
  Add(in, kT0.Add(10s));  // ge_9
  Add(in, kT0.Add(10s));  // ge_10
  Add(in, kT0.Add(20s), "high");
  const domain::GlassInboxSnapshot snap = in.Snapshot();
  ASSERT_EQ(snap.Events.size(), 11u);
  EXPECT_EQ(snap.Events[0].EventID, "ge_11");
  // Ids compare as text: "ge_10" sorts before "ge_9" because '1' is less than '9'.
  EXPECT_EQ(snap.Events[1].EventID, "ge_10");
  EXPECT_EQ(snap.Events[2].EventID, "ge_9");
  EXPECT_EQ(snap.Events[3].EventID, "ge_1");
  EXPECT_EQ(snap.Pending, 11);
  // At most one in flight: the best one.
  EXPECT_EQ(in.BeginNext(kT0.Add(30s))->EventID, "ge_11");
  EXPECT_FALSE(in.BeginNext(kT0.Add(30s)));
}

TEST(InboxTest, PruningDropsOnlyTerminalEvents) {
  Inbox all_live;
  // One more than the 256 that the second half ends up with: live events are kept even past the
  // limit.
  for (int i = 0; i < 257; ++i) Add(all_live, kT0);
  EXPECT_EQ(all_live.Snapshot().Total, 257);

  Inbox some_done;
  for (int i = 0; i < 3; ++i) {
    Add(some_done, kT0);
    ASSERT_TRUE(some_done.BeginNext(kT0));
    ASSERT_TRUE(some_done.Complete("ge_" + std::to_string(i + 1), "handled", kT0));
  }
  // 3 completed plus 254 live make 257, so one event has to go. The oldest terminal one, ge_1, is
  // dropped, leaving 256 with 2 completed.
  for (int i = 0; i < 254; ++i) Add(some_done, kT0);
  const domain::GlassInboxSnapshot snap = some_done.Snapshot();
  EXPECT_EQ(snap.Total, 256);
  EXPECT_EQ(snap.Completed, 2);
  EXPECT_FALSE(some_done.Get("ge_1"));
  EXPECT_TRUE(some_done.Get("ge_2"));
}

TEST(InboxTest, CompletionFollowsItsTable) {
  const struct {
    const char* name;
    const char* before;  // "pending", "in_flight", "completed", "ignored"
    const char* outcome;
    const char* state;  // empty: refused with `error`
    const char* error;
  } cases[] = {
      {"handled", "in_flight", "handled", "completed", ""},
      {"ignored", "in_flight", "ignored", "ignored", ""},
      {"defer", "in_flight", "defer", "pending", ""},
      {"failed", "in_flight", "failed", "pending", ""},
      {"handled twice", "completed", "handled", "completed", ""},
      {"ignored twice", "ignored", "ignored", "ignored", ""},
      {"ignored after handled", "completed", "ignored", "", "event ge_1 is completed, not in_flight"},
      {"not delivered", "pending", "handled", "", "event ge_1 is pending, not in_flight"},
      {"unknown outcome", "in_flight", "done", "", R"(outcome "done" is not one of handled|ignored|defer|failed)"},
  };
  // Each row first brings ge_1 into its `before` state, then completes it once more. Repeating the
  // outcome that already holds succeeds and returns the same state, while a different one is
  // refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox in;
    Add(in, kT0);
    // A string_view compares contents; comparing the const char* itself with a literal would
    // compare addresses.
    const std::string_view before = c.before;
    if (before != "pending") {
      ASSERT_TRUE(in.BeginNext(kT0));
    }
    if (before == "completed" || before == "ignored") {
      ASSERT_TRUE(in.Complete("ge_1", before == "completed" ? "handled" : "ignored", kT0));
    }
    zb::Result<std::string> r = in.Complete("ge_1", c.outcome, kT0.Add(1s));
    if (!*c.state) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, c.state);
  }
  Inbox empty;
  EXPECT_EQ(empty.Complete("ge_9", "handled", kT0).error().Text(), "event ge_9 not found");
}

TEST(InboxTest, ADeferHeldUntilItsLifetimeExpiresUndelivered) {
  Inbox in;
  Add(in, kT0, "low");  // lives 2 min
  const zb::Time late = kT0.Add(110s);
  ASSERT_TRUE(in.BeginNext(late));
  ASSERT_TRUE(in.Complete("ge_1", "defer", late));
  // The hold is cut to the end of the lifetime: deferred at 110 s, the event may not be retried
  // before 120 s, when it expires.
  EXPECT_EQ(in.Get("ge_1")->RetryAt, kT0.Add(2min));
  // Steps from 110 s to 180 s in fives, so one step falls exactly on 120 s, where hold and
  // lifetime end together and still nothing may be handed out.
  for (zb::Time t = late; t <= kT0.Add(3min); t = t.Add(5s)) {
    in.Housekeep(t);
    EXPECT_FALSE(in.BeginNext(t));
  }
  EXPECT_EQ(in.Get("ge_1")->State, "expired");
}

TEST(InboxTest, ADeliveryNeverCompletedIsHandedOutAgainAfter120s) {
  Inbox in;
  Add(in, kT0, "high");
  ASSERT_TRUE(in.BeginNext(kT0));
  // One second short of the timeout the event is still in flight, which also blocks any other
  // delivery. At exactly 120 s it is released.
  in.Housekeep(kT0.Add(119s));
  EXPECT_FALSE(in.BeginNext(kT0.Add(119s)));
  in.Housekeep(kT0.Add(120s));
  const std::optional<Event> again = in.BeginNext(kT0.Add(120s));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Retries, 1);
  // A failed delivery is held for 120 s.
  ASSERT_TRUE(in.Requeue("ge_1", kT0.Add(121s)));
  // Requeued at 121 s, so held until 121 + 120 = 241 s. That second itself is already eligible, as
  // the last check shows.
  EXPECT_EQ(in.BeginDelivery("ge_1", kT0.Add(200s)).error().Text(),
            "event ge_1 not eligible until " + kT0.Add(241s).UTC().FormatRFC3339());
  EXPECT_TRUE(in.BeginDelivery("ge_1", kT0.Add(241s)));
}

TEST(InboxTest, TheStoredFormKeepsEventsAndTheCounter) {
  Inbox in;
  Add(in, kT0.Add(std::chrono::milliseconds(1500)), "high", "k");
  Add(in, kT0);
  ASSERT_TRUE(in.BeginNext(kT0));
  // Clear drops both events, the one in flight included, but keeps the id counter: the next event
  // is ge_3.
  in.Clear();
  Add(in, kT0);
  ASSERT_TRUE(in.BeginNext(kT0));
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(in.Export());
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("EventId":"ge_3")"), std::string::npos) << *json;
  // An unset time is stored as the zero time of year 1, while the empty dedupe key checked next is
  // left out altogether.
  EXPECT_NE(json->find(R"("RetryAt":"0001-01-01T00:00:00Z")"), std::string::npos) << *json;
  EXPECT_EQ(json->find("DedupeKey"), std::string::npos) << *json;
  Durable back;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(*json, back));
  Inbox restored;
  restored.Import(back);
  EXPECT_EQ(restored.Get("ge_3")->State, "in_flight");
  // The counter travels with the stored form, so a restored inbox does not hand out an old id
  // again.
  EXPECT_EQ(Add(restored, kT0), "ge_4");
  // Housekeeping after a restart hands the delivery out again.
  restored.Housekeep(kT0.Add(120s));
  EXPECT_EQ(restored.Get("ge_3")->State, "pending");
}

TEST(InboxTest, TheDeliveryLogKeepsTheLast32) {
  DeliveryLog log;
  // Of ge_0 to ge_39 the last 32 remain, ge_8 to ge_39. The last index, 39, is odd and so carries
  // "failed".
  for (int i = 0; i < 40; ++i) log.Record(i % 2 == 0, "ge_" + std::to_string(i), i % 2 ? "failed" : "", kT0);
  const auto entries = log.Snapshot();
  ASSERT_EQ(entries.size(), 32u);
  EXPECT_EQ(entries.front().EventID, "ge_8");
  EXPECT_EQ(entries.back().Detail, "failed");
  EXPECT_EQ(entries.back().Timestamp, "2027-01-15T08:00:00Z");
}

}  // namespace
}  // namespace quillnest::glassinteract::inbox
