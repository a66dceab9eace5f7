// The utterance being received from the glasses and the latest
// transcript. Chunks of raw PCM (16 kHz, mono, 16-bit) arrive numbered and
// in any order; the acknowledgement tells the glasses how far the audio is
// contiguous. In memory only: a restart forgets both.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/domain/gen/glass.h"
#include "zarvo/base/error.h"

namespace quillnest::glassinteract::speech {

inline constexpr std::int32_t kSampleRate = 16000;
inline constexpr std::int32_t kChannels = 1;
inline constexpr std::int32_t kBitsPerSample = 16;
inline constexpr std::size_t kMinChunkBytes = 640;          // 20 ms
inline constexpr std::size_t kMaxChunkBytes = 1280;         // 40 ms
inline constexpr std::int64_t kMaxUtteranceBytes = 960000;  // 30 s

// Refuses a chunk that is not whole samples or not 20 to 40 ms long.
zarvo::base::Status ValidateChunk(std::size_t length);

struct EndResult {
  domain::GlassSpeechAck ack;
  bool ready = false;  // complete and released for recognition, once
  std::string audio;   // the chunks joined in order, when ready
};

// Thread-safe: every operation runs under the one mutex, which is never
// held while anything else is called. At most one utterance at a time; a
// successful Start replaces it whatever its state.
class Speech {
 public:
  zarvo::base::Result<domain::GlassSpeechAck> Start(std::string_view session_id, std::uint64_t generation,
                                                    std::string_view utterance_id, std::int32_t sample_rate,
                                                    std::int32_t channels, std::int32_t bits_per_sample);
  // A chunk resent (not above the contiguous mark, or already held) is
  // acknowledged and not stored again.
  zarvo::base::Result<domain::GlassSpeechAck> Chunk(std::string_view session_id, std::uint64_t generation,
                                                    std::string_view utterance_id, std::int64_t sequence,
                                                    std::string_view pcm);
  // A repeated end returns the acknowledgement and is never ready again.
  zarvo::base::Result<EndResult> End(std::string_view session_id, std::uint64_t generation,
                                     std::string_view utterance_id);
  void SetLatestTranscript(const domain::GlassTranscript& t);
  std::optional<domain::GlassTranscript> LatestTranscript() const;
  std::optional<domain::GlassSpeechAck> ActiveAck() const;

 private:
  struct Utterance {
    std::string session_id;
    std::uint64_t generation = 0;
    std::string utterance_id;
    std::map<std::int64_t, std::string> chunks;
    std::int64_t highest = -1;
    std::int64_t max_seq = -1;
    bool ended = false;
    bool accepted = false;
    std::string reason;
    std::int64_t total_bytes = 0;
  };
  static domain::GlassSpeechAck AckOf(const Utterance& u);
  static std::string Gap(const Utterance& u);
  // REQUIRES: mu_ held.
  zarvo::base::Result<Utterance*> Matching(std::string_view session_id, std::uint64_t generation,
                                           std::string_view utterance_id);

  mutable std::mutex mu_;
  std::optional<Utterance> active_;                // guarded by mu_
  std::optional<domain::GlassTranscript> latest_;  // guarded by mu_
};

// The hotwords a nickname gives: N, "@N" and "N助手", trimmed, without
// empty ones or repeats.
std::vector<std::string> HotwordVariants(std::string_view nickname);

}  // namespace quillnest::glassinteract::speech
