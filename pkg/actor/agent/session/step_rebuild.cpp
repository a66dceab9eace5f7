// The step rebuild and the compaction display steps.
#include "pkg/actor/agent/session/step_rebuild.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/agent/session/agent_session.h"
#include "pkg/actor/agent/session/storage.h"
#include "pkg/domain/conversation.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::session {
namespace {

constexpr std::string_view kCompactionStepID = "compaction-{}-{}";
constexpr std::string_view kStatusCompleted = "completed";
constexpr std::string_view kDisplayStepType = "text";
// Shown when an event did not record the window it was measured against.
constexpr std::int32_t kDefaultContextWindow = 128000;

// The time shown for a turn's compaction steps: its completion, its start,
// or the time of its last step in the list.
std::string TurnTime(const domain::Turn& turn, const std::vector<domain::Step>& steps) {
  if (!turn.CompletedAt.empty()) return turn.CompletedAt;
  if (!turn.Timestamp.empty()) return turn.Timestamp;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->TurnID == turn.ID) return it->Timestamp;
  }
  return {};
}

}  // namespace

domain::Step BuildCompactionStep(const domain::RawSession& raw, std::size_t index, std::string_view time) {
  const domain::CompactionEvent& event = raw.CompactionEvents[index];
  domain::Step step;
  step.ID = fmt::format(kCompactionStepID, event.TurnID, index);
  step.Role = std::string(domain::kRoleSystem);
  step.Type = std::string(kDisplayStepType);
  step.Closed = true;
  step.Meta = std::string(domain::kRoleSystem);
  step.TurnID = event.TurnID;
  step.Timestamp = time.empty() ? event.CreatedAt : std::string(time);
  step.Seq = event.Seq;

  domain::CompactionFrameData frame;
  frame.Type = std::string(domain::kBlockCompaction);
  frame.ID = step.ID;
  frame.Status = std::string(kStatusCompleted);
  frame.Trigger = event.Trigger;
  frame.BeforeTokens = event.BeforeTokens;
  frame.AfterTokens = event.AfterTokens;
  frame.ContextWindowSize = event.ContextWindowSize > 0 ? event.ContextWindowSize : kDefaultContextWindow;
  if (!event.Rounds.empty()) {
    frame.BeforeLayout = event.Rounds.front().BeforeLayout;
    frame.AfterLayout = event.Rounds.back().AfterLayout;
  }
  for (const domain::CompactionRoundRecord& r : event.Rounds) {
    domain::CompactionRoundData d;
    d.CompactedRanges = r.CompactedRanges;
    d.AfterLayout = r.AfterLayout;
    d.SourceStartIndex = r.SourceStartIndex;
    d.SourceEndIndex = r.SourceEndIndex;
    d.Level = r.Level;
    d.Round = r.Round;
    d.CompactedMessageCount = r.CompactedMessageCount;
    frame.Rounds.push_back(std::move(d));
  }
  frame.Unit = event.Unit;

  domain::ContentBlock block;
  block.Type = std::string(domain::kBlockCompaction);
  if (zarvo::base::Result<std::string> json = zarvo::transport::MarshalJSON(frame)) block.Text = std::move(*json);
  step.Content.push_back(std::move(block));
  return step;
}

bool RebuildSteps(AgentSession& session, SessionStorage& storage) {
  // The logs are read before the session lock is taken: nothing reads a
  // file under it.
  std::vector<domain::Step> steps = storage.LoadStepFiles();
  std::vector<std::string> persisted;
  for (const domain::Step& s : steps) {
    if (s.Closed) persisted.push_back(s.ID);
  }
  storage.MarkStepsPersisted(persisted);

  bool numbered = false;
  std::vector<domain::Step> withdrawn;
  std::vector<std::string> still_logged;  // ids a later step of the same id keeps
  {
    std::lock_guard lock(session.Mutex());
    SessionRecord& record = session.Record();
    domain::RawSession& raw = record.Raw();

    // A logged step that no kept save covers stays out: its turn was taken
    // back when the store refused its save (or cut off by a kill), and a
    // refused rewrite of its log left it there. Either a later step of the
    // same id was logged after it (the id went to the next turn), or it is
    // a user turn's own step past the sequence the document last stored
    // whose turn is in no stored index. An assistant's steps in that state
    // are left to the start-up repair, which recovers them as a turn cut
    // short: a log cannot tell them from a turn the program died in.
    {
      std::unordered_set<std::string> turn_ids;
      for (const domain::Turn& t : std::as_const(record).Turns().Turns) turn_ids.insert(t.ID);
      std::unordered_map<std::string, std::int64_t> newest;
      for (const domain::Step& s : steps) {
        auto [it, fresh] = newest.emplace(s.ID, s.Seq);
        if (!fresh && s.Seq > it->second) it->second = s.Seq;
      }
      std::vector<domain::Step> kept;
      kept.reserve(steps.size());
      for (domain::Step& s : steps) {
        const bool superseded = s.Seq < newest[s.ID];
        const bool never_kept = s.Role == domain::kRoleUser && s.ID == s.TurnID && raw.NextSeq > 0 &&
                                s.Seq >= raw.NextSeq && !turn_ids.contains(s.TurnID);
        (superseded || never_kept ? withdrawn : kept).push_back(std::move(s));
      }
      std::unordered_set<std::string> kept_ids;
      for (const domain::Step& s : kept) kept_ids.insert(s.ID);
      for (const domain::Step& s : withdrawn) {
        if (kept_ids.contains(s.ID)) still_logged.push_back(s.ID);
      }
      steps = std::move(kept);
    }

    // A step in a log beats its open copy kept in the document.
    std::unordered_set<std::string> ids;
    for (const domain::Step& s : steps) ids.insert(s.ID);
    for (const domain::Step& s : raw.Steps) {
      if (ids.insert(s.ID).second) steps.push_back(s);
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const domain::Step& a, const domain::Step& b) { return a.Seq < b.Seq; });

    // Events by turn id, each group in event order; the map's order is the
    // order in which the groups whose turn is gone are appended.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < raw.CompactionEvents.size(); ++i) {
      if (!raw.CompactionEvents[i].TurnID.empty()) groups[raw.CompactionEvents[i].TurnID].push_back(i);
    }

    for (const domain::Turn& turn : std::as_const(record).Turns().Turns) {
      auto group = groups.find(turn.ID);
      if (group == groups.end()) continue;
      const std::string time = TurnTime(turn, steps);
      // The display steps go right after the turn's last step in the list,
      // or at the end when the turn has none. Whether that step was found
      // is kept apart from where it is: when it is the list's last step,
      // its position is the end too.
      std::size_t at = steps.size();
      bool found = false;
      std::int64_t highest = 0;
      for (std::size_t i = steps.size(); i-- > 0;) {
        if (steps[i].TurnID != turn.ID) continue;
        if (!found) {
          at = i + 1;
          found = true;
        }
        highest = std::max(highest, steps[i].Seq);
      }
      std::vector<domain::Step> shown;
      for (std::size_t j = 0; j < group->second.size(); ++j) {
        domain::CompactionEvent& event = raw.CompactionEvents[group->second[j]];
        if (event.Seq == 0) {
          event.Seq = highest >= 1 ? highest + static_cast<std::int64_t>(j) + 1 : record.AllocSeq();
          if (event.Seq >= raw.NextSeq) raw.NextSeq = event.Seq + 1;
          numbered = true;
        }
        shown.push_back(BuildCompactionStep(raw, group->second[j], time));
      }
      steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(shown.begin()),
                   std::make_move_iterator(shown.end()));
      groups.erase(group);
    }
    for (const auto& [turn_id, events] : groups) {
      for (std::size_t index : events) {
        domain::CompactionEvent& event = raw.CompactionEvents[index];
        if (event.Seq == 0) {
          event.Seq = record.AllocSeq();
          numbered = true;
        }
        steps.push_back(BuildCompactionStep(raw, index, ""));
      }
    }
    record.ReplaceSteps(std::move(steps));
  }
  // Their logs are rewritten from the list, which no longer holds them; a
  // log the disk still refuses is left to the next save, and the next start
  // leaves them out again.
  storage.TakeBackSteps(withdrawn);
  storage.MarkStepsPersisted(still_logged);
  storage.MarkStepsRebuilt();
  return numbered;
}

}  // namespace quillnest::agent::session
