// Change detection and typing of the desktop backend.
//
// TileCompare: two 1920 x 1080 frames that differ in one pixel of one
// 64-pixel tile (the stream's common case: almost nothing changed), beside
// a plain memcmp of the same two buffers, the floor any comparison pays.
//
// Typing: 200 characters into a GTK text entry on a virtual display with
// openbox, through Backend::Type (and one round trip, so the server has
// taken every event), beside `xdotool type --delay 0` of the same text into
// the same window, run as the program it is. The window is
// pkg/actor/computeruse/internal/capture/x11/testdata/input_window.py; run
// the program from the repository root or set QN_SOURCE_DIR.
//
// Screenshot: the whole 1920 x 1080 screen (the typing window on it) as a
// JPEG of quality 85 through Backend::Capture, beside ImageMagick's
// `import -window root` writing the same screen as a JPEG of quality 85,
// run as the program it is. Fifteen repetitions each; the median is the
// figure to read.
//
// Through the actor: the same screenshot asked of the computeruse actor
// in a running container, beside the backend's own capture above, and the
// two alternating in one loop for their medians; and an idle screen
// streamed at 10 frames a second, whose counter core_share is the share of
// one core the process spent, beside `ffmpeg -f x11grab -framerate 10`
// grabbing the same screen to the null muxer. Both also report
// xserver_share, what the X server spent meanwhile serving the grabs.
//
// Text recognition: the tesseract path of the recogniser (PNG encoding,
// the tesseract run through pipes, its TSV parsed) on the OCR tests'
// "Hello world" image, beside the `tesseract` command on the same PNG
// file writing TSV, in the same run, and the two alternating in one loop
// for their ratio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/computeruse/root_painter.h"
#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/internal/capture/diff/diff.h"
#include "pkg/actor/computeruse/internal/capture/encoder/encoder.h"
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/actor/computeruse/internal/capture/x11/x11.h"
#include "pkg/desktop/testing/virtual_display.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/runtime/process.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"

namespace {

namespace cap = quillnest::computeruse::internal::capture;
namespace dt = quillnest::desktop::testing;
namespace cu = quillnest::computeruse;
namespace wt = wendrel::app::testing;
using namespace std::chrono_literals;

// The allocator as the program sets it up (screen-sized buffers get pages
// of their own, given back when freed), before any thread starts, so that
// the figures are the program's.
const bool kAllocatorTuned = [] {
  quillnest::runtime::TuneAllocator();
  return true;
}();

constexpr std::int64_t kWidth = 1920;
constexpr std::int64_t kHeight = 1080;

struct Frames {
  cap::Bytes prev;
  cap::Bytes cur;
};

const Frames& ScreenFrames() {
  static const Frames frames = [] {
    Frames f;
    f.prev.resize(static_cast<std::size_t>(kWidth * kHeight * 4));
    for (std::size_t i = 0; i < f.prev.size(); ++i) f.prev[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    f.cur = f.prev;
    // One pixel in the middle of the screen: one tile changes.
    const std::size_t o = static_cast<std::size_t>((540 * kWidth + 1000) * 4);
    f.cur[o] = static_cast<std::uint8_t>(f.cur[o] + 120);
    return f;
  }();
  return frames;
}

void BM_TileCompare(benchmark::State& state) {
  const Frames& f = ScreenFrames();
  std::size_t tiles = 0;
  for (auto _ : state) {
    std::vector<cap::diff::TileChange> changed = cap::diff::TileCompare(f.prev, f.cur, kWidth, kHeight, 64, 30);
    tiles = changed.size();
    benchmark::DoNotOptimize(changed.data());
  }
  state.counters["changed_tiles"] = static_cast<double>(tiles);
}
BENCHMARK(BM_TileCompare)->Unit(benchmark::kMillisecond);

void BM_Memcmp(benchmark::State& state) {
  const Frames& f = ScreenFrames();
  for (auto _ : state) {
    int r = std::memcmp(f.prev.data(), f.cur.data(), f.prev.size());
    benchmark::DoNotOptimize(r);
    // The buffers differ half way; compare the rest too, as TileCompare must.
    r = std::memcmp(f.prev.data() + f.prev.size() / 2 + 4096, f.cur.data() + f.prev.size() / 2 + 4096,
                    f.prev.size() / 2 - 4096);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMillisecond);

// The display, the window and the backend, made once for the typing
// benchmarks and stopped at exit (the backend first).
struct Desk {
  std::unique_ptr<dt::VirtualDisplay> display;
  std::unique_ptr<dt::ChildProcess> window;
  std::unique_ptr<cap::x11::Backend> backend;
  std::string error;
};

Desk& TheDesk() {
  static Desk desk = [] {
    Desk made;
    Desk* d = &made;
    const char* src = std::getenv("QN_SOURCE_DIR");
    const std::filesystem::path root = src != nullptr ? src : std::filesystem::current_path();
    const std::filesystem::path script = root / "pkg/actor/computeruse/internal/capture/x11/testdata/input_window.py";
    if (!std::filesystem::exists(script)) {
      d->error = "no " + script.string() + " (run from the repository root or set QN_SOURCE_DIR)";
      return made;
    }
    const std::string out = dt::TestOutputDir("bench_computeruse");
    auto display = dt::VirtualDisplay::Start(out, "1920x1080x24");
    if (!display) {
      d->error = display.error().Text();
      return made;
    }
    d->display = std::move(*display);
    d->display->Export();
    const std::string log = out + "/typing.events";
    std::filesystem::remove(log);
    auto window = dt::ChildProcess::Start({"/usr/bin/python3", script.string(), "typing bench", log}, d->display->Env(),
                                          out, out + "/typing.log");
    if (!window) {
      d->error = window.error().Text();
      return made;
    }
    d->window = std::move(*window);
    for (int i = 0; i < 500 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(500ms);  // the window maps and takes the focus
    auto backend = cap::x11::Backend::Open();
    if (!backend) {
      d->error = backend.error().Text();
      return made;
    }
    d->backend = std::move(*backend);
    return made;
  }();
  return desk;
}

std::string Text200() {
  std::string text;
  const std::string alphabet = "the quick brown fox jumps over a lazy dog THE QUICK BROWN FOX 0123456789 ";
  while (text.size() < 200) text += alphabet;
  text.resize(200);
  return text;
}

void BM_TypeBackend(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  const std::string text = Text200();
  for (auto _ : state) {
    if (!desk.backend->Type(text) || !desk.backend->CursorPosition()) {
      state.SkipWithError("typing failed");
      return;
    }
  }
  state.counters["chars"] = 200;
}
BENCHMARK(BM_TypeBackend)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_TypeXdotool(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  const std::string text = Text200();
  for (auto _ : state) {
    if (!desk.display->Xdotool({"type", "--delay", "0", text})) {
      state.SkipWithError("xdotool failed");
      return;
    }
  }
  state.counters["chars"] = 200;
}
BENCHMARK(BM_TypeXdotool)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_ScreenshotJpeg85(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  cap::CaptureOptions options;
  options.Quality = 85;
  options.EncodeFormat = "jpeg";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = desk.backend->Capture(options);
    if (!frame) {
      state.SkipWithError(frame.error().Text().c_str());
      return;
    }
    bytes = frame->Data.size();
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScreenshotJpeg85)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(15)->UseRealTime();

void BM_ImportWindowRoot(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  const std::string out = dt::TestOutputDir("bench_computeruse") + "/import.jpg";
  for (auto _ : state) {
    if (!dt::RunProgram({"import", "-window", "root", "-quality", "85", out}, desk.display->Env())) {
      state.SkipWithError("import failed");
      return;
    }
  }
}
BENCHMARK(BM_ImportWindowRoot)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(15)->UseRealTime();

// The OCR tests' image, as a file and as pixels.
struct HelloImage {
  std::string path;
  cap::RGBAImage image;
  std::string error;
};
const HelloImage& Hello() {
  static const HelloImage hello = [] {
    HelloImage h;
    const char* src = std::getenv("QN_SOURCE_DIR");
    const std::filesystem::path root = src != nullptr ? src : std::filesystem::current_path();
    h.path = (root / "pkg/actor/computeruse/internal/capture/ocr/testdata/hello.png").string();
    std::ifstream in(h.path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = cap::encoder::DecodePNG(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    if (!image) {
      h.error = "no " + h.path + " (run from the repository root or set QN_SOURCE_DIR)";
    } else {
      h.image = std::move(*image);
    }
    return h;
  }();
  return hello;
}

// The same whole-screen JPEG of quality 85 as BM_ScreenshotJpeg85, asked
// of the computeruse actor in a running container: the figure beside it
// is the backend's own capture, so the difference is what the call path
// (decode, lane, encode of the answer) adds.
struct ActorDesk {
  std::unique_ptr<quillnest::persist::testing::TempDir> dir;
  std::unique_ptr<wt::Booted> booted;
  wendrel::actor::RefPtr service;
};

ActorDesk& TheActorDesk() {
  static ActorDesk desk = [] {
    ActorDesk made;
    made.dir = std::make_unique<quillnest::persist::testing::TempDir>();
    cu::Options options = cu::OptionsFromConfig();
    options.store = {.Backend = "fs", .DataDir = made.dir->path(), .Prefix = "computeruse"};
    auto root = wendrel::app::WithRootActor([options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options](const wendrel::actor::ContextPtr& ctx) -> zarvo::base::Status {
        auto spawned = ctx->Spawn(wendrel::actor::Props([options] { return std::make_shared<cu::Actor>(options); }),
                                  "computeruse");
        if (!spawned) return zarvo::base::Fail(spawned.error());
        return {};
      };
      return r;
    });
    made.booted = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    made.service = made.booted->app->LookupService(cu::kServiceName);
    return made;
  }();
  return desk;
}

wendrel::actor::CallPtr AskActor(std::string_view call_id, const zarvo::schema::Any& payload) {
  ActorDesk& d = TheActorDesk();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  return d.booted->app->InvokeAsCaller(nullptr, d.service, call_id, payload, admin);
}

void BM_ScreenshotThroughActor(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto answer = AskActor(cu::kCallScreenshot, zarvo::schema::Any(quillnest::domain::ComputerUseScreenshotReq{}))
                      ->Final(wendrel::concurrency::Background());
    if (!answer) {
      state.SkipWithError(answer.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ScreenshotThroughActor)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(15)->UseRealTime();

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The backend's own capture and the same screenshot through the actor,
// alternating in one loop so that whatever else the machine does falls on
// both alike; overhead_ms is the difference of their medians (target: at
// most 5 ms). With the argument 1 the root window is painted another
// colour (untimed) before each capture, so that each one grabs and encodes
// a changed screen; with 0 the screen stays as it is.
void BM_ScreenshotActorVsBackend(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  const bool changing = state.range(0) != 0;
  std::unique_ptr<bench_computeruse::RootPainter> painter = bench_computeruse::RootPainter::Open();
  if (changing && painter == nullptr) {
    state.SkipWithError("cannot open the display to paint it");
    return;
  }
  unsigned long colour = 0x102030;
  auto change = [&] {
    if (!changing) return;
    colour ^= 0x0f0f0f;
    painter->Paint(colour);
  };
  cap::CaptureOptions options;
  options.Quality = 85;
  options.EncodeFormat = "jpeg";
  std::vector<double> backend, actor;
  for (auto _ : state) {
    change();
    auto t0 = std::chrono::steady_clock::now();
    auto frame = desk.backend->Capture(options);
    backend.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!frame) {
      state.SkipWithError(frame.error().Text().c_str());
      return;
    }
    change();
    t0 = std::chrono::steady_clock::now();
    auto answer = AskActor(cu::kCallScreenshot, zarvo::schema::Any(quillnest::domain::ComputerUseScreenshotReq{}))
                      ->Final(wendrel::concurrency::Background());
    actor.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!answer) {
      state.SkipWithError(answer.error().Text().c_str());
      return;
    }
  }
  state.counters["backend_p50_ms"] = Median(backend);
  state.counters["actor_p50_ms"] = Median(actor);
  state.counters["overhead_ms"] = Median(actor) - Median(backend);
}
BENCHMARK(BM_ScreenshotActorVsBackend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(41)->UseRealTime();

// User and system CPU seconds of another process, from /proc; 0 when it
// has gone.
double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold blanks; the fields after it are plain.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The X server the bench started (the display fixture's Xvfb, a child of
// this process); -1 when none is found.
pid_t XServerPid() {
  const std::string parent = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != "Xvfb") continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An idle screen streamed at 10 frames a second for three seconds: the
// counter core_share is the process's CPU time over the wall time (1.0 is
// one whole core). Nothing changes on the screen, so after the keyframe
// every tick is a capture, a tile comparison and a heartbeat.
void BM_StreamIdle10fps(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  const pid_t xserver = XServerPid();
  double share = 0, server_share = 0;
  for (auto _ : state) {
    quillnest::domain::ComputerUseStreamReq req;
    req.MaxFPS = 10;
    auto call = AskActor(cu::kCallStream, zarvo::schema::Any(req));
    // The keyframe first, so the figure is the steady state.
    if (!call->Next(wendrel::concurrency::Background())) {
      state.SkipWithError("the stream ended early");
      return;
    }
    const double cpu0 = ProcessCpuSeconds();
    const double server0 = CpuSecondsOf(xserver);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
      if (!call->Next(wendrel::concurrency::Background())) break;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    share = (ProcessCpuSeconds() - cpu0) / wall;
    server_share = (CpuSecondsOf(xserver) - server0) / wall;
    call->Cancel();
  }
  state.counters["core_share"] = share;
  state.counters["xserver_share"] = server_share;
}
BENCHMARK(BM_StreamIdle10fps)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

// The same idle screen grabbed at 10 frames a second by ffmpeg's x11grab
// (shared memory, as ours) to the null muxer, run as the program it is:
// its CPU over three seconds once it has started, as a share of one core.
void BM_FfmpegX11grab10fps(benchmark::State& state) {
  Desk& desk = TheDesk();
  if (!desk.error.empty()) {
    state.SkipWithError(desk.error.c_str());
    return;
  }
  if (!dt::RunProgram({"ffmpeg", "-hide_banner", "-version"})) {
    state.SkipWithError("ffmpeg is missing: run bench/computeruse/run.sh");
    return;
  }
  const pid_t xserver = XServerPid();
  const std::string out = dt::TestOutputDir("bench_computeruse");
  double share = 0, server_share = 0;
  for (auto _ : state) {
    auto ffmpeg = dt::ChildProcess::Start(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "10", "-video_size",
         fmt::format("{}x{}", kWidth, kHeight), "-i", desk.display->Name(), "-f", "null", "-"},
        desk.display->Env(), out, out + "/ffmpeg.log");
    if (!ffmpeg) {
      state.SkipWithError(ffmpeg.error().Text().c_str());
      return;
    }
    std::this_thread::sleep_for(1s);  // started, its first frames taken
    const double cpu0 = CpuSecondsOf((*ffmpeg)->Pid());
    const double server0 = CpuSecondsOf(xserver);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const double cpu1 = CpuSecondsOf((*ffmpeg)->Pid());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    server_share = (CpuSecondsOf(xserver) - server0) / wall;
    if ((*ffmpeg)->Wait(0ms)) {
      state.SkipWithError("ffmpeg ended early (see ffmpeg.log)");
      return;
    }
    share = (cpu1 - cpu0) / wall;
  }
  state.counters["core_share"] = share;
  state.counters["xserver_share"] = server_share;
}
BENCHMARK(BM_FfmpegX11grab10fps)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_OcrTesseractPath(benchmark::State& state) {
  const HelloImage& h = Hello();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto r = cap::ocr::Run(h.image.Pix, h.image.Bounds.Dx(), h.image.Bounds.Dy(), "eng", h.image.Bounds);
    if (!r || r->Engine != "tesseract") {
      state.SkipWithError(r ? "not the tesseract path" : r.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_OcrTesseractPath)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_TesseractCommand(benchmark::State& state) {
  const HelloImage& h = Hello();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!dt::RunProgram({"tesseract", h.path, "stdout", "-l", "eng", "tsv"})) {
      state.SkipWithError("tesseract failed");
      return;
    }
  }
}
BENCHMARK(BM_TesseractCommand)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The two above, alternating in one loop so that whatever else the machine
// does falls on both alike; ratio is the recogniser's median over the
// command's (target: at most 1.1).
void BM_OcrTesseractPathVsCommand(benchmark::State& state) {
  const HelloImage& h = Hello();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  std::vector<double> ours, command;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = cap::ocr::Run(h.image.Pix, h.image.Bounds.Dx(), h.image.Bounds.Dy(), "eng", h.image.Bounds);
    ours.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->Engine != "tesseract") {
      state.SkipWithError(r ? "not the tesseract path" : r.error().Text().c_str());
      return;
    }
    t0 = std::chrono::steady_clock::now();
    if (!dt::RunProgram({"tesseract", h.path, "stdout", "-l", "eng", "tsv"})) {
      state.SkipWithError("tesseract failed");
      return;
    }
    command.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["command_ms"] = median(command);
  state.counters["ratio"] = median(ours) / median(command);
}
BENCHMARK(BM_OcrTesseractPathVsCommand)->Unit(benchmark::kMillisecond)->Iterations(21)->UseRealTime();

}  // namespace
