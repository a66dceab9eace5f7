// The audio side of recognition: preparing received audio for a provider,
// reading a WAV header for the log, and the diagnostic copies of received
// and failed recordings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "wendrel/actor/logger.h"
#include "zarvo/base/error.h"

namespace quillnest::voice {

// "voice: unsupported audio format".
extern const zarvo::base::Error& kErrUnsupportedAudio;

struct PreparedAudio {
  std::string data;
  std::string format;  // "wav" or "m4a"
};

// Raw 16 kHz PCM (2) gets a WAV header; WAV (3) and M4A (6) pass unchanged;
// anything else is refused with kErrUnsupportedAudio.
zarvo::base::Result<PreparedAudio> PrepareAudio(int audio_type, std::string_view data);
// The canonical 44-byte header (PCM, one channel, 16 bits) and the samples.
std::string PcmToWav(std::string_view pcm, std::uint32_t sample_rate);
// Logs what the canonical header says, or why it is no such header.
void AnalyzeWAV(std::string_view data, wendrel::actor::Logger& log);
// 3 (WAV) for exactly "wav", else 4 (MP3).
int TtsAudioType(std::string_view format);

// Copies of received recordings ("incoming") and of failed ones with their
// meta file ("failures") under one folder. Folders are 0700 and files 0600:
// a recording is the user's voice. A name never collides with another (a
// counter follows the stem), and after each write only the newest `keep`
// copies of that folder remain. Safe from any task: names are claimed
// with an exclusive create, and pruning tolerates files that vanish.
class DiagnosticCopies {
 public:
  static constexpr std::size_t kKeep = 200;
  explicit DiagnosticCopies(std::filesystem::path root, std::size_t keep = kKeep)
      : root_(std::move(root)), keep_(keep) {}

  // The path written, or the path it would have had when the write failed.
  std::string SaveIncoming(int audio_type, std::string_view data) const;
  void SaveFailed(int audio_type, std::string_view data, std::string_view provider, std::string_view error) const;

 private:
  const std::filesystem::path root_;
  const std::size_t keep_;
};

}  // namespace quillnest::voice
