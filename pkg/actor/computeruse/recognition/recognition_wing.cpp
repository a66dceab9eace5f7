// The text recognition calls: reading the text of a captured area, and
// installing the embedded engine's models with their digests checked.
#include "pkg/actor/computeruse/recognition/recognition_wing.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/computeruse/api.h"
#include "pkg/actor/computeruse/core/computeruse_core.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/actor/computeruse/screenshot/target.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/time.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

namespace {

domain::ComputerUseRegion ScreenRegion(const cap::Rectangle& r) {
  return {.X = static_cast<std::int32_t>(r.Min.X),
          .Y = static_cast<std::int32_t>(r.Min.Y),
          .Width = static_cast<std::int32_t>(r.Dx()),
          .Height = static_cast<std::int32_t>(r.Dy())};
}

}  // namespace

wa::Handler RecognitionWing::HandlerFor(std::string_view call_id) {
  using namespace domain;
  if (call_id == kCallOcr) {
    return PureCall<ComputerUseOcrReq, ComputerUseOcrResp>(kCallOcr,
                                                           [this](const ComputerUseOcrReq& r) { return HandleOcr(r); });
  }
  if (call_id == kCallSetupOcr) {
    return OwnerCall<ComputerUseSetupOcrReq, ComputerUseSetupOcrResp>(
        kCallSetupOcr,
        [this](const wa::ContextPtr& c, const ComputerUseSetupOcrReq& r) { return HandleSetupOcr(c, r); });
  }
  return {};
}

Result<domain::ComputerUseOcrResp> RecognitionWing::HandleOcr(const domain::ComputerUseOcrReq& req) {
  Result<std::shared_ptr<cap::Capturer>> got = core_.Capturer();
  if (!got) return zb::Fail(got.error());
  cap::Capturer& backend = **got;
  const ScreenshotTarget target = MergeScreenshotTarget(req.Target ? &*req.Target : nullptr, "", 0, nullptr, "");

  cap::CaptureOptions options;
  options.DisplayID = target.Display;
  options.EncodeFormat = "raw";
  Result<cap::Frame> frame = CaptureTarget(backend, target, std::move(options));
  if (!frame) return zb::Fail(frame.error());

  Result<cap::OcrResult> read = backend.OCR(frame->RawPixels, frame->Bounds.Dx(), frame->Bounds.Dy(), req.Language);
  if (!read) return zb::Fail(read.error());
  domain::ComputerUseOcrResp resp;
  resp.Text = read->Text;
  resp.Engine = read->Engine;
  resp.CaptureBounds = ScreenRegion(frame->Bounds);
  const cap::Point origin = frame->Bounds.Min;
  for (const cap::OcrLine& line : read->Lines) {
    cap::Rectangle b = line.Bounds;
    b.Min.X += origin.X;
    b.Min.Y += origin.Y;
    b.Max.X += origin.X;
    b.Max.Y += origin.Y;
    resp.Lines.push_back(
        {.Text = line.Text, .Bounds = ScreenRegion(b), .Confidence = static_cast<float>(line.Confidence)});
  }
  return resp;
}

Result<domain::ComputerUseSetupOcrResp> RecognitionWing::HandleSetupOcr(const wa::ContextPtr& ctx,
                                                                        const domain::ComputerUseSetupOcrReq& req) {
  // An empty folder is the one beside the program, never the working
  // folder, which any caller's launch could have pointed elsewhere.
  const std::string folder = req.Dir.empty() ? cap::ocr::DefaultModelDir() : req.Dir;
  // The installer keeps only files that match their pinned digests, so a
  // folder somebody else filled is never taken as it is.
  cap::ocr::PaddleSetup setup = cap::ocr::EnsurePaddleModels(folder, req.Force);
  core_.ChangeSettings([&](OcrSnapshot& s) {
    s.LastSetupStatus = setup.Error ? "failed" : setup.Status;
    s.LastSetupAt = zb::Time::Now().FormatRFC3339();
    s.LastSetupFiles = setup.Paths;
  });
  if (!setup.Error) {
    cap::ocr::SetModelDir(folder);
    cap::ocr::ResetPaddle();
    const bool available = static_cast<bool>(cap::ocr::PaddleAvailable());
    core_.ChangeSettings([&](OcrSnapshot& s) {
      s.ModelDir = folder;
      s.PaddleAvailable = available;
    });
  }
  if (Status st = core_.Save(); !st)
    ctx->Logger()->Error("computeruse: save state failed", {"error", st.error().Text()});
  domain::ComputerUseSetupOcrResp resp{.Dir = folder, .Status = setup.Status, .Files = setup.Paths, .Error = {}};
  if (setup.Error) {
    resp.Status = "failed";
    resp.Error = setup.Error->Text();
  }
  return resp;
}

}  // namespace quillnest::computeruse
