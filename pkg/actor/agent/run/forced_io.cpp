// The closing call of a task card: the agent's two sides of the exchange
// with the turn engine's forced dispatch.
#include "pkg/actor/agent/run/forced_io.h"

#include <chrono>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/agent/core/project_calls.h"
#include "pkg/actor/agent/tools/tool_specs.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/protocol/request_layout.h"
#include "wendrel/actor/kinds.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

constexpr std::string_view kProject = "project";
// The limit holds per call, not per operation: resolving makes one project call and completing
// makes up to two in a row, so the turn's loop can wait about 15 s for the first and 30 s for the
// second.
constexpr wc::Duration kProjectCallLimit = std::chrono::seconds(15);

// A missing key and a value that is not text both give the empty string, so callers cannot tell
// the two apart.
std::string TextOf(const std::map<std::string, zs::Any>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  if (const auto* s = it->second.Get<std::string>()) return *s;
  return {};
}

// One call to the project under its own limit, from the agent's lifecycle.
zb::Result<zs::Any> CallProject(const wa::ContextPtr& ctx, const wa::RefPtr& project, std::string_view call_id,
                                const zs::Any& payload, const wa::ClockPtr& clock) {
  // An agent without a lifecycle context falls back to the background one, and a null clock to the
  // real one, so callers may pass nullptr for the clock.
  wc::ContextPtr life = ctx->Lifecycle();
  const wa::ClockPtr use = clock ? clock : wa::RealClock();
  auto [limit, release] = wc::WithTimeout(life ? life : wc::Background(), kProjectCallLimit, *use);
  zb::Result<zs::Any> reply = ctx->Planner()->Call(limit, project, call_id, payload).Await();
  // The limit is released once the reply has been awaited, on success and failure alike: a failed
  // call comes back inside the result and does not leave the function early.
  release();
  return reply;
}

// The reply may be the typed response, JSON bytes or some other value. The last is written to JSON
// first, so it shares the decoder with the bytes; nullopt means that writing or reading the JSON
// failed.
std::optional<domain::WikiListCardsResp> ReadListReply(const zs::Any& reply) {
  if (const auto* typed = reply.Get<domain::WikiListCardsResp>()) return *typed;
  std::string json;
  if (const auto* bytes = reply.Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return std::nullopt;
    json = std::move(*written);
  }
  domain::WikiListCardsResp out;
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// A project that has no card listing at all holds no card that could
// declare a closing call: its turns end as usual instead of failing. The
// runtime answers such a call with a refusal naming the call id.
bool OffersNoListing(const zb::Error& error) {
  // The match rests on the error's wording, with the call id in quotes. If the runtime words its
  // refusal differently, a project without a listing makes the resolution fail instead of giving
  // no contract.
  return error.Text().find(fmt::format("call ID {} not registered", zb::Quote(kCallWikiListCards))) !=
         std::string::npos;
}

}  // namespace

std::optional<ForcedIODeclarationOf> ForcedIODeclaration(const std::map<std::string, zs::Any>& data,
                                                         std::string_view agent_id) {
  if (data.empty()) return std::nullopt;
  // The owner is trimmed before the comparison, so "  me \n" belongs to agent "me"; agent_id
  // itself is compared as given.
  if (zb::TrimSpace(TextOf(data, "ownerAgentId")) != agent_id) return std::nullopt;
  auto io = data.find("io");
  if (io == data.end()) return std::nullopt;
  const auto* decl = io->second.Get<std::map<std::string, zs::Any>>();
  if (!decl) return std::nullopt;
  const std::string callable(zb::TrimSpace(TextOf(*decl, "callable")));
  if (callable.empty()) return std::nullopt;
  // The description keeps its outer spaces, so " say it " stays as it is. A number there becomes
  // the empty text and does not void the declaration.
  return ForcedIODeclarationOf{callable, TextOf(*decl, "description")};
}

zs::Any DecodeForcedIOResult(std::string_view text) {
  const std::string_view trimmed = zb::TrimSpace(text);
  if (trimmed.empty()) return zs::Any(std::string());
  zs::Any value;
  if (zarvo::transport::UnmarshalJSON(trimmed, value)) return value;
  // The untrimmed text goes back here, so " {"a": " keeps its outer spaces, and whatever the
  // failed decode left in value is dropped.
  return zs::Any(std::string(text));
}

zb::Result<std::optional<dispatch::ForcedIOContract>> ResolveForcedIOContract(const wa::ContextPtr& ctx,
                                                                              const CallablesSource& callables_of,
                                                                              const wa::ClockPtr& clock) {
  // A missing planner or project means "no contract" here, so the turn can end as usual;
  // CompleteForcedIO reports the same two conditions as errors, because by then a result is
  // waiting to be stored.
  if (!ctx || !ctx->Planner()) return std::nullopt;
  const wa::RefPtr project = ctx->LookupService(kProject);
  if (!project) return std::nullopt;

  domain::WikiListCardsReq req;
  req.Flat = true;
  req.IncludeRaw = true;
  req.Limit = -1;
  req.Status = "doing";
  req.Type = "task";
  zb::Result<zs::Any> reply = CallProject(ctx, project, kCallWikiListCards, zs::Any(std::move(req)), clock);
  if (!reply && OffersNoListing(reply.error())) return std::nullopt;
  if (!reply)
    return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", kCallWikiListCards, reply.error().Text()), reply.error()));
  std::optional<domain::WikiListCardsResp> listed = ReadListReply(*reply);
  // An unreadable listing is an error and not an empty list: taken as empty, it would end the turn
  // without the closing call a card may declare.
  if (!listed) return zb::Fail(zb::Error(std::string(kErrForcedUndecodable)));

  const wa::RefPtr self = ctx->Self();
  const std::string agent_id = self ? self->ID().String() : std::string();
  std::optional<std::map<std::string, domain::CallableInterface>> registry;
  // The first card that declares a call decides the outcome. Past the continue each path returns,
  // so a bad declaration there fails the resolution even when a later card is sound.
  for (const domain::DadaVaveListItem& card : listed->Cards) {
    std::optional<ForcedIODeclarationOf> decl = ForcedIODeclaration(card.Data, agent_id);
    if (!decl) continue;
    // Without a source the registry is empty, and the card is then refused as naming an unknown
    // callable.
    if (!registry) registry = callables_of ? callables_of() : std::map<std::string, domain::CallableInterface>{};
    const std::map<std::string, domain::CallableInterface>& callables = *registry;
    const std::string card_q = zb::Quote(card.ID);
    const std::string callable_q = zb::Quote(decl->callable);
    auto it = callables.find(decl->callable);
    // A callable the system keeps to itself is as good as unknown to a card.
    if (it == callables.end() || it->second.Permission != wa::String(wa::kVisibilityPublic)) {
      // fmt::runtime puts the format check off to run time, so the placeholders in the kFmt
      // constants must match these arguments; the compiler does not report a mismatch.
      return zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtForcedUnknownCallable), card_q, callable_q)));
    }
    if (it->second.Stream)
      return zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtForcedStreaming), card_q, callable_q)));
    const std::string ids[] = {decl->callable};
    std::vector<domain::ToolSpec> specs = tools::ToolSpecsFromCallables(callables, std::span<const std::string>(ids));
    if (specs.empty()) return zb::Fail(zb::Error(fmt::format(fmt::runtime(kFmtForcedNoToolSpec), card_q, callable_q)));
    dispatch::ForcedIOContract c;
    c.card_id = card.ID;
    c.callable = decl->callable;
    c.description = std::move(decl->description);
    c.tool = std::move(specs.front());
    // A callable whose layout cannot be resolved still gets a contract, with the layout left at
    // its default.
    if (auto layout = protocol::ResolveRequestLayout(it->second)) c.layout = std::move(*layout);
    return std::optional<dispatch::ForcedIOContract>(std::move(c));
  }
  return std::nullopt;
}

zb::Status CompleteForcedIO(const wa::ContextPtr& ctx, std::string_view card_id, std::string_view result,
                            const wa::ClockPtr& clock) {
  // A null ctx ends in the missing-project error, so ctx is known to be set when the planner is
  // checked next.
  const wa::RefPtr project = ctx ? ctx->LookupService(kProject) : nullptr;
  if (!project) return zb::Fail(zb::Error(std::string(kErrForcedNoProject)));
  if (!ctx->Planner()) return zb::Fail(zb::Error(std::string(kErrForcedNoPlanner)));

  domain::WikiSetTaskOutputsReq outputs;
  outputs.CardID = std::string(card_id);
  outputs.Outputs = {{"result", DecodeForcedIOResult(result)}};
  // The outputs go first: if storing them fails, the status call is not made, so this function
  // does not ask for "done" on a card whose result was refused.
  if (zb::Result<zs::Any> r = CallProject(ctx, project, kCallWikiSetTaskOutputs, zs::Any(std::move(outputs)), clock);
      !r) {
    return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", kCallWikiSetTaskOutputs, r.error().Text()), r.error()));
  }
  domain::WikiSetStatusReq set_status;
  set_status.ID = std::string(card_id);
  set_status.Status = "done";
  set_status.ExpectedStatus = "doing";
  if (zb::Result<zs::Any> r = CallProject(ctx, project, kCallWikiSetStatus, zs::Any(std::move(set_status)), clock);
      !r) {
    return zb::Fail(zb::Error::Wrap(fmt::format("{}: {}", kErrForcedSetStatusPrefix, r.error().Text()), r.error()));
  }
  return {};
}

}  // namespace quillnest::agent
