// Image recognition: a vision-capable unit of the pool describes an image,
// or the call goes to the pool the request or the user's vision binding
// names. Units that refuse the image are marked text-only and passed over.
// No usage record is kept.
#include <fmt/format.h>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/pool_config.h"
#include "pkg/actor/aiaggregator/core/reply.h"
#include "pkg/actor/aiaggregator/core/wrap.h"
#include "pkg/actor/aiaggregator/images/images.h"
#include "pkg/actor/aiaggregator/images/images_wing.h"
#include "pkg/actor/aiaggregator/nested/nested_wing.h"
#include "pkg/actor/aiaggregator/oneshot/oneshot_wing.h"
#include "pkg/actor/aiaggregator/strategy/selection.h"
#include "pkg/llmclient/classify.h"
#include "pkg/llmclient/event_queue.h"
#include "pkg/llmclient/health.h"
#include "pkg/llmclient/openai.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/logger.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// A recognition request enters through HandlerFor and reaches HandleImageRecognize, which first
// settles where it runs: in another pool, through RecognizeViaChildAggregator, or here. A local
// run builds one user message from the image and the prompt, then loops: SelectVisionUnit picks a
// unit, the core opens its stream and the one-shot wing reads the text. The loop and the selection
// share the set of tried unit IDs, so each pass takes a unit not used before in this call. Both
// routes run under this limit, measured on the core's clock.
constexpr std::chrono::seconds kRecognitionTimeout{180};

}  // namespace

// The result starts with a space so that it can be appended straight to an error text: provider
// "p" and model "m" give " matching pin p/m", and no pin gives an empty string.
std::string PinSuffix(std::string_view provider, std::string_view model) {
  if (!provider.empty() && !model.empty()) return fmt::format(" matching pin {}/{}", provider, model);
  if (!provider.empty()) return fmt::format(" matching pin provider {}", provider);
  if (!model.empty()) return fmt::format(" matching pin model {}", model);
  return "";
}

// Filters in two stages so that the error tells the cases apart: first what the configuration, the
// pin and the tried set rule out, then what health rules out. An empty provider or model places no
// limit on that field.
Result<CallableUnit> ImagesWing::SelectVisionUnit(const std::set<std::string>& tried, std::string_view provider,
                                                  std::string_view model) {
  std::vector<CallableUnit> collected;
  const zb::Time now = core_.Now();
  {
    for (const CallableUnit& u : core_.Config().Units()) {
      if (!u.Modality.empty() && u.Modality != "chat") continue;
      // A DisableUntil of 0 means no window. With 1000, the unit is skipped at second 999 and
      // eligible again at 1000.
      if (u.Disabled || (u.DisableUntil > 0 && now.UnixSeconds() < u.DisableUntil)) continue;
      // Child pools are not picked here; they are reached only by name, through
      // RecognizeViaChildAggregator.
      if (u.Nested() || tried.contains(u.ID)) continue;
      if (!provider.empty() && u.ProviderName != provider) continue;
      if (!model.empty() && u.Model != model) continue;
      if (core_.Config().RefusesImages(u.Key()) || llmclient::ModelLacksVision(u.Model)) continue;
      collected.push_back(u);
    }
  }
  const std::string suffix = PinSuffix(provider, model);
  // Also reached once the tried set holds every unit that would match, so this is how a call that
  // has rotated through all of them ends.
  if (collected.empty()) {
    return zb::Fail(zb::Errorf(
        "no vision-capable units available{} — add a vision model (e.g. gpt-4o / gemini flash / qwen-vl) to the "
        "aggregator pool",
        suffix));
  }
  std::vector<CallableUnit> available = FilterAvailableUnits(collected, llmclient::HealthSnapshot(), now);
  if (available.empty()) return zb::Fail(zb::Errorf("all vision-capable units are cooling down or disabled{}", suffix));
  return available.front();
}

// The request is forwarded with its Aggregator field still set; a pool running
// HandleImageRecognize serves it locally when that name is its own key.
Result<domain::AIAggregatorImageRecognizeResp> ImagesWing::RecognizeViaChildAggregator(
    const wc::ContextPtr& parent, domain::AIAggregatorImageRecognizeReq req) {
  Result<wa::RefPtr> child = nested_.ResolveChildAggregatorRef(req.Aggregator);
  if (!child) return zb::Fail(WrapCause(kCallImageRecognize, child.error()));
  const std::string head = fmt::format("{}: aggregator {}", kCallImageRecognize, zb::Quote(req.Aggregator));
  auto [ctx, cancel] = wc::WithTimeout(parent ? parent : core_.Lifecycle(), kRecognitionTimeout, core_.Clock());
  // A shared_ptr runs its deleter even when it holds null, so the context is cancelled on every
  // return path; a unique_ptr would skip it.
  const std::shared_ptr<void> end_ctx(nullptr, [c = cancel](void*) { c(); });
  Result<wa::CallPtr> call = (*child)->Invoke(ctx, kCallImageRecognize, req);
  if (!call) return zb::Fail(WrapCause(head, call.error()));
  // The call is closed before the result is looked at, so the failure path closes it too.
  Result<zs::Any> v = (*call)->Final(ctx);
  (void)(*call)->Close();
  if (!v) return zb::Fail(WrapCause(head, v.error()));
  Result<domain::AIAggregatorImageRecognizeResp> out = DecodeValue<domain::AIAggregatorImageRecognizeResp>(*v);
  if (!out) return zb::Fail(WrapCause(head, out.error()));
  return out;
}

Result<domain::AIAggregatorImageRecognizeResp> ImagesWing::HandleImageRecognize(
    const wc::ContextPtr& call, domain::AIAggregatorImageRecognizeReq req) {
  core_.EnsureConfigLoaded();
  const std::string self = core_.AggHealthKey();
  // A request naming this pool's own key counts as local, which keeps the pool from invoking
  // itself.
  if (!req.Aggregator.empty() && req.Aggregator != self) return RecognizeViaChildAggregator(call, std::move(req));
  std::string provider = req.Provider;
  std::string model = req.Model;
  // A provider or a model in the request, even just one of them, takes precedence over the user's
  // binding, which is then not looked up.
  if (provider.empty() && model.empty()) {
    if (std::optional<VisionPin> pin = ResolveVisionPin()) {
      if (!pin->Aggregator.empty() && pin->Aggregator != self) {
        req.Aggregator = pin->Aggregator;
        return RecognizeViaChildAggregator(call, std::move(req));
      }
      // A binding that names this pool itself leaves both filters empty, so any vision unit of the
      // pool may serve.
      if (pin->Aggregator.empty()) {
        provider = pin->Provider;
        model = pin->Model;
      }
    }
  }
  domain::SendSessionMessageReq recog;
  recog.SessionID = "image-recognize";
  domain::ChatMessage m;
  m.Role = "user";
  domain::ContentBlock image;
  image.Type = "image";
  image.ImageURL = req.Image;
  domain::ContentBlock prompt;
  prompt.Type = "text";
  const std::string_view trimmed = zb::TrimSpace(req.Prompt);
  prompt.Text = std::string(trimmed.empty() ? kDefaultRecognitionPrompt : trimmed);
  m.Content = {std::move(image), std::move(prompt)};
  recog.Messages.push_back(std::move(m));

  // One limit covers all attempts together: if the first unit uses 100 seconds, the rest share the
  // remaining 80.
  auto [ctx, cancel] = wc::WithTimeout(call ? call : core_.Lifecycle(), kRecognitionTimeout, core_.Clock());
  const std::shared_ptr<void> end_ctx(nullptr, [c = cancel](void*) { c(); });
  std::set<std::string> tried;
  StopRetryBudget budget;
  // Allows one blank answer: the first moves on to another unit, the second ends the call with an
  // error.
  bool spare = true;
  for (;;) {
    Result<CallableUnit> unit = SelectVisionUnit(tried, provider, model);
    if (!unit) return zb::Fail(WrapCause(kCallImageRecognize, unit.error()));
    tried.insert(unit->ID);
    // The effort is cleared on a copy; failure and success reports go on using the unit as
    // selected.
    CallableUnit attempt_unit = *unit;
    attempt_unit.ReasoningEffort.clear();
    auto [attempt, cut] = wc::WithCancel(ctx);
    const std::shared_ptr<void> end_attempt(nullptr, [c = cut](void*) { c(); });
    Result<OpenStream> opened = core_.TryDispatchUnit(attempt, attempt_unit, recog);
    if (!opened) {
      const Error err = opened.error();
      const llmclient::StreamOpenClassification c = llmclient::ClassifyStreamOpenError(&err);
      core_.ApplySideRequestFailure(&*unit, &err);
      // A refusal of the image rotates to the next unit whatever the classification says, and
      // takes nothing from the retry budget.
      if (llmclient::IsImageInputUnsupportedErr(&err)) {
        core_.MarkNoImageInput(*unit);
        if (core_.ActorContext()) {
          core_.ActorContext()->Logger()->Info(
              "aiaggregator: recognition unit rejected image input, rotating",
              {"unit", unit->ID, "provider", unit->ProviderName, "model", unit->Model});
        }
        continue;
      }
      if (c.failover || budget.Consume(c, err)) continue;
      return zb::Fail(WrapCause(fmt::format("{}: stream open", kCallImageRecognize), err));
    }
    Result<OneShotWing::StreamText> read = oneshot_.ConsumeSummarizeStream(*unit, *opened, cut);
    // The release is emptied before it is called, so it runs once, and ahead of the error check so
    // that a failed read gives it back too.
    std::exchange(opened->release, nullptr)();
    // Only a failed open or a blank answer moves on to another unit; an error while reading ends
    // the call.
    if (!read) return zb::Fail(WrapCause(kCallImageRecognize, read.error()));
    // Success is recorded before the blank check: the provider did answer, even if the text turns
    // out empty.
    core_.ReportProviderSuccess(unit->ProviderName);
    llmclient::RecordSuccess(unit->ProviderName, unit->Model);
    if (!zb::TrimSpace(read->text).empty()) {
      return domain::AIAggregatorImageRecognizeResp{std::move(read->text), unit->Model, unit->ProviderName};
    }
    const Error blank =
        zb::Errorf("{}: model returned no text (unit={}/{})", kCallImageRecognize, unit->ProviderName, unit->Model);
    if (!spare) return zb::Fail(blank);
    spare = false;
  }
}

// The handler holds a shared reference to the core beside the bare this pointer, so the core
// outlives a handler that is still stored or running.
wa::Handler ImagesWing::HandlerFor(std::string_view call_id) {
  if (call_id != kCallImageRecognize) return {};
  return [this, keep = core_.shared_from_this()](const wa::PureContextPtr& c, domain::AIAggregatorImageRecognizeReq r) {
    return HandleImageRecognize(c->Lifecycle(), std::move(r));
  };
}

}  // namespace quillnest::aiaggregator
