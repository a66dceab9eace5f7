// Assigning a decoded dynamic value to a typed target: how DecodeByIDInto
// fills a target when its value codec cannot decode into one itself, and a
// helper for callers holding a decoded value and wanting a typed one.
#pragma once

#include "wendrel/codec/codec.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::codec {

// An Assign target without a type or an address.
extern const zarvo::base::Error& kErrNilTarget;  // "wendrel/codec: nil target"

// Stores `value` into `target` by these rules, in order:
//   - nil leaves the target unchanged;
//   - a value of the target's own type, or any value for an Any target, is
//     copied;
//   - a map target needs a map from text to values ("expected map for map
//     %s, got %T"), filled element by element, failures prefixed "[key]: ";
//   - a reference target gets a fresh pointee when empty, then the rules
//     apply to the pointee;
//   - a list target needs a list of values ("expected array for slice %s,
//     got %T"), byte lists also take a Bytes value; failures prefixed
//     "[index]: ";
//   - a record target needs a map from text to values ("expected map for
//     struct %s, got %T"); each key naming an exported field exactly (by its
//     exported name) fills that field, other keys are ignored; failures
//     prefixed ".key: ";
//   - otherwise numbers convert to any number type and text to any text
//     type, else "cannot assign %T to %s".
// A map or list target is replaced only when all of it converted. Integers
// keep the low-order bits that fit an integer target; a float that no integer
// of the target's type can hold (NaN, out of range) is refused.
zarvo::base::Status Assign(const zarvo::schema::Any& value, TargetRef target);

}  // namespace wendrel::codec
