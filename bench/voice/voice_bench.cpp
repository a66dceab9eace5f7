// The recognition pipeline's own cost: 30 s of 16 kHz mono PCM (960 kB)
// taken through preparation, the incoming copy, the multipart form and one
// exchange with a loopback provider that answers at once; beside it, sox
// turning the same raw PCM into a WAV file, the reference for what wrapping
// the samples costs a separate tool.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "pkg/actor/voice/api.h"
#include "pkg/actor/voice/audio.h"
#include "pkg/actor/voice/pipeline.h"
#include "pkg/actor/voice/testing/http_server.h"
#include "wendrel/actor/logger.h"

namespace quillnest::voice {
namespace {

namespace fs = std::filesystem;

// Seconds times samples per second times two bytes per 16-bit sample: 960,000 bytes.
constexpr std::size_t kThirtySeconds = 30 * 16000 * 2;

// Drops every message, so that writing logs does not count towards the pipeline's time.
class NullLogger final : public wendrel::actor::Logger {
 public:
  void Debug(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Error(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Info(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
  void Warn(std::string_view, const wendrel::actor::LogArgs&, std::source_location) override {}
};

std::string Pcm() {
  std::string pcm(kThirtySeconds, '\0');
  // The multiplier is odd, so the low byte takes all 256 values before repeating: 0, 239, 222 and
  // so on. The data is the same in every run.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 7919) & 0xff);
  return pcm;
}

// The process ID keeps parallel runs apart. Benchmarks within one process share the folder, so
// each removes it when done and the next call creates it again.
fs::path Scratch() {
  const fs::path dir = fs::temp_directory_path() / ("qn-bench-voice-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_RecognizePipeline(benchmark::State& state) {
  testing::HttpServer server([](const testing::Received&) { return testing::Reply{.body = R"({"text":"ok"})"}; });
  const fs::path dir = Scratch();
  DiagnosticCopies copies(dir / "copies");
  net::Hosts hosts;
  domain::VoiceAccount account;
  account.Provider = "openai_custom";
  account.APIKey = "k";
  account.BaseURL = server.URL() + "/v1";
  // Returns the same account whatever is asked. It captures by reference, so the account must
  // outlive the pipeline.
  Pipeline p{.account_for = [&](std::string_view, std::string_view) -> zarvo::base::Result<domain::VoiceAccount> {
               return account;
             },
             .copies = &copies,
             .hosts = &hosts};
  NullLogger log;
  domain::VoiceRecognizeReq req;
  req.Audio.AudioType = kAudioPCM16k;
  req.Audio.Data = zarvo::schema::Bytes(Pcm());
  for (auto _ : state) {
    auto r = p.Recognize(log, req);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Counts the PCM taken in, not the bytes sent, so the rate compares directly with the other two
  // benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThirtySeconds));
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the benchmark.
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_RecognizePipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The preparation step alone, to show its share of the full pipeline's time.
void BM_PrepareAudio(benchmark::State& state) {
  const std::string pcm = Pcm();
  for (auto _ : state) benchmark::DoNotOptimize(PrepareAudio(kAudioPCM16k, pcm));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThirtySeconds));
}
BENCHMARK(BM_PrepareAudio)->Unit(benchmark::kMillisecond);

void BM_SoxRawToWav(benchmark::State& state) {
  const fs::path dir = Scratch();
  // The temporary stream closes at the end of this statement, so the file is complete before sox
  // reads it.
  std::ofstream(dir / "in.raw", std::ios::binary) << Pcm();
  // Raw PCM has no header, so rate, channels, width and encoding must all be given.
  const std::string cmd = "sox -t raw -r 16000 -c 1 -b 16 -e signed-integer '" + (dir / "in.raw").string() + "' '" +
                          (dir / "out.wav").string() + "'";
  for (auto _ : state) {
    // Each iteration also pays for starting a shell and sox.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sox failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kThirtySeconds));
  std::error_code ec;
  fs::remove_all(dir, ec);
}
// The work happens in a child process, whose CPU time is not the benchmark's own, so wall-clock
// time is measured.
BENCHMARK(BM_SoxRawToWav)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillnest::voice
