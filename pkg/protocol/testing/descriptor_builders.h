// Short builders of object, field and type descriptors, so that tests of
// layouts and payloads read as the shapes they describe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarvo/schema/descriptors.h"

namespace quillnest::protocol::testing {

// A type of `kind`, with a name and a class name when given.
inline zarvo::schema::TypeDesc Ref(std::string kind, std::string name = "", std::string class_name = "") {
  zarvo::schema::TypeDesc t;
  t.kind = std::move(kind);
  t.name = std::move(name);
  t.class_name = std::move(class_name);
  return t;
}

inline zarvo::schema::TypeDesc Scalar(std::string name) { return Ref("scalar", std::move(name)); }

// A list, with an element type when given.
inline zarvo::schema::TypeDesc Array(std::optional<zarvo::schema::TypeDesc> element) {
  zarvo::schema::TypeDesc t = Ref("array");
  if (element) t.element = std::move(*element);
  return t;
}

// A map with text keys, with a value type when given.
inline zarvo::schema::TypeDesc Map(std::optional<zarvo::schema::TypeDesc> value) {
  zarvo::schema::TypeDesc t = Ref("map");
  t.key = Scalar("string");
  if (value) t.value = std::move(*value);
  return t;
}

inline zarvo::schema::FieldDesc Field(std::string name, zarvo::schema::TypeDesc type, bool optional = false,
                                      bool is_private = false) {
  zarvo::schema::FieldDesc f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.optional = optional;
  f.is_private = is_private;
  return f;
}

inline zarvo::schema::ObjectDesc Object(std::string kind, std::string name,
                                        std::vector<zarvo::schema::FieldDesc> fields) {
  zarvo::schema::ObjectDesc o;
  o.kind = std::move(kind);
  o.name = std::move(name);
  o.fields = std::move(fields);
  return o;
}

}  // namespace quillnest::protocol::testing
