// Built-in schema ids: the fixed ids below 128 that every namespace shares
// (void, the scalars, lists and text-keyed maps of scalars, and the records
// of the runtime's own client protocol), and the look-ups between those ids
// and their descriptors.
//
// These ids are not the type ids of zarvo/schema: they label frame bodies.
// Ids 3-5, 14, 15, 22-31, 37-63 and 70-127 are unassigned.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zarvo/schema/descriptors.h"

namespace wendrel::schema {

using SchemaID = std::uint64_t;

inline constexpr SchemaID kIDVoid = 0;
inline constexpr SchemaID kIDAny = 1;
inline constexpr SchemaID kIDBool = 2;
inline constexpr SchemaID kIDInt = 6;
inline constexpr SchemaID kIDLong = 7;
inline constexpr SchemaID kIDUInt = 8;
inline constexpr SchemaID kIDULong = 9;
inline constexpr SchemaID kIDFloat = 10;
inline constexpr SchemaID kIDDouble = 11;
inline constexpr SchemaID kIDString = 12;
inline constexpr SchemaID kIDBytes = 13;
// Lists of scalars.
inline constexpr SchemaID kIDAnyList = 16;
inline constexpr SchemaID kIDBoolList = 17;
inline constexpr SchemaID kIDIntList = 18;
inline constexpr SchemaID kIDLongList = 19;
inline constexpr SchemaID kIDDoubleList = 20;
inline constexpr SchemaID kIDStringList = 21;
// Maps from text to scalars.
inline constexpr SchemaID kIDAnyMap = 32;
inline constexpr SchemaID kIDBoolMap = 33;
inline constexpr SchemaID kIDLongMap = 34;
inline constexpr SchemaID kIDDoubleMap = 35;
inline constexpr SchemaID kIDStringMap = 36;
// Records of the runtime's client protocol.
inline constexpr SchemaID kIDAuthReq = 64;
inline constexpr SchemaID kIDAuthOk = 65;
inline constexpr SchemaID kIDEventSubscribeServiceReq = 66;
inline constexpr SchemaID kIDEventSubscribeInstanceReq = 67;
inline constexpr SchemaID kIDProjectionGetReq = 68;
inline constexpr SchemaID kIDProjectionWatchReq = 69;

// Ids from here up are the application's; below are the built-ins.
inline constexpr SchemaID kFirstAppID = 128;

// The built-in id of a descriptor: "void" is 0; scalars by name ("long" is
// 7, "uint64" is none); arrays of a scalar element and maps from scalar to
// scalar by the scalar names (only text keys exist); structs by class name.
std::optional<SchemaID> BuiltinIDFor(const zarvo::schema::TypeDesc& desc);

// The descriptor of a built-in id; none for unassigned ids and ids >= 128.
std::optional<zarvo::schema::TypeDesc> BuiltinDesc(SchemaID id);

// The object descriptor of the protocol records, ids 64 to 69.
std::optional<zarvo::schema::ObjectDesc> BuiltinObject(SchemaID id);

// A reference to a record by name: kind "struct", name and class name `name`.
zarvo::schema::TypeDesc StructRef(std::string_view name);

}  // namespace wendrel::schema
