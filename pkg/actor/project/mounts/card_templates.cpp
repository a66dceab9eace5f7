// The project information card and the legacy note cards.
#include "pkg/actor/project/mounts/card_templates.h"

#include <string>

#include "pkg/cards/cardstore.h"
#include "pkg/timeutil/timeutil.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;

namespace {

// Writes wiki cards into a store in two passes that fill only ids known to be free. Both passes
// ask Missing before they write through WriteWikiCard. MigrateProjectInfoCards has to run before
// EnsureProjectInfoCard: once the template holds "project_info", the older note for that id is no
// longer copied.
constexpr std::string_view kEpoch = "1970-01-01T00:00:00Z";

// Whether `id` certainly has no card: only the store's not-found answer
// says so; any other failure leaves it unknown.
bool Missing(cards::CardStore& store, std::string_view id) {
  zb::Result<cards::CardRecord> got = store.Get(id);
  return !got && got.error().Is(cards::ErrCardNotFound);
}

void WriteWikiCard(cards::CardStore& store, std::string_view id, std::string_view body, std::string_view time) {
  cards::CardRecord card;
  card.Title = std::string(id);
  card.Type = "wiki";
  card.Body = std::string(body);
  card.Created = std::string(time);
  card.Modified = std::string(time);
  // The raw text repeats the fields set above, so a change to one has to be made in the other.
  card.Raw = "---\nid: " + card.Title + "\ntype: wiki\ntags: []\ncreated: \"" + card.Created + "\"\nmodified: \"" +
             card.Modified + "\"\n---\n\n" + card.Body;
  (void)store.Save(card);
}

}  // namespace

void MigrateProjectInfoCards(cards::CardStore& store) {
  for (const auto& [legacy_id, new_id] : kLegacyCardIDs) {
    zb::Result<cards::CardRecord> legacy = store.Get(legacy_id);
    if (!legacy || !Missing(store, new_id)) continue;
    const std::string_view body = zb::TrimSpace(legacy->Body);
    // A blank note leaves its new id free, so "project_info" can still get the template.
    if (body.empty()) continue;
    // The last branch is a temporary, which makes the whole expression a new string; binding it to
    // a const reference keeps it alive for this round of the loop.
    const std::string& time = !legacy->Modified.empty()  ? legacy->Modified
                              : !legacy->Created.empty() ? legacy->Created
                                                         : std::string(kEpoch);
    WriteWikiCard(store, new_id, body, time);
  }
}

void EnsureProjectInfoCard(cards::CardStore& store, const zb::Time& now) {
  // The test is for the card and not for its text, so a card emptied by its user is kept.
  if (!Missing(store, kProjectInfoCardID)) return;
  for (const CardTemplate& t : kCardTemplates) {
    if (t.id == kProjectInfoCardID) {
      WriteWikiCard(store, t.id, t.body, timeutil::ToLocalISO(now.UTC().FormatRFC3339()));
    }
  }
}

}  // namespace quillnest::project
