// FacetOf: an optional hook interface of an actor (Initializable,
// Destroyable, Watcher, or any other a cell looks for), as dynamic_cast
// finds it, remembered per actor type.
//
// A cross cast from Actor to a hook is a search of the actor type's whole
// hierarchy, comparing type names as it goes: about 500 instructions, and
// a cell made three of them in every actor's life (init, start, destroy).
// Where a hook's part sits inside an object is the same for every object
// of one type, so the search is made once per type and per hook, and later
// lookups cost a type lookup and a short probe.
//
// Safe from any thread. Each hook keeps a table of at most kSlots types,
// filled as types are first seen and never emptied (its entries live as
// long as the process); once it is full, FacetOf searches for further
// types as dynamic_cast does.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <typeinfo>

#include "wendrel/actor/actor.h"

namespace wendrel::internal::cell {

namespace detail {

class FacetTable {
 public:
  static constexpr std::size_t kSlots = 64;

  template <class To>
  To* Find(actor::Actor* actor) {
    const std::type_info* type = &typeid(*actor);
    // Offsets are kept from the whole object, not from the Actor part: a
    // type may hold Actor more than once, and each part then lies at
    // another offset from the hook.
    auto* whole = static_cast<unsigned char*>(dynamic_cast<void*>(actor));
    const std::size_t home = (reinterpret_cast<std::uintptr_t>(type) >> 4) % kSlots;
    for (std::size_t i = 0; i < kSlots; ++i) {
      std::atomic<const Entry*>& slot = slots_[(home + i) % kSlots];
      const Entry* entry = slot.load(std::memory_order_acquire);
      if (entry == nullptr) {
        To* found = dynamic_cast<To*>(actor);
        const std::ptrdiff_t offset =
            found == nullptr ? kAbsent : static_cast<unsigned char*>(static_cast<void*>(found)) - whole;
        const auto* fresh = new Entry{type, offset};
        // Lost to another thread: it filled the slot, maybe for this type;
        // either way the answer found here stands.
        if (!slot.compare_exchange_strong(entry, fresh, std::memory_order_acq_rel)) delete fresh;
        return found;
      }
      // Distinct type_info objects may describe one type (across shared
      // libraries); then the type merely gets two entries.
      if (entry->type == type) {
        if (entry->offset == kAbsent) return nullptr;
        return static_cast<To*>(static_cast<void*>(whole + entry->offset));
      }
    }
    return dynamic_cast<To*>(actor);
  }

 private:
  static constexpr std::ptrdiff_t kAbsent = std::numeric_limits<std::ptrdiff_t>::min();

  struct Entry {
    const std::type_info* type;
    std::ptrdiff_t offset;  // of the hook's part from the whole object, or kAbsent
  };

  std::array<std::atomic<const Entry*>, kSlots> slots_{};
};

}  // namespace detail

// dynamic_cast<To*>(actor), from the table of `To`; null for a null actor.
template <class To>
To* FacetOf(actor::Actor* actor) {
  if (actor == nullptr) return nullptr;
  static detail::FacetTable table;
  return table.Find<To>(actor);
}

}  // namespace wendrel::internal::cell
