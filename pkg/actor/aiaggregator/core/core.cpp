// The pool actor's core: its start, the configuration sync with the
// manager, the callable units, requests and strategies.
#include "pkg/actor/aiaggregator/core/core.h"

#include <map>
#include <optional>

#include "pkg/actor/aiaggregator/core/pool_config.h"
#include "pkg/actor/aiaggregator/core/provider_session.h"
#include "pkg/actor/aiaggregator/core/reply.h"
#include "pkg/actor/aiaggregator/core/unit_selector.h"
#include "pkg/actor/aiaggregator/strategy/strategy_smart.h"
#include "pkg/actor/aiaggregator/strategy/strategy_standard.h"
#include "pkg/actor/aiaggregator/units/request.h"
#include "pkg/actor/aimanager/api.h"
#include "pkg/domain/handed_messages.h"
#include "pkg/llmclient/health.h"
#include "pkg/util/idle_trim.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Allocated once and never freed, so the reference stays valid even for code that runs during
// static destruction.
const Error& ErrPoolExhausted = *new Error("aiaggregator: pool exhausted, no failover candidates");

// The core ----------------------------------------------------------------------

Core::Core(llmclient::Registry protocols)
    : config_(std::make_unique<PoolConfig>()),
      selector_(std::make_unique<UnitSelector>(
          *config_, [this](const domain::ModelUnit& unit) { return ResolveOnDemandUnit(unit); },
          [this] { return Now(); })),
      session_(std::make_unique<ProviderSession>(std::move(protocols))),
      memos_(std::make_shared<ConversationMemos>()),
      memos_release_(std::make_shared<util::IdleTrim::Subscription>(
          util::IdleTrim::Process().OnIdle([memos = std::weak_ptr(memos_)] {
            // The subscription holds the memos weakly, so it does not prolong their life. Locking
            // the pointer keeps them alive for the length of Clear, and a callback that comes
            // after they are gone does nothing.
            if (auto held = memos.lock()) held->Clear();
          }))) {}

// Defined here because the header only forward-declares PoolConfig and UnitSelector, and a
// unique_ptr needs the complete type to destroy what it holds.
Core::~Core() = default;

// Before Start there is no actor clock, so the real clock stands in. This lets Now() be called at
// any point in the core's life.
wc::Clock& Core::Clock() const { return clock_ ? *clock_ : wc::RealClock(); }

// Later steps build on earlier ones: the session is bound before its manager is read, and the
// clock and lifecycle are taken before they are handed to the session and the refresher. A failed
// loop registration returns before `started_` is set, before messages are accepted and before the
// refresher is joined.
Status Core::Start(const wa::ContextPtr& ctx) {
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
  // ApplyResolvedConfig exposes the system service only once this is set; by then `actor_ctx_`,
  // which it uses without a null test, is in place.
  started_ = true;
  // The dispatch handler puts back the messages a caller of this process
  // left beside its request (dispatch.cpp), until the pool leaves.
  domain::HandedMessages::Process().Accept(id_);
  // Statistics and provider usage feed the smart strategy, assignment
  // counts the standard one; they are kept for every pool of the manager
  // whatever its strategy, and joined before any call can build one.
  shared_ = SharedRefresher::Join(manager ? manager->ID().String() : std::string(), clock_,
                                  SharedRefresher::Member{.ctx = ctx, .manager = manager, .lifecycle = lifecycle_});
  // From here on the shared caches replace the pool's private ones. ResolveStrategy copies these
  // pointers into the strategy it builds, so a strategy built earlier would go on reading the
  // private caches.
  stats_cache_ = shared_->Stats();
  assignment_cache_ = shared_->Assignments();
  return {};
}

// Also works after an incomplete start. If Start never ran, the id is empty and there is nothing
// to refuse; if it stopped at the loop registration, the id is set but `shared_` is still null, so
// only the first step runs.
void Core::Leave() {
  if (!id_.empty()) domain::HandedMessages::Process().Refuse(id_);
  if (shared_) shared_->Leave();
}

// Configuration sync -----------------------------------------------------------

std::string Core::AggHealthKey() const { return config_->HealthKey(); }

// Fails only when the call or the decoding fails. A configuration dropped for its lower revision
// still counts as success, since the pool already holds a newer one.
Status Core::ResolveConfig() {
  Result<zs::Any> v =
      session_->CallManager(aimanager::kCallAggregatorResolve, domain::AIManagerAggregatorResolveReq{id_});
  if (!v) return zb::Fail(zb::Wrapf(v.error(), "resolve: call failed: {}", v.error().Text()));
  Result<domain::AIManagerAggregatorResolveResp> config = DecodeValue<domain::AIManagerAggregatorResolveResp>(*v);
  if (!config) return zb::Fail(zb::Wrapf(config.error(), "resolve: decode: {}", config.error().Text()));
  (void)ApplyResolvedConfig(*config);
  return {};
}

bool Core::ApplyResolvedConfig(const domain::AIManagerAggregatorResolveResp& config) {
  // Built before the apply and dropped again when it changes nothing the
  // strategy depends on.
  std::optional<std::string> applied = config_->Apply(config, ResolveStrategy(NormalizeStrategyName(config.Strategy)));
  // An empty optional means the configuration was dropped, so neither the disabled mark nor the
  // exposure below may act on it.
  if (!applied) return false;
  const std::string& key = *applied;
  // The mark expires by itself after kDisabledPoolMark. A configuration of unchanged revision is
  // applied again, so each poll that finds the pool still disabled extends it. The system pool is
  // exempt, and an empty key would name no pool to mark.
  if (config.Disabled && !key.empty() && key != kSystemPoolKey) {
    llmclient::RegisterAggregatorUnavailableUntil(key, Now().Add(kDisabledPoolMark));
  }
  if (key == kSystemPoolKey && started_) {
    // Every poll can bring the system pool's configuration here again, so the flag limits the
    // exposure to one run in the core's life.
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

// The version is stored only after a successful read. With local version 7, a push of 8 whose read
// fails leaves 7 in place here, so another push of 8 tries again instead of being taken for known.
// The test is for inequality, so a lower number also causes a read; ApplyResolvedConfig then
// decides by revision.
Status Core::HandleVersionPush(std::int64_t version) {
  if (version == config_->LocalVersion()) return {};
  if (Status st = ResolveConfig(); !st) return st;
  config_->SetLocalVersion(version);
  return {};
}

// The next poll is scheduled whether or not this read succeeded, so a manager that is briefly out
// of reach does not end the syncing. The interval runs from the end of the read, and old memos are
// swept even when the read fails.
void Core::HandlePoll(const wa::ContextPtr& ctx) {
  memos_->Sweep(Now());
  if (Status st = ResolveConfig(); !st) {
    ctx->Logger()->Error("poll: resolve config failed", {"error", st.error().Text()});
  }
  if (Status st = ctx->After(kPollInterval, kCallConfigPoll, zs::Any()); !st) {
    ctx->Logger()->Error("poll: schedule next failed", {"error", st.error().Text()});
  }
}

void Core::EnsureConfigLoaded() {
  const auto present = [this] { return config_->Present(); };
  if (present()) return;
  std::lock_guard load(config_load_mu_);
  // Tested again under the lock: of several first requests that all found nothing, one reads while
  // the others wait, and those then find the configuration here and leave without a call of their
  // own.
  if (present()) return;
  if (Status st = ResolveConfig(); !st && actor_ctx_) {
    actor_ctx_->Logger()->Warn("aiaggregator: lazy config load failed", {"error", st.error().Text()});
  }
}

std::vector<CallableUnit> Core::Units() const { return config_->Units(); }

std::int64_t Core::LocalVersion() const { return config_->LocalVersion(); }

std::string Core::Name() const { return config_->Name(); }

bool Core::Disabled() const { return config_->Disabled(); }

// Callable units -----------------------------------------------------------------

std::vector<CallableUnit> Core::ChatUnits() const { return config_->ChatUnits(Now()); }

// The constructor hands this method to the selector as a callback, which is how the selector can
// resolve a unit through the manager without knowing the core or the session.
Result<CallableUnit> Core::ResolveOnDemandUnit(const domain::ModelUnit& unit) {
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
  // The reply counts as "not found" only if both fields are empty. A reply with a protocol but no
  // endpoint, or the reverse, still yields a unit.
  if (r->Endpoint.empty() && r->Protocol.empty()) {
    return zb::Fail(zb::Errorf("on-demand resolve {}/{}: not found", unit.Provider, unit.Model));
  }
  return UnitOnDemand(unit.Provider, unit.Model, *r);
}

Result<CallableUnit> Core::SelectOnDemandUnit(const domain::ModelUnit& unit, bool pinned) {
  return selector_->SelectOnDemand(unit, pinned);
}

Result<std::string> Core::ResolveUnitToken(const CallableUnit& unit) { return session_->ResolveUnitToken(unit); }

void Core::ReportProviderSuccess(const std::string& provider) { session_->ReportProviderSuccess(provider); }

// Requests -------------------------------------------------------------------------

llmclient::Request Core::BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req) const {
  return BuildLLMRequest(unit, req, req.Messages);
}

llmclient::Request Core::BuildLLMRequest(const CallableUnit& unit, const domain::SendSessionMessageReq& req,
                                         domain::MessageView messages) const {
  // A text-only unit never sees an image: descriptions come from the cache,
  // the rest become placeholders.
  if (UnitNeedsImageSubstitution(unit) && RequestHasImageBlocks(messages)) {
    // `described` is a named local because the call below takes a view of its messages. That view
    // must replace the caller's `messages`; passing the original on would bring the images back.
    const domain::SendSessionMessageReq described = images_->SubstituteImagesFromCache(WithMessages(req, messages));
    return BuildConversationRequest(unit, described, described.Messages, session_->Protocols(), session_->NativeTools(),
                                    *memos_, Now());
  }
  return BuildConversationRequest(unit, req, messages, session_->Protocols(), session_->NativeTools(), *memos_, Now());
}

// A key must hold "::" with text on both sides, and anything else is ignored silently. "p::m" is
// marked; "pm" is refused by the separator test whatever the split makes of it.
void Core::MarkUnitReasoning(std::string_view unit_key) {
  const auto [provider, model] = llmclient::SplitUnitKey(unit_key);
  if (provider.empty() || model.empty() || unit_key.find("::") == std::string_view::npos) return;
  config_->MarkReasoning(unit_key);
}

// Strategies ---------------------------------------------------------------------

StrategyPtr Core::ResolveStrategy(std::string_view name) {
  // ApplyResolvedConfig passes a name that is already normalized; doing it again here lets other
  // callers pass a raw one.
  const std::string n = NormalizeStrategyName(name);
  if (n == "smart" || n == "latency-aware" || n == "latency_aware") {
    auto s = std::make_shared<SmartStrategy>();
    // The callbacks capture the cache pointer and not `this`, so a strategy still in use elsewhere
    // does not depend on the core being alive.
    const std::shared_ptr<StatsCache> cache = stats_cache_;
    s->StatsProvider = [cache](const std::vector<aistatsquery::Key>& keys) {
      // One snapshot answers all the keys, so the units are compared on figures from the same
      // moment.
      const std::map<aistatsquery::Key, aistatsquery::Stats> snap = cache->Snapshot();
      std::map<aistatsquery::Key, aistatsquery::Stats> out;
      for (const aistatsquery::Key& k : keys) {
        if (auto it = snap.find(k); it != snap.end()) {
          out[k] = it->second;
        } else {
          // A key without statistics still gets an entry, with its names filled in and the rest at
          // defaults. Asked for two keys of which the cache knows one, the strategy gets two
          // entries back and need not handle a missing one.
          auto [provider, model] = aistatsquery::Split(k);
          out[k] = aistatsquery::Stats{.Provider = provider, .Model = model};
        }
      }
      return out;
    };
    s->ProviderUsageProvider = [cache](const std::string& provider) { return cache->ProviderUsage(provider); };
    // Copied for the same reason as the cache; if the strategy was built before Start the copy is
    // null, and the callback falls back to the system time.
    const wa::ClockPtr clock = clock_;
    s->Now = [clock] { return clock ? clock->Now() : zb::Time::Now(); };
    return s;
  }
  if (n == "standard" || n == "sticky") {
    const std::shared_ptr<AssignmentCache> cache = assignment_cache_;
    return std::make_shared<StandardStrategy>([cache](const std::string& p) { return cache->Count(p); }, Clock());
  }
  // Names other than the two groups above need none of the shared caches and go to the general
  // factory.
  return NewStrategy(n);
}

StrategyPtr Core::CurrentStrategy() const { return config_->Strategy(); }

}  // namespace quillnest::aiaggregator
