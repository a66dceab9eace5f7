// Components and field snapshots: how an actor's state record declares its
// projected components, and the neutral value tree that projections carry,
// made from described records (zarvo/schema) and turned back into them.
//
// A component is a public field whose tag carries `wendrel:"component"` or
// `wendrel:"component,<visibility>"` (public, admin, diagnostic, internal;
// internal when left out). Component keys are the declared field names with
// the first letter lowered, never a `json` name.
//
// A snapshot value is one of: nil, bool, int64_t (every integer width; an
// unsigned value above INT64_MAX wraps to negative and comes back bit for bit),
// double (float widened), std::string, ValueList (lists and arrays, element by
// element), FieldSnapshot (a record's public fields by wire name), or any other
// value as it is (maps, ordered maps, times, bytes, complex numbers ...).
// References and `Any` values are followed; an absent one gives nil.
//
// The wire name of a field is the name part of its `json` tag (the text before
// the first comma) when that is neither empty nor "-", otherwise its declared
// name with the first letter lowered. A field tagged `json:"-"` is left out of
// a record snapshot.
//
// Every operation takes a value as (description, address): `value` points at
// a value of type `type`. Smart references (std::optional, std::shared_ptr,
// Box) are followed down to the record. Typed overloads take T* or const T&.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wendrel/actor/kinds.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::projection {

// A record's (or an actor's components') values by key.
using FieldSnapshot = std::map<std::string, zarvo::schema::Any>;
// The snapshot of a list or array.
using ValueList = std::vector<zarvo::schema::Any>;

// `name` with its first character lower-cased; the rest is kept. Characters
// of the Latin, Greek and Cyrillic alphabets are lowered, others stay.
std::string LowerFirst(std::string_view name);

// The snapshot of one value of `type` at `value` (a null type or address is
// nil). A fault while reading (an exception) becomes "snapshot: panic: %v".
zarvo::base::Result<zarvo::schema::Any> SnapshotValue(const zarvo::schema::NativeType* type, const void* value);

// The snapshot of a record's public fields, keyed by wire name; the record may
// sit behind smart references. Errors: "SnapshotOf: nil" (no type),
// "SnapshotOf: nil pointer", "SnapshotOf: want struct or *struct, got %s"
// (kind name), or "field %s: %w" naming the declared field that failed.
zarvo::base::Result<FieldSnapshot> SnapshotOf(const zarvo::schema::NativeType* type, const void* value);
zarvo::base::Result<FieldSnapshot> SnapshotOf(const zarvo::schema::Any& value);
template <class T>
requires zarvo::schema::Describable<T> zarvo::base::Result<FieldSnapshot> SnapshotOf(const T* value) {
  return SnapshotOf(zarvo::schema::TypeOf<T>(), value);
}
template <class T>
requires(zarvo::schema::Describable<T> &&
         !std::same_as<T, zarvo::schema::Any>) zarvo::base::Result<FieldSnapshot> SnapshotOf(const T& value) {
  return SnapshotOf(zarvo::schema::TypeOf<T>(), &value);
}

// True when both values have the same type and equal contents, compared
// through lists, maps, references and records (all their fields). Floats
// compare with == (NaN differs from itself); functions never compare equal.
bool DeepEqual(const zarvo::schema::Any& a, const zarvo::schema::Any& b);

// What `next` changed relative to `previous`: every key of `next` that
// `previous` lacks or holds with a value that is not DeepEqual. A nil value
// under a key `previous` lacks counts as unchanged; keys only in `previous`
// are not reported.
FieldSnapshot Diff(const FieldSnapshot& previous, const FieldSnapshot& next);

// Writes `fields` into the record at `target` (behind smart references, which
// must be present): each public field whose wire name has an entry takes that
// value; other fields stay as they are. Values convert as snapshots produce
// them: nil resets a reference, a FieldSnapshot fills a record, a ValueList a
// list (or an array of the same length), int64_t and double fill any integer
// or float (an unsigned field takes an int64_t's bits), otherwise the value
// must have the field's own type (any value fits an `Any` field).
// Errors: "ApplyTo: want non-nil pointer", "ApplyTo: nil pointer",
// "applyStruct: want struct, got %s", and per field "field %s: %w" around
// "want nested map, got %T", "want slice, got %T", "index %d: %w" or
// "cannot apply %T to %s". A failure may leave the target partly written.
zarvo::base::Status ApplyTo(const zarvo::schema::NativeType* type, void* target, const FieldSnapshot& fields);
template <class T>
requires zarvo::schema::Describable<T> zarvo::base::Status ApplyTo(T* target, const FieldSnapshot& fields) {
  return ApplyTo(zarvo::schema::TypeOf<T>(), target, fields);
}

namespace detail {
// "field %s: %w": the failure of a named field or component.
zarvo::base::Error FieldFailed(std::string_view name, const zarvo::base::Error& cause);
// "snapshot: panic: %v" for the exception being handled; call it only from
// inside a catch block.
zarvo::base::Error SnapshotPanic();
}  // namespace detail

// Components ---------------------------------------------------------------

// Code at the front of every component declaration error.
inline constexpr std::string_view kCodeTagInvalid = "wendrel.projection.tag_invalid";

// One declared component of an actor's state.
struct ComponentSlot {
  std::string Name;  // the field's declared name
  // The field inside the actor's state; valid while the state lives.
  const void* Ptr = nullptr;
  const zarvo::schema::NativeType* Type = nullptr;  // the field's type
  actor::Visibility Visibility = actor::kVisibilityInternal;
};

// The components declared by the fields of the actor state at `state` (a
// record of `type`, or a reference to one), in declaration order. A field
// whose `wendrel` tag does not begin with the token "component" declares
// nothing. The first faulty declaration fails the scan (no slots), with the
// code kCodeTagInvalid and one of the texts
//   "%s: actor is nil; expected pointer to struct"          (no type)
//   "%s: actor is a nil pointer; expected pointer to struct" (absent state)
//   "%s: actor is %s; expected pointer to struct"            (not a record)
//   "%s: actor points to %s; expected pointer to struct"     (reference to a non-record)
//   "%s: field %q is unexported; component fields must be exported"
//   "%s: field %q tag has %d comma-separated tokens; expected 1 or 2 (component[,visibility])"
//   "%s: field %q tag has invalid visibility %q; expected public, admin, diagnostic, or internal"
zarvo::base::Result<std::vector<ComponentSlot>> ScanComponents(const zarvo::schema::NativeType* type,
                                                               const void* state);
template <class T>
requires zarvo::schema::Describable<T> zarvo::base::Result<std::vector<ComponentSlot>> ScanComponents(const T* state) {
  return ScanComponents(zarvo::schema::TypeOf<T>(), state);
}

// The current values of `slots`, read from the state's fields of the same
// names (a slot naming no field is skipped) and keyed by LowerFirst(name). No
// slots give an empty map at once. A slot may name a non-public field; a value
// of a kind snapshots keep as it is fails there with "unsupported kind %s".
// Errors: "SnapshotOfSlots: nil", "SnapshotOfSlots: nil pointer",
// "SnapshotOfSlots: want struct or *struct, got %s", "field %s: %w".
zarvo::base::Result<FieldSnapshot> SnapshotOfSlots(const zarvo::schema::NativeType* type, const void* state,
                                                   std::span<const ComponentSlot> slots);
template <class T>
requires zarvo::schema::Describable<T> zarvo::base::Result<FieldSnapshot> SnapshotOfSlots(
    const T* state, std::span<const ComponentSlot> slots) {
  return SnapshotOfSlots(zarvo::schema::TypeOf<T>(), state, slots);
}

// How the container's configuration asks for change fingerprints. Change
// detection does not consult it: projections always compare values.
ZARVO_NAMED(FingerprintMode, zarvo::schema::Int, "projection");

inline constexpr FingerprintMode kFingerprintBytes{0};
inline constexpr FingerprintMode kFingerprintHash{1};
inline constexpr FingerprintMode kFingerprintPerField{2};

// "bytes", "hash", "per_field"; empty for any other value.
std::string_view String(FingerprintMode mode);

}  // namespace wendrel::projection
