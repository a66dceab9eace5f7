// The utterance assembly, its acknowledgements and the hotword variants.
#include "pkg/actor/glassinteract/speech/speech.h"

#include <algorithm>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::glassinteract::speech {

namespace zb = zarvo::base;

// The parity test comes first, so a length that is both odd and too short, such as 639, is
// reported as odd. Both limits are inclusive: 640 and 1280 pass.
zb::Status ValidateChunk(std::size_t length) {
  if (length % 2 != 0)
    return zb::Fail(fmt::format("pcm chunk length {} is not an even number of 16-bit samples", length));
  if (length < kMinChunkBytes) {
    return zb::Fail(
        fmt::format("pcm chunk {} bytes is shorter than 20ms at 16kHz mono 16-bit (min {})", length, kMinChunkBytes));
  }
  if (length > kMaxChunkBytes) {
    return zb::Fail(
        fmt::format("pcm chunk {} bytes is longer than 40ms at 16kHz mono 16-bit (max {})", length, kMaxChunkBytes));
  }
  return {};
}

// The acknowledgement holds its own copies, so callers can return it after the mutex is released,
// when a new Start may already have replaced the utterance.
domain::GlassSpeechAck Speech::AckOf(const Utterance& u) {
  domain::GlassSpeechAck a;
  a.SessionID = u.session_id;
  a.UtteranceID = u.utterance_id;
  a.HighestContiguousSeq = u.highest;
  a.EndReceived = u.ended;
  a.Accepted = u.accepted;
  a.Reason = u.reason;
  return a;
}

// Names only the first hole. With chunks 0, 1 and 3 the scan stops at 2; with no chunk at all
// max_seq is -1, the loop does not run and the general text is returned.
std::string Speech::Gap(const Utterance& u) {
  for (std::int64_t seq = 0; seq <= u.max_seq; ++seq) {
    if (!u.chunks.contains(seq)) return fmt::format("missing seq {}", seq);
  }
  return "missing final chunks";
}

// All three parts must match, so a late chunk of a replaced utterance or an older generation is
// refused. The pointer leads into active_ and is valid only while the lock is held.
zb::Result<Speech::Utterance*> Speech::Matching(std::string_view session_id, std::uint64_t generation,
                                                std::string_view utterance_id) {
  if (!active_ || active_->session_id != session_id || active_->generation != generation ||
      active_->utterance_id != utterance_id) {
    return zb::Fail(
        fmt::format("no active utterance for session {} gen {} utterance {}", session_id, generation, utterance_id));
  }
  return &*active_;
}

zb::Result<domain::GlassSpeechAck> Speech::Start(std::string_view session_id, std::uint64_t generation,
                                                 std::string_view utterance_id, std::int32_t sample_rate,
                                                 std::int32_t channels, std::int32_t bits_per_sample) {
  if (zb::TrimSpace(utterance_id).empty()) return zb::Fail(std::string("utterance id is required"));
  // Zero means the caller did not state the value and takes the fixed one; this holds for channels
  // and bits per sample too.
  if (sample_rate != 0 && sample_rate != kSampleRate) {
    return zb::Fail(fmt::format("sample rate {} is not supported (fixed MVP: {})", sample_rate, kSampleRate));
  }
  if (channels != 0 && channels != kChannels) {
    return zb::Fail(fmt::format("channels {} is not supported (fixed MVP: {})", channels, kChannels));
  }
  if (bits_per_sample != 0 && bits_per_sample != kBitsPerSample) {
    return zb::Fail(
        fmt::format("bits per sample {} is not supported (fixed MVP: {})", bits_per_sample, kBitsPerSample));
  }
  // The arguments are checked before this point, so a refused Start leaves the current utterance
  // untouched.
  std::lock_guard lk(mu_);
  Utterance u;
  u.session_id = std::string(session_id);
  u.generation = generation;
  u.utterance_id = std::string(utterance_id);
  active_ = std::move(u);
  return AckOf(*active_);
}

zb::Result<domain::GlassSpeechAck> Speech::Chunk(std::string_view session_id, std::uint64_t generation,
                                                 std::string_view utterance_id, std::int64_t sequence,
                                                 std::string_view pcm) {
  if (zb::Status st = ValidateChunk(pcm.size()); !st) return zb::Fail(st.error());
  if (sequence < 0) return zb::Fail(fmt::format("sequence {} must be >= 0", sequence));
  std::lock_guard lk(mu_);
  zb::Result<Utterance*> found = Matching(session_id, generation, utterance_id);
  if (!found) return zb::Fail(found.error());
  Utterance& u = **found;
  if (u.ended) return zb::Fail(fmt::format("utterance {} already ended", u.utterance_id));
  // This comes before the cap, so a resent chunk is still acknowledged when the utterance is full.
  // The bytes stored first are kept.
  if (sequence <= u.highest || u.chunks.contains(sequence)) return AckOf(u);
  const auto length = static_cast<std::int64_t>(pcm.size());
  // Exactly 960000 bytes fit, which is 750 chunks of 1280. A refused chunk changes neither the
  // total nor the contiguous mark.
  if (u.total_bytes + length > kMaxUtteranceBytes) {
    return zb::Fail(fmt::format("utterance {} exceeds the 30s cap ({} bytes)", u.utterance_id, kMaxUtteranceBytes));
  }
  u.chunks.emplace(sequence, std::string(pcm));
  u.total_bytes += length;
  // The loop below can move the mark over several chunks at once: after chunk 1 alone it stays at
  // -1, and when chunk 0 arrives it passes 0 and then 1.
  u.max_seq = std::max(u.max_seq, sequence);
  while (u.chunks.contains(u.highest + 1)) ++u.highest;
  return AckOf(u);
}

zb::Result<EndResult> Speech::End(std::string_view session_id, std::uint64_t generation,
                                  std::string_view utterance_id) {
  std::lock_guard lk(mu_);
  zb::Result<Utterance*> found = Matching(session_id, generation, utterance_id);
  if (!found) return zb::Fail(found.error());
  Utterance& u = **found;
  EndResult out;
  // The reason and accepted flag of the first end are still stored, so a repeat gives the same
  // verdict, but without audio.
  if (u.ended) {
    out.ack = AckOf(u);
    return out;
  }
  // Set before the gap test, so an utterance ended with a gap is closed as well: later chunks are
  // refused and only a new Start goes on.
  u.ended = true;
  // The mark equals the highest number received only when nothing below it is missing. The first
  // condition catches an utterance without chunks, where both are -1 and would look equal.
  if (u.max_seq < 0 || u.max_seq != u.highest) {
    u.reason = "audio gap: " + Gap(u);
    out.ack = AckOf(u);
    return out;
  }
  u.accepted = true;
  out.audio.reserve(static_cast<std::size_t>(u.total_bytes));
  // The map iterates by sequence number, so the audio is in order however the chunks arrived.
  for (const auto& [seq, bytes] : u.chunks) out.audio += bytes;
  out.ready = true;
  out.ack = AckOf(u);
  return out;
}

void Speech::SetLatestTranscript(const domain::GlassTranscript& t) {
  std::lock_guard lk(mu_);
  latest_ = t;
}

std::optional<domain::GlassTranscript> Speech::LatestTranscript() const {
  std::lock_guard lk(mu_);
  return latest_;
}

std::optional<domain::GlassSpeechAck> Speech::ActiveAck() const {
  std::lock_guard lk(mu_);
  if (!active_) return std::nullopt;
  return AckOf(*active_);
}

std::vector<std::string> HotwordVariants(std::string_view nickname) {
  const std::string n(zb::TrimSpace(nickname));
  std::vector<std::string> out;
  if (n.empty()) return out;
  // The nickname is already trimmed and not empty here. The search in out keeps the first of equal
  // entries, and so the order of the list.
  for (std::string c : {n, "@" + n, n + "助手"}) {
    c = std::string(zb::TrimSpace(c));
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quillnest::glassinteract::speech
