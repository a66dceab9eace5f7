// Explicitly declared components: the alternative to tagging state fields.
//
// An actor (or the cell on its behalf) declares each component with a name, a
// visibility, a function that returns the component's current value as a
// snapshot value, and optionally a change counter. A ComponentSet calls the
// snapshot functions only when asked to refresh, so the owner decides on
// which thread actor state is read; a component whose counter has not moved
// since the last refresh is not read again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "wendrel/projection/snapshot.h"
#include "wendrel/projection/update.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::projection {

// Returns a component's current value as a snapshot value (SnapshotValue).
using SnapshotFn = std::function<zarvo::base::Result<zarvo::schema::Any>()>;
// Returns a number that changes whenever the component's value may have.
using ChangeCounter = std::function<std::uint64_t()>;

struct DeclaredComponent {
  std::string Name;  // declared name; the snapshot key is LowerFirst(Name)
  actor::Visibility Visibility = actor::kVisibilityInternal;
  SnapshotFn Snapshot;    // none: the component's value is nil
  ChangeCounter Changes;  // none: the component is read on every refresh
  // The type of the component's value, for those who describe it to
  // clients (whether it is a record, its schema); null when not known.
  const zarvo::schema::NativeType* Type = nullptr;
};

// What a declaration says of its component, without the functions.
struct ComponentInfo {
  std::string Name;  // as declared
  actor::Visibility Visibility = actor::kVisibilityInternal;
  const zarvo::schema::NativeType* Type = nullptr;  // null when not known
};

// A component read through a scanned slot's field reference.
DeclaredComponent DeclareSlot(const ComponentSlot& slot);

// A component read from `*value`, which must outlive the declaration.
template <class T>
requires zarvo::schema::Describable<T> DeclaredComponent DeclareValue(std::string name, actor::Visibility visibility,
                                                                      const T* value, ChangeCounter changes = {}) {
  return DeclaredComponent{std::move(name), visibility,
                           [value] { return SnapshotValue(zarvo::schema::TypeOf<T>(), value); }, std::move(changes),
                           zarvo::schema::TypeOf<T>()};
}

// The declared components of one actor with their last values. Not
// synchronised: its owner serialises every call (the cell does so under its
// projection lock).
//
// The last values are held by shared pointer and never changed once read: a
// copy of the set (a refresh works on one outside its owner's lock) shares
// them instead of copying a large component (a list of a thousand agents)
// on every refresh. A refresh replaces the pointers of what it read.
class ComponentSet {
 public:
  using SharedValue = std::shared_ptr<const zarvo::schema::Any>;
  using SharedValues = std::map<std::string, SharedValue>;

  // Adds a component; a declaration whose key (LowerFirst(Name)) is already
  // declared replaces the earlier one.
  void Declare(DeclaredComponent decl);

  bool Empty() const { return entries_.empty(); }
  // The visibility of the component stored under `key`, if one is.
  std::optional<actor::Visibility> VisibilityOf(std::string_view key) const;
  // Every declared component in declaration order (a replaced declaration
  // keeps the place of the one it replaced).
  std::vector<ComponentInfo> Declared() const;

  // Brings Current() up to date: reads every component whose counter moved
  // since the last successful refresh (all of them the first time, and those
  // without a counter every time). Returns the keys whose value changed in
  // key order; a key that appears with a nil value is not a change. On error
  // ("field %s: %w" naming the component; a fault in a snapshot function
  // becomes "snapshot: panic: %v") nothing is changed.
  //
  // Only the components `interest` covers are read; the others are dropped
  // from Current() and forgotten, so that they are read again, and reported
  // as changed, once somebody reads them.
  zarvo::base::Result<std::vector<std::string>> Refresh(const Interest& interest = {});

  // Every component's value as of the last successful Refresh, keyed by
  // LowerFirst(Name): a copy.
  FieldSnapshot Current() const;
  // The same values, shared: no copy of any value.
  const SharedValues& Values() const { return current_; }

  // Forgets values and counters: the next Refresh reads every component and
  // reports every non-nil value as changed.
  void Reset();

 private:
  struct Entry {
    DeclaredComponent decl;
    std::string key;
    std::optional<std::uint64_t> seen;  // counter at the last successful read
  };
  std::vector<Entry> entries_;
  SharedValues current_;  // never null pointers
};

}  // namespace wendrel::projection
