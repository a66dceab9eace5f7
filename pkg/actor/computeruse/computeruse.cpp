// The computer-use actor: its lifecycle, the settings document, the shared
// backend, the registration of its calls with their gates, the capability
// report and the guards that turn a handler's exception into its error.
#include "pkg/actor/computeruse/computeruse.h"

#include <algorithm>
#include <exception>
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

Status Actor::RegisterCalls(const wa::ContextPtr& ctx) {
  auto reg = [&](std::string_view call_id, wa::Handler handler, wa::Visibility visibility, std::string_view effect,
                 std::string_view description) -> Status {
    const wa::RegisterOptions options{wa::WithVisibility(visibility), wa::WithEffect(std::string(effect)),
                                      wa::WithDescription(std::string(description))};
    if (Status st = ctx->Register(call_id, std::move(handler), options); !st) {
      return zb::Fail(
          zb::Wrapf(st.error(), "computeruse: register {}: {}", ShortName(call_id), st.error().Text()));
    }
    return {};
  };
  const std::string screenshot = ShortName(kCallScreenshot);
  if (Status st = reg(
          kCallScreenshot,
          [this, screenshot](const wa::ContextPtr& c, domain::ComputerUseScreenshotReq req) {
            return Guarded<domain::ComputerUseScreenshotResp>(c, screenshot, [&] {
              if (Status ok = RequireDesktopRole(c); !ok) return Result<domain::ComputerUseScreenshotResp>(
                  zb::Fail(ok.error()));
              return HandleScreenshot(req);
            });
          },
          wa::kVisibilityPublic, kEffectNone, "Capture a screenshot of the screen for LLM analysis");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallListWindows,
          [this, name = ShortName(kCallListWindows)](const wa::PureContextPtr& c, domain::ComputerUseListWindowsReq req) {
            return Guarded<domain::ComputerUseWindowsResp>(c, name, [&]() -> Result<domain::ComputerUseWindowsResp> {
              if (Status ok = RequireDesktopRole(c); !ok) return zb::Fail(ok.error());
              return HandleListWindows(req);
            });
          },
          wa::kVisibilityPublic, kEffectNone, "List top-level windows (with optional filters)");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallListDisplays,
          [this, name = ShortName(kCallListDisplays)](const wa::PureContextPtr& c, domain::ComputerUseListDisplaysReq) {
            return Guarded<domain::ComputerUseDisplaysResp>(c, name, [&]() -> Result<domain::ComputerUseDisplaysResp> {
              if (Status ok = RequireDesktopRole(c); !ok) return zb::Fail(ok.error());
              return HandleListDisplays();
            });
          },
          wa::kVisibilityPublic, kEffectNone, "List connected displays");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallListProcesses,
          [this, name = ShortName(kCallListProcesses)](const wa::PureContextPtr& c,
                                                       domain::ComputerUseListProcessesReq req) {
            return Guarded<domain::ComputerUseProcessesResp>(c, name,
                                                             [&]() -> Result<domain::ComputerUseProcessesResp> {
                                                               if (Status ok = RequireDesktopRole(c); !ok) {
                                                                 return zb::Fail(ok.error());
                                                               }
                                                               return HandleListProcesses(req);
                                                             });
          },
          wa::kVisibilityPublic, kEffectNone, "List OS processes (optionally filtered by name/pid)");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallGetWindowInfo,
          [this, name = ShortName(kCallGetWindowInfo)](const wa::PureContextPtr& c,
                                                       domain::ComputerUseGetWindowInfoReq req) {
            return Guarded<domain::ComputerUseWindowInfoDetailed>(
                c, name, [&]() -> Result<domain::ComputerUseWindowInfoDetailed> {
                  if (Status ok = RequireDesktopRole(c); !ok) return zb::Fail(ok.error());
                  return HandleGetWindowInfo(req);
                });
          },
          wa::kVisibilityPublic, kEffectNone, "Return detailed info for one window");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallCursorPosition,
          [this, name = ShortName(kCallCursorPosition)](const wa::PureContextPtr& c,
                                                        domain::ComputerUseCursorPositionReq) {
            return Guarded<domain::ComputerUseCursorPosResp>(c, name, [&]() -> Result<domain::ComputerUseCursorPosResp> {
              if (Status ok = RequireDesktopRole(c); !ok) return zb::Fail(ok.error());
              return HandleCursorPosition();
            });
          },
          wa::kVisibilityPublic, kEffectNone, "Return the current cursor position");
      !st) {
    return st;
  }
  if (Status st = reg(
          kCallCapabilities,
          [this, name = ShortName(kCallCapabilities)](const wa::PureContextPtr& c, domain::ComputerUseCapabilitiesReq) {
            return Guarded<domain::ComputerUseCapabilitiesResp>(
                c, name, [&]() -> Result<domain::ComputerUseCapabilitiesResp> { return HandleCapabilities(); });
          },
          wa::kVisibilityPublic, kEffectNone,
          "Report the platform capability matrix: which features, interact actions, OCR engines and gated callables "
          "are supported on this host");
      !st) {
    return st;
  }
  const std::string interact = ShortName(kCallInteract);
  if (Status st = reg(
          kCallInteract,
          [this, interact](const wa::ContextPtr& c, domain::ComputerUseInteractReq req) {
            return Guarded<domain::ComputerUseInteractResp>(c, interact,
                                                            [&]() -> Result<domain::ComputerUseInteractResp> {
                                                              if (Status ok = RequireDesktopRole(c); !ok) {
                                                                return zb::Fail(ok.error());
                                                              }
                                                              return HandleInteract(c, req);
                                                            });
          },
          wa::kVisibilityInternal, kEffectIrreversible,
          "Perform mouse / keyboard / window actions on the computer [gated scope: computeruse.input_control]");
      !st) {
    return st;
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
    if (Status st = Save(); !st) {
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
