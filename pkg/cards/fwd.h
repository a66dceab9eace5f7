// Forward declarations of the card store's types, for headers that only
// name them.
#pragma once

namespace quillnest::cards {
class CardFileOps;
struct CardRecord;
struct DataValue;
class CardStore;
class FSCardStore;
}  // namespace quillnest::cards
