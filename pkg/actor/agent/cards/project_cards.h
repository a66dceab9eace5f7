// The project's cards as the card compiler reads them. The project actor
// owns its knowledge base; the agent asks it for the raw Markdown of cards
// by id, always many ids in one "project.wiki_get_cards_batch" call (a
// single card is a batch of one), and turns each raw text into a compiler
// card from its front matter and body. Also the two small front-matter
// readers that parsing uses.
//
// Every read blocks the caller's task for at most 15 s of the given clock
// and holds no lock; a failed, late or unreadable reply reads as nothing
// found. The reader keeps only what it was built with, so any task may use
// it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agentkit/cardcompiler/cardcompiler.h"
#include "pkg/domain/gen/card.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"

namespace quillnest::agent::cards {

inline constexpr std::string_view kProjectService = "project";
inline constexpr std::string_view kCallWikiGetCardsBatch = "project.wiki_get_cards_batch";

// A card reader over two function values; an absent one reads as not found
// (GetProjectCard) or as no batch answer (GetProjectCards).
class ProjectCardReader final : public agentkit::cardcompiler::ProjectCardReader,
                                public agentkit::cardcompiler::ProjectBatchCardReader {
 public:
  using FetchOne = std::function<std::optional<domain::DadaVave>(std::string_view id)>;
  using FetchMany =
      std::function<std::optional<std::map<std::string, domain::DadaVave>>(const std::vector<std::string>& ids)>;

  ProjectCardReader(FetchOne one, FetchMany many) : one_(std::move(one)), many_(std::move(many)) {}

  std::optional<domain::DadaVave> GetProjectCard(std::string_view id) const override;
  std::optional<std::map<std::string, domain::DadaVave>> GetProjectCards(
      const std::vector<std::string>& ids) const override;

 private:
  const FetchOne one_;
  const FetchMany many_;
};

// The reader over the actor's "project" service; null when the context has
// no planner or no such service. `clock` times the calls (null: the real one).
std::shared_ptr<const ProjectCardReader> NewProjectCardReader(const wendrel::actor::PureContextPtr& ctx,
                                                              wendrel::actor::ClockPtr clock = nullptr);

// The reader as the compiler's card store (single and batch reads); null
// when there is no reader.
std::shared_ptr<agentkit::cardcompiler::CardStore> ProjectCardStore(const wendrel::actor::PureContextPtr& ctx,
                                                                    wendrel::actor::ClockPtr clock = nullptr);

// The compiler card of a raw card text. Never fails: a text without front
// matter is a card of the type its id implies, with the whole text as body.
domain::DadaVave ProjectCardFromRaw(std::string_view id, std::string_view raw);

// The value of the first line (trimmed) that begins with `key` + ":", with
// white space and then quotes trimmed; empty when no line does.
std::string FrontmatterDataValue(std::string_view text, std::string_view key);

// The list under `key`: a flow list on the key's line, a comma-separated
// line, or a block of "-" lines below a bare key; empty when the key is
// absent. Items are trimmed of quotes and white space, empty ones dropped.
std::vector<std::string> FrontmatterDataStrings(std::string_view text, std::string_view key);

// The items trimmed of quotes and then white space, empty ones dropped.
std::vector<std::string> NonEmptyStrings(const std::vector<std::string>& items);

}  // namespace quillnest::agent::cards
