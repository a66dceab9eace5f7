// The card repairers and their registry.
#include "pkg/actor/project/cardcheck/card_repair.h"

#include <functional>
#include <map>
#include <string>

#include "pkg/cards/vars.h"
#include "zarvo/base/no_destructor.h"

namespace quillnest::project {

using cards::CardRecord;

namespace {

using CardRepairer = std::function<void(CardRecord&)>;

// Edits the card in place, so it must be given a copy; RepairCardRecord does that.
void RepairTask(CardRecord& card) {
  card.Status = cards::NormalizeTaskStatus(card.Status);
  card.Priority = cards::RepairTaskPriority(card.Priority);
}

// The table is built on first use and not destroyed at exit. The transparent comparison allows
// lookups without building a std::string key.
const std::map<std::string, CardRepairer, std::less<>>& Repairers() {
  static zarvo::base::NoDestructor<std::map<std::string, CardRepairer, std::less<>>> table(
      std::map<std::string, CardRepairer, std::less<>>{{std::string(cards::kCardTypeTask), RepairTask}});
  return *table;
}

}  // namespace

CardRecord RepairCardRecord(const CardRecord& card) {
  CardRecord copy = card;
  const auto& table = Repairers();
  // The type is normalised for the lookup alone; a type without a repairer returns an unchanged
  // copy.
  if (auto it = table.find(cards::NormalizeCardType(copy.Type)); it != table.end()) it->second(copy);
  return copy;
}

}  // namespace quillnest::project
