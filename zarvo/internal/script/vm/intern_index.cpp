// The open-addressing intern index of the medium string area.
#include "zarvo/internal/script/vm/intern_index.h"

#include <bit>

namespace zarvo::internal::script::vm {

InternIndex::InternIndex() { Rehash(kMinCapacity); }

void InternIndex::Rehash(std::size_t capacity) {
  std::vector<Entry> old = std::move(slots_);
  slots_.assign(capacity, Entry{0, 0, kEmpty});
  mask_ = capacity - 1;
  shift_ = unsigned(64 - std::countr_zero(capacity));
  for (const Entry& e : old) {
    if (e.length == kEmpty) continue;
    std::size_t i = Home(e.hash);
    while (slots_[i].length != kEmpty) i = (i + 1) & mask_;
    slots_[i] = e;
  }
}

void InternIndex::Insert(std::uint32_t hash, std::uint32_t offset, std::uint32_t length) {
  // At most three quarters full, so that a probe for a missing text ends soon.
  if (4 * (size_ + 1) > 3 * slots_.size()) Rehash(2 * slots_.size());
  std::size_t i = Home(hash);
  while (slots_[i].length != kEmpty) i = (i + 1) & mask_;
  slots_[i] = Entry{hash, offset, length};
  ++size_;
}

bool InternIndex::Erase(std::uint32_t hash, std::uint32_t offset) {
  std::size_t i = Home(hash);
  for (;; i = (i + 1) & mask_) {
    const Entry& e = slots_[i];
    if (e.length == kEmpty) return false;
    if (e.hash == hash && e.offset == offset) break;
  }
  // Backward shift: move each later entry of the run whose home does not
  // lie in (hole, its slot] into the hole, so every entry stays reachable
  // from its home without tombstones.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_;; j = (j + 1) & mask_) {
    const Entry& e = slots_[j];
    if (e.length == kEmpty) break;
    const std::size_t home = Home(e.hash);
    const bool stays = ((j - home) & mask_) < ((j - hole) & mask_);
    if (stays) continue;
    slots_[hole] = e;
    hole = j;
  }
  slots_[hole].length = kEmpty;
  --size_;
  // A reclamation that dropped most texts gives the room back.
  if (slots_.size() > kMinCapacity && 8 * size_ < slots_.size()) Rehash(slots_.size() / 2);
  return true;
}

}  // namespace zarvo::internal::script::vm
