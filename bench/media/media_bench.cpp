// What image generation adds to the transfer of the image itself, each
// beside a reference measured in the same run:
// - "BM_GenerateQwen4MiB": `image::Generate` with protocol "qwen" against an
//   instant loopback stand-in of DashScope that answers a synchronous
//   multimodal call with the URL of a 4 MiB PNG, and the download of that
//   PNG (target: at most 20 ms more at the median than "BM_CurlReference");
// - "BM_CurlReference": `curl -s -o` of the same PNG from the same server.
// Run on two cores: `taskset -c 4,5 build/bench/bench/media/bench_media
// --benchmark_repetitions=9 --benchmark_report_aggregates_only=true`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "pkg/actor/media/generation.h"
#include "pkg/actor/media/testing/fixtures.h"

namespace quillnest::media {
namespace {

namespace fs = std::filesystem;
namespace wc = wendrel::concurrency;
using testing::HttpServer;
using testing::Received;
using testing::Reply;

constexpr std::size_t kImageBytes = 4u << 20;

const std::string& Image() {
  static const std::string png = testing::PNG(64, 64, kImageBytes);
  return png;
}

HttpServer& Server() {
  static HttpServer* server = new HttpServer([](const Received& r) {
    if (r.target == "/image.png") return Reply{.headers = {{"Content-Type", "image/png"}}, .body = Image()};
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = R"({"output":{"choices":[{"message":{"content":[{"image":")" + Server().URL() +
                         R"(/image.png"}]}}]}})"};
  });
  return *server;
}

void BM_GenerateQwen4MiB(benchmark::State& state) {
  core::ImageParams p;
  p.Protocol = "qwen";
  p.Model = "qwen-image-edit";
  p.Prompt = "a benchmark";
  p.BaseURL = Server().URL();
  p.APIKey = "sk-bench";
  for (auto _ : state) {
    auto got = image::Generate(wc::Background(), p);
    if (!got || got->Data.size() != Image().size()) {
      state.SkipWithError(got ? "short image" : got.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->Data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Image().size()));
}
BENCHMARK(BM_GenerateQwen4MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_CurlReference(benchmark::State& state) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) {
    state.SkipWithError("curl missing");
    return;
  }
  const fs::path file = fs::temp_directory_path() / fmt::format("qn-bench-media-{}.png", ::getpid());
  const std::string cmd = fmt::format("curl -s -o '{}' '{}/image.png'", file.string(), Server().URL());
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Image().size()));
}
BENCHMARK(BM_CurlReference)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace quillnest::media
