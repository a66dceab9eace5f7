// The system cards every project store holds, written by the program: the
// rendering of a built-in card as card text, the built-in prompt and skill
// cards of the agent kit, and the seeding that brings a store back to the
// built-in definitions at each start (retired ids deleted, reserved tags
// taken off ordinary cards, prompt and skill cards kept out of ordinary
// projects). All of it is pure but the seeding, which writes the store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/project/mounts/card_mounting.h"
#include "pkg/cards/cardstore_data.h"
#include "zarvo/schema/native_type.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

// Both times of every built-in card.
inline constexpr std::string_view kBuiltinCardTime = "1970-01-01T00:00:00Z";

std::string FormatBuiltinCard(std::string_view id, const std::vector<std::string>& tags,
                              const std::vector<std::string>& list, const BuiltinCardData& data,
                              std::string_view parent, std::string_view body);
// What follows a data key and its colon; nested maps go on the following
// lines at `indent`.
std::string FormatBuiltinDataValue(const zarvo::schema::Any& value, std::string_view indent);
cards::CardRecord ToCardRecord(const BuiltinCard& card);

// The agent kit's prompt and skill cards as built-in cards, in its order.
// Broken embedded assets are a fault of the program itself and end it.
const std::vector<BuiltinCard>& PromptBuiltinCards();
const std::vector<BuiltinCard>& BuiltinSkillCards();
BuiltinCard BuiltinSkillCard(std::string_view key, std::string_view text);

// The text with "builtin" and "__builtin_..." tags removed from its tags
// line; unchanged without front matter.
std::string StripBuiltinTagsFromRaw(std::string_view text);
// The tags line of a built-in card's new text forced back to its defined
// tags; other ids come back unchanged.
std::string EnforceBuiltinTags(std::string_view id, std::string_view text);

// The whole seeding of a project store at start; failures of single
// writes are ignored, so a start never fails on its account.
void SeedBuiltinCardStore(cards::CardStore& store, bool system_meta_project);

}  // namespace quillnest::project
