// The glasses link's speech wing: the start, chunks and end of an
// utterance from the glasses, its recognition by the voice service with the
// coordinator's nickname as hotwords, the transcript handed to the
// coordinator and the latest transcript.
//
// Thread safety: the start and the chunks are stateless; the end, with the
// recognition and the delivery inside it, runs on the owner lane. The
// utterance being received locks itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/glassinteract/speech/speech.h"
#include "pkg/domain/gen/glass.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Handler;  // wendrel/actor/handler.h
}  // namespace wendrel::actor

namespace quillnest::glassinteract {

class GlassCore;  // pkg/actor/glassinteract/core/glass_core.h

class SpeechWing {
 public:
  explicit SpeechWing(GlassCore& core) : core_(core) {}

  // The handlers of "speech_start", "speech_chunk", "speech_end" and
  // "transcript_latest"; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

  // The utterance being received and the latest transcript.
  const speech::Speech& Utterance() const { return speech_; }

 private:
  zarvo::base::Result<domain::GlassSpeechStartResp> HandleSpeechStart(const wendrel::actor::PureContextPtr& ctx,
                                                                      const domain::GlassSpeechStartReq& req);
  zarvo::base::Result<domain::GlassSpeechAck> HandleSpeechChunk(const wendrel::actor::PureContextPtr& ctx,
                                                                const domain::GlassSpeechChunkReq& req);
  // Recognition and delivery run inside the call, on the owner lane.
  zarvo::base::Result<domain::GlassSpeechEndResp> HandleSpeechEnd(const wendrel::actor::ContextPtr& ctx,
                                                                  const domain::GlassSpeechEndReq& req);
  domain::GlassTranscriptLatestResp HandleTranscriptLatest() const;
  std::vector<std::string> CoordinatorHotwords(const wendrel::actor::PureContextPtr& ctx) const;
  zarvo::base::Result<std::string> SubmitSTT(const wendrel::actor::PureContextPtr& ctx, const std::string& audio) const;
  // Publishes the transcript whatever the recognition gave; only a
  // successful one reaches the coordinator.
  void FinalizeUtterance(const wendrel::actor::PureContextPtr& ctx, std::string_view session_id,
                         std::uint64_t generation, std::string_view utterance_id, const std::string& audio);
  // Failures are logged: the end call never fails for them.
  void DeliverTranscript(const wendrel::actor::PureContextPtr& ctx, const domain::GlassTranscript& t) const;

  GlassCore& core_;
  speech::Speech speech_;
};

}  // namespace quillnest::glassinteract
