// The memory dream: a dreamer child reads a picture of the graph and answers
// with sleep instructions, which the agent applies all or nothing and
// reports in a dream step of the conversation.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "pkg/actor/agent/memory/memory_wing.h"
#include "pkg/actor/agent/core/refused_save.h"
#include "pkg/agentkit/mechanism_prompts.h"
#include "pkg/domain/step_fold.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace mem = memory;

// At or below this many nodes StartDream sends the whole snapshot; above it, the same number
// becomes the recall limit for CompactSnapshot, so a 61-node graph is shown as a selection.
constexpr std::size_t kFullSnapshotNodes = 60;
constexpr std::size_t kQuoteBytes = 200;
// CloseDreamStep strips this suffix to get the turn id back from the step id, so every place that
// builds a dream step id must append exactly this constant.
constexpr std::string_view kDreamStepSuffix = "-dream";

// One instruction as it appears in the reply. All fields are plain strings, and
// DecodeSleepInstructions copies them on without checking their values.
struct SleepItemJSON {
  std::string Action, TargetID, MergeID, Head, Content, EdgeType;
};
ZARVO_RECORD(SleepItemJSON, "agent", ZARVO_FIELD(Action, "Action", R"(json:"action")"),
             ZARVO_FIELD(TargetID, "TargetID", R"(json:"target_id")"),
             ZARVO_FIELD(MergeID, "MergeID", R"(json:"merge_id")"), ZARVO_FIELD(Head, "Head", R"(json:"head")"),
             ZARVO_FIELD(Content, "Content", R"(json:"content")"),
             ZARVO_FIELD(EdgeType, "EdgeType", R"(json:"edge_type")"));
// Exists because the dreamer answers with a bare array while the decoder fills a record: the array
// text is wrapped as the "items" field of an object before parsing.
struct SleepBatchJSON {
  std::vector<SleepItemJSON> Items;
};
ZARVO_RECORD(SleepBatchJSON, "agent", ZARVO_FIELD(Items, "Items", R"(json:"items")"));

struct DreamStartedResp {
  bool Started = false;
  std::string Error;
};
ZARVO_RECORD(DreamStartedResp, "agent", ZARVO_FIELD(Started, "Started", R"(json:"started")"),
             ZARVO_FIELD(Error, "Error", R"(json:"error,omitempty")"));

// Removes reasoning so that brackets inside it are not taken for the answer. "a<think>b</think>c"
// becomes "ac". An unclosed tag drops everything after it.
std::string CutThinking(std::string text) {
  for (std::size_t at = text.find("<think>"); at != std::string::npos; at = text.find("<think>", at)) {
    const std::size_t end = text.find("</think>", at);
    if (end == std::string::npos) {
      text.resize(at);
      break;
    }
    // The text after the closing tag now sits at the same offset, so the next search starts there
    // again.
    text.erase(at, end + std::string_view("</think>").size() - at);
  }
  return text;
}

// Collects each outermost array by counting bracket depth, ignoring brackets inside double quotes.
// From "[1] x [2,[3]]" it returns "[1]" and "[2,[3]]". An unpaired quote in surrounding prose can
// hide an array, which is one reason the caller also tries other candidates.
std::vector<std::string> BalancedArrays(std::string_view text) {
  std::vector<std::string> out;
  int depth = 0;
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == ']') {
      // A closer with no opener ends the scan; arrays found before it are still returned.
      if (depth == 0) break;
      if (--depth == 0) out.emplace_back(text.substr(start, i - start + 1));
    }
  }
  return out;
}

std::vector<std::string> FencedBlocks(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kFence = "```";
  std::size_t at = text.find(kFence);
  while (at != std::string_view::npos) {
    std::size_t body = at + kFence.size();
    const std::size_t close = text.find(kFence, body);
    // A fence that is never closed yields no block.
    if (close == std::string_view::npos) break;
    const std::size_t eol = text.find('\n', body);
    // A non-blank rest of the opening line, such as "json", is dropped as a language tag. When the
    // whole block sits on one line, the next newline lies past the closing fence and the text is
    // kept as it is.
    if (eol != std::string_view::npos && eol < close && !zb::TrimSpace(text.substr(body, eol - body)).empty()) {
      body = eol + 1;
    }
    out.emplace_back(zb::TrimSpace(text.substr(body, close - body)));
    // Resumes after the closing fence; starting at it would read the closer as the opener of
    // another block.
    at = text.find(kFence, close + kFence.size());
  }
  return out;
}

// Renders groups as space-separated lists in brackets: {a, b} and {c} become "[[a b] [c]]", and no
// groups become "[]".
std::string CommunitiesText(const std::vector<std::vector<std::string>>& communities) {
  std::vector<std::string> groups;
  for (const auto& g : communities) groups.push_back("[" + fmt::format("{}", fmt::join(g, " ")) + "]");
  return "[" + fmt::format("{}", fmt::join(groups, " ")) + "]";
}

std::string JSONText(std::string_view s) {
  std::string out;
  zb::AppendJSONQuoted(out, s);
  return out;
}

std::string TimeJSON(const zb::Time& t) { return JSONText(t.FormatRFC3339Nano()); }

}  // namespace

// Tries the candidates in order and returns the first that parses: balanced arrays, then fenced
// blocks, then the span from the first "[" to the last "]". An empty array is a valid answer and
// gives an empty batch, which SummarizeDream reports as no changes. Only when no candidate parses
// does it fail.
zb::Result<std::vector<mem::SleepInstruction>> DecodeSleepInstructions(std::string_view output) {
  const std::string text = CutThinking(std::string(zb::TrimSpace(output)));
  std::vector<std::string> candidates = BalancedArrays(text);
  for (std::string& f : FencedBlocks(text)) candidates.push_back(std::move(f));
  const std::size_t first = text.find('[');
  const std::size_t last = text.rfind(']');
  if (first != std::string::npos && last != std::string::npos && last > first) {
    candidates.push_back(text.substr(first, last - first + 1));
  }
  for (const std::string& c : candidates) {
    SleepBatchJSON batch;
    if (!zarvo::transport::UnmarshalJSON("{\"items\":" + c + "}", batch)) continue;
    std::vector<mem::SleepInstruction> out;
    for (const SleepItemJSON& i : batch.Items) {
      // The values are passed by position, so this order must follow the member order of
      // SleepInstruction.
      out.push_back({i.Action, i.TargetID, i.MergeID, i.Head, i.Content, i.EdgeType});
    }
    return out;
  }
  // The error quotes the raw reply, reasoning included, and caps it so that a long answer does not
  // flood the step text.
  std::string quoted(output.substr(0, kQuoteBytes));
  if (output.size() > kQuoteBytes) quoted += "…";
  return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrNoSleepArray), zb::Quote(quoted))));
}

// Counts only merge, promote and connect, and leaves out zero counts. Two merges and one connect
// give "Memory dream complete. 2 merge(s). 1 connect(s)."
std::string SummarizeDream(const std::vector<mem::SleepInstruction>& batch) {
  if (batch.empty()) return "Memory dream complete. No changes needed.";
  int merges = 0, promotes = 0, connects = 0;
  for (const mem::SleepInstruction& i : batch) {
    merges += i.Action == mem::kActionMerge ? 1 : 0;
    promotes += i.Action == mem::kActionPromote ? 1 : 0;
    connects += i.Action == mem::kActionConnect ? 1 : 0;
  }
  std::string out = "Memory dream complete.";
  if (merges > 0) out += fmt::format(" {} merge(s).", merges);
  if (promotes > 0) out += fmt::format(" {} promote(s).", promotes);
  if (connects > 0) out += fmt::format(" {} connect(s).", connects);
  return out;
}

std::string DreamerPrompt(std::string_view graph, const std::vector<std::vector<std::string>>& communities,
                          std::string_view pressure) {
  std::string out(zb::TrimSpace(agentkit::MechanismPrompt("memory-dreamer")));
  out += "\n\n";
  out += fmt::format("GRAPH:\n{}\nCOMMUNITIES:\n{}\nPRESSURE: {}", graph, CommunitiesText(communities), pressure);
  return out;
}

// Builds the picture from the nodes RecallMixed picks. The communities are worked out again here
// from the kept nodes and edges, because graph.Communities() could name nodes that the picture
// does not show.
std::pair<std::string, std::vector<std::vector<std::string>>> CompactSnapshot(const mem::MemoryGraph& graph,
                                                                              std::int64_t limit) {
  const std::vector<mem::Node> nodes = graph.RecallMixed(limit);
  if (nodes.empty()) {
    zb::Result<std::string> full = graph.Snapshot();
    return {full ? *full : std::string(), graph.Communities()};
  }
  std::set<std::string> ids;
  for (const mem::Node& n : nodes) ids.insert(n.ID);
  std::vector<mem::Edge> kept;
  for (const mem::Edge& e : graph.Edges()) {
    // An edge needs both ends in the selection, or the dreamer would see an id with no node behind
    // it. The union step below also relies on this, since it looks up both ends in parent.
    if (ids.contains(e.From) && ids.contains(e.To)) kept.push_back(e);
  }
  std::vector<std::string> node_texts;
  for (const mem::Node& n : nodes) {
    // The JSON is written by hand: doubled braces are literal ones, and every string value goes
    // through JSONText so that quotes in a label or head cannot break the object.
    node_texts.push_back(fmt::format(
        R"({{"ID":{},"Type":{},"Label":{},"Head":{},"Tokens":{},"Energy":{},"BaseEnergy":{},"MinEnergy":{},)"
        R"("CreatedAt":{},"AccessedAt":{},"LastAccessTick":{},"MarkDeath":{},"Protected":{}}})",
        JSONText(n.ID), JSONText(mem::NodeTypeName(n.Type)), JSONText(n.Label), JSONText(n.Head), n.Tokens, n.Energy,
        n.BaseEnergy, n.MinEnergy, TimeJSON(n.CreatedAt), TimeJSON(n.AccessedAt), n.LastAccessTick, n.MarkDeath,
        n.Protected));
  }
  std::vector<std::string> edge_texts;
  for (const mem::Edge& e : kept) {
    edge_texts.push_back(fmt::format(R"({{"From":{},"To":{},"Type":{}}})", JSONText(e.From), JSONText(e.To),
                                     JSONText(mem::EdgeTypeName(e.Type))));
  }
  std::string json =
      fmt::format(R"({{"nodes":[{}],"edges":[{}]}})", fmt::join(node_texts, ","), fmt::join(edge_texts, ","));
  // Connected groups over the kept edges, every edge undirected.
  std::map<std::string, std::string> parent;
  for (const std::string& id : ids) parent[id] = id;
  // Follows parents to the group's root and shortens the path on the way back. It is a
  // std::function because it calls itself.
  std::function<std::string(const std::string&)> root = [&](const std::string& id) {
    return parent[id] == id ? id : parent[id] = root(parent[id]);
  };
  for (const mem::Edge& e : kept) {
    const std::string a = root(e.From), b = root(e.To);
    // The smaller id becomes the root, so the result does not depend on edge order. With edges b-c
    // and a-c, c first goes under b, then b under a, and all three end in group a.
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& id : ids) groups[root(id)].push_back(id);  // ids ascending
  std::vector<std::vector<std::string>> communities;
  for (auto& [first, members] : groups) communities.push_back(std::move(members));
  std::sort(communities.begin(), communities.end());
  return {std::move(json), std::move(communities)};
}

// Returns true only once the dreamer is spawned. A non-empty turn id can start one dream; an empty
// one skips that check and is not recorded.
bool AgentMemory::StartDream(const wa::ContextPtr& ctx, std::string_view turn_id) {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!ctx || !graph || sleeping_.load()) return false;
  if (!turn_id.empty() && turn_id == sleep_turn_) return false;
  std::string picture;
  std::vector<std::vector<std::string>> communities;
  if (graph->NodeCount() <= kFullSnapshotNodes) {
    zb::Result<std::string> full = graph->Snapshot();
    if (!full) return false;
    picture = std::move(*full);
    communities = graph->Communities();
  } else {
    std::tie(picture, communities) = CompactSnapshot(*graph, static_cast<std::int64_t>(kFullSnapshotNodes));
  }
  const std::string prompt = DreamerPrompt(picture, communities, graph->LayerPressureSummary());
  // Raised before the spawn, so a start attempted while it runs is refused, and lowered again if
  // the spawn fails.
  sleeping_.store(true);
  if (!host_.SpawnDreamer(ctx, prompt)) {
    sleeping_.store(false);
    return false;
  }
  // Recorded only after a successful spawn, so a failed attempt does not use up the turn.
  if (!turn_id.empty()) sleep_turn_ = std::string(turn_id);
  return true;
}

// Notes the step id without emitting anything; the step first appears when CloseDreamStep runs.
// With an empty turn id the dream leaves no step.
bool AgentMemory::StartDreamWithStep(const wa::ContextPtr& ctx, std::string_view turn_id) {
  if (!StartDream(ctx, turn_id)) return false;
  if (!turn_id.empty()) dream_step_id_ = std::string(turn_id) + std::string(kDreamStepSuffix);
  return true;
}

// Runs as a chain in which the first failing stage writes its text to the step and skips the rest.
// Every path then reaches the last two lines, so a bad answer cannot leave the agent marked as
// sleeping.
void AgentMemory::FinishDream(const wa::ContextPtr& ctx, std::string_view output) {
  std::shared_ptr<mem::MemoryGraph> graph = GraphRead();
  if (!graph) {
    CloseDreamStep(ctx, kDreamNoGraphText);
  } else if (zb::Result<std::vector<mem::SleepInstruction>> batch = DecodeSleepInstructions(output); !batch) {
    CloseDreamStep(ctx, fmt::format(fmt::runtime(kDreamInvalidText), batch.error().Text()));
  } else if (zb::Result<std::string> before = graph->Snapshot(); !before) {
    CloseDreamStep(ctx, fmt::format(fmt::runtime(kDreamApplyFailedText), before.error().Text()));
  } else if (zb::Status st = graph->ApplySleep(*batch); !st) {
    CloseDreamStep(ctx, fmt::format(fmt::runtime(kDreamApplyFailedText), st.error().Text()));
  } else if (zb::Status saved = SaveOrTakeBack(ctx, *graph, *before, kPrefixMemoryDream); !saved) {
    CloseDreamStep(ctx, fmt::format(fmt::runtime(kDreamApplyFailedText), saved.error().Text()));
  } else {
    host_.RefreshPrompt(ctx);
    CloseDreamStep(ctx, SummarizeDream(*batch));
  }
  // The flag is lowered before StartPending, so whatever that call starts does not find a dream in
  // progress.
  sleeping_.store(false);
  host_.StartPending(ctx);
}

// Forgets the turn as well, so the same turn may start another dream, and unlike FinishDream does
// not call StartPending.
void AgentMemory::CancelDream(const wa::ContextPtr& ctx, std::string_view text) {
  sleeping_.store(false);
  sleep_turn_.clear();
  CloseDreamStep(ctx, text);
}

void AgentMemory::CloseDreamStep(const wa::ContextPtr& ctx, std::string_view text) {
  if (dream_step_id_.empty()) return;
  // Emptying the member first makes a second close do nothing, so a step is closed once.
  const std::string step_id = std::exchange(dream_step_id_, {});
  std::string turn_id = step_id;
  // The last occurrence is used so that a turn id which itself contains the suffix survives:
  // "a-dream-dream" gives "a-dream".
  if (const std::size_t at = step_id.rfind(kDreamStepSuffix); at != std::string::npos && at > 0) {
    turn_id = step_id.substr(0, at);
  }
  // The result text travels in an opened event, since the closed event below carries none. After
  // DreamHandler this is the second opened event for the same StepID; after StartDreamWithStep it
  // is the first.
  domain::StepEvent opened;
  opened.Kind = std::string(domain::kStepOpened);
  opened.StepID = step_id;
  opened.TurnID = turn_id;
  opened.StepType = "text";
  opened.Role = "assistant";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = std::string(text);
  opened.Block = block;
  opened.OriginMessageID = turn_id;
  host_.EmitStep(ctx, opened);
  domain::StepEvent closed;
  closed.Kind = std::string(domain::kStepClosed);
  closed.StepID = step_id;
  closed.TurnID = turn_id;
  host_.EmitStep(ctx, closed);
}

// The handler captures this, so the AgentMemory must outlive it. It opens the step at once with a
// progress text, and FinishDream or CancelDream closes it later.
wa::Handler AgentMemory::DreamHandler() {
  return [this](wa::ContextPtr ctx) -> zb::Result<DreamStartedResp> {
    DreamStartedResp resp;
    if (!GraphRead()) {
      resp.Error = "memory mode is not mounted";
      return resp;
    }
    if (sleeping_.load()) {
      resp.Error = "a dream is already in progress";
      return resp;
    }
    const std::string turn = host_.ActiveTurn();
    // Without an active turn there is no step to attach to, and the dream runs silently.
    if (!turn.empty() && dream_step_id_.empty()) {
      dream_step_id_ = turn + std::string(kDreamStepSuffix);
      domain::StepEvent opened;
      opened.Kind = std::string(domain::kStepOpened);
      opened.StepID = dream_step_id_;
      opened.TurnID = turn;
      opened.StepType = "text";
      opened.Role = "assistant";
      domain::ContentBlock block;
      block.Type = "text";
      block.Text = std::string(kDreamingText);
      opened.Block = block;
      opened.OriginMessageID = turn;
      host_.EmitStep(ctx, opened);
    }
    // The empty turn id lets a requested dream run even if this turn has already had one.
    resp.Started = StartDream(ctx, {});
    if (!resp.Started && !dream_step_id_.empty()) CloseDreamStep(ctx, kDreamFailedToStartText);
    return resp;
  };
}

}  // namespace quillnest::agent
