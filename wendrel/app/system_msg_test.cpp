/*
 * Checks the system-message codec in both directions against literal JSON and literal error texts,
 * so a changed key, member order or wording shows up here. Messages are built with SysRef
 * placeholders around one fixed id, encoded, and compared as whole strings. Decoding is tested on
 * a round trip and on handwritten bodies, including ones with extra, missing or misplaced members.
 * The last test covers the frame that wraps an encoded body.
 */
#include "wendrel/app/system_msg.h"

#include <gtest/gtest.h>

#include "wendrel/actor/kinds.h"

namespace wendrel::app {
namespace {

namespace zb = zarvo::base;
using actor::WatchKind;

// Both constants spell the same id: kWatcher goes into the messages and kWatcherText into the
// JSON, so they have to be changed together.
const id::ActorID kWatcher = *id::Parse("0000000000000001000000000000000a");
const std::string kWatcherText = "0000000000000001000000000000000a";

actor::RefPtr Ref(const id::ActorID& id) { return std::make_shared<SysRef>(id); }

TEST(SystemMsgTest, EncodesTheThreeWatchMessages) {
  struct Case {
    actor::SystemMsg msg;
    std::string want;
  };
  // The second case shows that an empty kind list drops the "kinds" key altogether. In the third,
  // kAll keeps its name while kStarted | kStopped has none and disappears, leaving ["all"].
  const std::vector<Case> cases = {
      {actor::Watch{Ref(kWatcher), {WatchKind::kTerminated, WatchKind::kStopped}},
       R"({"k":"watch","w":")" + kWatcherText + R"(","kinds":["terminated","stopped"]})"},
      {actor::Watch{Ref(kWatcher), {}}, R"({"k":"watch","w":")" + kWatcherText + R"("})"},
      {actor::Watch{Ref(kWatcher), {WatchKind::kAll, WatchKind::kStarted | WatchKind::kStopped}},
       R"({"k":"watch","w":")" + kWatcherText + R"(","kinds":["all"]})"},
      {actor::Unwatch{Ref(kWatcher)}, R"({"k":"unwatch","w":")" + kWatcherText + R"("})"},
      {actor::Terminated{Ref(kWatcher)}, R"({"k":"terminated","o":")" + kWatcherText + R"("})"},
  };
  for (const Case& c : cases) {
    zb::Result<std::string> body = EncodeSystemMsg(&c.msg);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, c.want);
  }
}

TEST(SystemMsgTest, RefusesEveryOtherMessage) {
  const actor::SystemMsg stop = actor::Stop{};
  // The error carried by Restart does not show in the refusal, which names the message type alone.
  const actor::SystemMsg restart = actor::Restart{zb::Error("x")};
  EXPECT_EQ(EncodeSystemMsg(&stop).error().Text(), "app: unsupported system message message.Stop");
  EXPECT_EQ(EncodeSystemMsg(&restart).error().Text(), "app: unsupported system message message.Restart");
  EXPECT_EQ(EncodeSystemMsg(nullptr).error().Text(), "app: unsupported system message <nil>");
}

TEST(SystemMsgTest, DecodesBackWithSysRefs) {
  const actor::SystemMsg sent = actor::Watch{Ref(kWatcher), {WatchKind::kTerminated, WatchKind::kStopped}};
  zb::Result<actor::SystemMsg> got = DecodeSystemMsg(*EncodeSystemMsg(&sent));
  ASSERT_TRUE(got) << got.error().Text();
  const auto* watch = std::get_if<actor::Watch>(&*got);
  ASSERT_NE(watch, nullptr);
  // Compared by id, because the decoder makes a new SysRef and the pointers differ.
  EXPECT_EQ(watch->Watcher->ID(), kWatcher);
  EXPECT_EQ(watch->Kinds, (std::vector<WatchKind>{WatchKind::kTerminated, WatchKind::kStopped}));
  // A placeholder only: it cannot be called.
  zb::Result<actor::CallPtr> call = watch->Watcher->Invoke(concurrency::Background(), "x.y", {}, {});
  // The call succeeds and yields null, so both the result and the pointer are checked.
  ASSERT_TRUE(call);
  EXPECT_EQ(*call, nullptr);

  // An unknown member is ignored, and a missing "kinds" decodes to an empty list.
  got = DecodeSystemMsg(R"({"k":"watch","w":")" + kWatcherText + R"(","extra":1})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::get<actor::Watch>(*got).Kinds.empty());
  got = DecodeSystemMsg(R"({"k":"watch","w":")" + kWatcherText + R"(","kinds":["all"]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<actor::Watch>(*got).Kinds, std::vector<WatchKind>{WatchKind::kAll});
  got = DecodeSystemMsg(R"({"k":"terminated","o":")" + kWatcherText + R"("})");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<actor::Terminated>(*got).Of->ID(), kWatcher);
  got = DecodeSystemMsg(R"({"k":"unwatch","w":")" + kWatcherText + R"("})");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<actor::Unwatch>(*got).Watcher->ID(), kWatcher);
}

TEST(SystemMsgTest, DecodeFailures) {
  struct Case {
    std::string body, want;
  };
  // A valid "started" before "bogus" does not save the first body. The third has no id at all, and
  // the fourth puts its id under "w", where "terminated" does not look, so both fail as unparsable
  // ids.
  const std::vector<Case> cases = {
      {R"({"k":"watch","w":")" + kWatcherText + R"(","kinds":["started","bogus"]})",
       R"(app: unknown watch kind "bogus")"},
      {R"({"k":"watch","w":"xyz"})", "app: parse watcher id: zarvo/identity: invalid canonical id format"},
      {R"({"k":"unwatch"})", "app: parse watcher id: zarvo/identity: invalid canonical id format"},
      {R"({"k":"terminated","w":")" + kWatcherText + R"("})",
       "app: parse terminated id: zarvo/identity: invalid canonical id format"},
      {R"({"k":"stop"})", R"(app: unknown system message kind "stop")"},
  };
  for (const Case& c : cases) {
    zb::Result<actor::SystemMsg> got = DecodeSystemMsg(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Just the failure is checked here, since the text comes from the JSON reader.
  EXPECT_FALSE(DecodeSystemMsg("not json"));
}

TEST(SystemMsgTest, SystemFrameCarriesOnlyTargetAndBody) {
  const message::Frame f = SystemFrame(kWatcher, "{}");
  // PayloadMode and Encoding stay at their defaults in want, so the test also ties the kValue and
  // kNone set by SystemFrame to those defaults.
  message::Frame want;
  want.To = kWatcher;
  want.Kind = message::FrameKind::kSystem;
  want.Body = "{}";
  EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace wendrel::app
