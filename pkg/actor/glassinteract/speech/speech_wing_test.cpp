// The speech wing's calls through the glasses link in a real container: an
// utterance recognised, published and handed to the coordinator, a failed
// and an empty recognition, and the session and generation speech must
// come from.
#include "pkg/actor/glassinteract/testing/glass_fixture.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/domain/gen/voice.h"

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
using testing::GlassInteractTest;
using testing::Harness;

// The glasses' session "gs_a" claimed, then an utterance of `chunks`
// chunks of 1280 bytes (40 ms each) sent and ended.
struct Spoken {
  // Both are empty on success. `ack` comes from the end call, so it means something only when
  // `end_err` is empty: a failed call leaves a default one.
  std::string start_err, end_err;
  domain::GlassSpeechAck ack;
};
// Sends the steps in order under one session, generation and utterance id. A failed start does not
// stop the chunks or the end, so a caller checks `start_err` itself. Recognition runs inside the
// end call, so when this returns the fakes already hold what they were handed.
Spoken Speak(Harness& h, std::int64_t generation, int chunks, std::string_view utterance = "u1") {
  Spoken out;
  domain::GlassSpeechStartReq start;
  start.SessionID = "gs_a";
  start.Generation = generation;
  start.UtteranceID = std::string(utterance);
  out.start_err = h.Call<domain::GlassSpeechStartResp>(kCallSpeechStart, start, "glass", "gs_a").second;
  for (int i = 0; i < chunks; ++i) {
    domain::GlassSpeechChunkReq c;
    c.SessionID = "gs_a";
    c.Generation = generation;
    c.UtteranceID = std::string(utterance);
    c.Sequence = i;
    // Chunk 0 is all 'a', chunk 1 all 'b' and so on, so a lost or swapped chunk would show in the
    // recognised audio. At 16000 samples a second, 40 ms is 640 samples, here of two bytes each.
    c.Pcm = zs::Bytes(std::string(1280, static_cast<char>('a' + i)));
    // An EXPECT, because the fatal ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_EQ((h.Call<domain::GlassSpeechAck>(kCallSpeechChunk, c, "glass", "gs_a").second), "");
  }
  domain::GlassSpeechEndReq end;
  end.SessionID = "gs_a";
  end.Generation = generation;
  end.UtteranceID = std::string(utterance);
  auto [resp, err] = h.Call<domain::GlassSpeechEndResp>(kCallSpeechEnd, end, "glass", "gs_a");
  out.end_err = err;
  out.ack = resp.Ack;
  return out;
}

TEST_F(GlassInteractTest, AnUtteranceIsRecognisedPublishedAndHandedToTheCoordinator) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventTranscript);
  ASSERT_EQ(h.Claim("gs_a", "frame-1").second, "");
  const Spoken s = Speak(h, 1, 3);
  ASSERT_EQ(s.start_err, "");
  ASSERT_EQ(s.end_err, "");
  EXPECT_TRUE(s.ack.Accepted);
  // Three chunks numbered 0, 1 and 2 arrived without a gap, so the highest is 2 and not the count
  // 3.
  EXPECT_EQ(s.ack.HighestContiguousSeq, 2);
  {
    // The fakes' handlers lock this same mutex, so it is let go at the end of the block, before
    // further calls are made. Nothing has to be waited for: recognition and hand-over were done
    // inside the end call.
    std::lock_guard lk(h.fakes().mu);
    ASSERT_EQ(h.fakes().recognized.size(), 1u);
    const domain::VoiceRecognizeReq& r = h.fakes().recognized[0];
    EXPECT_EQ(r.Audio.AudioType, 2);
    EXPECT_EQ(r.Audio.Data.str(), std::string(1280, 'a') + std::string(1280, 'b') + std::string(1280, 'c'));
    // The fake workspace answers the nickname with a space on each side; the hotwords are built
    // from the trimmed name.
    EXPECT_EQ(r.Hotwords, (std::vector<std::string>{"小蓝", "@小蓝", "小蓝助手"}));
    ASSERT_EQ(h.fakes().ingested.size(), 1u);
    EXPECT_EQ(h.fakes().ingested[0].Text, "你好");
    EXPECT_EQ(h.fakes().ingested[0].DeviceID, "frame-1");
  }
  // The event reaches the root through its subscription, apart from the answer to the end call, so
  // the test waits for it.
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventTranscript).size() == 1; }));
  const auto ev = As<domain::GlassTranscriptEvent>(h.seen().Of(kEventTranscript)[0].Payload);
  EXPECT_EQ(ev.Transcript.Text, "你好");
  EXPECT_EQ(ev.Transcript.DeviceID, "frame-1");
  EXPECT_EQ(ev.Transcript.UtteranceID, "u1");
  const auto latest =
      h.Call<domain::GlassTranscriptLatestResp>(kCallTranscriptLatest, domain::GlassTranscriptLatestReq{}, "admin");
  ASSERT_TRUE(latest.first.Transcript) << latest.second;
  EXPECT_EQ(latest.first.Transcript->Text, "你好");
  // A second end recognises nothing again.
  domain::GlassSpeechEndReq end{"gs_a", 1, "u1"};
  EXPECT_TRUE((h.Call<domain::GlassSpeechEndResp>(kCallSpeechEnd, end, "glass", "gs_a").first.Ack.Accepted));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().recognized.size(), 1u);
}

TEST_F(GlassInteractTest, AFailedRecognitionIsPublishedButNotHandedOver) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventTranscript);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().voice_error = "voice: provider down";
  }
  ASSERT_EQ(h.Claim("gs_a").second, "");
  const Spoken s = Speak(h, 1, 2);
  // The end call succeeds although recognition failed: the failure travels in the transcript's
  // Error instead.
  ASSERT_EQ(s.end_err, "");
  EXPECT_TRUE(s.ack.Accepted);
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventTranscript).size() == 1; }));
  const auto ev = As<domain::GlassTranscriptEvent>(h.seen().Of(kEventTranscript)[0].Payload);
  EXPECT_TRUE(ev.Transcript.Error.starts_with("voice.recognize: ")) << ev.Transcript.Error;
  EXPECT_TRUE(ev.Transcript.Text.empty());
  std::lock_guard lk(h.fakes().mu);
  EXPECT_TRUE(h.fakes().ingested.empty());
}

TEST_F(GlassInteractTest, AnEmptyRecognitionStillGivesATranscriptAndTheRefusalIsOnlyLogged) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventTranscript);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().text = "";
  }
  ASSERT_EQ(h.Claim("gs_a").second, "");
  const Spoken s = Speak(h, 1, 1);
  ASSERT_EQ(s.end_err, "");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventTranscript).size() == 1; }));
  // An empty text without an error counts as a recognition that worked, which is why it still goes
  // on to the coordinator.
  EXPECT_TRUE(As<domain::GlassTranscriptEvent>(h.seen().Of(kEventTranscript)[0].Payload).Transcript.Error.empty());
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().ingested.size(), 1u);  // tried, and refused by the coordinator
}

TEST_F(GlassInteractTest, SpeechMustComeFromTheLiveSessionAndGeneration) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  clock_->Advance(30s);  // offline; the next claim starts generation 2
  // The session has to be seen offline before it is claimed again, since the table below relies on
  // that claim giving generation 2.
  ASSERT_TRUE(wt::Eventually([&] { return !h.State().Session->Online; }));
  ASSERT_EQ(h.Claim("gs_a").second, "");
  domain::GlassSpeechStartReq start;
  start.SessionID = "gs_a";
  start.Generation = 1;
  start.UtteranceID = "u1";
  // Each of the first four rows breaks one condition and keeps the others right, so the error
  // shows which check refused: role, subject, generation or sample rate. The last row breaks none,
  // and its rate 0 shows that an unset rate is accepted. It comes last, so that no utterance has
  // been started while the refusals are checked.
  const struct {
    std::string role, subject;
    std::int64_t gen;
    std::int32_t rate;
    std::string want;
  } cases[] = {
      {"admin", "gs_a", 2, 0, "glass_interact.speech_start: requires a glass-authenticated /ws session (role=glass)"},
      {"glass", "gs_b", 2, 0, "glass_interact.speech_start: token subject does not match session id"},
      {"glass", "gs_a", 1, 0,
       "glass_interact.speech_start: stale frame: active session/generation mismatch (session=gs_a gen=2)"},
      {"glass", "gs_a", 2, 8000, "glass_interact.speech_start: sample rate 8000 is not supported (fixed MVP: 16000)"},
      {"glass", "gs_a", 2, 0, ""},
  };
  for (const auto& c : cases) {
    start.Generation = c.gen;
    start.SampleRate = c.rate;
    EXPECT_EQ((h.Call<domain::GlassSpeechStartResp>(kCallSpeechStart, start, c.role, c.subject).second), c.want);
  }
}

}  // namespace
}  // namespace quillnest::glassinteract
