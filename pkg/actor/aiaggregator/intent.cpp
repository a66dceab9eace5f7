// Intent and judgement calls: a trimmed copy of the caller's conversation
// goes to one unit at a near-zero temperature and the answer comes back at
// once. With the default instruction the model marks a short title, and
// reading stops as soon as the title is complete; with the caller's own
// instruction the answer text is returned as written, and an answer that
// holds nothing but the model's thinking is an error.
#include <fmt/format.h>

#include "pkg/actor/aiaggregator/actor.h"
#include "pkg/actor/aiaggregator/internal/pool.h"
#include "pkg/actor/aiaggregator/internal/provider_session.h"
#include "pkg/actor/aiaggregator/intent_extract.h"
#include "pkg/actor/aiaggregator/nested.h"
#include "pkg/actor/aiaggregator/reports.h"
#include "pkg/actor/aiaggregator/request.h"
#include "pkg/actor/aiaggregator/selection.h"
#include "pkg/actor/aiaggregator/wrap.h"
#include "pkg/actor/aimanager/secrets.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/errors.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/health.h"
#include "wendrel/actor/logger.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace lk = llmclient::kind;

namespace {

// HandleIntent works in two phases: it opens a stream from the first candidate that accepts the
// call, then reads that stream to an answer. Candidates come from ResolveIntentUnit for a pinned
// unit, followed by the order SelectIntentCandidates gives. Provider units are opened by
// TryIntentUnit and child pools through the nested dispatch, but both feed the same delta
// handling. Failing over is possible only while opening; once a stream is chosen, an error in it
// ends the call. This limit spans both phases.
constexpr std::chrono::seconds kIntentTimeout{30};
constexpr std::size_t kIntentMessages = 4;
constexpr double kIntentTemperature = 0.001;

}  // namespace

// Groups the units as plain, then reasoning, then child pools, keeping the PreferHealthy order
// inside each group. Healthy order R1, P1, N1, P2, with R1 reasoning and N1 a pool, becomes P1,
// P2, R1, N1.
Result<std::vector<CallableUnit>> Pool::SelectIntentCandidates() {
  const std::string self = AggHealthKey();
  const zb::Time now = Now();
  const std::vector<CallableUnit> ordered = PreferHealthy(ChatUnits(), llmclient::HealthSnapshot(), now);
  std::vector<CallableUnit> plain, reasoning, pools;
  for (const CallableUnit& u : ordered) {
    if (u.Nested()) {
      // Skipping the pool's own key keeps an intent call from being dispatched back into the same
      // pool.
      if (u.AggregatorID == self || !llmclient::IsAggregatorAvailable(u.AggregatorID, now)) continue;
      pools.push_back(u);
    } else if (!TokenPlanExhausted(u, now)) {
      (u.IsReasoning ? reasoning : plain).push_back(u);
    }
  }
  plain.insert(plain.end(), reasoning.begin(), reasoning.end());
  plain.insert(plain.end(), pools.begin(), pools.end());
  if (plain.empty()) return zb::Fail(zb::Error("no callable units available"));
  return plain;
}

// A unit configured in the pool is returned as found, with no health check here. Only the system
// pool goes on to resolve a unit on demand, and that one must be outside its disable window and
// available. The think level matters only on that second path.
Result<CallableUnit> Pool::ResolveIntentUnit(const std::string& model, const std::string& provider,
                                              const std::string& think_level) {
  const Error unavailable = zb::Errorf("unit {}/{} not available", provider, model);
  if (provider.empty() || model.empty()) return zb::Fail(unavailable);
  for (const CallableUnit& u : ChatUnits()) {
    if (u.Model == model && u.ProviderName == provider) return u;
  }
  if (AggHealthKey() != kSystemPoolKey) return zb::Fail(unavailable);
  Result<CallableUnit> u = ResolveOnDemandUnit(domain::ModelUnit{model, provider, think_level});
  if (!u) return zb::Fail(unavailable);
  const zb::Time now = Now();
  if (u->DisableUntil > 0 && now.UnixSeconds() < u->DisableUntil) {
    return zb::Fail(zb::Errorf("unit {}/{} is inside its daily disable window", provider, model));
  }
  if (UnitAvailable(llmclient::HealthSnapshot(), now, *u)) return u;
  return zb::Fail(unavailable);
}

// The gate slot is taken last, after the token, client and request are ready, so the earlier
// failures have nothing to give back. On success the caller owns both the stream and the slot.
Result<OpenStream> Pool::TryIntentUnit(const wc::ContextPtr& ctx, const CallableUnit& unit,
                                        const domain::SendSessionMessageReq& req) {
  Result<std::string> token = ResolveUnitToken(unit);
  if (!token) return zb::Fail(token.error());
  Result<llmclient::ClientPtr> client =
      llmclient::NewClient(&session_->Protocols(), unit.Protocol, unit.Endpoint, *token, unit.Proxy, 0);
  if (!client) return zb::Fail(client.error());
  CallableUnit plain = unit;
  // Thinking is turned off in two places, the unit's effort setting and the request's extra body,
  // on a copy so that the caller's unit stays as it was.
  plain.ReasoningEffort.clear();
  llmclient::Request request = BuildLLMRequest(plain, req);
  DisableThinkingExtraBody(request);
  Result<llmclient::ProviderGate::Release> release = llmclient::DefaultProviderGate().Acquire(ctx, unit.ProviderName);
  if (!release) return zb::Fail(WrapCause("provider gate", release.error()));
  Result<llmclient::StreamPtr> stream = (*client)->Stream(ctx, std::move(request));
  // No OpenStream leaves here to carry the slot, so a failed open has to release it on the spot.
  if (!stream) {
    (*release)();
    return zb::Fail(stream.error());
  }
  return OpenStream{std::move(*stream), std::move(*release)};
}

Result<domain::SummarizeResp> Pool::HandleIntent(const wa::PureContextPtr& hctx, const domain::SendSessionMessageReq& req) {
  EnsureConfigLoaded();
  if (req.Messages.empty()) return zb::Fail(zb::Errorf("{}: no messages provided for intent inference", kCallIntent));
  // A caller's own instruction gets the answer as written: markers and
  // reasoning are only read for the default title instruction, so that a
  // judgement is never taken from the model's thinking or from markers a
  // tool input happened to contain.
  const bool own_instruction = !req.System.empty();
  domain::SendSessionMessageReq ireq;
  ireq.System = own_instruction ? req.System : std::string(agentkit::AggregatorIntentPrompt);
  // Keeps the last messages: of 10, from is 6 and messages 6 to 9 are sent. With 4 or fewer, from
  // is 0, which also avoids wrapping the unsigned subtraction.
  const std::size_t from = req.Messages.size() > kIntentMessages ? req.Messages.size() - kIntentMessages : 0;
  ireq.Messages.assign(req.Messages.begin() + static_cast<std::ptrdiff_t>(from), req.Messages.end());
  ireq.Temperature = kIntentTemperature;

  // hctx may be null; the actor's own logger and lifecycle then stand in.
  const wa::LoggerPtr log = hctx ? hctx->Logger() : actor_ctx_->Logger();
  auto [ctx, cancel] = wc::WithTimeout(hctx ? hctx->Lifecycle() : lifecycle_, kIntentTimeout, Clock());
  const std::shared_ptr<void> end_ctx(nullptr, [c = cancel](void*) { c(); });

  const bool pinned = req.Unit && !req.Unit->Model.empty();
  std::vector<CallableUnit> candidates;
  if (pinned) {
    // A pin is a preference, not a demand: if it cannot be resolved, the list stays empty here and
    // the pool's usual order takes over.
    if (Result<CallableUnit> u = ResolveIntentUnit(req.Unit->Model, req.Unit->Provider, req.Unit->ThinkLevel)) {
      candidates.push_back(std::move(*u));
    }
  }
  if (Result<std::vector<CallableUnit>> selected = SelectIntentCandidates()) {
    for (CallableUnit& u : *selected) {
      // The pinned unit already stands first, so its second appearance is dropped and it is not
      // tried twice.
      if (!candidates.empty() && u.ID == candidates.front().ID) continue;
      candidates.push_back(std::move(u));
    }
  }
  if (candidates.empty()) return zb::Fail(zb::Errorf("{}: no callable units available", kCallIntent));

  StopRetryBudget budget;
  // Set whenever the loop runs out: the candidate list is not empty, and each failed pass either
  // returns or stores its error. The text built after the loop relies on this.
  std::optional<Error> last;
  OpenStream source;
  NestedStreamPtr nested;
  // Points into candidates, so that vector must not change from here on. Once it is set, exactly
  // one of source and nested holds the open stream.
  const CallableUnit* unit = nullptr;
  for (const CallableUnit& u : candidates) {
    Error err("");
    if (u.Nested()) {
      Result<NestedStreamPtr> n = TryDispatchNestedAggregator(hctx, ctx, u, ireq);
      if (n) {
        nested = std::move(*n);
        unit = &u;
        break;
      }
      err = n.error();
      // A child pool that reports itself exhausted is marked for kDisabledPoolMark, since
      // selection asks about its availability before listing it. Other child errors leave no mark.
      if (err.Is(ErrPoolExhausted)) llmclient::RegisterAggregatorUnavailableUntil(u.AggregatorID, Now().Add(kDisabledPoolMark));
    } else {
      Result<OpenStream> s = TryIntentUnit(ctx, u, ireq);
      if (s) {
        source = std::move(*s);
        unit = &u;
        break;
      }
      err = s.error();
      // Only provider units get their open failure applied to the unit; a child pool's errors are
      // not charged here.
      ApplyStreamOpenFailure(&u, &err, llmclient::ClassifyStreamOpenError(&err));
    }
    log->Warn("aiaggregator: intent stream open failed, trying next candidate",
              {"unit", u.ID, "provider", u.ProviderName, "aggregator", u.AggregatorID, "error",
               TruncateErrMessage(err.Text())});
    const llmclient::StreamOpenClassification c = llmclient::ClassifyStreamOpenError(&err);
    // The budget is consulted only for errors that do not call for failover. Once it declines, the
    // call ends with that error instead of trying the remaining candidates.
    if (!c.failover && !budget.Consume(c, err)) {
      return zb::Fail(WrapCause(fmt::format("{}: stream open", kCallIntent), err));
    }
    last = std::move(err);
  }
  // The error wraps ErrPoolExhausted, the same cause the nested branch above tests for, and
  // carries the last candidate's text for the reader.
  if (unit == nullptr) {
    return zb::Fail(Error::Wrap(
        fmt::format("{}: stream open: {}: {}", kCallIntent, last->Text(), ErrPoolExhausted.Text()), ErrPoolExhausted));
  }
  // Closed first, then the slot, then the child's call.
  const std::shared_ptr<void> end_source(nullptr, [&](void*) {
    // This guard is declared after source, nested and end_ctx, so it runs before any of them is
    // destroyed: the references it captures are still valid, and the context is cancelled only
    // after the stream is closed.
    if (source.stream) (void)source.stream->Close();
    if (source.release) std::exchange(source.release, nullptr)();
    if (nested) nested->Release();
  });
  log->Info("aiaggregator: intent inference",
            {"unit", unit->Model, "endpoint", aimanager::MaskURLSecrets(unit->Endpoint), "protocol", unit->Protocol,
             "provider", unit->ProviderName, "reasoning", unit->IsReasoning, "aggregator", unit->AggregatorID,
             "pinned", pinned});

  // One extractor serves the whole stream, because a title marker may be split across deltas.
  IntentExtractor extractor;
  std::string raw, reasoning, title;
  std::int64_t text_deltas = 0, reasoning_deltas = 0;
  bool complete = false;
  // Returns false when reading is to stop.
  const auto take = [&](std::string_view kind, const std::string& text) {
    if (kind == lk::kTextDelta) {
      raw += text;
      ++text_deltas;
      // A caller's own instruction has no end marker to look for, so its stream is read to the
      // end.
      if (own_instruction) return true;
      auto [done, t] = extractor.FeedText(text);
      if (done) {
        complete = true;
        title = std::move(t);
        return false;
      }
    } else if (kind == lk::kReasoningDelta) {
      reasoning += text;
      ++reasoning_deltas;
    }
    // Events of other kinds are ignored and do not stop the reading.
    return true;
  };
  if (source.stream) {
    while (std::optional<llmclient::Event> ev = source.stream->Events().Pop()) {
      if (ev->kind == lk::kError) {
        // An error event may come without an error attached; it is then reported as an unexpected
        // close.
        const Error err = ev->err ? *ev->err : llmclient::ErrStreamClosedUnexpectedly;
        ApplyStreamOpenFailure(unit, &err, llmclient::ClassifyStreamOpenError(&err));
        log->Warn("aiaggregator: intent stream error", {"unit", unit->Model, "endpoint",
                                                        aimanager::MaskURLSecrets(unit->Endpoint), "protocol",
                                                        unit->Protocol, "provider", unit->ProviderName, "error",
                                                        err.Text()});
        // Text collected so far is dropped; a partial answer is not returned.
        return zb::Fail(WrapCause(fmt::format("{}: stream", kCallIntent), err));
      }
      if (!take(ev->kind, ev->text)) break;
    }
  } else {
    for (;;) {
      Result<domain::AggregatorChunk> c = nested->Read();
      if (!c) {
        // End of file is the normal end of a child's stream; anything else is a failure.
        if (c.error().Is(zb::kEOF)) break;
        return zb::Fail(WrapCause(fmt::format("{}: nested stream", kCallIntent), c.error()));
      }
      if (!take(c->Kind, c->Text)) break;
    }
  }
  // A single text delta is enough to prevent the mark: 0 text and 12 reasoning deltas mark the
  // unit, 1 and 12 do not.
  if (text_deltas == 0 && reasoning_deltas > 0) MarkUnitReasoning(unit->ID);

  std::string text;
  if (own_instruction) {
    text = std::string(zb::TrimSpace(WithoutThinkBlocks(raw)));
  } else {
    if (complete) text = title;
    // A title can be complete and still empty, in which case the raw text is used as if no marker
    // had been found.
    if (text.empty()) {
      text = std::string(zb::TrimSpace(StripThinkTags(raw)));
      // Markers seen only inside a think block never make the title: the
      // words outside the blocks stand instead.
      if (text.find(kIntentOpen) != std::string::npos) {
        text = std::string(zb::TrimSpace(WithoutThinkBlocks(raw)));
      }
    }
    // The last resort for titles only: the reasoning is searched for a marked title, and failing
    // that its stripped text is used. Own instructions never reach this branch.
    if (text.empty() && reasoning_deltas > 0) {
      auto [done, t] = extractor.FeedText(reasoning);
      text = done && !t.empty() ? t : std::string(zb::TrimSpace(StripThinkTags(reasoning)));
    }
  }
  // Only titles are sanitized; a judgement keeps its wording apart from think blocks and outer
  // whitespace.
  text = own_instruction ? text : SanitizeIntentTitle(text);
  log->Info("aiaggregator: intent inference done",
            {"unit", unit->Model, "provider", unit->ProviderName, "textDeltas", text_deltas, "reasoningDeltas",
             reasoning_deltas, "textLen", static_cast<std::int64_t>(text.size()), "text", text});
  // Recorded before the check below, so a unit that only thought still counts as a success for its
  // provider's health.
  llmclient::RecordSuccess(unit->ProviderName, unit->Model);
  // The model thought but never answered. Its thinking is not the answer
  // (a reviewer's may well quote the word that approves), and an empty text
  // would read as one, so the caller is told there is none.
  if (own_instruction && text.empty() && (reasoning_deltas > 0 || !zb::TrimSpace(raw).empty())) {
    // Reached, for example, when raw holds nothing outside a think block: raw is not blank but
    // text is. With no text and no reasoning at all, the empty text is returned instead.
    return zb::Fail(zb::Error(std::string(kErrNoAnswerText)));
  }
  return domain::SummarizeResp{std::move(text)};
}

}  // namespace quillnest::aiaggregator
