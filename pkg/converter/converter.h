// The converter registry: one program-wide table from a reply record's type
// description to the function that renders such a reply as text for a
// language model. Every reply without a renderer reaches the model as its
// JSON. The table is filled while the program starts and only read after.
//
// Keys are exact types: a reference to a record (std::optional, a shared
// pointer) is a type of its own and has no converter.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::converter {

inline constexpr std::string_view kErrAlreadyRegistered = "converter: type {} already registered";

// Renders one reply value; a value of a type it does not know is an error.
using Converter = std::function<zarvo::base::Result<std::string>(const zarvo::schema::Any& value)>;

// Adds the converter of `type`. Registering a type twice is a programming
// error: the program stops with kErrAlreadyRegistered naming the type.
void Register(const zarvo::schema::NativeType* type, Converter converter);

template <class T>
requires zarvo::schema::Describable<T>
void Register(Converter converter) { Register(zarvo::schema::TypeOf<T>(), std::move(converter)); }

// The converter of `type`; empty when there is none.
Converter Lookup(const zarvo::schema::NativeType* type);
// Lookup of the value's exact type; empty for a nil value.
Converter LookupValue(const zarvo::schema::Any& value);

// Always a text: "null" for a nil value; the converter's text, or the
// value's JSON when it fails (empty when that fails too); without a
// converter the compact JSON, or "{error: %v}" when it cannot be encoded.
std::string Convert(const zarvo::schema::Any& value);

}  // namespace quillnest::converter
