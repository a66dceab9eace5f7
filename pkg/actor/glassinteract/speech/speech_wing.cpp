// The speech wing: the glasses' speech calls: start, chunks and end of an utterance, its
// recognition by the voice service with the coordinator's nickname as
// hotwords, and the transcript handed to the coordinator.
#include "pkg/actor/glassinteract/speech/speech_wing.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/actor/glassinteract/core/call_support.h"
#include "pkg/actor/glassinteract/core/glass_core.h"
#include "pkg/domain/gen/voice.h"
#include "pkg/domain/gen/agent_chat.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"

namespace quillnest::glassinteract {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// Applied per timed step, not to the whole end of an utterance: the nickname lookup, the
// recognition and the delivery each start their own 15 s, one after another.
constexpr std::chrono::seconds kCallTimeout{15};
constexpr std::int32_t kAudioTypeRawPCM = 2;
constexpr std::string_view kVoiceService = "voice";
constexpr std::string_view kCallRecognize = "voice.recognize";
constexpr std::string_view kCallCoordinatorPeek = "workspace.coordinator_peek";
constexpr std::string_view kCallIngestTranscript = "coordinator_ingest_glass_transcript";

// Puts the call id in front, so the caller sees which call failed as well as why.
std::string CallError(std::string_view call_id, const zb::Error& e) { return fmt::format("{}: {}", call_id, e.Text()); }

}  // namespace

// Maps a call id to its handler and returns an empty Handler for an id that is not a speech call.
// The lambdas keep a bare this, so the wing must outlive the handlers it gives out.
wa::Handler SpeechWing::HandlerFor(std::string_view call_id) {
  if (call_id == kCallSpeechStart) {
    return [this](const wa::PureContextPtr& c, domain::GlassSpeechStartReq req) { return HandleSpeechStart(c, req); };
  }
  if (call_id == kCallSpeechChunk) {
    return [this](const wa::PureContextPtr& c, domain::GlassSpeechChunkReq req) { return HandleSpeechChunk(c, req); };
  }
  if (call_id == kCallSpeechEnd) {
    return [this](const wa::ContextPtr& c, domain::GlassSpeechEndReq req) { return HandleSpeechEnd(c, req); };
  }
  if (call_id == kCallTranscriptLatest) {
    return [this](const wa::PureContextPtr&, domain::GlassTranscriptLatestReq) { return HandleTranscriptLatest(); };
  }
  return {};
}

zb::Result<domain::GlassSpeechStartResp> SpeechWing::HandleSpeechStart(const wa::PureContextPtr& ctx,
                                                                       const domain::GlassSpeechStartReq& req) {
  const auto gen = static_cast<std::uint64_t>(req.Generation);
  // Authorization comes before Speech is touched, because a successful Start discards the current
  // utterance and a refused frame must not do that.
  if (zb::Status st = core_.AuthorizeFrame(ctx, req.SessionID, gen); !st)
    return zb::Fail(CallError(kCallSpeechStart, st.error()));
  zb::Result<domain::GlassSpeechAck> ack =
      speech_.Start(req.SessionID, gen, req.UtteranceID, req.SampleRate, req.Channels, req.BitsPerSample);
  if (!ack) return zb::Fail(CallError(kCallSpeechStart, ack.error()));
  // Recorded only once the start has succeeded, so refused starts leave no utterance entry here.
  core_.debug_.Record(debug::kUtterance, req.UtteranceID, core_.Now());
  domain::GlassSpeechStartResp out;
  out.SessionID = req.SessionID;
  out.UtteranceID = req.UtteranceID;
  out.Ack = std::move(*ack);
  return out;
}

zb::Result<domain::GlassSpeechAck> SpeechWing::HandleSpeechChunk(const wa::PureContextPtr& ctx,
                                                                 const domain::GlassSpeechChunkReq& req) {
  const auto gen = static_cast<std::uint64_t>(req.Generation);
  if (zb::Status st = core_.AuthorizeFrame(ctx, req.SessionID, gen); !st)
    return zb::Fail(CallError(kCallSpeechChunk, st.error()));
  // A resent chunk comes back as a normal acknowledgement, so the glasses can repeat a chunk whose
  // answer they did not get.
  zb::Result<domain::GlassSpeechAck> ack =
      speech_.Chunk(req.SessionID, gen, req.UtteranceID, req.Sequence, req.Pcm.str());
  if (!ack) return zb::Fail(CallError(kCallSpeechChunk, ack.error()));
  return ack;
}

// Ends the utterance and, when the audio is complete, runs recognition and delivery before
// answering. The acknowledgement speaks only of the audio received: it stays accepted even if
// recognition fails, and that failure is found in the transcript.
zb::Result<domain::GlassSpeechEndResp> SpeechWing::HandleSpeechEnd(const wa::ContextPtr& ctx,
                                                                   const domain::GlassSpeechEndReq& req) {
  const auto gen = static_cast<std::uint64_t>(req.Generation);
  if (zb::Status st = core_.AuthorizeFrame(ctx, req.SessionID, gen); !st)
    return zb::Fail(CallError(kCallSpeechEnd, st.error()));
  zb::Result<speech::EndResult> end = speech_.End(req.SessionID, gen, req.UtteranceID);
  if (!end) return zb::Fail(CallError(kCallSpeechEnd, end.error()));
  // Ready is true for one end only, so a repeated end neither recognises nor delivers the text
  // twice. Speech's mutex is already released here, so other speech operations are not blocked by
  // the waits that follow.
  if (end->ready) FinalizeUtterance(ctx, req.SessionID, gen, req.UtteranceID, end->audio);
  domain::GlassSpeechEndResp out;
  out.SessionID = req.SessionID;
  out.UtteranceID = req.UtteranceID;
  out.Ack = std::move(end->ack);
  return out;
}

// The transcript is an optional and stays unset until a first utterance has been finalized.
domain::GlassTranscriptLatestResp SpeechWing::HandleTranscriptLatest() const {
  domain::GlassTranscriptLatestResp out;
  out.Transcript = speech_.LatestTranscript();
  return out;
}

// Hotwords only help the recognition, so every failure here ends in an empty list and at most a
// warning; none of them stops the utterance from being recognised.
std::vector<std::string> SpeechWing::CoordinatorHotwords(const wa::PureContextPtr& ctx) const {
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) {
    ctx->Logger()->Warn("glassinteract: workspace service unavailable; skipping nickname hotwords");
    return {};
  }
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) {
    ctx->Logger()->Warn("glassinteract: planner unavailable; skipping nickname hotwords");
    return {};
  }
  auto [deadline, release] = wc::WithTimeout(ctx->Lifecycle(), kCallTimeout, *ctx->Clock());
  zb::Result<zs::Any> answer = planner->Call(deadline, workspace, kCallCoordinatorPeek, zs::Any()).Await();
  // Released as soon as the answer is there, before the error test, so that both outcomes pass
  // through it.
  release();
  if (!answer) {
    ctx->Logger()->Warn("glassinteract: workspace.coordinator.peek failed; skipping nickname hotwords",
                        {"err", answer.error().Text()});
    return {};
  }
  std::optional<domain::WorkspaceCoordinatorLookupResp> found = Decode<domain::WorkspaceCoordinatorLookupResp>(*answer);
  // An answer of another type and a coordinator that was not found are treated alike, without a
  // warning.
  if (!found || !found->Found) return {};
  return speech::HotwordVariants(found->Nickname);
}

// Sends the whole utterance as raw PCM and waits for the text. A missing service or planner, a
// failed call or an unexpected answer type each return an error, which FinalizeUtterance writes
// into the transcript.
zb::Result<std::string> SpeechWing::SubmitSTT(const wa::PureContextPtr& ctx, const std::string& audio) const {
  const wa::RefPtr voice = ctx->LookupService(kVoiceService);
  if (!voice) return zb::Fail(std::string("voice service unavailable"));
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return zb::Fail(std::string("planner unavailable"));
  domain::VoiceRecognizeReq req;
  req.Audio.AudioType = kAudioTypeRawPCM;
  req.Audio.Data = zs::Bytes(audio);
  // Fetched before the recognition's own time limit starts, so a slow nickname lookup does not
  // shorten the time left for the voice service.
  req.Hotwords = CoordinatorHotwords(ctx);
  auto [deadline, release] = wc::WithTimeout(ctx->Lifecycle(), kCallTimeout, *ctx->Clock());
  zb::Result<zs::Any> answer = planner->Call(deadline, voice, kCallRecognize, req).Await();
  release();
  if (!answer) return zb::Fail(zb::Wrapf(answer.error(), "voice.recognize: {}", answer.error().Text()));
  std::optional<domain::VoiceRecognizeResp> resp = Decode<domain::VoiceRecognizeResp>(*answer);
  if (!resp) return zb::Fail(fmt::format("voice.recognize returned unexpected payload type {}", answer->TypeName()));
  return resp->Text;
}

// Makes one transcript from the recognition, whether it worked or not, then stores it, delivers it
// and emits it, in that order. Nothing is returned: a failure shows up in the transcript's Error
// or in the log.
void SpeechWing::FinalizeUtterance(const wa::PureContextPtr& ctx, std::string_view session_id, std::uint64_t generation,
                                   std::string_view utterance_id, const std::string& audio) {
  zb::Result<std::string> text = SubmitSTT(ctx, audio);
  // Taken after the recognition, so the timestamp tells when the result was there, not when the
  // words were spoken.
  const zb::Time now = core_.Now();
  domain::GlassTranscript t;
  t.SessionID = std::string(session_id);
  t.UtteranceID = std::string(utterance_id);
  t.Generation = static_cast<std::int64_t>(generation);
  // Read after the wait as well, so this is the device id the session holds now, not the one at
  // the time of the end call.
  t.DeviceID = core_.sess_.DeviceID();
  t.Timestamp = session::FormatTime(now);
  if (!text) {
    t.Error = text.error().Text();
    core_.debug_.Record(debug::kError, "stt: " + t.Error, now);
    ctx->Logger()->Error("glassinteract: STT submission failed", {"utterance", t.UtteranceID, "err", t.Error});
  } else {
    t.Text = *text;
    core_.debug_.Record(debug::kTranscript, t.UtteranceID, now);
    ctx->Logger()->Info("glassinteract: utterance transcribed",
                        {"utterance", t.UtteranceID, "len", static_cast<std::int64_t>(t.Text.size())});
  }
  // Stored before the delivery, which can wait on other actors, so that a request for the latest
  // transcript already finds it.
  speech_.SetLatestTranscript(t);
  // The coordinator gets only recognised text. The event below goes out in both cases, so its
  // listeners also learn of a failed recognition.
  if (text) DeliverTranscript(ctx, t);
  domain::GlassTranscriptEvent ev;
  ev.Transcript = t;
  if (zb::Status st = ctx->EmitEvent(kEventTranscript, ev); !st) {
    ctx->Logger()->Error("glassinteract: emit transcript event", {"err", st.error().Text()});
  }
}

// Looks up the coordinator through the workspace service, then calls it with the transcript. Each
// failure is logged and ends the delivery; there is no retry, and the stored transcript and the
// event are unaffected.
void SpeechWing::DeliverTranscript(const wa::PureContextPtr& ctx, const domain::GlassTranscript& t) const {
  const wa::LoggerPtr log = ctx->Logger();
  const wa::RefPtr workspace = ctx->LookupService(kWorkspaceService);
  if (!workspace) return log->Error("glassinteract: workspace service unavailable for transcript delivery");
  const wa::PlannerPtr planner = ctx->Planner();
  if (!planner) return log->Error("glassinteract: planner unavailable for transcript delivery");
  // One time limit covers the lookup and the hand-over together.
  auto [deadline, release] = wc::WithTimeout(ctx->Lifecycle(), kCallTimeout, *ctx->Clock());
  zb::Result<zs::Any> answer = planner->Call(deadline, workspace, kCallCoordinatorLookup, zs::Any()).Await();
  if (!answer) {
    // The time limit is still needed for the second call, so it is released by hand on each way
    // out. A new early return below must do the same.
    release();
    return log->Error("glassinteract: lookup coordinator for transcript delivery", {"err", answer.error().Text()});
  }
  std::optional<domain::WorkspaceCoordinatorLookupResp> found = Decode<domain::WorkspaceCoordinatorLookupResp>(*answer);
  // An empty actor id counts as not found, since there would be nothing to parse or call.
  if (!found || !found->Found || found->ActorID.empty()) {
    release();
    return log->Error("glassinteract: coordinator unavailable for transcript delivery");
  }
  zb::Result<wendrel::id::ActorID> id = wendrel::id::Parse(found->ActorID);
  // An id that cannot be parsed becomes a null reference, so it shares the error path of an actor
  // that cannot be found.
  wa::RefPtr coordinator = id ? ctx->LookupID(*id) : nullptr;
  if (!coordinator) {
    release();
    return log->Error("glassinteract: coordinator actor unavailable for transcript delivery",
                      {"actor", found->ActorID});
  }
  zb::Result<zs::Any> ingested = planner->Call(deadline, coordinator, kCallIngestTranscript, t).Await();
  release();
  if (!ingested) log->Error("glassinteract: deliver transcript to coordinator", {"err", ingested.error().Text()});
}

}  // namespace quillnest::glassinteract
