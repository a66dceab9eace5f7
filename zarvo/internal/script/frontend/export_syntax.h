// Writing exported declarations back as script source, one declaration per
// call, from their schema descriptors: what a module offers, in the syntax a
// script would declare it with. The text is for people and agents to read;
// every type is written by TypeDesc::String().
#pragma once

#include <string>
#include <string_view>

#include "zarvo/internal/script/frontend/declarations.h"
#include "zarvo/schema/descriptors.h"

namespace zarvo::internal::script::frontend {

// "fun add(a: int, b: int): int"; "stream " first for a streaming callable;
// several results follow the colon separated by ", ".
std::string CallableZarvoSyntax(const schema::CallableDesc& c);
// "struct Point {x: int, y: int}"; every kind other than "struct" is written
// as a class. Only names and field types are written.
std::string ObjectZarvoSyntax(const schema::ObjectDesc& o);
// "type Name = <type>".
std::string TypeAliasZarvoSyntax(std::string_view name, const schema::TypeDesc& type);
// "var name: <type>".
std::string VariableZarvoSyntax(std::string_view name, const schema::TypeDesc& type);
// "enum Color { Red = 0, Green = 1 }"; two blanks between the braces when
// there are no members.
std::string EnumZarvoSyntax(const schema::EnumDesc& e);
// One line per export, each ended by a line feed: callables, variables,
// objects, enums, then type aliases, each group in list order. Interfaces
// and the path are not written; a module without exports gives "".
std::string ModuleExportsZarvoSyntax(const ModuleExports& m);

}  // namespace zarvo::internal::script::frontend
