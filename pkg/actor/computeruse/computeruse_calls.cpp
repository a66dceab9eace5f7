// The computer-use actor's call table: every call with its visibility,
// effect, lane and description, its handler asked of the wing that owns it,
// the scopes the invasive calls are gated by, and the capability report.
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/actor/computeruse/clipboard/clipboard_wing.h"
#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/interact/interact_wing.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/actor/computeruse/listings/listings_wing.h"
#include "pkg/actor/computeruse/recognition/recognition_wing.h"
#include "pkg/actor/computeruse/screenshot/screenshot_wing.h"
#include "pkg/actor/computeruse/stream/stream_wing.h"
#include "wendrel/actor/options.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kBackendUnavailable = "unavailable";
constexpr std::string_view kEffectNone = "none";
constexpr std::string_view kEffectIrreversible = "irreversible";

constexpr std::string_view kPaddleDetail =
    "embedded PaddleOCR engine over ONNX Runtime; its models are installed through computeruse.setup_ocr";
constexpr std::string_view kTesseractDetail = "external tesseract CLI on PATH";

// A call that needs a scope granted before an agent may use it. The actor
// declares and reports the scopes; the calls are registered irreversible,
// so the permission layer asks the user before each agent call.
struct Gate {
  std::string_view scope;
  std::string_view reason;
};

const std::map<std::string_view, Gate>& Gates() {
  static const std::map<std::string_view, Gate> gates{
      {kCallInteract,
       {"computeruse.input_control", "drives the real mouse/keyboard and can close or move arbitrary windows"}},
      {kCallStream,
       {"computeruse.continuous_capture",
        "continuously captures screen contents beyond a single user-initiated screenshot"}},
      {kCallClipboardGet,
       {"computeruse.clipboard_read", "clipboard contents may hold user secrets (passwords, tokens)"}},
      {kCallClipboardGetRich,
       {"computeruse.clipboard_read",
        "clipboard contents may hold user secrets in any format (text/image/files/html)"}},
      {kCallClipboardSet, {"computeruse.clipboard_write", "overwrites the user's clipboard contents"}},
      {kCallClipboardSetRich,
       {"computeruse.clipboard_write", "overwrites the user's clipboard, including file-list payloads"}},
  };
  return gates;
}

}  // namespace

wa::Handler Actor::HandlerFor(std::string_view call_id) {
  if (call_id == kCallCapabilities) {
    // The report says why the backend is missing, so it answers every
    // caller.
    return PureCall<domain::ComputerUseCapabilitiesReq, domain::ComputerUseCapabilitiesResp>(
        kCallCapabilities,
        [this](const domain::ComputerUseCapabilitiesReq&) -> Result<domain::ComputerUseCapabilitiesResp> {
          return HandleCapabilities();
        },
        /*check_role=*/false);
  }
  if (wa::Handler h = screenshot_->HandlerFor(call_id)) return h;
  if (wa::Handler h = listings_->HandlerFor(call_id)) return h;
  if (wa::Handler h = recognition_->HandlerFor(call_id)) return h;
  if (wa::Handler h = interact_->HandlerFor(call_id)) return h;
  if (wa::Handler h = stream_->HandlerFor(call_id)) return h;
  if (wa::Handler h = clipboard_->HandlerFor(call_id)) return h;
  return {};
}

Status Actor::RegisterCalls(const wa::ContextPtr& ctx) {
  struct Row {
    std::string_view call_id;
    wa::Visibility visibility;
    std::string_view effect;
    std::string_view loop;  // empty: the mode's own lane
    std::string_view description;
    bool streaming = false;
  };
  const Row rows[] = {
      {kCallScreenshot, wa::kVisibilityPublic, kEffectNone, "", "Capture a screenshot of the screen for LLM analysis"},
      {kCallListWindows, wa::kVisibilityPublic, kEffectNone, "", "List top-level windows (with optional filters)"},
      {kCallListDisplays, wa::kVisibilityPublic, kEffectNone, "", "List connected displays"},
      {kCallListProcesses, wa::kVisibilityPublic, kEffectNone, "",
       "List OS processes (optionally filtered by name/pid)"},
      {kCallGetWindowInfo, wa::kVisibilityPublic, kEffectNone, "", "Return detailed info for one window"},
      {kCallCursorPosition, wa::kVisibilityPublic, kEffectNone, "", "Return the current cursor position"},
      {kCallListElements, wa::kVisibilityPublic, kEffectNone, "",
       "Enumerate UI Automation elements under a window (or desktop)"},
      {kCallOcr, wa::kVisibilityPublic, kEffectNone, "", "Run OCR over a screen region and return recognised text"},
      {kCallSetupOcr, wa::kVisibilityPublic, kEffectIrreversible, kLoopSetup,
       "Download or verify PaddleOCR model files and ONNX runtime for embedded OCR [dedicated computeruse_setup "
       "lane: writes durable OCR state]"},
      {kCallCapabilities, wa::kVisibilityPublic, kEffectNone, "",
       "Report the platform capability matrix: which features, interact actions, OCR engines and gated callables "
       "are supported on this host"},
      {kCallInteract, wa::kVisibilityInternal, kEffectIrreversible, "",
       "Perform mouse / keyboard / window actions on the computer [gated scope: computeruse.input_control]"},
      // Continuous capture goes further than one screenshot the user can
      // see asked for, so the permission layer asks before it starts.
      {kCallStream, wa::kVisibilityInternal, kEffectIrreversible, "",
       "Continuous low-bandwidth tile-diff capture of a display/region/window [gated scope: "
       "computeruse.continuous_capture]",
       true},
      // Reading the clipboard may hand over secrets, so it is asked for like
      // a write: the permission layer asks before an agent's read.
      {kCallClipboardGet, wa::kVisibilityInternal, kEffectIrreversible, "",
       "Read the system clipboard text [gated scope: computeruse.clipboard_read]"},
      {kCallClipboardSet, wa::kVisibilityInternal, kEffectIrreversible, "",
       "Write text to the system clipboard [gated scope: computeruse.clipboard_write]"},
      {kCallClipboardGetRich, wa::kVisibilityInternal, kEffectIrreversible, "",
       "Read the system clipboard in all available formats (text/image/files/html) [gated scope: "
       "computeruse.clipboard_read]"},
      {kCallClipboardSetRich, wa::kVisibilityInternal, kEffectIrreversible, "",
       "Write a typed payload (image/files/html/text) to the system clipboard [gated scope: "
       "computeruse.clipboard_write]"},
  };
  for (const Row& row : rows) {
    wa::Handler handler = HandlerFor(row.call_id);
    if (!handler) return zb::Fail(fmt::format("computeruse: register {}: no wing answers it", ShortName(row.call_id)));
    wa::RegisterOptions options{wa::WithVisibility(row.visibility)};
    if (!row.loop.empty()) options.push_back(wa::WithLoop(std::string(row.loop)));
    if (row.streaming) options.push_back(wa::Streaming<domain::ComputerUseStreamChunk>());
    options.push_back(wa::WithEffect(std::string(row.effect)));
    options.push_back(wa::WithDescription(std::string(row.description)));
    if (Status st = ctx->Register(row.call_id, handler, options); !st) {
      return zb::Fail(zb::Wrapf(st.error(), "computeruse: register {}: {}", ShortName(row.call_id), st.error().Text()));
    }
  }
  return {};
}

domain::ComputerUseCapabilitiesResp Actor::HandleCapabilities() {
  domain::ComputerUseCapabilitiesResp resp;
  resp.Platform = std::string(kPlatform);
  resp.Backend = std::string(kBackendUnavailable);
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) {
    resp.Items.push_back({.Key = "backend.init",
                          .Supported = false,
                          .Scope = {},
                          .Detail = fmt::format("capture backend unavailable: {}", backend.error().Text())});
  } else {
    cap::CapabilitySet set = (*backend)->Capabilities();
    resp.Backend = set.Backend;
    for (cap::Capability& c : set.Items) {
      resp.Items.push_back(
          {.Key = std::move(c.Key), .Supported = c.Supported, .Scope = {}, .Detail = std::move(c.Detail)});
    }
  }
  resp.Items.push_back({.Key = "ocr.paddle",
                        .Supported = static_cast<bool>(cap::ocr::PaddleAvailable()),
                        .Scope = {},
                        .Detail = std::string(kPaddleDetail)});
  resp.Items.push_back({.Key = "ocr.tesseract",
                        .Supported = static_cast<bool>(cap::ocr::TesseractAvailable()),
                        .Scope = {},
                        .Detail = std::string(kTesseractDetail)});
  // The map is ordered by call id, which is the report's order.
  for (const auto& [call_id, gate] : Gates()) {
    resp.Items.push_back({.Key = "callable." + std::string(call_id),
                          .Supported = true,
                          .Scope = std::string(gate.scope),
                          .Detail = std::string(gate.reason)});
  }
  return resp;
}

}  // namespace quillnest::computeruse
