// The agent's calls to its project.
#include "pkg/actor/agent/core/project_calls.h"

#include <fmt/format.h>

#include <chrono>

#include "wendrel/actor/logger.h"
#include "wendrel/actor/planner.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
// Named: the folder's sources are compiled together in one unit.
namespace project_calls {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Sends the agent's requests to its parent project as JSON and turns the replies into plain
// results. A wiki function fills a request record, CallParent finds the parent and the planner,
// and CallProjectJSON makes the call under a time limit and blocks until it ends. Where an answer
// carries data, ReadAs decodes it into a record whose optional field tells a missing value from an
// empty one. The freeze makes its call directly, on a background context, and logs a failure
// instead of returning it.
constexpr wc::Duration kWikiLimit = std::chrono::seconds(15);
constexpr wc::Duration kFreezeLimit = std::chrono::seconds(10);

struct CardWriteReq {
  std::string ID;
  std::string Raw;
};
// The JSON key is "Id" while the field is ID; the tag decides what goes over the wire, so renaming
// the field alone leaves the request unchanged.
ZARVO_RECORD_AS(CardWriteReq, "agentProjectCardWriteReq", "agent", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                ZARVO_FIELD(Raw, "Raw", R"(json:"Raw")"));

struct CreateMapReq {
  std::string ID;
  std::string Destination;
  std::string Notes;
};
ZARVO_RECORD_AS(CreateMapReq, "agentProjectCreateMapReq", "agent", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
                ZARVO_FIELD(Destination, "Destination", R"(json:"Destination")"),
                ZARVO_FIELD(Notes, "Notes", R"(json:"Notes")"));

struct CreatedCard {
  std::string ID;
};
ZARVO_RECORD_AS(CreatedCard, "agentProjectCreatedCard", "agent", ZARVO_FIELD(ID, "ID", R"(json:"Id")"));
struct CreateMapReply {
  // Optional so that a reply without a card can be told from a card whose id is empty;
  // CallWikiCreateMap refuses the first.
  std::optional<CreatedCard> Card;
};
ZARVO_RECORD_AS(CreateMapReply, "agentProjectCreateMapReply", "agent", ZARVO_FIELD(Card, "Card", R"(json:"Card")"));

struct AgentReq {
  std::string AgentActorID;
};
ZARVO_RECORD_AS(AgentReq, "agentProjectAgentReq", "agent",
                ZARVO_FIELD(AgentActorID, "AgentActorID", R"(json:"AgentActorID")"));

struct FreezeReq {
  std::string AgentActorID;
  std::string TaskCardID;
};
ZARVO_RECORD_AS(FreezeReq, "agentProjectFreezeReq", "agent",
                ZARVO_FIELD(AgentActorID, "AgentActorID", R"(json:"AgentActorID")"),
                ZARVO_FIELD(TaskCardID, "TaskCardID", R"(json:"TaskCardID,omitempty")"));

// A clean-check answer names whether the worktree is clean; one that does
// not is no answer at all.
struct CleanReply {
  std::optional<bool> Clean;
  std::vector<std::string> DirtyFiles;
};
ZARVO_RECORD_AS(CleanReply, "agentProjectCleanReply", "agent", ZARVO_FIELD(Clean, "Clean", R"(json:"Clean")"),
                ZARVO_FIELD(DirtyFiles, "DirtyFiles", R"(json:"DirtyFiles")"));

// Decodes a reply through JSON whatever form it came in: bytes are taken as JSON text, and any
// other value is first written as JSON and then read back. The sender's record type therefore need
// not be T, as long as the keys agree. Gives nullopt when either the writing or the reading fails.
template <class T>
std::optional<T> ReadAs(const zs::Any& reply) {
  std::string json;
  if (const auto* bytes = reply.Get<zs::Bytes>()) {
    json = bytes->str();
  } else {
    zb::Result<std::string> written = zarvo::transport::MarshalJSON(reply);
    if (!written) return std::nullopt;
    json = std::move(*written);
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

// Checks the parent before the planner, so with both absent the error names the parent. A null
// context counts as having no parent, which also keeps the planner line below from dereferencing
// it. Every call made through here gets the 15 second limit, the clean check included.
zb::Result<zs::Any> CallParent(const wa::PureContextPtr& ctx, std::string_view call_id, std::string json,
                               const wa::ClockPtr& clock) {
  wa::RefPtr parent = ctx ? ctx->Parent() : nullptr;
  if (!parent) return zb::Fail(zb::Error(std::string(kErrNoParentProject)));
  if (!ctx->Planner()) return zb::Fail(zb::Error(std::string(kErrNoPlanner)));
  return CallProjectJSON(ctx, parent, call_id, std::move(json), clock, kWikiLimit);
}

}  // namespace project_calls

namespace pc = project_calls;

// The stored id wins without a look at the runtime. The result is empty when nothing is stored and
// there is no context or no self reference, so callers must be ready for an empty id.
std::string AgentActorID(const wendrel::actor::PureContextPtr& ctx, std::string_view stored) {
  if (!stored.empty()) return std::string(stored);
  wendrel::actor::RefPtr self = ctx ? ctx->Self() : nullptr;
  return self ? self->ID().String() : std::string();
}

// Expects a context that is not null and has a planner, since it checks neither; CallParent does
// so before coming here. A null clock is replaced by the real one, so a caller can pass its own
// clock to control the timeout.
zarvo::base::Result<zarvo::schema::Any> CallProjectJSON(const wendrel::actor::PureContextPtr& ctx,
                                                        const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                        std::string json, const wendrel::actor::ClockPtr& clock,
                                                        wendrel::concurrency::Duration limit) {
  wendrel::concurrency::ContextPtr life = ctx->Lifecycle();
  const wendrel::actor::ClockPtr use = clock ? clock : wendrel::actor::RealClock();
  // The limit hangs on the agent's lifecycle, so the wait can end early with the agent. Without a
  // lifecycle the background context stands in, and the limit still applies.
  auto [bounded, release] =
      wendrel::concurrency::WithTimeout(life ? life : wendrel::concurrency::Background(), limit, *use);
  zarvo::base::Result<zarvo::schema::Any> reply =
      ctx->Planner()->Call(bounded, target, call_id, zarvo::schema::Any(zarvo::schema::Bytes(std::move(json)))).Await();
  // Released after Await has returned, because the call runs on the bounded context until then.
  // The reply is held by value and outlives the release.
  release();
  return reply;
}

zarvo::base::Status CallWikiCreateCard(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                       std::string_view raw, const wendrel::actor::ClockPtr& clock) {
  auto reply = pc::CallParent(ctx, kCallWikiCreateCard,
                              ProjectRequestJSON(pc::CardWriteReq{std::string(id), std::string(raw)}), clock);
  // Success means just that the call did not fail; the content of the reply is not read.
  if (!reply) return zarvo::base::Fail(reply.error());
  return {};
}

zarvo::base::Status CallWikiEditCard(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                     std::string_view raw, const wendrel::actor::ClockPtr& clock) {
  auto reply = pc::CallParent(ctx, kCallWikiEditCard,
                              ProjectRequestJSON(pc::CardWriteReq{std::string(id), std::string(raw)}), clock);
  if (!reply) return zarvo::base::Fail(reply.error());
  return {};
}

zarvo::base::Result<std::string> CallWikiCreateMap(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                                   std::string_view destination, std::string_view notes,
                                                   const wendrel::actor::ClockPtr& clock) {
  auto reply = pc::CallParent(
      ctx, kCallWikiCreateMap,
      ProjectRequestJSON(pc::CreateMapReq{std::string(id), std::string(destination), std::string(notes)}), clock);
  if (!reply) return zarvo::base::Fail(reply.error());
  std::optional<pc::CreateMapReply> made = pc::ReadAs<pc::CreateMapReply>(*reply);
  // A reply that decodes but has no card, such as an empty JSON object, is refused like one that
  // does not decode. The error names the type of the reply as it arrived.
  if (!made || !made->Card) {
    // fmt::runtime leaves the format text unchecked until it runs, so the constant in the header
    // must keep to a single placeholder for the one argument given here.
    return zarvo::base::Fail(zarvo::base::Error(fmt::format(fmt::runtime(kErrCreateMapType), reply->TypeName())));
  }
  return made->Card->ID;
}

zarvo::base::Status CallWikiSetStatus(const wendrel::actor::PureContextPtr& ctx, std::string_view id,
                                      std::string_view status, std::string_view expected,
                                      const std::vector<std::string>& evidence, const wendrel::actor::ClockPtr& clock) {
  domain::WikiSetStatusReq req;
  req.ID = std::string(id);
  req.Status = std::string(status);
  req.ExpectedStatus = std::string(expected);
  req.Evidence = evidence;
  auto reply = pc::CallParent(ctx, kCallWikiSetStatus, ProjectRequestJSON(req), clock);
  if (!reply) return zarvo::base::Fail(reply.error());
  return {};
}

// Blocks the caller for up to 10 seconds although it returns nothing. An empty worktree id ends it
// with a debug line, and a missing parent or planner ends it silently. The worktree id serves as
// this gate alone and is not part of the request, which carries the agent and the task card. The
// context must not be null.
void TriggerReviewChangesetFreeze(const wendrel::actor::PureContextPtr& ctx, std::string_view agent_id,
                                  std::string_view workflow_worktree_id, std::string_view task_card_id,
                                  const wendrel::actor::ClockPtr& clock) {
  if (workflow_worktree_id.empty()) {
    ctx->Logger()->Debug(kLogFreezeSkipped, {"agentID", std::string(agent_id)});
    return;
  }
  wendrel::actor::RefPtr parent = ctx->Parent();
  if (!parent || !ctx->Planner()) return;
  const wendrel::actor::ClockPtr use = clock ? clock : wendrel::actor::RealClock();
  // Built on the background context and not on the agent's lifecycle, so an agent that is ending
  // does not cut the freeze short; the limit alone bounds it.
  auto [bounded, release] =
      wendrel::concurrency::WithTimeout(wendrel::concurrency::Background(), pc::kFreezeLimit, *use);
  const std::string json = ProjectRequestJSON(pc::FreezeReq{std::string(agent_id), std::string(task_card_id)});
  zarvo::base::Result<zarvo::schema::Any> reply =
      ctx->Planner()
          ->Call(bounded, parent, kCallReviewChangesetFreeze, zarvo::schema::Any(zarvo::schema::Bytes(json)))
          .Await();
  release();
  if (!reply) ctx->Logger()->Warn(kLogFreezeFailed, {"error", reply.error().Text(), "agentID", std::string(agent_id)});
}

WorktreeCheck CheckWorktreeClean(const wendrel::actor::PureContextPtr& ctx, std::string_view agent_id,
                                 const wendrel::actor::ClockPtr& clock) {
  WorktreeCheck out;
  const std::string who(agent_id);
  // CallParent would find a missing parent or planner too, but testing them here gives each its
  // own log line, apart from the one for a failed call.
  if (!ctx->Parent()) {
    ctx->Logger()->Warn(kLogCleanCheckNoParent, {"agentID", who});
    out.error = zarvo::base::Error(std::string(kErrNoParentProject));
    return out;
  }
  if (!ctx->Planner()) {
    ctx->Logger()->Warn(kLogCleanCheckNoPlanner, {"agentID", who});
    out.error = zarvo::base::Error(std::string(kErrNoPlanner));
    return out;
  }
  auto reply = pc::CallParent(ctx, kCallWorktreeCleanCheck, ProjectRequestJSON(pc::AgentReq{who}), clock);
  if (!reply) {
    ctx->Logger()->Warn(kLogCleanCheckFailed, {"error", reply.error().Text(), "agentID", who});
    out.error = reply.error();
    return out;
  }
  std::optional<pc::CleanReply> answer = pc::ReadAs<pc::CleanReply>(*reply);
  // Both an unreadable reply and one without Clean end here. An answer that lists DirtyFiles but
  // leaves out Clean is thus an error, and is not taken as clean or dirty.
  if (!answer || !answer->Clean) {
    const std::string type(reply->TypeName());
    ctx->Logger()->Warn(kLogCleanCheckType, {"type", type, "agentID", who});
    out.error = zarvo::base::Error(fmt::format(fmt::runtime(kErrCleanCheckType), type));
    return out;
  }
  out.clean = *answer->Clean;
  // Files are passed on just for a worktree that is not clean; a list that comes with a clean
  // answer is dropped.
  if (!out.clean) out.dirty_files = std::move(answer->DirtyFiles);
  return out;
}

}  // namespace quillnest::agent
