// Card resolution and compilation.
#include "pkg/agentkit/cardcompiler/cardcompiler.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::agentkit::cardcompiler {

namespace {

// The resolver's two failures; the card id is quoted.
constexpr std::string_view kFmtCycle = "card dependency cycle at {}";
constexpr std::string_view kFmtNotFound = "card {} not found";

// Compared exactly with a card's Type when the resolver is set to leave out knowledge or concept
// cards.
constexpr std::string_view kTypeKnowledge = "knowledge";
constexpr std::string_view kTypeConcept = "concept";
constexpr std::string_view kBlockTypeText = "text";

// Where each placement goes in the system prompt. "trailing" is not last:
// the environment and the skills come after it.
constexpr std::array<std::pair<std::string_view, int>, 13> kPlacementOrder{{
    {"leading", -1},
    {"role", 0},
    {"policy", 1},
    {"project_context", 2},
    {"active_goal", 3},
    {"active_plan", 4},
    {"worktree_status", 5},
    {"task", 6},
    {"component_status", 7},
    {"tool_guidance", 8},
    {"trailing", 9},
    {"environment", 10},
    {"skills", 11},
}};

// References in visiting order: by Order, ties by id in byte order; equal
// pairs keep their list order.
std::vector<domain::CardRef> SortedRefs(const std::vector<domain::CardRef>& refs) {
  // Sorts a copy, so the caller's list keeps its own order.
  std::vector<domain::CardRef> sorted = refs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const domain::CardRef& a, const domain::CardRef& b) {
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.ID < b.ID;
  });
  return sorted;
}

// One depth-first resolution; lives for one Resolve call.
class Walk {
 public:
  explicit Walk(const Resolver& r) : r_(r) {}

  // Visits one reference; false when resolution must stop (err_ set).
  bool Visit(const domain::CardRef& ref) {
    // An empty id is passed over without a record.
    if (ref.ID.empty()) return true;
    // Disabled belongs to the reference, not the card, so this comes before any lookup: the id
    // need not exist in the store, and another reference that is enabled can still bring the card
    // in.
    if (ref.Disabled) {
      out_.Filtered.push_back({ref.ID, ref.Source, ref.Version, std::string(kReasonDisabled)});
      return true;
    }
    // A card reached by two paths is listed once, at its first place. This is no cycle, because a
    // done card is no longer in progress.
    if (done_.contains(ref.ID)) return true;
    // The id is still open further up the recursion. With a needing b and b needing a, the second
    // visit to a ends here; a card that depends on itself does too.
    if (in_progress_.contains(ref.ID)) {
      return Stop(zarvo::base::Error(fmt::format(kFmtCycle, zarvo::base::Quote(ref.ID))));
    }
    std::optional<domain::DadaVave> card;
    // Without a store each lookup misses, so the first enabled reference with an id fails as not
    // found.
    if (r_.Store != nullptr) card = r_.Store->GetCard(ref.ID);
    if (!card) return Stop(zarvo::base::Error(fmt::format(kFmtNotFound, zarvo::base::Quote(ref.ID))));

    std::string_view reason;
    // The first rule that applies gives the reason, and an empty reason means the card stays. A
    // filtered card returns before its dependencies are visited, so it pulls in none of them.
    if (card->OnDemand && !r_.IncludeOnDemand) {
      reason = kReasonOnDemand;
    } else if (card->Type == kTypeKnowledge && r_.ExcludeKnowledge) {
      reason = kReasonKnowledgeExcluded;
    } else if (card->Type == kTypeConcept && r_.ExcludeConcepts) {
      reason = kReasonConceptExcluded;
    }
    if (!reason.empty()) {
      // A filtered card is not marked done: every reference to it is recorded.
      out_.Filtered.push_back({card->ID, card->Source, card->Version, std::string(reason)});
      return true;
    }

    // Dependencies are finished before the card itself is added: if a needs b and b needs c, the
    // output is c, b, a. The id must be marked before the recursion, or a cycle would never end.
    in_progress_.insert(ref.ID);
    for (const domain::CardRef& dep : SortedRefs(card->Dependencies)) {
      if (!Visit(dep)) return false;
    }
    in_progress_.erase(ref.ID);
    done_.insert(ref.ID);
    // Moved only now, since the loop above still needed the card's dependencies.
    out_.Cards.push_back(std::move(*card));
    return true;
  }

  // Leaves the walk emptied, so it is called once, at the end.
  Resolution Take() { return std::move(out_); }

 private:
  // An error comes with no cards, so a partial list cannot pass for a full one; the filtered
  // records gathered so far remain. Returns false so that Visit can return its result directly.
  bool Stop(zarvo::base::Error e) {
    out_.Err = std::move(e);
    out_.Cards.clear();
    return false;
  }

  const Resolver& r_;
  // Ids whose dependencies are being visited, which is the current path of the recursion. An id
  // moves from here to done_ and is never in both.
  std::set<std::string, std::less<>> in_progress_;
  std::set<std::string, std::less<>> done_;
  Resolution out_;
};

// Points into the card list given to Compile, which must stay unchanged while these are in use.
// The card is kept alongside because sorting and the trace need its id.
struct PromptWithCard {
  const domain::DadaVave* card;
  const domain::CardPromptContribution* contribution;
};

struct ToolWithCard {
  const domain::DadaVave* card;
  const domain::CardToolContribution* tool;
};

// The dedup key of a prompt contribution: its id, or for one without an id
// the card, section and text joined by zero bytes.
std::string PromptKey(const domain::DadaVave& card, const domain::CardPromptContribution& c) {
  if (!c.ID.empty()) return c.ID;
  // The zero bytes keep the parts apart: section "ab" with text "c" must not give the same key as
  // section "a" with text "bc". As the card id is part of the key, equal texts without ids from
  // two cards are both kept.
  std::string key = card.ID;
  key.push_back('\0');
  key += c.Section;
  key.push_back('\0');
  key += c.Text;
  return key;
}

}  // namespace

CardStore::~CardStore() = default;
BatchCardStore::~BatchCardStore() = default;
std::optional<std::map<std::string, domain::DadaVave>> BatchCardStore::TryGetCards(
    const std::vector<std::string>& ids) const {
  // Always holds a map, so this default cannot report a failed read; a store that can fail
  // overrides it.
  return GetCards(ids);
}
ProjectCardReader::~ProjectCardReader() = default;
ProjectBatchCardReader::~ProjectBatchCardReader() = default;

std::optional<domain::DadaVave> CardMap::GetCard(std::string_view id) const {
  auto it = cards_.find(id);
  if (it == cards_.end()) return std::nullopt;
  // A copy, which the caller may move from, as the resolver does, without changing the map.
  return it->second;
}

void CardMap::Put(domain::DadaVave card) {
  // The key is copied out first because the card is moved in the same call. A card with the same
  // id is replaced.
  std::string id = card.ID;
  cards_.insert_or_assign(std::move(id), std::move(card));
}

namespace {

// Offers single and batch reads over one reader and shares ownership of it. Whether the reader can
// batch is found out at each call by a cast, which also gives null for a null reader.
class ProjectCardStoreAdapter final : public CardStore, public BatchCardStore {
 public:
  explicit ProjectCardStoreAdapter(std::shared_ptr<const ProjectCardReader> reader) : reader_(std::move(reader)) {}

  std::optional<domain::DadaVave> GetCard(std::string_view id) const override {
    if (reader_ == nullptr || id.empty()) return std::nullopt;
    return reader_->GetProjectCard(id);
  }

  std::map<std::string, domain::DadaVave> GetCards(const std::vector<std::string>& ids) const override {
    const auto* batch = dynamic_cast<const ProjectBatchCardReader*>(reader_.get());
    if (batch == nullptr) return {};
    auto cards = batch->GetProjectCards(ids);
    // No batch support and a failed read both become an empty map here; TryGetCards keeps them
    // apart from a read that found nothing.
    if (!cards) return {};
    return std::move(*cards);
  }

  std::optional<std::map<std::string, domain::DadaVave>> TryGetCards(
      const std::vector<std::string>& ids) const override {
    const auto* batch = dynamic_cast<const ProjectBatchCardReader*>(reader_.get());
    if (batch == nullptr) return std::nullopt;
    return batch->GetProjectCards(ids);
  }

 private:
  std::shared_ptr<const ProjectCardReader> reader_;
};

}  // namespace

std::shared_ptr<CardStore> NewProjectCardStoreAdapter(std::shared_ptr<const ProjectCardReader> reader) {
  return std::make_shared<ProjectCardStoreAdapter>(std::move(reader));
}

int PlacementRank(std::string_view section) {
  for (const auto& [name, rank] : kPlacementOrder) {
    if (name == section) return rank;
  }
  // 13, above the highest listed rank of 11, so unknown sections go after all known ones.
  return static_cast<int>(kPlacementOrder.size());
}

Resolution Resolver::Resolve(const std::vector<domain::CardRef>& refs) const {
  // One walk serves all the references, so a card shared between them is resolved once and a cycle
  // is found wherever it starts. After a failure the loop ends and the result carries the error.
  Walk walk(*this);
  for (const domain::CardRef& ref : SortedRefs(refs)) {
    if (!walk.Visit(ref)) break;
  }
  return walk.Take();
}

CompileResult Compile(const std::vector<domain::DadaVave>& cards, const CompileOptions& options) {
  CompileTrace trace;
  std::vector<PromptWithCard> prompts;
  std::vector<ToolWithCard> tools;
  std::set<std::string, std::less<>> prompt_keys;
  std::set<std::string, std::less<>> callables;

  for (const domain::DadaVave& card : cards) {
    trace.Cards.push_back({card.ID, card.Source, card.Version, true, ""});
    for (const domain::CardPromptContribution& c : card.PromptContributions) {
      // The first contribution with a key wins. In a list from Resolve dependencies come first, so
      // a dependency's prompt is kept over one with the same id in the card that needs it.
      if (prompt_keys.insert(PromptKey(card, c)).second) prompts.push_back({&card, &c});
    }
    for (const domain::CardToolContribution& t : card.ToolContributions) {
      // The empty check comes first, so an empty id never enters the set. If two cards offer one
      // callable, the earlier card owns it.
      if (t.CallableID.empty() || !callables.insert(t.CallableID).second) continue;
      tools.push_back({&card, &t});
      // Each tool starts as not included, with the caller's reason if there is a non-empty one;
      // the loop over the sorted tools corrects those that have specs.
      std::string reason(kReasonRegistryMissing);
      if (auto it = options.ToolReasons.find(t.CallableID); it != options.ToolReasons.end() && !it->second.empty()) {
        reason = it->second;
      }
      trace.ToolRecords.push_back({card.ID, card.Source, card.Version, t.CallableID, false, std::move(reason)});
    }
  }

  // Placement outranks priority: a "task" prompt with priority 5 (rank 6) goes before a
  // "tool_guidance" prompt with priority -10 (rank 8). Within a placement the lower priority
  // number comes first, then the card id, then the contribution id; full ties keep card order.
  std::stable_sort(prompts.begin(), prompts.end(), [](const PromptWithCard& a, const PromptWithCard& b) {
    const int ra = PlacementRank(a.contribution->Section);
    const int rb = PlacementRank(b.contribution->Section);
    if (ra != rb) return ra < rb;
    if (a.contribution->Priority != b.contribution->Priority)
      return a.contribution->Priority < b.contribution->Priority;
    if (a.card->ID != b.card->ID) return a.card->ID < b.card->ID;
    return a.contribution->ID < b.contribution->ID;
  });
  for (const PromptWithCard& p : prompts) {
    // Sections and SystemBlocks grow together, so the same index in both describes the same
    // prompt.
    trace.Sections.push_back(
        {p.card->ID, p.card->Source, p.card->Version, p.contribution->Section, p.contribution->ID});
    domain::SystemContentBlock block;
    block.Type = std::string(kBlockTypeText);
    block.Text = p.contribution->Text;
    trace.SystemBlocks.push_back(std::move(block));
  }

  std::stable_sort(tools.begin(), tools.end(), [](const ToolWithCard& a, const ToolWithCard& b) {
    if (a.tool->Priority != b.tool->Priority) return a.tool->Priority < b.tool->Priority;
    return a.tool->CallableID < b.tool->CallableID;
  });
  for (const ToolWithCard& t : tools) {
    auto it = options.ToolSpecs.find(t.tool->CallableID);
    // Without specs the tool is left out and its record keeps the reason set earlier.
    if (it == options.ToolSpecs.end()) continue;
    // One callable may bring several specs. They are added in priority order, while the tool
    // records stay in card order.
    trace.Tools.insert(trace.Tools.end(), it->second.begin(), it->second.end());
    // Callables are unique in the tool list, so the first record is its own.
    for (ContextToolRecord& rec : trace.ToolRecords) {
      if (rec.CallableID != t.tool->CallableID) continue;
      rec.Included = true;
      rec.Reason = std::string(kReasonIncluded);
      break;
    }
  }

  trace.Messages = options.Messages;
  CompileResult result;
  // These are copied out before the trace is moved into the result; moving it first would leave
  // them empty.
  result.SystemBlocks = trace.SystemBlocks;
  result.Tools = trace.Tools;
  result.Messages = trace.Messages;
  result.Trace = std::move(trace);
  return result;
}

}  // namespace quillnest::agentkit::cardcompiler
