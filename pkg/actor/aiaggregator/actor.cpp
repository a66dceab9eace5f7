#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/pool.h"

#include "pkg/actor/aiaggregator/units/request.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/aistats.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// The effect class of a call that spends the user's credit at a provider.
// The registry has no class of its own for it; "mutating" is the nearest:
// the call changes something the user holds, a role needs a grant to make
// it, and an agent still makes it unasked in the modes that let changes run.
constexpr std::string_view kEffectSpendsCredit = "mutating";

}  // namespace

wa::ActorPtr NewActor() { return std::make_shared<Actor>(); }

// The actor ---------------------------------------------------------------------

Actor::Actor() : Actor(NewBuiltinRegistry()) {}

Actor::Actor(llmclient::Registry protocols) : pool_(std::make_shared<Pool>(std::move(protocols))) {}

Actor::~Actor() = default;

Status Actor::OnStart(const wa::ContextPtr& ctx) { return pool_->Start(ctx); }

Status Actor::OnStop(const wa::ContextPtr& ctx) { return pool_->Stop(ctx); }

const std::string& Actor::ID() const { return pool_->ID(); }

std::string Actor::AggHealthKey() const { return pool_->AggHealthKey(); }

std::vector<CallableUnit> Actor::Units() const { return pool_->Units(); }

// The pool ----------------------------------------------------------------------

Pool::Pool(llmclient::Registry protocols) : Core(std::move(protocols)) { SetImages(images_); }

Pool::~Pool() = default;

Status Pool::Stop(const wa::ContextPtr& /*ctx*/) {
  Leave();
  return {};
}

wa::Handler Pool::HandlerFor(std::string_view call_id) {
  if (wa::Handler own = OwnHandlerFor(call_id)) return own;
  if (wa::Handler dispatch = dispatch_.HandlerFor(call_id)) return dispatch;
  if (wa::Handler oneshot = oneshot_.HandlerFor(call_id)) return oneshot;
  if (wa::Handler intent = intent_.HandlerFor(call_id)) return intent;
  if (wa::Handler status = status_.HandlerFor(call_id)) return status;
  if (wa::Handler media = media_.HandlerFor(call_id)) return media;
  return images_.HandlerFor(call_id);
}

// The configuration calls, which the core answers, and the health reset.
wa::Handler Pool::OwnHandlerFor(std::string_view call_id) {
  using P = const wa::PureContextPtr&;
  const std::shared_ptr<Core> self = shared_from_this();
  if (call_id == kCallConfigVersion) {
    return [self](P, domain::ConfigVersionPush p) { return self->HandleVersionPush(p.Version); };
  }
  if (call_id == kCallConfigPoll) {
    return [self](const wa::ContextPtr& c) -> Status {
      self->HandlePoll(c);
      return {};
    };
  }
  if (call_id == kCallConfigApply) {
    return [self](P, domain::AIManagerAggregatorResolveResp r) -> Status {
      (void)self->ApplyResolvedConfig(r);
      return {};
    };
  }
  // The health it concerns is process-wide and cleared by the manager.
  if (call_id == kCallProviderHealthReset) {
    return [](P, aimanager::ProviderHealthResetReq) -> Status { return {}; };
  }
  return {};
}

Status Pool::Start(const wa::ContextPtr& ctx) {
  if (Status st = Core::Start(ctx); !st) return st;
  const auto failed = [this](Error e) {
    Leave();
    return zb::Fail(std::move(e));
  };

  // The calls in registration order; each row's handler comes from the
  // wing that answers it.
  struct Entry {
    std::string_view call_id;
    std::string_view label;  // names the call in registration errors
    wa::Visibility visibility;
    wa::RegisterOptions options;
  };
  const wa::RegisterOption spends_credit = wa::WithEffect(std::string(kEffectSpendsCredit));
  const Entry entries[] = {
      {kCallConfigVersion, "config.version", wa::kVisibilityInternal, {}},
      {kCallConfigPoll, "config.poll", wa::kVisibilityInternal, {wa::WithLoop(std::string(kPollLoop))}},
      {kCallConfigApply, "config.apply", wa::kVisibilityInternal, {}},
      // The model calls spend the user's credit at the provider, which no
      // one gives back: not "none", so that a role needs the matrix's grant
      // of model use to make them.
      {kCallDispatch, "dispatch", wa::kVisibilityPublic, {wa::Streaming<domain::AggregatorChunk>(), spends_credit}},
      {kCallSummarize, "summarize", wa::kVisibilityPublic, {spends_credit}},
      {kCallProbeTokens, "probe_tokens", wa::kVisibilityPublic, {spends_credit}},
      {kCallIntent, "intent", wa::kVisibilityPublic, {spends_credit}},
      {kCallToolJudge, "tool_judge", wa::kVisibilityPublic, {spends_credit}},
      {kCallStatus, "status", wa::kVisibilityPublic, {wa::WithEffect("none")}},
      {kCallImageResolve, "image.resolve", wa::kVisibilityInternal, {}},
      {kCallVideoResolve, "video.resolve", wa::kVisibilityInternal, {}},
      {kCallImageRecognize, "image_recognize", wa::kVisibilityInternal, {}},
      {kCallProviderHealthReset, "provider.health_reset", wa::kVisibilityInternal, {}},
  };
  for (const Entry& e : entries) {
    wa::RegisterOptions options = e.options;
    options.push_back(wa::WithVisibility(e.visibility));
    if (Status st = ctx->Register(e.call_id, HandlerFor(e.call_id), options); !st) {
      return failed(zb::Wrapf(st.error(), "aiaggregator: register {}: {}", e.label, st.error().Text()));
    }
  }
  if (Status st = ctx->RegisterEventKind(kEventStatsRecord, domain::AIStatsRecord{},
                                         {wa::WithVisibility(wa::kVisibilityInternal)});
      !st) {
    return failed(zb::Wrapf(st.error(), "aiaggregator: register event kind aistats.record: {}", st.error().Text()));
  }
  if (Status st = ctx->After(kPollInterval, kCallConfigPoll, zs::Any()); !st) {
    ctx->Logger()->Error("aiaggregator: schedule first poll failed", {"error", st.error().Text()});
  }
  return {};
}

}  // namespace quillnest::aiaggregator
