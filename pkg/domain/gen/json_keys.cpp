// The JSON key rule and its listed exceptions.
#include "pkg/domain/gen/json_keys.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::domain {
namespace {

// Plain ASCII ranges, so the answer does not depend on the locale and a char with a negative value
// is simply not a letter.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
// Needed only for the leading "AI" case of JsonKeyFromName, which has to tell a following word
// from a longer run of capitals.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Where the rule's runs may be rewritten: at the end of the name or before a
// further capital.
bool AtBoundary(std::string_view name, std::size_t i) { return i == name.size() || IsUpper(name[i]); }

// Each row gives a record, a field and the exact key that replaces the rule's result. WorktreeID,
// for instance, would become "WorktreeId" by the rule, so records that write "WorktreeID" need a
// row. A row with an empty field is matched through its key instead, by KeyNamesField. Rows are
// searched from the top and the first match wins, so a second row for the same record and field
// would have no effect. Record names are compared exactly, so a renamed record needs its rows
// renamed too.
constexpr JsonKeyException kExceptions[] = {
    // Fields that keep their name, capitals included.
    {"WorkspaceGitStatusReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitLogReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitDiffReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitAddReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitCommitReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitPushReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitPullReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitBranchReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitCheckoutReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitResetReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitStashSaveReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitStashPopReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitStashListReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitStashDropReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitRemoteListReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitRemoteAddReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitRemoteRemoveReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitBlameReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitConfigGetReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitConfigSetReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitShowReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitFetchReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitDiscardReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitAmendReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitTagListReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitTagCreateReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitTagDeleteReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceGitMergeReq", "WorktreeID", "WorktreeID"},
    {"ActiveWorkflow", "WorktreeID", "WorktreeID"},
    {"AgentRuntimeState", "WorktreeID", "WorktreeID"},
    {"ProjectReviewChangesetFinalizeReq", "WorktreeID", "WorktreeID"},
    {"ProjectReviewChangesetSummaryResp", "WorktreeID", "WorktreeID"},
    {"ProjectSpawnAgentReq", "WorktreeID", "WorktreeID"},
    {"ProjectWorkflowCreateWorktreeResp", "WorktreeID", "WorktreeID"},
    {"ProjectWorkflowStopMergeWorktreeReq", "WorktreeID", "WorktreeID"},
    {"ProjectWorktreeAgentBinding", "WorktreeID", "WorktreeID"},
    {"ProjectWorktreeCopyReq", "WorktreeID", "WorktreeID"},
    {"ProjectWorktreeDiscardByIDReq", "WorktreeID", "WorktreeID"},
    {"ProjectWorktreeDiscardReq", "WorktreeID", "WorktreeID"},
    {"ProjectWorktreeExitResp", "WorktreeID", "WorktreeID"},
    {"ProjectWorktreeGetReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceAgentStatusUpdateReq", "WorktreeID", "WorktreeID"},
    {"WorkspaceCreateAgentReq", "WorktreeID", "WorktreeID"},
    {"ProjectReviewChangesetFinalizeReq", "AgentActorID", "AgentActorID"},
    {"ProjectReviewChangesetReq", "AgentActorID", "AgentActorID"},
    {"ProjectReviewChangesetSummaryResp", "AgentActorID", "AgentActorID"},
    {"ProjectReviewFileContentReq", "AgentActorID", "AgentActorID"},
    {"ProjectWikiUnbindAgentReq", "AgentActorID", "AgentActorID"},
    {"ProjectWorkflowCreateWorktreeReq", "AgentActorID", "AgentActorID"},
    {"ProjectWorktreeAgentBinding", "AgentActorID", "AgentActorID"},
    {"ProjectWorktreeBoundCheckReq", "AgentActorID", "AgentActorID"},
    {"ProjectWorktreeCleanCheckReq", "AgentActorID", "AgentActorID"},
    {"ProjectWorktreeReleaseBindingReq", "AgentActorID", "AgentActorID"},
    {"ProjectExecuteTimerCardReq", "CardID", "CardID"},
    {"ProjectTaskValidateOutputsReq", "CardID", "CardID"},
    {"SchedulerEntryInfo", "CardID", "CardID"},
    {"SchedulerRegisterReq", "CardID", "CardID"},
    {"SchedulerSetEnabledReq", "CardID", "CardID"},
    {"SchedulerUnregisterReq", "CardID", "CardID"},
    {"SessionGoal", "CardID", "CardID"},
    {"WikiStarredEntry", "CardID", "CardID"},
    {"AgentInvokeCallableReq", "ProjectID", "ProjectID"},
    {"ProjectExecuteTimerCardReq", "ProjectID", "ProjectID"},
    {"SchedulerEntryInfo", "ProjectID", "ProjectID"},
    {"SchedulerRegisterReq", "ProjectID", "ProjectID"},
    {"SchedulerSetEnabledReq", "ProjectID", "ProjectID"},
    {"SchedulerUnregisterReq", "ProjectID", "ProjectID"},
    {"WikiStarredEntry", "ProjectID", "ProjectID"},
    {"WorkspaceAgentSpawnSchedulerReq", "ProjectID", "ProjectID"},
    {"ProjectWorktree", "ParentWorktreeID", "ParentWorktreeID"},
    {"ProjectWorktreeCreateReq", "ParentWorktreeID", "ParentWorktreeID"},
    {"ProjectWorktreeExitReq", "ParentWorktreeID", "ParentWorktreeID"},
    {"ProjectWorktreeMergeToParentReq", "ParentWorktreeID", "ParentWorktreeID"},
    {"ProjectWorktreeRebaseToParentReq", "ParentWorktreeID", "ParentWorktreeID"},
    {"ProjectWorktreeVerifyMergedReq", "ParentWorktreeID", "ParentWorktreeID"},
    {"AgentModeState", "ActiveWorkflowWorktreeID", "ActiveWorkflowWorktreeID"},
    {"AgentRuntimeState", "ActiveWorkflowWorktreeID", "ActiveWorkflowWorktreeID"},
    {"AgentStatusResp", "ActiveWorkflowWorktreeID", "ActiveWorkflowWorktreeID"},
    {"WorkspaceAgentStatusUpdateReq", "ActiveWorkflowWorktreeID", "ActiveWorkflowWorktreeID"},
    {"ComputerUseGetWindowInfoReq", "WindowID", "WindowID"},
    {"ComputerUseListElementsReq", "WindowID", "WindowID"},
    {"ComputerUseTargetSpec", "WindowID", "WindowID"},
    {"ComputerUseWindowTarget", "WindowID", "WindowID"},
    {"AIStatsAggregatesReq", "WorkspaceID", "WorkspaceID"},
    {"AIStatsExportReq", "WorkspaceID", "WorkspaceID"},
    {"AIStatsQueryReq", "WorkspaceID", "WorkspaceID"},
    {"AIStatsSeriesReq", "WorkspaceID", "WorkspaceID"},
    {"ToastActionTriggeredEvent", "ActionSchemaID", "ActionSchemaID"},
    {"ToastCard", "ActionSchemaID", "ActionSchemaID"},
    {"ToastShowReq", "ActionSchemaID", "ActionSchemaID"},
    {"AgentInspectActorResp", "ActorID", "ActorID"},
    {"WorkspaceAgentSpawnSchedulerResp", "ActorID", "ActorID"},
    {"WorkspaceEnsureAppAgentResp", "ActorID", "ActorID"},
    {"AgentInvokeCallableReq", "AgentID", "AgentID"},
    {"WorkspaceAgentSpawnSchedulerResp", "AgentID", "AgentID"},
    {"WorkspaceEnsureAppAgentResp", "AgentID", "AgentID"},
    {"StoreClientConfig", "BaseURL", "BaseURL"},
    {"StoreClientConfigSetReq", "BaseURL", "BaseURL"},
    {"StoreClientConfigView", "BaseURL", "BaseURL"},
    {"ProjectWorktreeMergeToParentReq", "ChildWorktreeID", "ChildWorktreeID"},
    {"ProjectWorktreeRebaseToParentReq", "ChildWorktreeID", "ChildWorktreeID"},
    {"ProjectWorktreeVerifyMergedReq", "ChildWorktreeID", "ChildWorktreeID"},
    {"ActiveSchedulerEntry", "SchedulerCardID", "SchedulerCardID"},
    {"AgentSchedulerBindReq", "SchedulerCardID", "SchedulerCardID"},
    {"AgentSchedulerUnbindReq", "SchedulerCardID", "SchedulerCardID"},
    {"ProjectWorkflowCreateWorktreeReq", "WorkflowMapID", "WorkflowMapID"},
    {"ProjectWorktree", "WorkflowMapID", "WorkflowMapID"},
    {"ProjectWorktreeCreateReq", "WorkflowMapID", "WorkflowMapID"},
    {"AgentInvokeCallableReq", "CallID", "CallID"},
    {"InvokeEvictionRecord", "CallID", "CallID"},
    {"ProjectReviewChangesetFinalizeReq", "TaskCardID", "TaskCardID"},
    {"ProjectReviewChangesetReq", "TaskCardID", "TaskCardID"},
    {"VoiceCloneReq", "VoiceID", "VoiceID"},
    {"VoiceDesignReq", "VoiceID", "VoiceID"},
    {"ModelRef", "AggregatorID", "AggregatorID"},
    {"AgentInvokeCallableReq", "AppID", "AppID"},
    {"ComputerUseElementNode", "AutomationID", "AutomationID"},
    {"ProjectSpawnAgentReq", "BoundTaskCardID", "BoundTaskCardID"},
    {"ProjectSpawnAgentReq", "CloneSourceActorID", "CloneSourceActorID"},
    {"InvokeEvictionRecord", "CorID", "CorID"},
    {"ComputerUseInteractReq", "ElementID", "ElementID"},
    {"CallableInterface", "FinalSchemaID", "FinalSchemaID"},
    {"ProjectWorktree", "ID", "ID"},
    {"BrowserCrawlConfig", "InstanceID", "InstanceID"},
    {"ChildSpawnConfig", "ParentActorID", "ParentActorID"},
    {"ProjectSpawnAgentReq", "ParentAgentID", "ParentAgentID"},
    {"ChildSpawnConfig", "ParentStepID", "ParentStepID"},
    {"ChildSpawnConfig", "ParentToolUseID", "ParentToolUseID"},
    {"ChildSpawnConfig", "ParentTurnID", "ParentTurnID"},
    {"AppManagerReportProcessStateReq", "PluginID", "PluginID"},
    {"CallableInterface", "ReqSchemaID", "ReqSchemaID"},
    {"AgentInvokeCallableReq", "RequestID", "RequestID"},
    {"SessionGoal", "ReviewID", "ReviewID"},
    {"SessionGoal", "ReviewTurnID", "ReviewTurnID"},
    {"CompactionLockState", "TurnID", "TurnID"},
    {"RefreshTokenEntry", "UserID", "UserID"},
    // Records whose keys are in lower camel case.
    {"ModelUnit", "Model", "model"},
    {"ModelUnit", "Provider", "provider"},
    {"ModelUnit", "ThinkLevel", "thinkLevel"},
    {"ModelRef", "Kind", "kind"},
    {"ContextSegment", "Kind", "kind"},
    {"ContextSegment", "Tokens", "tokens"},
    {"ContextSegment", "StepIndex", "stepIndex"},
    {"CompactedRange", "SegmentIndex", "segmentIndex"},
    {"CompactedRange", "Tokens", "tokens"},
    {"CompactionFrameData", "", "type"},
    {"CompactionFrameData", "", "id"},
    {"CompactionFrameData", "", "status"},
    {"CompactionFrameData", "", "trigger"},
    {"CompactionFrameData", "", "beforeTokens"},
    {"CompactionFrameData", "", "afterTokens"},
    {"CompactionFrameData", "", "contextWindowSize"},
    {"CompactionFrameData", "", "beforeLayout"},
    {"CompactionFrameData", "", "afterLayout"},
    {"CompactionFrameData", "", "rounds"},
    {"CompactionFrameData", "", "unit"},
    {"CompactionFrameData", "", "error"},
    {"CompactionRoundData", "", "compactedRanges"},
    {"CompactionRoundData", "", "afterLayout"},
    {"CompactionRoundData", "", "sourceStartIndex"},
    {"CompactionRoundData", "", "sourceEndIndex"},
    {"CompactionRoundData", "", "level"},
    {"CompactionRoundData", "", "round"},
    {"CompactionRoundData", "", "compactedMessageCount"},
    {"AgentSessionSummaryReq", "KnownStepEventSeqs", "knownStepEventSeqs"},
    {"AgentSessionSummaryReq", "Offset", "offset"},
    {"AgentSessionSummaryReq", "Limit", "limit"},
    {"AICallableUnitView", "AggregatorID", "aggregatorID"},
    {"ManualCallableUnit", "AggregatorID", "aggregatorID"},
    // The file service's snake-case keys with a capital first letter.
    {"FileSystemEditReq", "", "Old_string"},
    {"FileSystemEditReq", "", "New_string"},
    {"FileSystemEditReq", "", "Replace_all"},
    {"FileSystemEditHunk", "", "Old_start"},
    {"FileSystemEditHunk", "", "Old_lines"},
    {"FileSystemEditHunk", "", "New_start"},
    {"FileSystemEditHunk", "", "New_lines"},
    {"FileSystemGlobReq", "", "No_ignore"},
    {"FileSystemGlobReq", "", "Order_by"},
    {"FileSystemGrepReq", "", "Ignore_case"},
    {"FileSystemGrepReq", "", "Output_mode"},
    {"FileSystemGrepReq", "", "Head_limit"},
    {"FileSystemGrepReq", "", "Before_context"},
    {"FileSystemGrepReq", "", "After_context"},
    {"FileSystemGrepReq", "", "Invert_match"},
    {"FileSystemGrepReq", "", "Word_regexp"},
    {"FileSystemGrepReq", "", "No_ignore"},
    {"FileSystemGrepResp", "", "Output_mode"},
    {"FileSystemListReq", "", "No_ignore"},
};

// The field an exception given by its key alone stands for: the key without
// underscores, compared ignoring letter case.
bool KeyNamesField(std::string_view key, std::string_view field) {
  // Holds the key without its underscores: "Old_string" becomes "Oldstring", which equals the
  // field name OldString once letter case is ignored.
  std::string bare;
  for (char c : key) {
    // Only the key is stripped, not the field, so a field name that itself contains an underscore
    // cannot match a row given by its key alone.
    if (c != '_') bare.push_back(c);
  }
  // The comparison covers the full length, so "No_ignore" stands for NoIgnore but not for a longer
  // name that merely starts that way. Ignoring case also lets lower camel case keys such as
  // "beforeTokens" stand for BeforeTokens.
  return zarvo::base::EqualFoldAscii(bare, field);
}

}  // namespace

// Scans the name once from left to right, lowering the tail of a few known capital runs and
// copying all else unchanged: "ToolUseID" gives "ToolUseId", "ImageURL" gives "ImageUrl" and
// "MimeType" stays as it is. Capital runs outside these few are kept, and an empty name gives an
// empty key. Changing a branch here changes the expected key of each field it touches that has no
// listed exception.
std::string JsonKeyFromName(std::string_view name) {
  std::string out;
  // Each rewrite keeps its length, as "HTML" and "Html" do, so the key is exactly as long as the
  // name and one reservation is enough.
  out.reserve(name.size());
  std::size_t i = 0;
  // "AI" is rewritten only at the very start and only before a capitalized word: "AIStats" gives
  // "AiStats". In "AIURL" the fourth character is a capital, so "AI" stays and the result is
  // "AIUrl". The length test comes first because the checks after it read the third and fourth
  // characters.
  if (name.size() >= 4 && name.starts_with("AI") && IsUpper(name[2]) && IsLower(name[3])) {
    out += "Ai";
    // The scan resumes after the prefix, so the rest of the name still goes through the runs
    // below.
    i = 2;
  }
  // The runs tested here start with different letters, so at most one can match at a given
  // position and their order does not affect the result. Each branch moves i forward by at least
  // one, which ends the loop.
  while (i < name.size()) {
    const std::string_view rest = name.substr(i);
    if (rest.starts_with("HTML")) {
      // "HTML" and "JSON" are rewritten wherever they occur, with no look at what follows:
      // "HTMLbody" would give "Htmlbody".
      out += "Html";
      i += 4;
    } else if (rest.starts_with("JSON")) {
      out += "Json";
      i += 4;
    } else if (rest.starts_with("URL") && AtBoundary(name, i + 3)) {
      // A small letter after the run blocks the rewrite, so a plural such as "ImageURLs" keeps its
      // capitals. The index i + 3 is at most name.size() because the run has just matched, which
      // is the range AtBoundary accepts.
      out += "Url";
      i += 3;
    } else if (rest.starts_with("API") && i + 3 < name.size() && IsUpper(name[i + 3])) {
      // Stricter than the other runs: a further capital has to follow, so "APIKey" gives "ApiKey"
      // but a name that ends in "API" keeps it. AtBoundary would accept the end of the name, hence
      // the separate length test.
      out += "Api";
      i += 3;
    } else if (rest.starts_with("ID") && AtBoundary(name, i + 2)) {
      // "UserID" gives "UserId" and "IDName" gives "IdName", while "UserIDs" stays unchanged
      // because of the small letter after the run. The letters before the run are not looked at,
      // so a word in capitals that ends in these two is affected as well: "GRID" would give
      // "GRId".
      out += "Id";
      i += 2;
    } else {
      // Copies a single character, so a run that starts at the next position is still found.
      out.push_back(name[i++]);
    }
  }
  return out;
}

// The span looks straight into the constant table and copies nothing; it stays valid for the whole
// run of the program.
std::span<const JsonKeyException> ListedJsonKeyExceptions() { return kExceptions; }

// Searches the table row by row and returns a pointer into it, which the caller must not free and
// may keep. Null means that no row applies and the rule decides the key.
const JsonKeyException* FindJsonKeyException(std::string_view record, std::string_view field) {
  for (const JsonKeyException& e : kExceptions) {
    // A record usually has rows for some of its fields only, so a matching record name is not
    // enough to stop the search.
    if (e.record != record) continue;
    // A row that names its field needs that exact name, letter case included. A row with an empty
    // field is tried through its key: for FileSystemEditReq and NewString, the row "Old_string"
    // fails and the next one, "New_string", matches.
    if (e.field.empty() ? KeyNamesField(e.key, field) : e.field == field) return &e;
  }
  return nullptr;
}

std::string ExpectedJsonKey(std::string_view record, std::string_view field) {
  // An exception takes precedence over the rule: TurnID gives "TurnID" in CompactionLockState, but
  // "TurnId" in StepEvent, which has no row. The key is copied, so the caller owns the result.
  if (const JsonKeyException* e = FindJsonKeyException(record, field)) return std::string(e->key);
  return JsonKeyFromName(field);
}

// Gives nullopt when the key in use is the expected one and a readable message otherwise, so a
// caller can collect the messages over many fields and expect to find none.
std::optional<std::string> JsonKeyDifference(std::string_view record, std::string_view field,
                                             std::string_view actual_key) {
  // The lookup is made here and not through ExpectedJsonKey because the message has to say whether
  // an exception or the rule supplied the expected key.
  const JsonKeyException* e = FindJsonKeyException(record, field);
  const std::string expected = e != nullptr ? std::string(e->key) : JsonKeyFromName(field);
  // The comparison is exact, since keys that differ only in letter case, such as "TurnID" and
  // "TurnId", are the very mistakes to be found.
  if (actual_key == expected) return std::nullopt;
  // For StepEvent with the key "TurnID" the text reads: StepEvent.TurnID: key "TurnID", but the
  // key rule gives "TurnId".
  return fmt::format("{}.{}: key \"{}\", but {} gives \"{}\"", record, field, actual_key,
                     e != nullptr ? "its listed exception" : "the key rule", expected);
}

}  // namespace quillnest::domain
