// Records of the agent's session transfer, session query, clone bookkeeping,
// skill mounting, the forwarded project wiki call and the skill list.
//
// They are not catalogue types: their schema ids are given automatically when
// the calls that carry them are registered. The skill-mount request is read
// from JSON leniently (ReadAgentSkillMountReq); that reading is installed as
// the record's own codec hook wherever this header is included, so every JSON
// read of the record goes through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::domain {

// Request of the agent call "session_export_range": a page of turn history.
struct AgentSessionExportRangeReq {
  std::string BeforeTurnID;  // export the turns before this one; empty: the newest
  std::int32_t Limit = 0;    // turns wanted; zero or less: the receiver's default
};
ZARVO_RECORD(AgentSessionExportRangeReq, "domain",
             ZARVO_FIELD(BeforeTurnID, "BeforeTurnID", R"(json:"BeforeTurnId,omitempty")"),
             ZARVO_FIELD(Limit, "Limit", R"(json:"Limit,omitempty")"));

struct AgentSessionExportRangeResp {
  std::vector<Turn> Turns;  // oldest first
  std::vector<Step> Steps;
  std::vector<SummarySegment> SummarySegments;
  std::vector<ExploreResult> ExploreResults;
  bool HasMore = false;  // older turns remain before this page
  std::int32_t TotalTurns = 0;
  std::string NextBeforeTurnID;  // the oldest turn of this page, for the next request
  std::int64_t NextSeq = 0;
  std::int64_t NextTurnOrder = 0;
  std::int32_t NextIdx = 0;
};
ZARVO_RECORD(AgentSessionExportRangeResp, "domain", ZARVO_FIELD(Turns, "Turns", R"(json:"Turns,omitempty")"),
             ZARVO_FIELD(Steps, "Steps", R"(json:"Steps,omitempty")"),
             ZARVO_FIELD(SummarySegments, "SummarySegments", R"(json:"SummarySegments,omitempty")"),
             ZARVO_FIELD(ExploreResults, "ExploreResults", R"(json:"ExploreResults,omitempty")"),
             ZARVO_FIELD(HasMore, "HasMore", R"(json:"HasMore")"),
             ZARVO_FIELD(TotalTurns, "TotalTurns", R"(json:"TotalTurns,omitempty")"),
             ZARVO_FIELD(NextBeforeTurnID, "NextBeforeTurnID", R"(json:"NextBeforeTurnId,omitempty")"),
             ZARVO_FIELD(NextSeq, "NextSeq", R"(json:"NextSeq,omitempty")"),
             ZARVO_FIELD(NextTurnOrder, "NextTurnOrder", R"(json:"NextTurnOrder,omitempty")"),
             ZARVO_FIELD(NextIdx, "NextIdx", R"(json:"NextIdx,omitempty")"));

// Request of the agent call "session_import_turns": a chunk of copied history.
struct AgentSessionImportTurnsReq {
  std::vector<Turn> Turns;  // turns whose id is present already are skipped
  std::vector<Step> Steps;
  std::vector<SummarySegment> SummarySegments;
  std::vector<ExploreResult> ExploreResults;
  bool IsFinal = false;  // the last chunk: the copy is complete
  std::string SourceAgentID;
  std::int32_t SourceTotalTurns = 0;
  std::int64_t NextSeq = 0;  // the importer's counters rise to at least these
  std::int64_t NextTurnOrder = 0;
  std::int32_t NextIdx = 0;
};
ZARVO_RECORD(AgentSessionImportTurnsReq, "domain", ZARVO_FIELD(Turns, "Turns", R"(json:"Turns,omitempty")"),
             ZARVO_FIELD(Steps, "Steps", R"(json:"Steps,omitempty")"),
             ZARVO_FIELD(SummarySegments, "SummarySegments", R"(json:"SummarySegments,omitempty")"),
             ZARVO_FIELD(ExploreResults, "ExploreResults", R"(json:"ExploreResults,omitempty")"),
             ZARVO_FIELD(IsFinal, "IsFinal", R"(json:"IsFinal,omitempty")"),
             ZARVO_FIELD(SourceAgentID, "SourceAgentID", R"(json:"SourceAgentId,omitempty")"),
             ZARVO_FIELD(SourceTotalTurns, "SourceTotalTurns", R"(json:"SourceTotalTurns,omitempty")"),
             ZARVO_FIELD(NextSeq, "NextSeq", R"(json:"NextSeq,omitempty")"),
             ZARVO_FIELD(NextTurnOrder, "NextTurnOrder", R"(json:"NextTurnOrder,omitempty")"),
             ZARVO_FIELD(NextIdx, "NextIdx", R"(json:"NextIdx,omitempty")"));

struct AgentSessionImportTurnsResp {
  std::int32_t AcceptedTurns = 0;  // turns that were new
};
ZARVO_RECORD(AgentSessionImportTurnsResp, "domain",
             ZARVO_FIELD(AcceptedTurns, "AcceptedTurns", R"(json:"AcceptedTurns")"));

// The workspace's bookkeeping of one clone's history copy.
struct CloneState {
  std::string SourceActorID;
  std::int32_t SourceTotalTurns = 0;
  bool PendingHistory = false;  // older history is still being copied
  std::int64_t SourceNextSeq = 0;
  std::int32_t SourceNextIdx = 0;
};
ZARVO_RECORD(CloneState, "domain", ZARVO_FIELD(SourceActorID, "SourceActorID", R"(json:"SourceActorID")"),
             ZARVO_FIELD(SourceTotalTurns, "SourceTotalTurns", R"(json:"SourceTotalTurns")"),
             ZARVO_FIELD(PendingHistory, "PendingHistory", R"(json:"PendingHistory")"),
             ZARVO_FIELD(SourceNextSeq, "SourceNextSeq", R"(json:"SourceNextSeq,omitempty")"),
             ZARVO_FIELD(SourceNextIdx, "SourceNextIdx", R"(json:"SourceNextIdx,omitempty")"));

// Reply of the agent call "session_get".
struct AgentGetSessionResp {
  std::vector<Turn> Turns;
  std::optional<TurnStatus> ActiveTurn;  // the running turn with its status
  std::vector<TurnEvent> ActiveTurnEvents;
};
ZARVO_RECORD(AgentGetSessionResp, "domain", ZARVO_FIELD(Turns, "Turns", R"(json:"Turns")"),
             ZARVO_FIELD(ActiveTurn, "ActiveTurn", R"(json:"ActiveTurn,omitempty")"),
             ZARVO_FIELD(ActiveTurnEvents, "ActiveTurnEvents", R"(json:"ActiveTurnEvents,omitempty")"));

// Request of the agent call "skill_mount".
struct AgentSkillMountReq {
  std::string SkillID;
  std::string Args;
  std::string Context;
  std::string TurnID;
};
ZARVO_RECORD(AgentSkillMountReq, "domain", ZARVO_FIELD(SkillID, "SkillID", R"(json:"SkillId")"),
             ZARVO_FIELD(Args, "Args", R"(json:"Args,omitempty")"),
             ZARVO_FIELD(Context, "Context", R"(json:"Context,omitempty")"),
             ZARVO_FIELD(TurnID, "TurnID", R"(json:"TurnId,omitempty")"));

struct AgentSkillMountResp {
  std::string MountID;
  std::string Body;
  std::string SkillID;
};
ZARVO_RECORD(AgentSkillMountResp, "domain", ZARVO_FIELD(MountID, "MountID", R"(json:"MountId")"),
             ZARVO_FIELD(Body, "Body", R"(json:"Body,omitempty")"),
             ZARVO_FIELD(SkillID, "SkillID", R"(json:"SkillId,omitempty")"));

// Request of "workspace.project_wiki_forward": a project call passed on with
// its request unparsed.
struct ProjectWikiForwardReq {
  std::string ProjectID;
  std::string Callable;
  zarvo::schema::RawJSON Payload;
};
ZARVO_RECORD(ProjectWikiForwardReq, "domain", ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"ProjectId")"),
             ZARVO_FIELD(Callable, "Callable", R"(json:"Callable")"),
             ZARVO_FIELD(Payload, "Payload", R"(json:"Payload,omitempty")"));

struct ProjectWikiForwardResp {
  zarvo::schema::RawJSON Result;
};
ZARVO_RECORD(ProjectWikiForwardResp, "domain", ZARVO_FIELD(Result, "Result", R"(json:"Result,omitempty")"));

// One entry of an agent's skill list.
struct SkillManifest {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<std::string> Tags;
  std::vector<std::string> Tools;
  std::vector<std::string> Params;
  std::string Context;
  std::string ProjectID;  // the project whose card defines the skill
};
ZARVO_RECORD(SkillManifest, "domain", ZARVO_FIELD(ID, "ID", R"(json:"Id")"),
             ZARVO_FIELD(Name, "Name", R"(json:"Name")"),
             ZARVO_FIELD(Description, "Description", R"(json:"Description")"),
             ZARVO_FIELD(Tags, "Tags", R"(json:"Tags")"), ZARVO_FIELD(Tools, "Tools", R"(json:"Tools")"),
             ZARVO_FIELD(Params, "Params", R"(json:"Params")"),
             ZARVO_FIELD(Context, "Context", R"(json:"Context,omitempty")"),
             ZARVO_FIELD(ProjectID, "ProjectID", R"(json:"ProjectID,omitempty")"));

// Reads a skill-mount request into `out`: first by the ordinary JSON rules
// (whose failure is ignored), then, from the text read as a JSON object,
// each of "SkillId", "Args", "Context" and "TurnId" from the first member
// whose key equals it ignoring letter case, when that member is a non-empty
// text. Fails only when the text is not a JSON object.
zarvo::base::Status ReadAgentSkillMountReq(std::string_view json, AgentSkillMountReq& out);

namespace detail {
bool InstallSkillMountCodec();
}  // namespace detail

// Installs the lenient reading in every program that can see the record.
inline const bool kSkillMountCodecInstalled = detail::InstallSkillMountCodec();

}  // namespace quillnest::domain
