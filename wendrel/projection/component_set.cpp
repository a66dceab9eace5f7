/*
 * Keeps the last read value of each declared component and reports which ones changed. Declare
 * fills entries_, Refresh reads the entries an Interest covers into current_, and Current copies
 * those values out. Each entry's seen count says which change count its value in current_ belongs
 * to, so code that drops the value must clear the count as well.
 */
#include "wendrel/projection/component_set.h"

#include <algorithm>
#include <utility>

namespace wendrel::projection {

using zarvo::base::Fail;
using zarvo::base::Result;
using zarvo::schema::Any;

// The closure keeps the slot's pointer and reads through it at each snapshot, so the pointed-to
// component must outlive the declaration.
DeclaredComponent DeclareSlot(const ComponentSlot& slot) {
  return DeclaredComponent{slot.Name,
                           slot.Visibility,
                           [ptr = slot.Ptr, type = slot.Type] { return SnapshotValue(type, ptr); },
                           {},
                           slot.Type};
}

std::vector<ComponentInfo> ComponentSet::Declared() const {
  std::vector<ComponentInfo> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(ComponentInfo{e.decl.Name, e.decl.Visibility, e.decl.Type});
  return out;
}

void ComponentSet::Declare(DeclaredComponent decl) {
  std::string key = LowerFirst(decl.Name);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  // Names that differ only in what LowerFirst changes share a key, and the later declaration
  // replaces the earlier in place. The empty seen count forces a fresh read, while current_ keeps
  // the old value for Refresh to compare with.
  if (it != entries_.end()) {
    *it = Entry{std::move(decl), std::move(key), std::nullopt};
  } else {
    entries_.push_back(Entry{std::move(decl), std::move(key), std::nullopt});
  }
}

std::optional<actor::Visibility> ComponentSet::VisibilityOf(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return e.decl.Visibility;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> ComponentSet::Refresh(const Interest& interest) {
  struct Read {
    Entry* entry;
    Any value;
    std::optional<std::uint64_t> count;
  };
  // Read everything first, so that a failure leaves the set as it was.
  std::vector<Read> reads;
  std::vector<Entry*> unread;
  for (Entry& e : entries_) {
    if (!interest.Covers(e.key)) {
      unread.push_back(&e);
      continue;
    }
    Result<Any> value;
    std::optional<std::uint64_t> count;
    try {
      if (e.decl.Changes) {
        // Taken before the snapshot, so a change counted in between makes the next refresh read
        // again. With an equal count the entry keeps its value in current_ and is not reported.
        count = e.decl.Changes();
        if (e.seen == count) continue;
      }
      if (e.decl.Snapshot) value = e.decl.Snapshot();
    } catch (...) {
      // An exception from either callback becomes an error result, returned before seen or
      // current_ is touched.
      value = Fail(detail::SnapshotPanic());
    }
    if (!value) return Fail(detail::FieldFailed(e.decl.Name, value.error()));
    reads.push_back(Read{&e, std::move(*value), count});
  }

  for (Entry* e : unread) {
    // If the count stayed, a later refresh that covers the key again could find it equal, skip the
    // read and leave the key without a value. The removal itself is not reported as a change.
    e->seen.reset();
    current_.erase(e->key);
  }
  std::vector<std::string> changed;
  for (Read& r : reads) {
    r.entry->seen = r.count;
    auto it = current_.find(r.entry->key);
    // A key without a stored value counts as nil: a first read of nil is stored but not reported,
    // a first read of 3 is reported.
    const bool same = it == current_.end() ? r.value.IsNil() : DeepEqual(*it->second, r.value);
    if (!same) changed.push_back(r.entry->key);
    current_.insert_or_assign(r.entry->key, std::make_shared<const Any>(std::move(r.value)));
  }
  // Makes the order independent of the order of declaration.
  std::sort(changed.begin(), changed.end());
  return changed;
}

FieldSnapshot ComponentSet::Current() const {
  FieldSnapshot out;
  for (const auto& [key, value] : current_) out.emplace(key, *value);
  return out;
}

void ComponentSet::Reset() {
  // Declarations stay; with counts and values both gone, the next Refresh reads every covered
  // entry and reports those that are not nil.
  for (Entry& e : entries_) e.seen.reset();
  current_.clear();
}

}  // namespace wendrel::projection
