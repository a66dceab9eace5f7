// Per-type repairs a card gets before it is validated: a registry keyed by
// the normalised card type. Today only task cards are repaired (their
// status and priority folded onto the vocabulary).
#pragma once

#include "pkg/cards/cardstore_data.h"

namespace quillnest::project {

// A copy of `card` with its type's repair applied; the copy keeps `Type` as
// written and shares the data map with `card`, which stays untouched.
cards::CardRecord RepairCardRecord(const cards::CardRecord& card);

}  // namespace quillnest::project
