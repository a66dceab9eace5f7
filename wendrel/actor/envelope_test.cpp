#include "wendrel/actor/envelope.h"

#include <any>
#include <string>

#include <gtest/gtest.h>

namespace wendrel::actor {

using message::FrameKind;
namespace {

TEST(Envelope, SystemMessageIsRecognisedWhateverTheFrame) {
  for (FrameKind kind : {FrameKind{0}, FrameKind::kCall, FrameKind::kSystem, FrameKind{9}}) {
    Envelope env{.Frame = {.Kind = kind}, .Payload = Stop{}};
    ASSERT_NE(env.System(), nullptr);
    EXPECT_TRUE(std::holds_alternative<Stop>(*env.System()));
  }
}

TEST(Envelope, SystemFrameWithoutSystemMessageCarriesNone) {
  Envelope bare{.Frame = {.Kind = FrameKind::kSystem, .Body = R"({"k":"watch"})"}};
  EXPECT_EQ(bare.System(), nullptr);
  EXPECT_FALSE(bare.Payload.HasValue());
  EXPECT_TRUE(bare.EnqueuedAt.IsZero());
  EXPECT_EQ(bare.Sender, nullptr);

  Envelope value{.Frame = {.Kind = FrameKind::kCall}, .Payload = std::string("tick")};
  EXPECT_EQ(value.System(), nullptr);
  ASSERT_NE(value.Payload.As<std::string>(), nullptr);
  EXPECT_EQ(*value.Payload.As<std::string>(), "tick");
  EXPECT_EQ(value.Payload.As<int>(), nullptr);
}

TEST(Envelope, RecordsAndWholeMessagesAreStoredAlike) {
  const zarvo::base::Error boom("boom");
  Payload as_record = Restart{.Reason = boom};
  Payload as_msg = SystemMsg(Restart{.Reason = boom});
  Payload boxed = std::any(SystemMsg(Restart{.Reason = boom}));
  for (const Payload* p : {&as_record, &as_msg, &boxed}) {
    ASSERT_NE(p->System(), nullptr);
    const Restart* r = p->As<Restart>();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->Reason.Is(boom));
    EXPECT_EQ(p->As<Stop>(), nullptr);
  }
}

TEST(Envelope, WatchCarriesItsKinds) {
  const auto terminated = events::WatchKind::kTerminated;
  const auto stopped = events::WatchKind::kStopped;
  Envelope env{.Payload = Watch{.Kinds = {terminated, stopped}}};
  const Watch* w = env.Payload.As<Watch>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Watcher, nullptr);
  ASSERT_EQ(w->Kinds.size(), 2u);
  EXPECT_EQ(w->Kinds[1], stopped);

  Envelope copy = env;  // envelopes are plain values
  ASSERT_NE(copy.Payload.As<Watch>(), nullptr);
  EXPECT_EQ(copy.Payload.As<Watch>()->Kinds, w->Kinds);
}

}  // namespace
}  // namespace wendrel::actor
