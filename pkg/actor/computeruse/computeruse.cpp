// The computer-use actor: its lifecycle, the settings document, the shared
// backend, the registration of its calls with their gates, the capability
// report and the guards that turn a handler's exception into its error.
#include "pkg/actor/computeruse/computeruse.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/actor/computeruse/internal/capture/x11/x11.h"
#include "pkg/config/config.h"
#include "pkg/persist/errors.h"
#include "pkg/persist/unsaved.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::computeruse {

ZARVO_RECORD_DEFINE(OcrSnapshot, "computeruse",
                    ZARVO_FIELD(ModelDir, "ModelDir", R"(json:"modelDir,omitempty")"),
                    ZARVO_FIELD(LastSetupStatus, "LastSetupStatus", R"(json:"lastSetupStatus,omitempty")"),
                    ZARVO_FIELD(LastSetupAt, "LastSetupAt", R"(json:"lastSetupAt,omitempty")"),
                    ZARVO_FIELD(LastSetupFiles, "LastSetupFiles", R"(json:"lastSetupFiles,omitempty")"),
                    ZARVO_FIELD(PaddleAvailable, "PaddleAvailable", R"(json:"paddleAvailable")"),
                    ZARVO_FIELD(TesseractAvailable, "TesseractAvailable", R"(json:"tesseractAvailable")"));

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kStorePrefix = "computeruse";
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
      {kCallClipboardGet, {"computeruse.clipboard_read", "clipboard contents may hold user secrets (passwords, tokens)"}},
      {kCallClipboardGetRich,
       {"computeruse.clipboard_read", "clipboard contents may hold user secrets in any format (text/image/files/html)"}},
      {kCallClipboardSet, {"computeruse.clipboard_write", "overwrites the user's clipboard contents"}},
      {kCallClipboardSetRich,
       {"computeruse.clipboard_write", "overwrites the user's clipboard, including file-list payloads"}},
  };
  return gates;
}

std::string ShortName(std::string_view call_id) {
  constexpr std::string_view prefix = "computeruse.";
  if (call_id.starts_with(prefix)) call_id.remove_prefix(prefix.size());
  return std::string(call_id);
}

// The text of what was thrown.
std::string PanicValue(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

zb::Error Recovered(const wa::PureContextPtr& ctx, std::string_view log_message, const std::string& name,
                    const std::exception_ptr& e) {
  const std::string value = PanicValue(e);
  ctx->Logger()->Error(log_message,
                       {"callable", name, "panic", value, "stack", zarvo::diagnostics::CurrentStack()});
  return zb::Error(fmt::format("computeruse: {} panic recovered: {}", name, value));
}

// Runs a handler; what it throws is logged and answered as its error.
template <class Resp, class Fn>
Result<Resp> Guarded(const wa::PureContextPtr& ctx, const std::string& name, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return zb::Fail(Recovered(ctx, "computeruse: native panic recovered", name, std::current_exception()));
  }
}

// The calls that see or drive the desktop are for the signed-in user and
// the system's own callers, not for viewers.
Status RequireDesktopRole(const wa::PureContextPtr& ctx) {
  return policy::RequireOperatorOrInternal(ctx->Identity().Role.Text());
}

}  // namespace

Options OptionsFromConfig() {
  Options o;
  o.store = config::ActorStoreConfig(kStorePrefix);
  o.backend = []() -> Result<std::unique_ptr<cap::Capturer>> {
    static const bool registered = [] {
      cap::x11::Register();
      return true;
    }();
    (void)registered;
    return cap::New();
  };
  return o;
}

std::shared_ptr<wa::Actor> NewActor() { return std::make_shared<Actor>(OptionsFromConfig()); }

Actor::Actor(Options options) : options_(std::move(options)) {}
Actor::~Actor() = default;

Status Actor::OpenStore() {
  if (store_) return {};
  if (options_.opened) {
    store_ = options_.opened;
    return {};
  }
  Result<std::shared_ptr<persist::Persist>> opened = persist::New(options_.store);
  if (!opened) return zb::Fail(opened.error());
  store_ = std::move(*opened);
  return {};
}

Status Actor::Load() {
  if (Status st = OpenStore(); !st) return st;
  OcrSnapshot fresh;
  Status st = store_->Load(actor_id_, fresh);
  if (!st && !st.error().Is(persist::ErrStateNotExist)) return st;
  std::lock_guard lk(state_mu_);
  ocr_state_ = std::move(fresh);
  return {};
}

Status Actor::Save() {
  if (Status st = OpenStore(); !st) return st;
  OcrSnapshot state;
  {
    std::lock_guard lk(state_mu_);
    state = ocr_state_;
  }
  return store_->Save(actor_id_, state);
}

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  if (Status st = OpenStore(); !st) return st;
  actor_id_ = ctx->Self() ? ctx->Self()->ID().String() : std::string();
  if (Status st = Load(); !st) ctx->Logger()->Error("computeruse: load state failed", {"error", st.error().Text()});
  std::string model_dir;
  {
    std::lock_guard lk(state_mu_);
    model_dir = ocr_state_.ModelDir;
  }
  if (!model_dir.empty()) cap::ocr::SetModelDir(model_dir);
  // The settings may name a mirror of the recognition models; an address
  // given in the environment is more specific and wins.
  if (const std::string url = config::Get().OcrModelURL;
      !url.empty() && std::getenv(cap::ocr::kModelURLEnv) == nullptr) {
    cap::ocr::ModelSource source = cap::ocr::GetModelSource();
    source.BaseURL = url;
    cap::ocr::SetModelSource(std::move(source));
  }
  return {};
}

Status Actor::OnStart(const wa::ContextPtr& ctx) {
  if (Status st = Host::OnStart(ctx); !st) return st;
  ctx->Logger()->Info("computeruse: starting", {"id", actor_id_});
  if (Status st = ctx->RegisterLoop(kLoopSetup, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "computeruse: register loop {}: {}", kLoopSetup, st.error().Text()));
  }
  if (Status st = RegisterCalls(ctx); !st) return st;
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "computeruse: expose service: {}", st.error().Text()));
  }
  return {};
}

// A stateless call: the role check, then the handler, under the guard.
template <class Req, class Resp>
wa::Handler PureCall(std::string_view call_id, std::function<Result<Resp>(const Req&)> fn, bool check_role = true) {
  return [name = ShortName(call_id), fn = std::move(fn), check_role](const wa::PureContextPtr& c,
                                                                      Req req) -> Result<Resp> {
    return Guarded<Resp>(c, name, [&]() -> Result<Resp> {
      if (check_role) {
        if (Status ok = RequireDesktopRole(c); !ok) return zb::Fail(ok.error());
      }
      return fn(req);
    });
  };
}

// A stateful call, one at a time on its lane.
template <class Req, class Resp>
wa::Handler OwnerCall(std::string_view call_id, std::function<Result<Resp>(const wa::ContextPtr&, const Req&)> fn) {
  return [name = ShortName(call_id), fn = std::move(fn)](const wa::ContextPtr& c, Req req) -> Result<Resp> {
    return Guarded<Resp>(c, name, [&]() -> Result<Resp> {
      if (Status ok = RequireDesktopRole(c); !ok) return zb::Fail(ok.error());
      return fn(c, req);
    });
  };
}

// The streaming call: chunks already sent stay sent when it throws.
wa::Handler StreamCall(std::string_view call_id,
                       std::function<Status(const wa::PureContextPtr&, const domain::ComputerUseStreamReq&,
                                            const wa::EmitterPtr&)>
                           fn) {
  return [name = ShortName(call_id), fn = std::move(fn)](const wa::PureContextPtr& c, domain::ComputerUseStreamReq req,
                                                         wa::EmitterPtr out) -> Status {
    try {
      if (Status ok = RequireDesktopRole(c); !ok) return ok;
      return fn(c, req, out);
    } catch (...) {
      return zb::Fail(Recovered(c, "computeruse: native stream panic recovered", name, std::current_exception()));
    }
  };
}

Status Actor::RegisterCalls(const wa::ContextPtr& ctx) {
  struct Row {
    std::string_view call_id;
    wa::Handler handler;
    wa::Visibility visibility;
    std::string_view effect;
    std::string_view loop;  // empty: the mode's own lane
    std::string_view description;
    bool streaming = false;
  };
  using namespace domain;
  const Row rows[] = {
      {kCallScreenshot,
       OwnerCall<ComputerUseScreenshotReq, ComputerUseScreenshotResp>(
           kCallScreenshot, [this](const wa::ContextPtr&, const ComputerUseScreenshotReq& r) { return HandleScreenshot(r); }),
       wa::kVisibilityPublic, kEffectNone, "", "Capture a screenshot of the screen for LLM analysis"},
      {kCallListWindows,
       PureCall<ComputerUseListWindowsReq, ComputerUseWindowsResp>(
           kCallListWindows, [this](const ComputerUseListWindowsReq& r) { return HandleListWindows(r); }),
       wa::kVisibilityPublic, kEffectNone, "", "List top-level windows (with optional filters)"},
      {kCallListDisplays,
       PureCall<ComputerUseListDisplaysReq, ComputerUseDisplaysResp>(
           kCallListDisplays, [this](const ComputerUseListDisplaysReq&) { return HandleListDisplays(); }),
       wa::kVisibilityPublic, kEffectNone, "", "List connected displays"},
      {kCallListProcesses,
       PureCall<ComputerUseListProcessesReq, ComputerUseProcessesResp>(
           kCallListProcesses, [this](const ComputerUseListProcessesReq& r) { return HandleListProcesses(r); }),
       wa::kVisibilityPublic, kEffectNone, "", "List OS processes (optionally filtered by name/pid)"},
      {kCallGetWindowInfo,
       PureCall<ComputerUseGetWindowInfoReq, ComputerUseWindowInfoDetailed>(
           kCallGetWindowInfo, [this](const ComputerUseGetWindowInfoReq& r) { return HandleGetWindowInfo(r); }),
       wa::kVisibilityPublic, kEffectNone, "", "Return detailed info for one window"},
      {kCallCursorPosition,
       PureCall<ComputerUseCursorPositionReq, ComputerUseCursorPosResp>(
           kCallCursorPosition, [this](const ComputerUseCursorPositionReq&) { return HandleCursorPosition(); }),
       wa::kVisibilityPublic, kEffectNone, "", "Return the current cursor position"},
      {kCallListElements,
       PureCall<ComputerUseListElementsReq, ComputerUseListElementsResp>(
           kCallListElements, [this](const ComputerUseListElementsReq& r) { return HandleListElements(r); }),
       wa::kVisibilityPublic, kEffectNone, "", "Enumerate UI Automation elements under a window (or desktop)"},
      {kCallOcr,
       PureCall<ComputerUseOcrReq, ComputerUseOcrResp>(kCallOcr,
                                                       [this](const ComputerUseOcrReq& r) { return HandleOcr(r); }),
       wa::kVisibilityPublic, kEffectNone, "", "Run OCR over a screen region and return recognised text"},
      {kCallSetupOcr,
       OwnerCall<ComputerUseSetupOcrReq, ComputerUseSetupOcrResp>(
           kCallSetupOcr,
           [this](const wa::ContextPtr& c, const ComputerUseSetupOcrReq& r) { return HandleSetupOcr(c, r); }),
       wa::kVisibilityPublic, kEffectIrreversible, kLoopSetup,
       "Download or verify PaddleOCR model files and ONNX runtime for embedded OCR [dedicated computeruse_setup "
       "lane: writes durable OCR state]"},
      {kCallCapabilities,
       PureCall<ComputerUseCapabilitiesReq, ComputerUseCapabilitiesResp>(
           kCallCapabilities,
           [this](const ComputerUseCapabilitiesReq&) -> Result<ComputerUseCapabilitiesResp> {
             return HandleCapabilities();
           },
           /*check_role=*/false),
       wa::kVisibilityPublic, kEffectNone, "",
       "Report the platform capability matrix: which features, interact actions, OCR engines and gated callables "
       "are supported on this host"},
      {kCallInteract,
       OwnerCall<ComputerUseInteractReq, ComputerUseInteractResp>(
           kCallInteract,
           [this](const wa::ContextPtr& c, const ComputerUseInteractReq& r) { return HandleInteract(c, r); }),
       wa::kVisibilityInternal, kEffectIrreversible, "",
       "Perform mouse / keyboard / window actions on the computer [gated scope: computeruse.input_control]"},
      // Continuous capture goes further than one screenshot the user can
      // see asked for, so the permission layer asks before it starts.
      {kCallStream,
       StreamCall(kCallStream,
                  [this](const wa::PureContextPtr& c, const ComputerUseStreamReq& r, const wa::EmitterPtr& out) {
                    return HandleStream(c, r, out);
                  }),
       wa::kVisibilityInternal, kEffectIrreversible, "",
       "Continuous low-bandwidth tile-diff capture of a display/region/window [gated scope: "
       "computeruse.continuous_capture]",
       true},
      // Reading the clipboard may hand over secrets, so it is asked for like
      // a write: the permission layer asks before an agent's read.
      {kCallClipboardGet,
       PureCall<ComputerUseClipboardGetReq, ComputerUseClipboardGetResp>(
           kCallClipboardGet, [this](const ComputerUseClipboardGetReq&) { return HandleClipboardGet(); }),
       wa::kVisibilityInternal, kEffectIrreversible, "",
       "Read the system clipboard text [gated scope: computeruse.clipboard_read]"},
      {kCallClipboardSet,
       OwnerCall<ComputerUseClipboardSetReq, ComputerUseClipboardSetResp>(
           kCallClipboardSet,
           [this](const wa::ContextPtr&, const ComputerUseClipboardSetReq& r) { return HandleClipboardSet(r); }),
       wa::kVisibilityInternal, kEffectIrreversible, "",
       "Write text to the system clipboard [gated scope: computeruse.clipboard_write]"},
      {kCallClipboardGetRich,
       PureCall<ComputerUseClipboardRichGetReq, ComputerUseClipboardRichGetResp>(
           kCallClipboardGetRich, [this](const ComputerUseClipboardRichGetReq&) { return HandleClipboardGetRich(); }),
       wa::kVisibilityInternal, kEffectIrreversible, "",
       "Read the system clipboard in all available formats (text/image/files/html) [gated scope: "
       "computeruse.clipboard_read]"},
      {kCallClipboardSetRich,
       OwnerCall<ComputerUseClipboardRichSetReq, ComputerUseClipboardRichSetResp>(
           kCallClipboardSetRich,
           [this](const wa::ContextPtr&, const ComputerUseClipboardRichSetReq& r) { return HandleClipboardSetRich(r); }),
       wa::kVisibilityInternal, kEffectIrreversible, "",
       "Write a typed payload (image/files/html/text) to the system clipboard [gated scope: "
       "computeruse.clipboard_write]"},
  };
  for (const Row& row : rows) {
    wa::RegisterOptions options{wa::WithVisibility(row.visibility)};
    if (!row.loop.empty()) options.push_back(wa::WithLoop(std::string(row.loop)));
    if (row.streaming) options.push_back(wa::Streaming<domain::ComputerUseStreamChunk>());
    options.push_back(wa::WithEffect(std::string(row.effect)));
    options.push_back(wa::WithDescription(std::string(row.description)));
    if (Status st = ctx->Register(row.call_id, row.handler, options); !st) {
      return zb::Fail(
          zb::Wrapf(st.error(), "computeruse: register {}: {}", ShortName(row.call_id), st.error().Text()));
    }
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  Status result;
  try {
    std::lock_guard lk(mu_);
    if (cap_) {
      result = cap_->Close();
      cap_.reset();
    }
    // What the final save could not write is reported as the program exits.
    if (Status st = persist::NoteFinalSave(kServiceName, Save()); !st) {
      ctx->Logger()->Error("computeruse: save state failed", {"error", st.error().Text()});
      if (result) result = st;
    }
  } catch (...) {
    const std::string value = PanicValue(std::current_exception());
    ctx->Logger()->Error("computeruse: native close panic recovered",
                         {"panic", value, "stack", zarvo::diagnostics::CurrentStack()});
    {
      std::lock_guard lk(mu_);
      cap_.reset();
    }
    result = zb::Fail(fmt::format("computeruse: native close panic recovered: {}", value));
  }
  if (Status st = Host::OnStop(ctx); !st && result) result = st;
  return result;
}

Result<std::shared_ptr<cap::Capturer>> Actor::Capturer() {
  std::lock_guard lk(mu_);
  if (cap_) return cap_;
  Result<std::unique_ptr<cap::Capturer>> made = options_.backend ? options_.backend() : cap::New();
  if (!made) return zb::Fail(zb::Wrapf(made.error(), "computeruse: init capturer: {}", made.error().Text()));
  cap_ = std::shared_ptr<cap::Capturer>(std::move(*made));
  return cap_;
}

domain::ComputerUseCapabilitiesResp Actor::HandleCapabilities() {
  domain::ComputerUseCapabilitiesResp resp;
  resp.Platform = std::string(kPlatform);
  resp.Backend = std::string(kBackendUnavailable);
  Result<std::shared_ptr<cap::Capturer>> backend = Capturer();
  if (!backend) {
    resp.Items.push_back({.Key = "backend.init",
                          .Supported = false,
                          .Scope = {},
                          .Detail = fmt::format("capture backend unavailable: {}", backend.error().Text())});
  } else {
    cap::CapabilitySet set = (*backend)->Capabilities();
    resp.Backend = set.Backend;
    for (cap::Capability& c : set.Items) {
      resp.Items.push_back({.Key = std::move(c.Key), .Supported = c.Supported, .Scope = {}, .Detail = std::move(c.Detail)});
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
