// The computer-use actor: the wings it is made of over its core, and its
// lifecycle (the settings loaded at start and saved at stop, the backend
// closed at stop).
#include "pkg/actor/computeruse/computeruse.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/computeruse/clipboard/clipboard_wing.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/interact/interact_wing.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/actor/computeruse/internal/capture/x11/x11.h"
#include "pkg/actor/computeruse/listings/listings_wing.h"
#include "pkg/actor/computeruse/recognition/recognition_wing.h"
#include "pkg/actor/computeruse/screenshot/screenshot_wing.h"
#include "pkg/actor/computeruse/stream/stream_wing.h"
#include "pkg/config/config.h"
#include "pkg/persist/unsaved.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "zarvo/diagnostics/stack.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace wa = wendrel::actor;
namespace cap = internal::capture;
using zb::Result;
using zb::Status;

namespace {

constexpr std::string_view kStorePrefix = "computeruse";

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

Actor::Actor(Options options)
    : core_(std::move(options.store), std::move(options.opened), std::move(options.backend)),
      screenshot_(std::make_unique<ScreenshotWing>(core_)),
      recognition_(std::make_unique<RecognitionWing>(core_)),
      interact_(std::make_unique<InteractWing>(core_)),
      stream_(std::make_unique<StreamWing>(core_)),
      clipboard_(std::make_unique<ClipboardWing>(core_)),
      listings_(std::make_unique<ListingsWing>(core_)) {}

Actor::~Actor() = default;

Status Actor::Load() { return core_.Load(); }

Status Actor::Save() { return core_.Save(); }

Status Actor::OnInit(const wa::ContextPtr& ctx) {
  if (Status st = core_.OpenStore(); !st) return st;
  core_.SetActorID(ctx->Self() ? ctx->Self()->ID().String() : std::string());
  // Starting on empty settings would write over them at the first change:
  // the service stays up failed, each call answering the cause.
  if (Status st = core_.Load(); !st) {
    ctx->Logger()->Error("computeruse: load state failed", {"error", st.error().Text()});
    return ctx->MarkFailed(st.error());
  }
  const std::string model_dir = core_.Settings().ModelDir;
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
  ctx->Logger()->Info("computeruse: starting", {"id", core_.ActorID()});
  if (Status st = ctx->RegisterLoop(kLoopSetup, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "computeruse: register loop {}: {}", kLoopSetup, st.error().Text()));
  }
  if (Status st = RegisterCalls(ctx); !st) return st;
  if (Status st = ctx->RegisterDomain(kServiceName).Expose(); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "computeruse: expose service: {}", st.error().Text()));
  }
  return {};
}

Status Actor::OnStop(const wa::ContextPtr& ctx) {
  Status result;
  try {
    result = core_.CloseBackend();
    // What the final save could not write is reported as the program exits;
    // a document that could not be read has nothing of this run to keep.
    if (Status st = core_.Unreadable() ? Status{} : persist::NoteFinalSave(kServiceName, Save()); !st) {
      ctx->Logger()->Error("computeruse: save state failed", {"error", st.error().Text()});
      if (result) result = st;
    }
  } catch (...) {
    const std::string value = PanicValue(std::current_exception());
    ctx->Logger()->Error("computeruse: native close panic recovered",
                         {"panic", value, "stack", zarvo::diagnostics::CurrentStack()});
    core_.DropBackend();
    result = zb::Fail(fmt::format("computeruse: native close panic recovered: {}", value));
  }
  if (Status st = Host::OnStop(ctx); !st && result) result = st;
  return result;
}

}  // namespace quillnest::computeruse
