// The recognition entry: the embedded engine first, made once per process
// (after one automatic download of its models where they are missing),
// tesseract when it cannot run.
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/ocr/internal.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::computeruse::internal::capture::ocr {

namespace zb = zarvo::base;

namespace {

// The one engine of the process and the automatic download's outcome.
// The lock is held while the engine is made and during the download, so
// recognitions that need the engine wait for it.
struct EngineCache {
  std::mutex mu;
  std::shared_ptr<PaddleEngine> engine;     // guarded by mu
  bool download_tried = false;              // guarded by mu
  std::optional<zb::Error> download_error;  // guarded by mu
};
EngineCache& Cache() {
  static zb::NoDestructor<EngineCache> c;
  return *c;
}

struct ModelDirSetting {
  std::shared_mutex mu;
  std::string folder;  // guarded by mu
};
ModelDirSetting& DirSetting() {
  static zb::NoDestructor<ModelDirSetting> s;
  return *s;
}

Result<std::shared_ptr<PaddleEngine>> PaddleEngineInstance() {
  EngineCache& c = Cache();
  std::lock_guard lock(c.mu);
  if (c.engine != nullptr) return c.engine;
  Result<PaddleConfig> config = ProbePaddle();
  if (!config) {
    if (!c.download_tried) {
      c.download_tried = true;
      PaddleSetup setup = EnsurePaddleModels("", false);
      c.download_error = setup.Error;
    }
    if (c.download_error) {
      return zb::Fail(zb::Wrapf(*c.download_error, "paddle ocr: model files not found and auto-download failed: {}",
                                c.download_error->Text()));
    }
    config = ProbePaddle();
    if (!config) return zb::Fail(config.error());
  }
  Result<std::unique_ptr<PaddleEngine>> engine = NewPaddleEngine(*config);
  if (!engine) return zb::Fail(engine.error());
  c.engine = std::move(*engine);
  return c.engine;
}

Status CheckBuffer(std::span<const std::uint8_t> pixels, std::int64_t w, std::int64_t h) {
  if (w <= 0 || h <= 0 || static_cast<std::int64_t>(pixels.size()) < 4 * w * h) {
    return zb::Fail(fmt::format("ocr: invalid pixel buffer ({}x{}, {} bytes)", w, h, pixels.size()));
  }
  return {};
}

Result<Recognition> RunPaddle(std::span<const std::uint8_t> pixels, std::int64_t w, std::int64_t h,
                              const Rectangle& area) {
  Result<std::shared_ptr<PaddleEngine>> engine = PaddleEngineInstance();
  if (!engine) return zb::Fail(engine.error());
  if (Status ok = CheckBuffer(pixels, w, h); !ok) return zb::Fail(ok.error());
  Result<std::vector<PaddleBox>> boxes = (*engine)->Recognize(pixels, w, h);
  if (!boxes) return zb::Fail(zb::Wrapf(boxes.error(), "paddle ocr: {}", boxes.error().Text()));
  Recognition r;
  for (const PaddleBox& b : *boxes) {
    if (b.Text.empty()) continue;
    r.Text += (r.Lines.empty() ? "" : "\n") + b.Text;
    r.Lines.push_back(Line{
        b.Text,
        Rect(b.Box.Min.X + area.Min.X, b.Box.Min.Y + area.Min.Y, b.Box.Max.X + area.Min.X, b.Box.Max.Y + area.Min.Y),
        b.Score});
  }
  r.Engine = "paddle";
  r.Bounds = area;
  return r;
}

}  // namespace

PaddleEngine::~PaddleEngine() = default;

Result<Recognition> Run(std::span<const std::uint8_t> pixels, std::int64_t w, std::int64_t h,
                        const std::string& language, const Rectangle& area) {
  if (Status ok = CheckBuffer(pixels, w, h); !ok) return zb::Fail(ok.error());
  if (Result<Recognition> paddle = RunPaddle(pixels, w, h, area)) return paddle;
  return RunTesseract(pixels, w, h, language, area);
}

void SetModelDir(std::string folder) {
  std::unique_lock lock(DirSetting().mu);
  DirSetting().folder = std::move(folder);
}

std::string ModelDir() {
  std::shared_lock lock(DirSetting().mu);
  return DirSetting().folder;
}

void ResetPaddle() {
  EngineCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.engine.reset();
  c.download_tried = false;
  c.download_error.reset();
}

}  // namespace quillnest::computeruse::internal::capture::ocr
