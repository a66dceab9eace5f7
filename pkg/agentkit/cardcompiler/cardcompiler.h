// The card compiler: turns the cards an agent has mounted into what one model
// request needs from them — ordered system prompt blocks, the tools the cards
// grant, the conversation messages, and a trace of which card gave what.
//
// Two steps, always in this order: a Resolver expands card references into
// the ordered list of cards (dependencies first, each card once), and
// Compile merges those cards' contributions. The compiler keeps no state
// between calls; calls may run at the same time on different tasks as long
// as the card source tolerates concurrent reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/aigen_part1.h"
#include "pkg/domain/gen/card.h"
#include "zarvo/base/error.h"

namespace quillnest::agentkit::cardcompiler {

// Card sources ----------------------------------------------------------------

// Where the resolver finds cards by id.
class CardStore {
 public:
  virtual ~CardStore();
  virtual std::optional<domain::DadaVave> GetCard(std::string_view id) const = 0;
};

// A store that can fetch several cards in one go; ids it does not know are
// simply absent from the map.
class BatchCardStore {
 public:
  virtual ~BatchCardStore();
  virtual std::map<std::string, domain::DadaVave> GetCards(const std::vector<std::string>& ids) const = 0;
  // The same, but none when the store could not answer as a batch at all
  // (as opposed to knowing none of the ids), so that a caller falls back
  // to single reads only then. The default answers GetCards.
  virtual std::optional<std::map<std::string, domain::DadaVave>> TryGetCards(const std::vector<std::string>& ids) const;
};

// A fixed set of cards keyed by id; read only once built.
class CardMap final : public CardStore {
 public:
  CardMap() = default;
  explicit CardMap(std::map<std::string, domain::DadaVave, std::less<>> cards) : cards_(std::move(cards)) {}

  std::optional<domain::DadaVave> GetCard(std::string_view id) const override;
  // Adds or replaces the card under its own id.
  void Put(domain::DadaVave card);

 private:
  std::map<std::string, domain::DadaVave, std::less<>> cards_;
};

// A project's knowledge base as the compiler sees it.
class ProjectCardReader {
 public:
  virtual ~ProjectCardReader();
  virtual std::optional<domain::DadaVave> GetProjectCard(std::string_view id) const = 0;
};

// A project reader that can also fetch several cards at once. A reader that
// offers it implements both interfaces.
class ProjectBatchCardReader {
 public:
  virtual ~ProjectBatchCardReader();
  // nullopt when the reader cannot answer as a batch; callers then fetch one
  // id at a time.
  virtual std::optional<std::map<std::string, domain::DadaVave>> GetProjectCards(
      const std::vector<std::string>& ids) const = 0;
};

// The project reader as a card store. The returned store also implements
// BatchCardStore: GetCards answers through the reader's batch fetch when the
// reader offers one, else with an empty map (callers then use GetCard).
// A null reader finds nothing.
std::shared_ptr<CardStore> NewProjectCardStoreAdapter(std::shared_ptr<const ProjectCardReader> reader);

// Trace records -----------------------------------------------------------------

// A card that took part in a compilation.
struct ContextCardRecord {
  std::string ID;
  std::string Source;
  std::int32_t Version = 0;
  bool Included = false;
  std::string Reason;
  friend bool operator==(const ContextCardRecord&, const ContextCardRecord&) = default;
};

// A reference the resolver dropped, with why ("disabled", "on_demand",
// "knowledge_excluded", "concept_excluded").
struct ContextFilterRecord {
  std::string ID;
  std::string Source;
  std::int32_t Version = 0;
  std::string Reason;
  friend bool operator==(const ContextFilterRecord&, const ContextFilterRecord&) = default;
};

// The card and contribution behind one system block.
struct ContextSectionRecord {
  std::string ID;
  std::string Source;
  std::int32_t Version = 0;
  std::string Section;
  std::string ContributionID;
  friend bool operator==(const ContextSectionRecord&, const ContextSectionRecord&) = default;
};

// A callable a card granted: whether its tool was given, and if not why
// ("registry_missing" or the caller's reason).
struct ContextToolRecord {
  std::string ID;
  std::string Source;
  std::int32_t Version = 0;
  std::string CallableID;
  bool Included = false;
  std::string Reason;
  friend bool operator==(const ContextToolRecord&, const ContextToolRecord&) = default;
};

// Reasons written into the records above.
inline constexpr std::string_view kReasonDisabled = "disabled";
inline constexpr std::string_view kReasonOnDemand = "on_demand";
inline constexpr std::string_view kReasonKnowledgeExcluded = "knowledge_excluded";
inline constexpr std::string_view kReasonConceptExcluded = "concept_excluded";
inline constexpr std::string_view kReasonRegistryMissing = "registry_missing";
inline constexpr std::string_view kReasonIncluded = "included";

// Resolution ----------------------------------------------------------------------

// What Resolve gives: the cards to compile in post-order (every card after
// the cards it depends on), the references it dropped, and the failure.
// On failure `Cards` is empty and `Filtered` holds what was recorded before.
struct Resolution {
  std::vector<domain::DadaVave> Cards;
  std::vector<ContextFilterRecord> Filtered;
  std::optional<zarvo::base::Error> Err;
};

// Expands card references. Only two failures exist: "card dependency cycle
// at %q" and "card %q not found"; each ends resolution at once.
struct Resolver {
  std::shared_ptr<const CardStore> Store;
  bool IncludeOnDemand = false;
  bool ExcludeKnowledge = false;
  bool ExcludeConcepts = false;

  Resolution Resolve(const std::vector<domain::CardRef>& refs) const;
};

// Compilation --------------------------------------------------------------------

struct CompileOptions {
  // The tools the agent may be given, by callable id.
  std::map<std::string, std::vector<domain::ToolSpec>, std::less<>> ToolSpecs;
  // Why a callable is known to be missing from ToolSpecs.
  std::map<std::string, std::string, std::less<>> ToolReasons;
  std::vector<domain::ChatMessage> Messages;
};

struct CompileTrace {
  std::vector<domain::SystemContentBlock> SystemBlocks;
  std::vector<domain::ToolSpec> Tools;
  std::vector<domain::ChatMessage> Messages;
  std::vector<ContextCardRecord> Cards;
  // Parallel to SystemBlocks: entry i names the source of block i.
  std::vector<ContextSectionRecord> Sections;
  std::vector<ContextToolRecord> ToolRecords;
};

struct CompileResult {
  std::vector<domain::SystemContentBlock> SystemBlocks;
  std::vector<domain::ToolSpec> Tools;
  std::vector<domain::ChatMessage> Messages;
  CompileTrace Trace;
};

// Merges the prompt and tool contributions of `cards` (in resolved order):
// duplicates dropped, prompt sections ordered by placement rank, priority,
// card id and contribution id, tools by priority and callable id. Never fails.
CompileResult Compile(const std::vector<domain::DadaVave>& cards, const CompileOptions& options);

// The rank of a placement name: "leading" -1, "role" 0 ... "skills" 11; a
// name not in the table ranks after all of them.
int PlacementRank(std::string_view section);

}  // namespace quillnest::agentkit::cardcompiler
