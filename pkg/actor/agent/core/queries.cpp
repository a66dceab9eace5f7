// The agent's read-only queries that the page and other actors ask while a
// turn may run: each loads the published snapshot once and answers from
// that one record, so it never waits for the owner queue and never sees a
// half-made change. Before the first publication every query but
// "session_get" answers an empty result, never an error; "session_get" waits
// for the start-up's restored session, through the wait the shell gives.
#include "pkg/actor/agent/core/queries.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/core_calls.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/session_records.h"
#include "pkg/domain/gen/inspect.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;

constexpr std::string_view kCallSessionGet = "session_get";
constexpr std::string_view kCallTurnStatus = "turn_status";
constexpr std::string_view kCallTurnMiddleware = "turn_middleware";
constexpr std::string_view kCallContextBudget = "context_budget";
constexpr std::string_view kCallInspectPages = "inspect_pages";

// The inspection views the page offers for an agent, in the order shown.
struct PageRow {
  std::string_view id, label, icon;
};
constexpr PageRow kInspectPages[] = {
    {"prompt-context", "Prompt Context", "FileText"},  {"compiled-prompt", "Compiled Prompt", "Send"},
    {"turn-history", "Turn History", "MessageSquare"}, {"compaction-snapshot", "Compaction", "Layers"},
    {"context-budget", "Context Budget", "BarChart3"}, {"component-snapshot", "Components", "Database"},
};

}  // namespace

ZARVO_RECORD_DEFINE_AS(MiddlewareEntry, "middlewareEntry", "agent", ZARVO_FIELD(Hook, "Hook", R"(json:"Hook")"),
                       ZARVO_FIELD(Middleware, "Middleware", R"(json:"Middleware")"),
                       ZARVO_FIELD(Params, "Params", R"(json:"Params,omitempty")"));
ZARVO_RECORD_DEFINE_AS(TurnMiddlewareResp, "turnMiddlewareResp", "agent",
                       ZARVO_FIELD(Entries, "Entries", R"(json:"Entries")"));

namespace {

domain::AgentGetSessionResp SessionGetOf(const session::SessionSnapshot* snap) {
  domain::AgentGetSessionResp resp;
  if (!snap) return resp;
  // A copy: the snapshot's turn list is shared with the published session.
  resp.Turns = snap->turns().ToVector();
  if (!snap->active_turn_ref.empty() || !snap->turn_id.empty()) resp.ActiveTurn = snap->turn_status;
  return resp;
}

domain::TurnContextBudgetPayload ContextBudgetOf(const session::SessionSnapshot* snap) {
  domain::TurnContextBudgetPayload out;
  if (!snap || !snap->turn_status.Turn.ContextBudget) return out;
  const domain::TurnContextBudgetPayload& b = *snap->turn_status.Turn.ContextBudget;
  out.EstimatedTokens = b.EstimatedTokens;
  out.ContextWindowSize = b.ContextWindowSize;
  out.TokenBudget = b.TokenBudget;
  return out;
}

domain::InspectPagesResp InspectPages() {
  domain::InspectPagesResp resp;
  for (const PageRow& p : kInspectPages) {
    domain::InspectPage page;
    page.ID = std::string(p.id);
    page.Label = std::string(p.label);
    page.Icon = std::string(p.icon);
    resp.Items.push_back(std::move(page));
  }
  return resp;
}

}  // namespace

wa::Handler CoreCalls::QueryHandlerFor(std::string_view call_id) {
  if (call_id == kCallSessionGet) {
    // The page reads the session as soon as the agent's load answers, while
    // the start-up may still restore it: the answer waits for the restored
    // session, as the summary and the turn list do, instead of showing an
    // empty one.
    return [this](wa::PureContextPtr ctx) -> zarvo::base::Result<domain::AgentGetSessionResp> {
      zarvo::base::Result<std::shared_ptr<const session::SessionSnapshot>> snap = ready_(ctx);
      if (!snap) return zarvo::base::Fail(snap.error());
      return SessionGetOf(snap->get());
    };
  }
  if (call_id == kCallTurnStatus) {
    return [this](wa::PureContextPtr) {
      const std::shared_ptr<const session::SessionSnapshot> snap = core_.Snapshot();
      return snap ? snap->turn_status : domain::TurnStatus{};
    };
  }
  if (call_id == kCallTurnMiddleware) {
    return [](wa::PureContextPtr) { return TurnMiddlewareResp{}; };
  }
  if (call_id == kCallContextBudget) {
    return [this](wa::PureContextPtr) { return ContextBudgetOf(core_.Snapshot().get()); };
  }
  if (call_id == kCallInspectPages) {
    return [](wa::PureContextPtr) { return InspectPages(); };
  }
  return {};
}

}  // namespace quillnest::agent
