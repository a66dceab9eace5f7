// The project information card every project has ("project_info"), and the
// copying of notes kept under older built-in ids to their current ids.
// Both passes run at a project's start and are best effort: they report
// nothing and the next start tries again.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "zarvo/base/time.h"
#include "pkg/cards/fwd.h"

namespace quillnest::project {

struct CardTemplate {
  std::string_view id;
  std::string_view body;
};

inline constexpr std::string_view kProjectInfoCardID = "project_info";
inline constexpr std::array<CardTemplate, 1> kCardTemplates = {{
    {kProjectInfoCardID, "Project overview and key information."},
}};

// Older id, current id.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kLegacyCardIDs = {{
    {"__builtin_summary__", "summary"},
    {"__builtin_constraints__", "constraints"},
    {"__builtin_project_info__", "project_info"},
}};

// Copies each legacy card with a non-blank body to its current id when
// that id has no card, with the legacy card's time; the legacy card stays.
// A card that could not be read (for another reason than being missing)
// is neither copied nor overwritten.
void MigrateProjectInfoCards(cards::CardStore& store);

// Writes "project_info" from its template, dated `now`, when the project
// has no such card; a card that could not be read is left alone.
void EnsureProjectInfoCard(cards::CardStore& store, const zarvo::base::Time& now);

}  // namespace quillnest::project
