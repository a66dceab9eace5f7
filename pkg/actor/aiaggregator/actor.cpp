#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/pool.h"

#include "pkg/actor/aiaggregator/units/request.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/aistats.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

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

Status Pool::Start(const wa::ContextPtr& ctx) {
  if (Status st = Core::Start(ctx); !st) return st;
  const auto failed = [this](Error e) {
    Leave();
    return zb::Fail(std::move(e));
  };

  const std::shared_ptr<Pool> self = std::static_pointer_cast<Pool>(shared_from_this());
  using P = const wa::PureContextPtr&;
  // Every request handler reads the configuration first.
  struct Entry {
    std::string_view call_id;
    std::string_view label;  // names the call in registration errors
    wa::Visibility visibility;
    wa::Handler handler;
    wa::RegisterOptions options;
  };
  const Entry entries[] = {
      {kCallConfigVersion,
       "config.version",
       wa::kVisibilityInternal,
       [self](P, domain::ConfigVersionPush p) { return self->HandleVersionPush(p.Version); },
       {}},
      {kCallConfigPoll,
       "config.poll",
       wa::kVisibilityInternal,
       [self](const wa::ContextPtr& c) -> Status {
         self->HandlePoll(c);
         return {};
       },
       {wa::WithLoop(std::string(kPollLoop))}},
      {kCallConfigApply,
       "config.apply",
       wa::kVisibilityInternal,
       [self](P, domain::AIManagerAggregatorResolveResp r) -> Status {
         (void)self->ApplyResolvedConfig(r);
         return {};
       },
       {}},
      {kCallDispatch,
       "dispatch",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r, wa::EmitterPtr em) -> Status {
         return self->dispatch_.HandleDispatch(c, std::move(r), em);
       },
       {wa::Streaming<domain::AggregatorChunk>()}},
      {kCallSummarize,
       "summarize",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
         // Answered when the provider's stream ends, so that a slow or
         // stalled provider holds no thread meanwhile.
         auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();
         if (!answer) return self->oneshot_.HandleSummarize(c->Lifecycle(), std::move(r));
         self->oneshot_.SummarizeAsync(c->Lifecycle(), std::move(r), std::move(answer));
         return domain::SummarizeResp{};  // not the answer: that comes later
       },
       {}},
      {kCallProbeTokens,
       "probe_tokens",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::ProbeTokensResp> {
         auto answer = wa::AnswerLaterAs<domain::ProbeTokensResp>();  // as summarize's
         if (!answer) return self->oneshot_.HandleProbeTokens(c->Lifecycle(), r);
         self->oneshot_.ProbeTokensAsync(c->Lifecycle(), r, std::move(answer));
         return domain::ProbeTokensResp{};
       },
       {}},
      {kCallIntent,
       "intent",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
         auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();  // as summarize's
         if (!answer) return self->intent_.HandleIntent(c, r);
         self->intent_.IntentAsync(c, r, std::move(answer));
         return domain::SummarizeResp{};
       },
       {}},
      {kCallToolJudge,
       "tool_judge",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
         auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();  // as summarize's
         if (!answer) return self->intent_.HandleIntent(c, r);
         self->intent_.IntentAsync(c, r, std::move(answer));
         return domain::SummarizeResp{};
       },
       {}},
      {kCallStatus,
       "status",
       wa::kVisibilityPublic,
       [self](P) { return self->status_.HandleStatus(); },
       {}},
      {kCallImageResolve,
       "image.resolve",
       wa::kVisibilityInternal,
       [self](P, domain::AIAggregatorImageResolveReq r) {
         return self->media_.ResolveMediaUnit(kImageMedia, r.Provider, r.Model);
       },
       {}},
      {kCallVideoResolve,
       "video.resolve",
       wa::kVisibilityInternal,
       [self](P, domain::AIAggregatorVideoResolveReq r) -> Result<domain::AIAggregatorVideoResolveResp> {
         Result<domain::AIAggregatorImageResolveResp> u =
             self->media_.ResolveMediaUnit(kVideoMedia, r.Provider, r.Model);
         if (!u) return zb::Fail(u.error());
         return domain::AIAggregatorVideoResolveResp{u->Model,     u->Endpoint,  u->ProviderName, u->Protocol,
                                                     u->AuthToken, u->UserAgent, u->Proxy};
       },
       {}},
      {kCallImageRecognize,
       "image_recognize",
       wa::kVisibilityInternal,
       [self](P c, domain::AIAggregatorImageRecognizeReq r) {
         return self->images_.HandleImageRecognize(c->Lifecycle(), std::move(r));
       },
       {}},
      // The health it concerns is process-wide and cleared by the manager.
      {kCallProviderHealthReset,
       "provider.health_reset",
       wa::kVisibilityInternal,
       [](P, aimanager::ProviderHealthResetReq) -> Status { return {}; },
       {}},
  };
  for (const Entry& e : entries) {
    wa::RegisterOptions options = e.options;
    options.push_back(wa::WithVisibility(e.visibility));
    if (Status st = ctx->Register(e.call_id, e.handler, options); !st) {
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
