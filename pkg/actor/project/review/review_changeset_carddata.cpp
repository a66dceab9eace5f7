// The stored form of a review changeset and its conversions.
#include "pkg/actor/project/review/review_changeset_carddata.h"

#include "pkg/cards/cardstore_data.h"
#include "zarvo/transport/json.h"

namespace quillnest::project {

namespace zb = zarvo::base;

ZARVO_RECORD_DEFINE(ReviewChangesetCardStats, "project",
                    ZARVO_FIELD(TrackedChanged, "TrackedChanged", R"(json:"trackedChanged")"),
                    ZARVO_FIELD(Untracked, "Untracked", R"(json:"untracked")"),
                    ZARVO_FIELD(AddedLines, "AddedLines", R"(json:"addedLines")"),
                    ZARVO_FIELD(DeletedLines, "DeletedLines", R"(json:"deletedLines")"),
                    ZARVO_FIELD(TotalDiffLines, "TotalDiffLines", R"(json:"totalDiffLines")"));

ZARVO_RECORD_DEFINE(ReviewChangesetCardFile, "project", ZARVO_FIELD(Path, "Path", R"(json:"path")"),
                    ZARVO_FIELD(Status, "Status", R"(json:"status")"),
                    ZARVO_FIELD(OldPath, "OldPath", R"(json:"oldPath")"),
                    ZARVO_FIELD(IsBinary, "IsBinary", R"(json:"binary")"),
                    ZARVO_FIELD(IsGenerated, "IsGenerated", R"(json:"generated")"),
                    ZARVO_FIELD(DiffLines, "DiffLines", R"(json:"diffLines")"));

ZARVO_RECORD_DEFINE(ReviewChangesetCardData, "project", ZARVO_FIELD(Status, "Status", R"(json:"status")"),
                    ZARVO_FIELD(ErrorMsg, "ErrorMsg", R"(json:"errorMsg,omitempty")"),
                    ZARVO_FIELD(FrozenAt, "FrozenAt", R"(json:"frozenAt")"),
                    ZARVO_FIELD(Baseline, "Baseline", R"(json:"baseline")"),
                    ZARVO_FIELD(Head, "Head", R"(json:"head")"),
                    ZARVO_FIELD(Branch, "Branch", R"(json:"branch,omitempty")"),
                    ZARVO_FIELD(IsDirty, "IsDirty", R"(json:"isDirty,omitempty")"),
                    ZARVO_FIELD(AgentActorID, "AgentActorID", R"(json:"agentActorId,omitempty")"),
                    ZARVO_FIELD(Stats, "Stats", R"(json:"stats")"), ZARVO_FIELD(Files, "Files", R"(json:"files")"),
                    ZARVO_FIELD(Commits, "Commits", R"(json:"commits,omitempty")"),
                    ZARVO_FIELD(UntrackedFiles, "UntrackedFiles", R"(json:"untrackedFiles,omitempty")"),
                    ZARVO_FIELD(TestResult, "TestResult", R"(json:"testResult")"),
                    ZARVO_FIELD(Generation, "Generation", R"(json:"gen,omitempty")"));

ReviewChangesetCardData SummaryToCardData(const domain::ProjectReviewChangesetSummaryResp& s, std::int32_t generation) {
  ReviewChangesetCardData d;
  d.Status = s.Status;
  d.ErrorMsg = s.ErrorMsg;
  d.FrozenAt = s.GeneratedAt;
  d.Baseline = s.Baseline;
  d.Head = s.Head;
  d.Branch = s.Branch;
  d.IsDirty = s.IsDirty;
  d.AgentActorID = s.AgentActorID;
  d.Stats = {s.Stats.TrackedChanged, s.Stats.Untracked, s.Stats.AddedLines, s.Stats.DeletedLines,
             s.Stats.TotalDiffLines};
  if (!s.Files.empty()) {
    d.Files.emplace();
    for (const auto& f : s.Files)
      d.Files->push_back({f.Path, f.Status, f.OldPath, f.IsBinary, f.IsGenerated, f.DiffLines});
  }
  d.Commits = s.Commits;
  d.UntrackedFiles = s.UntrackedFiles;
  d.TestResult = s.TestResult;
  d.Generation = generation;
  return d;
}

domain::ProjectReviewChangesetSummaryResp CardDataToSummaryResp(std::string_view agent_id,
                                                                const ReviewChangesetCardData& d) {
  domain::ProjectReviewChangesetSummaryResp s;
  s.AgentActorID = std::string(agent_id);
  s.GeneratedAt = d.FrozenAt;
  s.Status = d.Status;
  s.ErrorMsg = d.ErrorMsg;
  s.Baseline = d.Baseline;
  s.Head = d.Head;
  s.Branch = d.Branch;
  s.IsDirty = d.IsDirty;
  s.Commits = d.Commits;
  if (d.Files) {
    for (const auto& f : *d.Files)
      s.Files.push_back({f.Path, f.Status, f.OldPath, f.IsBinary, f.IsGenerated, f.DiffLines});
  }
  s.UntrackedFiles = d.UntrackedFiles;
  s.TestResult = d.TestResult;
  s.Stats = {d.Stats.TrackedChanged, d.Stats.Untracked, d.Stats.AddedLines, d.Stats.DeletedLines,
             d.Stats.TotalDiffLines};
  return s;
}

zb::Result<std::string> EncodeReviewCardData(const ReviewChangesetCardData& data) {
  zb::Result<std::string> json = zarvo::transport::MarshalJSON(data);
  if (!json) return json;
  // Dashes stand outside texts only as a number's sign, never three in a
  // row, so every run found lies inside a text, where the escape is valid.
  std::string out;
  out.reserve(json->size());
  const std::string& in = *json;
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '-') {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < in.size() && in[j] == '-') ++j;
    if (j - i >= 3) {
      for (std::size_t k = i; k < j; ++k) out += "\\u002d";
    } else {
      out.append(in, i, j - i);
    }
    i = j;
  }
  return out;
}

std::optional<ReviewChangesetCardData> ReadReviewChangesetCardData(const cards::CardRecord& card) {
  if (!card.Data) return std::nullopt;
  auto it = card.Data->find(std::string(kReviewChangesetKey));
  if (it == card.Data->end() || it->second.kind != cards::DataValue::Kind::kString) return std::nullopt;
  ReviewChangesetCardData d;
  if (!zarvo::transport::UnmarshalJSON(it->second.text, d)) return std::nullopt;
  return d;
}

}  // namespace quillnest::project
