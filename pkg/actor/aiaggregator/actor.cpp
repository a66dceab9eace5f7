#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/internal/pool.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/actor/aiaggregator/internal/pool_config.h"
#include "pkg/actor/aiaggregator/internal/provider_session.h"
#include "pkg/actor/aiaggregator/internal/unit_selector.h"
#include "pkg/actor/aiaggregator/reply.h"
#include "pkg/actor/aiaggregator/request.h"
#include "pkg/actor/aiaggregator/strategy_smart.h"
#include "pkg/actor/aiaggregator/strategy_standard.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/gen/aigen_part2.h"
#include "pkg/domain/gen/aistats.h"
#include "pkg/llmclient/health.h"
#include "wendrel/actor/answer_later.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/emitter.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/options.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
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

Pool::Pool(llmclient::Registry protocols)
    : config_(std::make_unique<PoolConfig>()),
      selector_(std::make_unique<UnitSelector>(
          *config_, [this](const domain::ModelUnit& unit) { return ResolveOnDemandUnit(unit); },
          [this] { return Now(); })),
      session_(std::make_unique<ProviderSession>(std::move(protocols))) {}

Pool::~Pool() = default;

wc::Clock& Pool::Clock() const { return clock_ ? *clock_ : wc::RealClock(); }

Status Pool::Stop(const wa::ContextPtr& /*ctx*/) {
  if (shared_) shared_->Leave();
  return {};
}

Status Pool::Start(const wa::ContextPtr& ctx) {
  id_ = ctx->Self()->ID().String();
  // AggHealthKey reads the id from any thread, also while the pool starts.
  config_->SetSelfID(id_);
  clock_ = ctx->Clock();
  lifecycle_ = ctx->Lifecycle();
  actor_ctx_ = ctx;
  ctx->Logger()->Info("aiaggregator: starting", {"id", id_});
  session_->Bind({.actor_ctx = ctx, .manager = ctx->Parent(), .lifecycle = lifecycle_, .clock = clock_});
  const wa::RefPtr& manager = session_->Manager();
  (void)ctx->RegisterDomain(kServiceName);
  if (Status st = ctx->RegisterLoop(kPollLoop, wa::kStateful); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "aiaggregator: register poll loop: {}", st.error().Text()));
  }
  started_ = true;
  // Statistics and provider usage feed the smart strategy, assignment
  // counts the standard one; they are kept for every pool of the manager
  // whatever its strategy, and joined before any call can build one.
  shared_ = SharedRefresher::Join(manager ? manager->ID().String() : std::string(), clock_,
                                  SharedRefresher::Member{.ctx = ctx, .manager = manager, .lifecycle = lifecycle_});
  stats_cache_ = shared_->Stats();
  assignment_cache_ = shared_->Assignments();
  const auto failed = [this](Error e) {
    shared_->Leave();
    return zb::Fail(std::move(e));
  };

  const std::shared_ptr<Pool> self = shared_from_this();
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
         return self->HandleDispatch(c, std::move(r), em);
       },
       {wa::Streaming<domain::AggregatorChunk>()}},
      {kCallSummarize,
       "summarize",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
         // Answered when the provider's stream ends, so that a slow or
         // stalled provider holds no thread meanwhile.
         auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();
         if (!answer) return self->HandleSummarize(c->Lifecycle(), std::move(r));
         self->SummarizeAsync(c->Lifecycle(), std::move(r), std::move(answer));
         return domain::SummarizeResp{};  // not the answer: that comes later
       },
       {}},
      {kCallProbeTokens,
       "probe_tokens",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::ProbeTokensResp> {
         auto answer = wa::AnswerLaterAs<domain::ProbeTokensResp>();  // as summarize's
         if (!answer) return self->HandleProbeTokens(c->Lifecycle(), r);
         self->ProbeTokensAsync(c->Lifecycle(), r, std::move(answer));
         return domain::ProbeTokensResp{};
       },
       {}},
      {kCallIntent,
       "intent",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
         auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();  // as summarize's
         if (!answer) return self->HandleIntent(c, r);
         self->IntentAsync(c, r, std::move(answer));
         return domain::SummarizeResp{};
       },
       {}},
      {kCallToolJudge,
       "tool_judge",
       wa::kVisibilityPublic,
       [self](P c, domain::SendSessionMessageReq r) -> Result<domain::SummarizeResp> {
         auto answer = wa::AnswerLaterAs<domain::SummarizeResp>();  // as summarize's
         if (!answer) return self->HandleIntent(c, r);
         self->IntentAsync(c, r, std::move(answer));
         return domain::SummarizeResp{};
       },
       {}},
      {kCallStatus,
       "status",
       wa::kVisibilityPublic,
       [self](P) { return self->HandleStatus(); },
       {}},
      {kCallImageResolve,
       "image.resolve",
       wa::kVisibilityInternal,
       [self](P, domain::AIAggregatorImageResolveReq r) {
         return self->ResolveMediaUnit(kImageMedia, r.Provider, r.Model);
       },
       {}},
      {kCallVideoResolve,
       "video.resolve",
       wa::kVisibilityInternal,
       [self](P, domain::AIAggregatorVideoResolveReq r) -> Result<domain::AIAggregatorVideoResolveResp> {
         Result<domain::AIAggregatorImageResolveResp> u = self->ResolveMediaUnit(kVideoMedia, r.Provider, r.Model);
         if (!u) return zb::Fail(u.error());
         return domain::AIAggregatorVideoResolveResp{u->Model,     u->Endpoint,  u->ProviderName, u->Protocol,
                                                     u->AuthToken, u->UserAgent, u->Proxy};
       },
       {}},
      {kCallImageRecognize,
       "image_recognize",
       wa::kVisibilityInternal,
       [self](P c, domain::AIAggregatorImageRecognizeReq r) {
         return self->HandleImageRecognize(c->Lifecycle(), std::move(r));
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

// Configuration sync -----------------------------------------------------------

std::string Pool::AggHealthKey() const { return config_->HealthKey(); }

Status Pool::ResolveConfig() {
  Result<zs::Any> v =
      session_->CallManager(aimanager::kCallAggregatorResolve, domain::AIManagerAggregatorResolveReq{id_});
  if (!v) return zb::Fail(zb::Wrapf(v.error(), "resolve: call failed: {}", v.error().Text()));
  Result<domain::AIManagerAggregatorResolveResp> config = DecodeValue<domain::AIManagerAggregatorResolveResp>(*v);
  if (!config) return zb::Fail(zb::Wrapf(config.error(), "resolve: decode: {}", config.error().Text()));
  (void)ApplyResolvedConfig(*config);
  return {};
}

bool Pool::ApplyResolvedConfig(const domain::AIManagerAggregatorResolveResp& config) {
  // Built before the apply and dropped again when it changes nothing the
  // strategy depends on.
  std::optional<std::string> applied = config_->Apply(config, ResolveStrategy(NormalizeStrategyName(config.Strategy)));
  if (!applied) return false;
  const std::string& key = *applied;
  if (config.Disabled && !key.empty() && key != kSystemPoolKey) {
    llmclient::RegisterAggregatorUnavailableUntil(key, Now().Add(kDisabledPoolMark));
  }
  if (key == kSystemPoolKey && started_) {
    std::call_once(expose_once_, [this] {
      if (Status st = actor_ctx_->RegisterDomain(kServiceName).Expose(); !st) {
        actor_ctx_->Logger()->Error("aiaggregator: expose system service failed", {"error", st.error().Text()});
      } else {
        actor_ctx_->Logger()->Info("aiaggregator: exposed system service");
      }
    });
  }
  return true;
}

Status Pool::HandleVersionPush(std::int64_t version) {
  if (version == config_->LocalVersion()) return {};
  if (Status st = ResolveConfig(); !st) return st;
  config_->SetLocalVersion(version);
  return {};
}

void Pool::HandlePoll(const wa::ContextPtr& ctx) {
  if (Status st = ResolveConfig(); !st) {
    ctx->Logger()->Error("poll: resolve config failed", {"error", st.error().Text()});
  }
  if (Status st = ctx->After(kPollInterval, kCallConfigPoll, zs::Any()); !st) {
    ctx->Logger()->Error("poll: schedule next failed", {"error", st.error().Text()});
  }
}

void Pool::EnsureConfigLoaded() {
  const auto present = [this] { return config_->Present(); };
  if (present()) return;
  std::lock_guard load(config_load_mu_);
  if (present()) return;
  if (Status st = ResolveConfig(); !st && actor_ctx_) {
    actor_ctx_->Logger()->Warn("aiaggregator: lazy config load failed", {"error", st.error().Text()});
  }
}

std::vector<CallableUnit> Pool::Units() const { return config_->Units(); }

std::int64_t Pool::LocalVersion() const { return config_->LocalVersion(); }

std::string Pool::Name() const { return config_->Name(); }

bool Pool::Disabled() const { return config_->Disabled(); }

// Callable units -----------------------------------------------------------------

std::vector<CallableUnit> Pool::ChatUnits() const { return config_->ChatUnits(Now()); }

Result<CallableUnit> Pool::ResolveOnDemandUnit(const domain::ModelUnit& unit) {
  if (unit.Provider.empty() || unit.Model.empty()) {
    return zb::Fail(zb::Error("on-demand resolve requires both provider and model"));
  }
  const auto failed = [&](const zb::Error& e) {
    return zb::Fail(zb::Wrapf(e, "on-demand resolve {}/{}: {}", unit.Provider, unit.Model, e.Text()));
  };
  Result<zs::Any> v = session_->CallManager(aimanager::kCallProviderResolveModel,
                                  domain::AIManagerProviderResolveModelReq{unit.Provider, unit.Model});
  if (!v) return failed(v.error());
  Result<domain::AIManagerProviderResolveModelResp> r = DecodeValue<domain::AIManagerProviderResolveModelResp>(*v);
  if (!r) return failed(r.error());
  if (r->Endpoint.empty() && r->Protocol.empty()) {
    return zb::Fail(zb::Errorf("on-demand resolve {}/{}: not found", unit.Provider, unit.Model));
  }
  return UnitOnDemand(unit.Provider, unit.Model, *r);
}

Result<CallableUnit> Pool::SelectOnDemandUnit(const domain::ModelUnit& unit, bool pinned) {
  return selector_->SelectOnDemand(unit, pinned);
}

Result<std::string> Pool::ResolveUnitToken(const CallableUnit& unit) { return session_->ResolveUnitToken(unit); }

void Pool::ReportProviderSuccess(const std::string& provider) { session_->ReportProviderSuccess(provider); }

// Requests -------------------------------------------------------------------------

llmclient::Request Pool::BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req) const {
  // A text-only unit never sees an image: descriptions come from the cache,
  // the rest become placeholders.
  if (UnitNeedsImageSubstitution(unit) && RequestHasImageBlocks(req)) {
    return aiaggregator::BuildLLMRequest(unit, SubstituteImagesFromCache(req), session_->Protocols(), session_->NativeTools());
  }
  return aiaggregator::BuildLLMRequest(unit, req, session_->Protocols(), session_->NativeTools());
}

void Pool::MarkUnitReasoning(std::string_view unit_key) {
  const auto [provider, model] = llmclient::SplitUnitKey(unit_key);
  if (provider.empty() || model.empty() || unit_key.find("::") == std::string_view::npos) return;
  config_->MarkReasoning(unit_key);
}

// Strategies ---------------------------------------------------------------------

StrategyPtr Pool::ResolveStrategy(std::string_view name) {
  const std::string n = NormalizeStrategyName(name);
  if (n == "smart" || n == "latency-aware" || n == "latency_aware") {
    auto s = std::make_shared<SmartStrategy>();
    const std::shared_ptr<StatsCache> cache = stats_cache_;
    s->StatsProvider = [cache](const std::vector<aistatsquery::Key>& keys) {
      const std::map<aistatsquery::Key, aistatsquery::Stats> snap = cache->Snapshot();
      std::map<aistatsquery::Key, aistatsquery::Stats> out;
      for (const aistatsquery::Key& k : keys) {
        if (auto it = snap.find(k); it != snap.end()) {
          out[k] = it->second;
        } else {
          auto [provider, model] = aistatsquery::Split(k);
          out[k] = aistatsquery::Stats{.Provider = provider, .Model = model};
        }
      }
      return out;
    };
    s->ProviderUsageProvider = [cache](const std::string& provider) { return cache->ProviderUsage(provider); };
    const wa::ClockPtr clock = clock_;
    s->Now = [clock] { return clock ? clock->Now() : zb::Time::Now(); };
    return s;
  }
  if (n == "standard" || n == "sticky") {
    const std::shared_ptr<AssignmentCache> cache = assignment_cache_;
    return std::make_shared<StandardStrategy>([cache](const std::string& p) { return cache->Count(p); }, Clock());
  }
  return NewStrategy(n);
}

StrategyPtr Pool::CurrentStrategy() const { return config_->Strategy(); }

}  // namespace quillnest::aiaggregator
