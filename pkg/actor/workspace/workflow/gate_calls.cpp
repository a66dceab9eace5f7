// A user's decision on a workflow gate card ("workspace.gate_approve",
// "workspace.gate_reject"): the card, which must be a gate waiting in
// "doing", is flipped by a compare-and-set to "done" or "failed", the
// decision is written into the card's task outputs; the project, seeing the
// gate stop waiting, takes its notice off the toast queue before the flip
// is answered. A person of the developer role or higher
// may decide any gate; an agent only while it runs a workflow, naming
// itself as the runtime knows it.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/workspace/core/errors.h"
#include "pkg/actor/workspace/core/names.h"
#include "pkg/actor/workspace/core/peer_calls.h"
#include "pkg/actor/workspace/core/workspace_core.h"
#include "pkg/actor/workspace/workflow/workflow_wing.h"
#include "pkg/cards/cardstore_data.h"
#include "pkg/domain/gen/project_wiki_part1.h"
#include "pkg/domain/gen/project_wiki_part3.h"
#include "pkg/domain/gen/project_wiki_part4.h"
#include "pkg/domain/gen/workspace_workflow.h"
#include "pkg/panicprobe/guard.h"
#include "pkg/policy/roles.h"
#include "wendrel/actor/logger.h"
#include "wendrel/id/actor_id.h"
#include "zarvo/base/text.h"

namespace quillnest::workspace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
using zb::Result;
using zb::Status;

namespace {

// Both handlers run the same steps: check the two ids, have GateDecider settle who is deciding,
// build a record of the decision, and pass it to DecideGate with the target status. DecideGate
// then makes three calls to the project, in an order that matters: read the card, flip its status,
// write the record. Nothing is sent to the project until the decider is accepted. Failures travel
// back as error Results, and the first one ends the decision. This code keeps no state of its own;
// the card's status is what settles competing decisions.
constexpr std::string_view kGateApprove = "workspace.gate_approve";
constexpr std::string_view kGateReject = "workspace.gate_reject";
constexpr std::string_view kGateGetCard = "project.wiki_get_card";
constexpr std::string_view kGateSetStatus = "project.wiki_set_status";
constexpr std::string_view kGateSetOutputs = "project.wiki_set_task_outputs";
// Bounds one call to the project, not the whole decision: with three calls in a row a decision may
// wait about 45 s.
constexpr std::chrono::seconds kGateStepTimeout{15};

// Sends one call and decodes the reply as T. Both kinds of failure get the call's name in front,
// and DecideGate adds its own, so an error reads like "workspace.gate_approve:
// project.wiki_get_card: ...".
template <class T>
Result<T> Ask(const wa::PureContextPtr& ctx, const wa::RefPtr& target, std::string_view call_id,
              const zs::Any& payload) {
  bool sent = false;
  Result<zs::Any> reply = CallWithin(ctx, target, call_id, payload, kGateStepTimeout, sent);
  if (!reply) return zb::Fail(zb::Wrapf(reply.error(), "{}: {}", call_id, reply.error()));
  // A nil reply counts as success and yields a T with default fields, so callers can't tell it
  // from a reply that was sent empty.
  if (reply->IsNil()) return T{};
  Result<T> out = ReplyValue<T>(*reply);
  if (!out) return zb::Fail(zb::Wrapf(out.error(), "{}: unexpected reply: {}", call_id, out.error()));
  return out;
}

}  // namespace

// The decision --------------------------------------------------------------------

Result<std::string> WorkflowWing::GateDecider(const wa::PureContextPtr& ctx, std::string_view call,
                                              const std::string& caller_agent_id) const {
  // Role and subject come from the context, never from the request, which supplies only the agent
  // id to be checked below.
  const wendrel::id::Identity who = ctx->Identity();
  // The role counts only when no agent id is given. A developer whose request names an agent is
  // held to the agent rules instead.
  if (caller_agent_id.empty() && policy::RequireDeveloper(who.Role.Text())) {
    // The returned text ends up as "approver" in the card's outputs, so an identity without a
    // subject is recorded by its role.
    return who.Subject.empty() ? std::string(who.Role.Text()) : who.Subject;
  }
  if (caller_agent_id.empty()) return zb::Fail(fmt::format("{}: CallerAgentId is required", call));
  wa::RefPtr caller = ctx->Caller();
  // A missing caller becomes the empty string, which can't match: caller_agent_id is known to be
  // non-empty from here on.
  const std::string caller_id = caller ? caller->ID().String() : std::string();
  if (caller_id != caller_agent_id) {
    return zb::Fail(fmt::format("{}: caller {} is not agent {}", call, caller_id, caller_agent_id));
  }
  for (const domain::AgentRef& a : core_.AgentRegistrySnapshot()) {
    // An entry being deleted is skipped rather than refused on the spot, so such an agent ends at
    // the "not registered" error after the loop.
    if (a.ActorID != caller_agent_id || a.DeletionStatus == kAgentDeleting) continue;
    // Mode may be null, so it is tested before its field is read; an agent without a mode is
    // treated like one that runs no workflow.
    if (!a.Mode || a.Mode->ActiveWorkflowMapCardID.empty()) {
      return zb::Fail(fmt::format("{}: agent {} runs no workflow", call, zb::Quote(caller_agent_id)));
    }
    return caller_agent_id;
  }
  return zb::Fail(fmt::format("{}: caller agent {} is not registered", call, zb::Quote(caller_agent_id)));
}

// Checks the card but not the caller's right to decide, so GateDecider must have succeeded first.
// On success it returns to_status, which the handlers put in their answer.
Result<std::string> WorkflowWing::DecideGate(const wa::PureContextPtr& ctx, std::string_view call,
                                             const std::string& project_id, const std::string& card_id,
                                             std::string_view to_status, const std::map<std::string, zs::Any>& record) {
  Result<zarvo::identity::CanonicalID> pid = zarvo::identity::ParseCanonicalID(project_id);
  // A malformed id leaves project null, just as an id that no actor answers to does, so both give
  // the same "not found" error.
  wa::RefPtr project = pid ? ctx->LookupID(wendrel::id::From(*pid)) : nullptr;
  if (!project) return zb::Fail(fmt::format("{}: project {} not found", call, zb::Quote(project_id)));
  // The card is read first because the flip below compares only the status. Without the kind test,
  // an ordinary task in "doing" could be decided as if it were a gate.
  Result<domain::WikiGetCardResp> card =
      Ask<domain::WikiGetCardResp>(ctx, project, kGateGetCard, domain::WikiGetCardReq{card_id});
  if (!card) return zb::Fail(zb::Wrapf(card.error(), "{}: {}", call, card.error()));
  const cards::CardRecord decoded = cards::DecodeCard(card_id, card->Raw);
  std::string kind;
  if (decoded.Data) {
    // Each test guards the next access: the map is followed only for a kMap value, the text read
    // only for a kString one. Any gap leaves kind empty, which is refused below like any other
    // kind that isn't "gate".
    if (auto exec = decoded.Data->find("exec");
        exec != decoded.Data->end() && exec->second.kind == cards::DataValue::Kind::kMap) {
      if (auto k = exec->second.map->find("kind");
          k != exec->second.map->end() && k->second.kind == cards::DataValue::Kind::kString) {
        kind = std::string(zb::TrimSpace(k->second.text));
      }
    }
  }
  if (kind != "gate") {
    return zb::Fail(fmt::format("{}: task card {} is not a gate card (data.exec.kind {})", call, zb::Quote(card_id),
                                zb::Quote(kind)));
  }
  // The compare-and-set decides once: a second decision finds the card no
  // longer waiting.
  domain::WikiSetStatusReq flip;
  flip.ID = card_id;
  flip.Status = std::string(to_status);
  // Two decisions may both pass the kind test. If an approval moves the card from "doing" to
  // "done" first, a rejection still expecting "doing" gets an error and returns before it writes
  // anything.
  flip.ExpectedStatus = "doing";
  Result<domain::WikiSetStatusResp> flipped = Ask<domain::WikiSetStatusResp>(ctx, project, kGateSetStatus, flip);
  if (!flipped) return zb::Fail(zb::Wrapf(flipped.error(), "{}: {}", call, flipped.error()));
  // Written only after the flip has succeeded, so a decision that lost can't put its record over
  // the winner's.
  domain::WikiSetTaskOutputsReq outputs;
  outputs.CardID = card_id;
  outputs.Outputs = record;
  Result<domain::WikiSetTaskOutputsResp> written =
      Ask<domain::WikiSetTaskOutputsResp>(ctx, project, kGateSetOutputs, outputs);
  // The caller gets an error here although the status has changed. Calling again stops at the
  // flip, because the card has already left "doing".
  if (!written) {
    // The decision stands: the card moved, only its record is missing.
    return zb::Fail(zb::Wrapf(written.error(), "{}: the gate was decided but its record was not written: {}", call,
                              written.error()));
  }
  return std::string(to_status);
}

Result<domain::WorkspaceGateApproveResp> WorkflowWing::HandleGateApprove(const wa::PureContextPtr& ctx,
                                                                         const domain::WorkspaceGateApproveReq& req) {
  if (req.ProjectID.empty() || req.TaskCardID.empty()) {
    return zb::Fail(fmt::format("{}: ProjectId and TaskCardId are required", kGateApprove));
  }
  // The decider is settled before the record is built, since its name goes into it.
  Result<std::string> approver = GateDecider(ctx, kGateApprove, req.CallerAgentID);
  if (!approver) return zb::Fail(approver.error());
  std::map<std::string, zs::Any> record;
  record["approver"] = zs::Any(*approver);
  // Taken from the context's clock, in UTC, so a substituted clock also governs the recorded time.
  record["approved_at"] = zs::Any(ctx->Clock()->Now().UTC().FormatRFC3339());
  // Optional fields are added only when filled, so a missing key in the outputs means the request
  // left that field empty.
  if (!req.FormValues.empty()) record["form_values"] = zs::Any(req.FormValues);
  if (!req.CallableID.empty()) record["callable_id"] = zs::Any(req.CallableID);
  if (!req.Note.empty()) record["note"] = zs::Any(req.Note);
  Result<std::string> status = DecideGate(ctx, kGateApprove, req.ProjectID, req.TaskCardID, "done", record);
  // Passed on as it is: DecideGate has already put the call's name in front.
  if (!status) return zb::Fail(status.error());
  return domain::WorkspaceGateApproveResp{req.TaskCardID, *status};
}

// Follows the same path as approval but ends in "failed". The decider is again stored under
// "approver"; what marks the record as a rejection is "rejected_at" in place of "approved_at".
Result<domain::WorkspaceGateRejectResp> WorkflowWing::HandleGateReject(const wa::PureContextPtr& ctx,
                                                                       const domain::WorkspaceGateRejectReq& req) {
  if (req.ProjectID.empty() || req.TaskCardID.empty()) {
    return zb::Fail(fmt::format("{}: ProjectId and TaskCardId are required", kGateReject));
  }
  Result<std::string> approver = GateDecider(ctx, kGateReject, req.CallerAgentID);
  if (!approver) return zb::Fail(approver.error());
  std::map<std::string, zs::Any> record;
  record["approver"] = zs::Any(*approver);
  record["rejected_at"] = zs::Any(ctx->Clock()->Now().UTC().FormatRFC3339());
  if (!req.Reason.empty()) record["reason"] = zs::Any(req.Reason);
  if (!req.CallableID.empty()) record["callable_id"] = zs::Any(req.CallableID);
  Result<std::string> status = DecideGate(ctx, kGateReject, req.ProjectID, req.TaskCardID, "failed", record);
  if (!status) return zb::Fail(status.error());
  return domain::WorkspaceGateRejectResp{req.TaskCardID, *status};
}

// The handlers capture this, so the wing must outlive the map they are put in. An entry already
// held under either name is replaced.
void WorkflowWing::AddGateHandlers(HandlerMap& h) {
  h.insert_or_assign(std::string(kGateApprove),
                     [this](const wa::PureContextPtr& c,
                            domain::WorkspaceGateApproveReq req) -> Result<domain::WorkspaceGateApproveResp> {
                       // The inner lambda refers to c and req by reference, so it must run before
                       // this handler returns.
                       return panicprobe::Guard(
                           c, kGateApprove, req,
                           [&]() -> Result<domain::WorkspaceGateApproveResp> { return HandleGateApprove(c, req); });
                     });
  h.insert_or_assign(std::string(kGateReject),
                     [this](const wa::PureContextPtr& c,
                            domain::WorkspaceGateRejectReq req) -> Result<domain::WorkspaceGateRejectResp> {
                       return panicprobe::Guard(c, kGateReject, req, [&]() -> Result<domain::WorkspaceGateRejectResp> {
                         return HandleGateReject(c, req);
                       });
                     });
}

}  // namespace quillnest::workspace
