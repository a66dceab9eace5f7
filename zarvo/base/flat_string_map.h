// A map from strings to small values that holds its keys side by side.
//
// A record that gains an entry per step or per turn for as long as it lives
// (which ids are written, where each id first is) would, as a node map, make
// one node and, for any id longer than a string holds inline, one more block
// per entry, each among whatever passing data the turn made then. Once that
// passing data is freed, those blocks keep its pages resident. Here the
// entries live in one open-addressed table and the keys' bytes in one
// buffer, so a thousand entries take two blocks where a node map takes two
// thousand.
//
// Guarantees: keys are compared by their bytes (a hash is only a first
// filter); an erased key's bytes are reclaimed once they are as many as the
// live keys'; Clear() gives back every block. Pointers to values last only
// until the next insertion or erasure. Iteration order is unspecified.
//
// Not thread-safe: the owner guards it as it would a std::map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::base {

template <typename V>
class FlatStringMap {
 public:
  FlatStringMap() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* Find(std::string_view key) {
    const std::size_t at = Locate(key, Hash(key));
    return at == kNone ? nullptr : &slots_[at].value;
  }
  const V* Find(std::string_view key) const { return const_cast<FlatStringMap*>(this)->Find(key); }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // Adds the key with the value when absent; an existing entry is kept.
  // Returns the entry's value and whether it was added.
  std::pair<V*, bool> Emplace(std::string_view key, V value) {
    // A key read from this map (ForEach) would move when the table grows.
    if (!keys_.empty() && key.data() >= keys_.data() && key.data() < keys_.data() + keys_.size()) {
      return Emplace(std::string(key), std::move(value));
    }
    const std::uint64_t hash = Hash(key);
    if (const std::size_t at = Locate(key, hash); at != kNone) return {&slots_[at].value, false};
    if ((size_ + 1) * kLoadDen > slots_.size() * kLoadNum) Rebuild(slots_.empty() ? kMinSlots : slots_.size() * 2);
    if (keys_.size() + key.size() > kMaxKeyBytes) throw std::length_error("FlatStringMap: keys too large");
    Slot& slot = slots_[FreeSlot(hash)];
    slot.hash = hash;
    slot.offset = static_cast<std::uint32_t>(keys_.size());
    slot.length = static_cast<std::uint32_t>(key.size());
    slot.value = std::move(value);
    keys_.append(key);
    ++size_;
    return {&slot.value, true};
  }
  // Sets the key's value, adding the entry when absent.
  void InsertOrAssign(std::string_view key, V value) {
    auto [at, added] = Emplace(key, value);
    if (!added) *at = std::move(value);
  }

  // Removes the key's entry; says whether there was one.
  bool Erase(std::string_view key) {
    const std::size_t at = Locate(key, Hash(key));
    if (at == kNone) return false;
    RemoveAt(at);
    ReclaimIfSparse();
    return true;
  }
  // Removes each entry for which pred(key, value) holds; returns how many.
  template <typename Pred>
  std::size_t EraseIf(Pred pred) {
    std::size_t erased = 0;
    for (Slot& slot : slots_) {
      if (slot.hash != 0 && pred(KeyOf(slot), std::as_const(slot.value))) {
        garbage_ += slot.length;
        slot = Slot{};
        ++erased;
      }
    }
    if (erased == 0) return 0;
    size_ -= erased;
    // Holes left in the middle of probe runs are closed by placing every
    // entry again.
    Rebuild(slots_.size());
    return erased;
  }

  void Clear() {
    std::vector<Slot>().swap(slots_);
    std::string().swap(keys_);
    size_ = 0;
    garbage_ = 0;
  }

  // Calls f(key, value) for each entry.
  template <typename F>
  void ForEach(F&& f) const {
    for (const Slot& slot : slots_) {
      if (slot.hash != 0) f(KeyOf(slot), slot.value);
    }
  }

  friend bool operator==(const FlatStringMap& a, const FlatStringMap& b) {
    if (a.size_ != b.size_) return false;
    for (const Slot& slot : a.slots_) {
      if (slot.hash == 0) continue;
      const V* other = b.Find(a.KeyOf(slot));
      if (other == nullptr || !(*other == slot.value)) return false;
    }
    return true;
  }

 private:
  // An empty slot has hash 0; a key whose hash is 0 is stored as 1.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    V value{};
  };
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kMinSlots = 16;
  // At most three entries in four slots: a linear probe for a missing key
  // then reads about eight slots on average.
  static constexpr std::size_t kLoadNum = 3;
  static constexpr std::size_t kLoadDen = 4;
  static constexpr std::size_t kMaxKeyBytes = std::numeric_limits<std::uint32_t>::max();

  static std::uint64_t Hash(std::string_view key) {
    const std::uint64_t h = std::hash<std::string_view>{}(key);
    return h == 0 ? 1 : h;
  }
  std::string_view KeyOf(const Slot& slot) const { return std::string_view(keys_).substr(slot.offset, slot.length); }
  std::size_t Mask() const { return slots_.size() - 1; }

  std::size_t Locate(std::string_view key, std::uint64_t hash) const {
    if (slots_.empty()) return kNone;
    for (std::size_t at = hash & Mask();; at = (at + 1) & Mask()) {
      const Slot& slot = slots_[at];
      if (slot.hash == 0) return kNone;
      if (slot.hash == hash && KeyOf(slot) == key) return at;
    }
  }
  std::size_t FreeSlot(std::uint64_t hash) const {
    std::size_t at = hash & Mask();
    while (slots_[at].hash != 0) at = (at + 1) & Mask();
    return at;
  }

  // Empties the slot and moves later entries of its probe run back, so that
  // every entry stays reachable from its home slot without tombstones.
  void RemoveAt(std::size_t hole) {
    garbage_ += slots_[hole].length;
    slots_[hole] = Slot{};
    --size_;
    for (std::size_t at = (hole + 1) & Mask(); slots_[at].hash != 0; at = (at + 1) & Mask()) {
      const std::size_t home = slots_[at].hash & Mask();
      // The entry may fill the hole when its home is not in (hole, at].
      const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
      if (stays) continue;
      slots_[hole] = std::move(slots_[at]);
      slots_[at] = Slot{};
      hole = at;
    }
  }
  void ReclaimIfSparse() {
    if (size_ == 0) {
      Clear();
    } else if (garbage_ > keys_.size() - garbage_) {
      std::size_t slots = slots_.size();
      while (slots > kMinSlots && size_ * kLoadDen * 4 < slots * kLoadNum) slots /= 2;
      Rebuild(slots);
    }
  }

  // Places every entry in a table of `slots` slots (a power of two) and
  // copies the live keys' bytes into a buffer of their own.
  void Rebuild(std::size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(slots_);
    std::string keys;
    keys.reserve(keys_.size() - garbage_);
    for (Slot& slot : old) {
      if (slot.hash == 0) continue;
      Slot& placed = slots_[FreeSlot(slot.hash)];
      placed.hash = slot.hash;
      placed.offset = static_cast<std::uint32_t>(keys.size());
      placed.length = slot.length;
      placed.value = std::move(slot.value);
      keys.append(keys_, slot.offset, slot.length);
    }
    keys_.swap(keys);
    garbage_ = 0;
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::string keys_;         // the keys' bytes, erased ones among them
  std::size_t size_ = 0;
  std::size_t garbage_ = 0;  // bytes of keys_ no entry refers to
};

// A set of strings held as FlatStringMap holds its keys.
class FlatStringSet {
 public:
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  bool Contains(std::string_view key) const { return map_.Contains(key); }
  // Says whether the key was added.
  bool Insert(std::string_view key) { return map_.Emplace(key, Unit{}).second; }
  bool Erase(std::string_view key) { return map_.Erase(key); }
  void Clear() { map_.Clear(); }

 private:
  struct Unit {};
  FlatStringMap<Unit> map_;
};

}  // namespace zarvo::base
