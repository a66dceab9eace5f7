// Text recognition on captured pixels: the embedded PaddleOCR engine where
// its model files are found (or can be fetched), else the tesseract
// command. One engine serves the whole process; it is made on the first
// recognition that finds the models and kept until ResetPaddle.
//
// The model files count as present only when each matches its pinned
// SHA-256 digest: a folder someone else filled is never loaded unchecked.
// The relative model folders are inside the executable's folder, never the
// working folder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/envvars/envvars.h"

namespace quillnest::computeruse::internal::capture::ocr {

// The environment variable that may name a folder holding the models.
inline constexpr const char* kModelDirEnv = envvars::kOcrModelDir.data();
// The environment variable that may name the address models are downloaded
// from (the start of GetModelSource's BaseURL).
inline constexpr const char* kModelURLEnv = envvars::kOcrModelURL.data();

struct Line {
  std::string Text;
  Rectangle Bounds;
  double Confidence = 0;  // 0 to 1
};

struct Recognition {
  std::string Text;  // the lines' texts joined with "\n"
  std::vector<Line> Lines;
  std::string Engine;  // "paddle" or "tesseract"
  Rectangle Bounds;    // the area the caller named
};

// Recognises text in an RGBA buffer of w x h pixels; `area`'s Min is added
// to every line's bounds and `area` becomes the result's Bounds. The
// embedded engine's failure is not reported: tesseract is tried instead.
Result<Recognition> Run(std::span<const std::uint8_t> pixels, std::int64_t w, std::int64_t h,
                        const std::string& language, const Rectangle& area);

// One model file: its name in the model folder and its path under the
// download address.
struct ModelFile {
  std::string Local;
  std::string Remote;
};
// det.onnx, rec.onnx and dict.txt, in that order.
const std::vector<ModelFile>& ModelFiles();

// Where the models are downloaded from: an address the remote paths are
// appended to, and the SHA-256 digest (lower-case hex) every file must
// match, by local name. The digests start as those of the published
// PaddleOCR v4 files; the address starts as kModelURLEnv names it, else
// empty (no model hub is reachable from every host), which makes a download
// fail with "no model download address is set".
struct ModelSource {
  std::string BaseURL;
  std::map<std::string, std::string> Digests;
};
ModelSource GetModelSource();
void SetModelSource(ModelSource source);

struct PaddleSetup {
  std::string Status;  // "skipped", "downloaded", "ready" or "failed"
  std::vector<std::string> Paths;
  std::optional<zarvo::base::Error> Error;
};
// Makes sure `folder` (empty: the default download folder) holds the three
// model files: without `force`, files already there and matching their
// digest are kept ("skipped" when all are); the others are fetched, each
// checked against its digest before it is put in place.
PaddleSetup EnsurePaddleModels(const std::string& folder, bool force);
// <executable's folder>/lib/ocr, where downloads go by default.
std::string DefaultModelDir();

// The model folder the computer-use settings name; probed first.
void SetModelDir(std::string folder);
std::string ModelDir();

// Whether the embedded engine can start: its three model files are found
// in one of the probed folders and match their digests. Nothing is
// downloaded.
Status PaddleAvailable();
// Whether the tesseract command is on the search path.
Status TesseractAvailable();

// Forgets the engine and the automatic download's outcome, so the next
// recognition probes (and may download) again.
void ResetPaddle();

}  // namespace quillnest::computeruse::internal::capture::ocr
