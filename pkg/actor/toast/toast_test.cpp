/*
 * Tests the toast service through a running container rather than by calling its class directly.
 * The fixture boots an app whose root actor spawns the service and subscribes to its three events,
 * writing each one as a text line into a shared recorder. Tests then send calls with chosen caller
 * headers and compare both the reply or error text and the recorded lines. Replies and events are
 * observed separately, so a test waits for the expected number of events before it reads the
 * recorder.
 */
#include "pkg/actor/toast/toast.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

// Requests are written with designated initializers that name only the
// fields a case sets; the rest are meant to stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::toast {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using domain::ToastShowReq;

// Turns a reply or an event payload into a T whichever way it is carried: a T held as such is
// copied out, bytes are taken as JSON text, and any other value is marshalled to JSON first. A
// payload that does not decode fails the test and shows the JSON, but the function still returns,
// so the caller goes on with whatever was filled in.
template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// Every event of the service a window would see, as "kind id".
class Seen {
 public:
  void Add(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so a test can search or index the lines while later events are still being
  // added.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t Count() const { return Lines().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A container whose root spawns the service and follows its three events.
class ToastTest : public ::testing::Test {
 protected:
  ToastTest() {
    // The closure shares ownership of the recorder, so a subscription can write to it
    // independently of the fixture's own pointer.
    auto root = wendrel::app::WithRootActor([seen = seen_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [](const wa::ContextPtr& ctx) -> zb::Status {
        if (auto made = ctx->Spawn(wa::Props(NewActor), "toast"); !made) return zb::Fail(made.error());
        return {};
      };
      r->on_start = [seen](const wa::ContextPtr& ctx) -> zb::Status {
        // The subscription keeps its own string copy of the kind, so it does not depend on the
        // storage behind the view. `id_of` decodes the payload, because each event has its own
        // type.
        auto follow = [&](std::string_view kind, auto id_of) -> zb::Status {
          auto sub = ctx->SubscribeEventKind(kind, [seen, kind = std::string(kind), id_of](const wa::EventEnvelope& e) {
            seen->Add(kind + " " + id_of(e.Payload));
          });
          if (!sub) return zb::Fail(sub.error());
          return {};
        };
        if (zb::Status st = follow(kEventCardAdded, [](const zs::Any& p) { return As<domain::ToastCard>(p).ID; });
            !st) {
          return st;
        }
        if (zb::Status st =
                follow(kEventCardRemoved, [](const zs::Any& p) { return As<domain::ToastCardRemovedEvent>(p).ID; });
            !st) {
          return st;
        }
        // This line is longer than the other two kinds: the id is followed by the callable and the
        // label, so one string comparison checks the whole event.
        return follow(kEventActionTriggered, [](const zs::Any& p) {
          const auto ev = As<domain::ToastActionTriggeredEvent>(p);
          return ev.ID + " " + ev.ActionCallable + " " + ev.ActionLabel;
        });
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    toast_ = booted_->app->LookupService(kServiceName);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(toast_ != nullptr);
  }

  // The reply, or the error text ("" on success).
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin",
                                 std::string_view subject = "admin") {
    std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)}}};
    // An empty subject leaves the header out altogether instead of sending it empty; this is how a
    // test makes a caller that has only a role.
    if (!subject.empty()) headers[0].emplace(std::string(wendrel::message::kHeaderCallerSubject), std::string(subject));
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, toast_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    // On failure the reply is a default T, so its ID or card list is empty. The handler prefix is
    // cut off so that tests compare the service's own words.
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::string Show(const ToastShowReq& req, std::string_view role = "admin", std::string_view subject = "admin") {
    return Call<domain::ToastShowResp>(kCallShow, req, role, subject).second;
  }
  std::vector<domain::ToastCard> Cards() {
    return Call<domain::ToastStateResp>(kCallState, domain::ToastStateReq{}).first.Cards;
  }
  // `n` is the total since the fixture started, not since the last wait, and more events than `n`
  // also satisfy it.
  bool AwaitEvents(std::size_t n) {
    return wt::Eventually([&] { return seen_->Count() >= n; });
  }

  // Initialised here because the constructor body already captures it. Members are destroyed in
  // reverse order, so the reference goes first, then the app, and this pointer last.
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr toast_;
};

// The kind is matched case-sensitively after trimming: " success " passes and is stored as
// "success", while "Success" is refused. An error quotes the kind as it was sent, spaces included.
TEST_F(ToastTest, ShowChecksTitleKindAndAction) {
  const struct {
    ToastShowReq req;
    std::string want;  // the error text; empty when accepted
  } cases[] = {
      {{.Title = "  "}, "toast.show: title is required"},
      {{.Title = "t", .Kind = "Success"}, R"(toast.show: unknown kind "Success")"},
      {{.Title = "t", .Kind = " warn "}, R"(toast.show: unknown kind " warn ")"},
      {{.Title = "t", .Kind = " success "}, ""},
      {{.Title = "t"}, ""},
      {{.Title = "t", .ActionCallable = "workspace.gate_approve"},
       R"(toast.show: action_callable "workspace.gate_approve" requires action_label (button text))"},
      {{.Title = "t", .ActionLabel = "Approve"},
       "toast.show: action_label/action_args/action_schema_id require action_callable"},
      {{.Title = "t", .ActionArgs = {{"k", zs::Any(std::string("v"))}}},
       "toast.show: action_label/action_args/action_schema_id require action_callable"},
      {{.Title = "t", .ActionSchemaID = 7},
       "toast.show: action_label/action_args/action_schema_id require action_callable"},
      {{.Title = "t", .ActionLabel = "Go", .ActionCallable = "approve"},
       R"(toast.show: action_callable "approve" must be a dotted callable ID (e.g. "workflow.gate.approve"))"},
      {{.Title = "t", .ActionLabel = "Approve", .ActionCallable = "workspace.gate_approve"}, ""},
  };
  std::size_t accepted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(Show(c.req), c.want) << c.req.Title << "/" << c.req.Kind << "/" << c.req.ActionCallable;
    accepted += c.want.empty() ? 1 : 0;
  }
  const std::vector<domain::ToastCard> cards = Cards();
  // Three cases are accepted, so three cards prove that the refused ones queued nothing. The first
  // is the " success " case, and the second, sent without a kind, shows the default "info".
  ASSERT_EQ(cards.size(), accepted);
  EXPECT_EQ(cards[0].Kind, "success");
  EXPECT_EQ(cards[1].Kind, "info");
}

TEST_F(ToastTest, TheCardKeepsTrimmedTextsAndNamesItsRealCaller) {
  ASSERT_EQ(Show({.Title = " Deploy ",
                  .Body = " done ",
                  .Source = "workflow.gate",
                  .ActionLabel = " Approve ",
                  .ActionCallable = " workspace.gate_approve ",
                  .DurationMs = -5}),
            "");
  // The request claims "user:admin" but is sent by an agent without a subject, so a Source copied
  // from the request would show up in the check below.
  ASSERT_EQ(Show({.Title = "from an agent", .Source = "user:admin"}, "agent", ""), "");
  const std::vector<domain::ToastCard> cards = Cards();
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Title, "Deploy");
  EXPECT_EQ(cards[0].Body, "done");
  EXPECT_EQ(cards[0].ActionLabel, "Approve");
  EXPECT_EQ(cards[0].ActionCallable, "workspace.gate_approve");
  EXPECT_EQ(cards[0].DurationMs, -5);
  EXPECT_EQ(cards[0].ID.size(), 36u);
  EXPECT_TRUE(cards[0].CreatedAt.ends_with("Z")) << cards[0].CreatedAt;
  // The Source the caller wrote is never taken.
  EXPECT_EQ(cards[0].Source, "user:admin");
  EXPECT_TRUE(cards[1].Source.starts_with("agent")) << cards[1].Source;
  // A viewer queues nothing.
  EXPECT_NE(Show({.Title = "phish"}, "viewer", "guest"), "");
  EXPECT_EQ(Cards().size(), 2u);
}

TEST_F(ToastTest, AnActionClickIsBroadcastAndTheCardStays) {
  auto [with, e1] = Call<domain::ToastShowResp>(
      kCallShow, ToastShowReq{.Title = "gate", .ActionLabel = "Approve", .ActionCallable = "workspace.gate_approve"});
  auto [without, e2] = Call<domain::ToastShowResp>(kCallShow, ToastShowReq{.Title = "plain"});
  ASSERT_EQ(e1 + e2, "");
  // Both "toast.card_added" events must be in before the click, so that the click's event is the
  // third and last line.
  ASSERT_TRUE(AwaitEvents(2));
  EXPECT_EQ((Call<domain::ToastActionResp>(kCallAction, domain::ToastActionReq{without.ID}).second),
            "toast.action: card \"" + without.ID + "\" carries no action");
  // The id is looked up exactly as sent, so a trailing space makes it unknown, yet an id of spaces
  // alone counts as missing.
  EXPECT_EQ((Call<domain::ToastActionResp>(kCallAction, domain::ToastActionReq{with.ID + " "}).second),
            "toast.action: unknown id \"" + with.ID + " \"");
  EXPECT_EQ((Call<domain::ToastActionResp>(kCallAction, domain::ToastActionReq{"  "}).second),
            "toast.action: id is required");
  EXPECT_EQ((Call<domain::ToastActionResp>(kCallAction, domain::ToastActionReq{with.ID}).second), "");
  ASSERT_TRUE(AwaitEvents(3));
  const std::vector<std::string> lines = seen_->Lines();
  EXPECT_EQ(lines.back(), "toast.action_triggered " + with.ID + " workspace.gate_approve Approve");
  EXPECT_EQ(Cards().size(), 2u);
  // Dismissal compares the id as sent.
  EXPECT_EQ((Call<domain::ToastDismissResp>(kCallDismiss, domain::ToastDismissReq{with.ID + " "}).second),
            "toast.dismiss: unknown id \"" + with.ID + " \"");
  EXPECT_EQ((Call<domain::ToastDismissResp>(kCallDismiss, domain::ToastDismissReq{with.ID}).second), "");
  // Four events in all: two cards added, one action triggered, one card removed.
  ASSERT_TRUE(AwaitEvents(4));
  EXPECT_EQ(seen_->Lines().back(), "toast.card_removed " + with.ID);
  EXPECT_EQ(Cards().size(), 1u);
}

TEST_F(ToastTest, TheTwentyFirstCardPushesOutTheOldest) {
  EXPECT_TRUE(Cards().empty());
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto [resp, err] = Call<domain::ToastShowResp>(kCallShow, ToastShowReq{.Title = "n" + std::to_string(i)});
    ASSERT_EQ(err, "");
    ids.push_back(resp.ID);
  }
  const std::vector<domain::ToastCard> cards = Cards();
  // Titles n0 to n20 make 21 cards; n0 is dropped, leaving ids[1] to ids[20].
  ASSERT_EQ(cards.size(), kMaxCards);
  EXPECT_EQ(cards.front().ID, ids[1]);
  EXPECT_EQ(cards.back().ID, ids[20]);
  // 21 additions and one removal make 22 events.
  ASSERT_TRUE(AwaitEvents(22));
  const std::vector<std::string> lines = seen_->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "toast.card_removed " + ids[0]), 1);
}

}  // namespace
}  // namespace quillnest::toast
