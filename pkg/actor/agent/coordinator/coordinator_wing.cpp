// The coordinator's wing: its guidance store and profiles, what it takes
// from the glasses link, and what it shows there.
#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>

#include "pkg/actor/agent/coordinator/coordinator_wing.h"

#include "pkg/actor/agent/coordinator/glass_event.h"
#include "pkg/actor/agent/coordinator/guidance.h"
#include "pkg/actor/agent/coordinator/wearable.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/names.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/actor/agent/core/start_turn.h"
#include "pkg/actor/agent/session/agent_chat.h"
#include "pkg/domain/turn_lifecycle.h"
#include "pkg/persist/persist.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kErrScheduleStartTurn = "schedule start_turn: {}";

}  // namespace

// Only keeps the opener and the folder; nothing is opened until OpenGuidance.
CoordinatorWing::CoordinatorWing(AgentCore& core, GuidanceStoreOpener open_guidance_store, std::string actor_data_dir)
    : core_(core), open_guidance_store_(std::move(open_guidance_store)), actor_data_dir_(std::move(actor_data_dir)) {}

// Defined here because the header only declares CoordinatorGuidance, and the unique_ptr needs the
// complete type to delete it.
CoordinatorWing::~CoordinatorWing() = default;

zb::Status CoordinatorWing::OpenGuidance() {
  // A repeated call succeeds without opening a second store. After a failure guidance_ is still
  // null, so another call would try again.
  if (guidance_) return {};
  zb::Result<std::shared_ptr<persist::Persist>> store =
      open_guidance_store_ ? open_guidance_store_()
                           : persist::New(persist::PersistConfig{.Backend = {},
                                                                 .DataDir = actor_data_dir_,
                                                                 .Prefix = std::string(kGuidanceStoreName),
                                                                 .Endpoint = {},
                                                                 .Database = {},
                                                                 .CredentialRef = {},
                                                                 .TunnelRef = {}});
  // An opener that succeeds with a null pointer counts as a failure too. It has no error to read,
  // so "no store" stands in as the cause.
  if (!store || !*store) {
    const zb::Error cause = store ? zb::Error("no store") : store.error();
    return zb::Fail(zb::Error::Wrap(fmt::format(fmt::runtime(kErrOpenGuidanceStore), cause.Text()), cause));
  }
  guidance_ = std::make_unique<CoordinatorGuidance>(std::move(*store), core_.Clock());
  return {};
}

zb::Status CoordinatorWing::StartInputTurn(const wa::ContextPtr& ctx, std::string_view text, std::string_view meta,
                                           std::string_view call) {
  domain::TurnInput input;
  input.Text = std::string(text);
  input.Meta = std::string(meta);
  // The turn goes into the session first, because the save writes the session's document. `made`
  // keeps what is needed to undo it.
  const session::HeadUserTurn made = session::MakeUserTurnAtHead(core_.Session(), input);
  if (zb::Status saved = core_.SaveDocument(ctx); !saved) {
    // A refused save undoes the turn, then its step, and only then takes a snapshot, so readers of
    // the new snapshot see neither.
    session::WithdrawUserTurnAtHead(core_.Session(), made);
    core_.Storage().TakeBackSteps({made.made.step});
    core_.TakeSnapshot();
    return zb::Fail(ChangeNotSaved(call, saved.error()));
  }
  // Announced only after the save, so nobody hears of a turn that is then withdrawn.
  session::AnnounceUserTurn(ctx, core_.Session(), made.made);
  core_.TakeSnapshot();
  // Set before the notice below, so that the workspace status is sent with the turn already
  // running.
  core_.Session().SetLiveState(domain::kTurnRunning);
  core_.NotifyWorkspaceStatus(ctx);
  if (zb::Status st = ScheduleStart(ctx, core_.Session(), input, made.answer_name); !st) {
    return zb::Fail(zb::Error::Wrap(fmt::format(kErrScheduleStartTurn, st.error().Text()), st.error()));
  }
  return {};
}

wa::Handler CoordinatorWing::HandlerFor(std::string_view call_id) {
  // The guidance rows are offered first, and only once the store is open; before that their calls
  // find no handler here. The handlers below capture `this`, so the wing must outlive them.
  if (guidance_) {
    if (wa::Handler h = guidance_->HandlerFor(call_id)) return h;
  }
  if (call_id == kCallCoordinatorWearableNotify) {
    return [this](wa::PureContextPtr ctx, domain::CoordinatorWearableNotifyReq req) {
      return WearableNotify(ctx, core_.Clock(), kCallCoordinatorWearableNotify, req);
    };
  }
  if (call_id == kCallCoordinatorWearableCall) {
    return [this](wa::PureContextPtr ctx, domain::CoordinatorWearableCallReq req) {
      return WearableCall(ctx, core_.Clock(), req);
    };
  }
  if (call_id == kCallCoordinatorLifecycleNotify) {
    // Nobody waits for a notice: its failure is only the call's.
    return [this](wa::ContextPtr ctx, domain::CoordinatorWearableNotifyReq req) -> zb::Status {
      // The same work as a wearable notice, but errors carry this call's name and the reply is
      // dropped.
      zb::Result<domain::CoordinatorWearableNotifyResp> resp =
          WearableNotify(ctx, core_.Clock(), kCallCoordinatorLifecycleNotify, req);
      if (!resp) return zb::Fail(resp.error());
      return {};
    };
  }
  if (call_id == kCallCoordinatorIngestGlassTranscript) {
    return [this](wa::ContextPtr ctx, domain::GlassTranscript req) -> zb::Status {
      // The transcript is checked first, and a refused one never reaches this callback. It borrows
      // `ctx` by reference, so it must run before IngestGlassTranscript returns.
      return IngestGlassTranscript(req, [&](std::string_view text, std::string_view meta) {
        return StartInputTurn(ctx, text, meta, kPrefixCoordinatorIngestGlassTranscript);
      });
    };
  }
  if (call_id == kCallCoordinatorIngestGlassEvent) {
    return [this](wa::ContextPtr ctx, domain::GlassEventDeliverReq req) {
      return IngestGlassEvent(ctx, core_.Clock(), req);
    };
  }
  // An empty handler means that the call is not one of this wing's.
  return {};
}

}  // namespace quillnest::agent
