// The turn card context and the instruction split.
#include "pkg/actor/agent/context/card_resolver.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>

namespace quillnest::agent::context {

namespace {

namespace cc = agentkit::cardcompiler;

// Gathers the cards a turn may use, compiles them and sorts the compiled text into base and
// resolved instructions. Snapshot, project, synthesized, further and callable cards are appended
// to one list, and a card's position there becomes the order of its reference. The list goes into
// a card map, a resolver picks from it and the compiler turns the picked cards into system blocks
// and tools. The snapshot can also be compiled alone, which is how its tool ids are found. Nothing
// is kept between calls.
constexpr std::string_view kTypePrompt = "prompt";
constexpr std::string_view kTypeCapability = "capability_module";
constexpr std::string_view kTypeCallable = "callable";
constexpr std::string_view kScopeAgent = "agent";
constexpr std::string_view kPrefixSkill = "skill:";
constexpr std::string_view kPrefixExtSkill = "ext-skill:";

// Placements that are section names already. "component_status" is not among them, so a snapshot
// prompt asking for it lands in "policy"; the synthesized card of that section names it directly
// and does not pass through this table.
constexpr std::array<std::string_view, 12> kKeptPlacements{
    "role",        "task",        "policy",      "skills",        "leading",         "trailing",
    "active_goal", "active_plan", "environment", "tool_guidance", "project_context", "worktree_status",
};
constexpr std::array<std::string_view, 4> kBaseSections{"role", "policy", "leading", "project_context"};

// Card and contribution share one id, as the card has a single contribution.
domain::DadaVave SynthCard(std::string_view id, std::string_view section, std::string text) {
  domain::DadaVave card;
  card.ID = std::string(id);
  card.Type = std::string(kTypePrompt);
  domain::CardPromptContribution p;
  p.ID = card.ID;
  p.Section = std::string(section);
  p.Text = std::move(text);
  card.PromptContributions.push_back(std::move(p));
  return card;
}

domain::CardRef RefOf(const std::string& id, std::int32_t order) {
  domain::CardRef ref;
  ref.ID = id;
  ref.Scope = std::string(kScopeAgent);
  ref.Order = order;
  return ref;
}

}  // namespace

// Examples: "active_plan" stays "active_plan", "resolved" becomes "task", and an unknown or empty
// placement becomes "policy".
std::string SectionOfPlacement(std::string_view placement) {
  if (placement == "resolved") return "task";
  if (std::find(kKeptPlacements.begin(), kKeptPlacements.end(), placement) != kKeptPlacements.end()) {
    return std::string(placement);
  }
  return "policy";
}

std::vector<domain::DadaVave> ComponentSnapshotCards(const domain::AgentComponentSnapshot& snapshot) {
  std::vector<domain::DadaVave> cards;
  std::map<std::string, std::size_t> index;
  // Finds the card for an id or appends it. The index holds positions, not pointers, because
  // emplace_back may move the vector's elements; for the same reason the returned reference is
  // good only until the next call.
  auto card_of = [&](const std::string& id, std::string_view type) -> domain::DadaVave& {
    auto it = index.find(id);
    // An existing card keeps its first type. Prompts are read before tools, so a card with both
    // kinds of contribution stays a "prompt" card and gains the tools.
    if (it != index.end()) return cards[it->second];
    index.emplace(id, cards.size());
    domain::DadaVave& card = cards.emplace_back();
    card.ID = id;
    card.Type = std::string(type);
    return card;
  };
  for (const domain::ComponentPromptContribution& p : snapshot.Prompts) {
    domain::CardPromptContribution c;
    c.ID = p.ID;
    c.Section = SectionOfPlacement(p.Placement);
    c.Text = p.Text;
    c.Priority = p.Priority;
    card_of(p.CardID, kTypePrompt).PromptContributions.push_back(std::move(c));
  }
  for (const domain::ComponentToolContribution& t : snapshot.Tools) {
    domain::CardToolContribution c;
    c.ID = t.ID;
    c.CallableID = t.CallableID;
    c.Priority = t.Priority;
    card_of(t.CardID, kTypeCapability).ToolContributions.push_back(std::move(c));
  }
  return cards;
}

cc::CompileResult CompileComponentSnapshot(const ToolSpecMap& specs, const domain::AgentComponentSnapshot& snapshot) {
  const std::vector<domain::DadaVave> cards = ComponentSnapshotCards(snapshot);
  auto map = std::make_shared<cc::CardMap>();
  std::vector<domain::CardRef> refs;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    map->Put(cards[i]);
    refs.push_back(RefOf(cards[i].ID, static_cast<std::int32_t>(i)));
  }
  // References start with the card's position and an enabled mount overrides it: for cards a and b
  // at 0 and 1, a mount of a with order 5 gives 5 and 1. Mounts of cards the snapshot did not
  // produce are passed over, and if a card is mounted twice the later mount's order stands.
  for (const domain::AgentComponentMount& m : snapshot.Mounts) {
    if (!m.Enabled || m.CardID.empty() || !map->GetCard(m.CardID)) continue;
    for (domain::CardRef& ref : refs) {
      if (ref.ID == m.CardID) ref.Order = m.Order;
    }
  }
  // Knowledge and concept cards stay in here, unlike in the turn's compilation below.
  cc::Resolver resolver{.Store = map, .IncludeOnDemand = false, .ExcludeKnowledge = false, .ExcludeConcepts = false};
  cc::Resolution resolved = resolver.Resolve(refs);
  if (resolved.Err) return {};
  cc::CompileOptions options;
  options.ToolSpecs = specs;
  return cc::Compile(resolved.Cards, options);
}

std::vector<std::string> ComponentSnapshotToolIDs(const domain::AgentComponentSnapshot& snapshot) {
  // The compiler works from tool records, so a minimal one is made for each contribution with a
  // callable id. Name and id are the same text, which is enough since only ids are read from the
  // result.
  ToolSpecMap specs;
  for (const domain::ComponentToolContribution& t : snapshot.Tools) {
    if (t.CallableID.empty()) continue;
    domain::ToolSpec spec;
    spec.Name = t.CallableID;
    spec.CallableID = t.CallableID;
    specs[t.CallableID].push_back(std::move(spec));
  }
  const cc::CompileResult compiled = CompileComponentSnapshot(specs, snapshot);
  std::vector<std::string> ids;
  for (const domain::ToolSpec& spec : compiled.Tools)
    ids.push_back(spec.CallableID.empty() ? spec.Name : spec.CallableID);
  return ids;
}

std::vector<domain::DadaVave> TurnSynthCards(const SynthSources& sources) {
  std::vector<domain::DadaVave> cards;
  // The text is fetched before this check, so an empty one still costs the call to its source.
  auto add = [&](std::string_view id, std::string_view section, std::string text) {
    if (!text.empty()) cards.push_back(SynthCard(id, section, std::move(text)));
  };
  add(kCardToolGuidance, "tool_guidance", sources.ToolGuidance());
  // Without a planner the three sources below are not asked at all, which also avoids any wait
  // they would cause.
  if (sources.planner) {
    add(kCardSkillManifest, "skills", sources.SkillManifest());
    add(kCardComponentStatus, "component_status", sources.ComponentStatus());
    add(kCardEnvironment, "environment", sources.Environment());
  }
  return cards;
}

cc::CompileResult CompileTurnCardContextWithStoreAndFilters(
    const std::shared_ptr<const cc::CardStore>& store, const std::vector<domain::ToolSpec>& tools,
    const std::vector<domain::ChatMessage>& messages, const std::map<std::string, std::string, std::less<>>* notes,
    const domain::AgentComponentSnapshot& snapshot, const std::vector<domain::DadaVave>& synth,
    const std::vector<std::vector<domain::DadaVave>>& further) {
  std::vector<domain::DadaVave> cards = ComponentSnapshotCards(snapshot);

  if (store) {
    std::vector<const domain::AgentComponentMount*> candidates;
    std::vector<std::string> ids;
    std::set<std::string> seen_ids;
    for (const domain::AgentComponentMount& m : snapshot.Mounts) {
      // Skill mounts are not looked up in the store, so they cannot replace a snapshot card.
      if (!m.Enabled || m.CardID.empty() || m.CardID.starts_with(kPrefixSkill) ||
          m.CardID.starts_with(kPrefixExtSkill)) {
        continue;
      }
      candidates.push_back(&m);
      // A card mounted twice stays twice among the candidates but is asked for once in the batch.
      if (seen_ids.insert(m.CardID).second) ids.push_back(m.CardID);
    }
    // While this is empty, each candidate is fetched by its own GetCard. Once filled it is the
    // only source: an id absent from the batch counts as not found and is not tried again singly.
    std::optional<std::map<std::string, domain::DadaVave>> batch;
    if (const auto* batch_store = dynamic_cast<const cc::BatchCardStore*>(store.get());
        batch_store && !candidates.empty()) {
      batch = batch_store->TryGetCards(ids);
    }
    std::vector<domain::DadaVave> found;
    std::map<std::string, std::size_t> found_at;
    for (const domain::AgentComponentMount* m : candidates) {
      std::optional<domain::DadaVave> card;
      if (batch) {
        if (auto it = batch->find(m->CardID); it != batch->end()) card = it->second;
      } else {
        card = store->GetCard(m->CardID);
      }
      if (!card) continue;
      // A repeated id overwrites its earlier result in place, so found holds each card once, at
      // the position of its first mount.
      if (auto it = found_at.find(m->CardID); it != found_at.end()) {
        found[it->second] = std::move(*card);
      } else {
        found_at.emplace(m->CardID, found.size());
        found.push_back(std::move(*card));
      }
    }
    if (!found.empty()) {
      // The snapshot's versions are removed and the store's are appended, so a replaced card also
      // moves: with snapshot cards a, b, c and b found in the store, the list becomes a, c, b. A
      // card the store lacks keeps its snapshot version.
      std::erase_if(cards, [&](const domain::DadaVave& c) { return found_at.contains(c.ID); });
      for (domain::DadaVave& c : found) cards.push_back(std::move(c));
    }
  }

  cards.insert(cards.end(), synth.begin(), synth.end());
  for (const std::vector<domain::DadaVave>& list : further) cards.insert(cards.end(), list.begin(), list.end());

  ToolSpecMap specs;
  for (const domain::ToolSpec& spec : tools) {
    // The callable id is the key and the name its substitute: a tool with id "fs.read" and name
    // "read" gives the card "callable:fs.read". The same key is used for specs, so that the card's
    // contribution finds its record; a tool with neither text gets no card and no record.
    const std::string name = spec.CallableID.empty() ? spec.Name : spec.CallableID;
    if (name.empty()) continue;
    specs[name].push_back(spec);
    domain::DadaVave card;
    card.ID = std::string(kCallableCardPrefix) + name;
    card.Type = std::string(kTypeCallable);
    domain::CardToolContribution t;
    t.ID = card.ID;
    t.CallableID = name;
    card.ToolContributions.push_back(std::move(t));
    cards.push_back(std::move(card));
  }

  auto map = std::make_shared<cc::CardMap>();
  std::vector<domain::CardRef> refs;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // Snapshot contributions without a card id were collected on a card with an empty id, and they
    // drop out here. The order still uses the index in the full list, so a skipped card leaves a
    // gap but the others keep their sequence.
    if (cards[i].ID.empty()) continue;
    map->Put(cards[i]);
    refs.push_back(RefOf(cards[i].ID, static_cast<std::int32_t>(i)));
  }
  cc::Resolver resolver{.Store = map, .IncludeOnDemand = false, .ExcludeKnowledge = true, .ExcludeConcepts = true};
  cc::Resolution resolved = resolver.Resolve(refs);
  // A refused resolution gives an empty result, with no blocks and no tools, rather than a partly
  // built one.
  if (resolved.Err) return {};
  cc::CompileOptions options;
  options.ToolSpecs = std::move(specs);
  // Without notes the tool reasons keep their default.
  if (notes) options.ToolReasons = *notes;
  options.Messages = messages;
  return cc::Compile(resolved.Cards, options);
}

domain::CompiledInstructions SplitInstructions(const cc::CompileResult& compiled) {
  domain::CompiledInstructions out;
  const std::vector<cc::ContextSectionRecord>& sections = compiled.Trace.Sections;
  // Blocks and trace sections are matched by index, so an empty block is skipped without shifting
  // the later pairs. A block beyond the end of the trace has no section name and goes to Resolved:
  // three non-empty blocks with the sections "role" and "task" give one Base text and two Resolved
  // texts.
  for (std::size_t i = 0; i < compiled.SystemBlocks.size(); ++i) {
    const std::string& text = compiled.SystemBlocks[i].Text;
    if (text.empty()) continue;
    const std::string_view section = i < sections.size() ? std::string_view(sections[i].Section) : std::string_view();
    const bool base = std::find(kBaseSections.begin(), kBaseSections.end(), section) != kBaseSections.end();
    (base ? out.Base : out.Resolved).push_back(text);
  }
  return out;
}

}  // namespace quillnest::agent::context
