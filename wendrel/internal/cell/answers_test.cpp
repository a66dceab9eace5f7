#include "wendrel/internal/cell/answers.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wendrel/internal/cell/errors.h"
#include "wendrel/internal/cell/testing/test_app.h"

namespace wendrel::internal::cell {
namespace {

using message::FrameKind;
using ::testing::ElementsAre;
using testing::MakeID;
using testing::RecordingLogger;
using testing::TestRef;

// Collects what is delivered, as "<target> <cor> <kind>: <body>"; refuses
// every delivery while `fail` is set.
class RecordingHost final : public DeliveryHost {
 public:
  zarvo::base::Status Deliver(const actor::RefPtr& target, actor::Envelope&& env) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fail) return zarvo::base::Fail("recording host: refused");
    const char* kind = env.Frame.Kind == FrameKind::kError ? "error"
                       : env.Frame.Kind == FrameKind::kEnd ? "end"
                                                           : "reply";
    lines_.push_back(fmt::format("{} {} {}: {}", target->ID() == MakeID(1) ? "caller" : "other", env.Frame.CorID, kind,
                                 env.Frame.Body));
    return {};
  }
  void RootEscalated(const zarvo::base::Error&) override {}
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(lines_, {});
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

actor::Envelope CallFrom(actor::RefPtr sender) {
  actor::Envelope env;
  env.Sender = std::move(sender);
  env.Frame.Kind = FrameKind::kCall;
  env.Frame.CorID = 7;
  env.Frame.CallID = "t.call";
  return env;
}

// A call a lane would not take, or could no longer serve, gets one error
// frame with its lane's fixed text and one end frame; stranded entries get
// the closed lane's text.
TEST(CallAnswersTest, RefusedCallsGetTheirLanesTextThenTheEnd) {
  auto host = std::make_shared<RecordingHost>();
  const CallAnswersPtr answers = CallAnswers::New(host, nullptr);
  const actor::Envelope env = CallFrom(std::make_shared<TestRef>(MakeID(1)));
  struct Case {
    std::string lane;
    Lane::Admit why;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"owner", Lane::Admit::kFull, OwnerQueueFullAnswer("a1", "t.call", 256, 256)},
      {"owner", Lane::Admit::kClosed, OwnerQueueNotReadyAnswer("a1", "t.call")},
      {"slow", Lane::Admit::kFull, LaneUnavailableAnswer("slow")},
      {"slow", Lane::Admit::kClosed, LaneUnavailableAnswer("slow")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    answers->RefuseQueued(env, c.lane, "a1", c.why, 256, 256);
    EXPECT_THAT(host->Lines(), ElementsAre("caller 7 error: " + c.text, "caller 7 end: "));
  }
  LaneItem item{.env = CallFrom(env.Sender)};
  answers->StrandedAnswer("owner", "a1")(item);
  EXPECT_THAT(host->Lines(),
              ElementsAre("caller 7 error: " + OwnerQueueNotReadyAnswer("a1", "t.call"), "caller 7 end: "));
  // The owner lane's form names the actor by its id, "<nil>" for none.
  for (const id::ActorID& owner : {MakeID(3), id::ActorID()}) {
    const std::string named = owner.IsZero() ? std::string("<nil>") : owner.String();
    SCOPED_TRACE(named);
    answers->StrandedOwnerAnswer(owner)(item);
    EXPECT_THAT(host->Lines(),
                ElementsAre("caller 7 error: " + OwnerQueueNotReadyAnswer(named, "t.call"), "caller 7 end: "));
  }
}

// Nobody could read an answer to a call without a sender, or from a cell
// without a host; a frame the host refuses is logged, once, and dropped.
TEST(CallAnswersTest, UnreadableAnswersAreDroppedAndFailedDeliveriesLogged) {
  auto host = std::make_shared<RecordingHost>();
  auto logger = std::make_shared<RecordingLogger>();
  const CallAnswersPtr answers = CallAnswers::New(host, logger);
  answers->Refuse(CallFrom(nullptr), "no sender");
  CallAnswers::New(nullptr, logger)->Refuse(CallFrom(std::make_shared<TestRef>(MakeID(1))), "no host");
  EXPECT_TRUE(host->Lines().empty());
  EXPECT_TRUE(logger->With(kLogReplyDeliveryFailed).empty());

  host->fail = true;
  message::Frame end;
  end.Kind = FrameKind::kEnd;
  answers->ReplyTo(CallFrom(std::make_shared<TestRef>(MakeID(1))))(std::move(end));
  const auto logged = logger->With(kLogReplyDeliveryFailed);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, "error");
}

}  // namespace
}  // namespace wendrel::internal::cell
