// What this folder's sources share: the found model files, the embedded
// engine's interface, the model folders probed and the tesseract path.
// Internal to this folder.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"

namespace quillnest::computeruse::internal::capture::ocr {

// The model files found in one folder, full paths.
struct PaddleConfig {
  std::string DetModel;
  std::string RecModel;
  std::string DictPath;
};

// One recognised box of the embedded engine, in image pixels.
struct PaddleBox {
  Rectangle Box;
  std::string Text;
  double Score = 0;
};

// The embedded engine. Safe for concurrent calls.
class PaddleEngine {
 public:
  virtual ~PaddleEngine();
  virtual Result<std::vector<PaddleBox>> Recognize(std::span<const std::uint8_t> rgba, std::int64_t w,
                                                   std::int64_t h) = 0;
};
// Starts the engine on the found files: "paddle ocr init: ..." when it
// cannot.
Result<std::unique_ptr<PaddleEngine>> NewPaddleEngine(const PaddleConfig& config);

// The folders probed for the models, in order: the model-folder setting,
// the environment variable's folder, then lib/ocr and assets/ocr inside
// the executable's folder.
std::vector<std::string> PaddleSearchRoots();
// The first root whose three files are all there and match their digests.
Result<PaddleConfig> ProbePaddle();
// True when the file at `path` has the pinned digest of `local`.
bool MatchesDigest(const std::string& path, const std::string& local);
// The folder the running executable is in; empty when unknown.
std::string ExecutableDir();

// Holds SIGPIPE back on this thread while it lives, so that writing to a
// child that has ended fails instead of ending the whole program.
class SigPipeHold {
 public:
  SigPipeHold();
  ~SigPipeHold();
  SigPipeHold(const SigPipeHold&) = delete;
  SigPipeHold& operator=(const SigPipeHold&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

Result<Recognition> RunTesseract(std::span<const std::uint8_t> pixels, std::int64_t w, std::int64_t h,
                                 const std::string& language, const Rectangle& area);

}  // namespace quillnest::computeruse::internal::capture::ocr
