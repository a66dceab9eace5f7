// The shape of one callable's request: its object descriptor and every
// object it reaches by name, shown as a JSON Schema document (the input
// schema a language model sees for a tool).
//
// A layout is fully built by its constructor and never changes afterwards,
// so any number of tasks may share one. Nothing is cached: callers build a
// layout when they need it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::domain {
struct CallableInterface;
}  // namespace quillnest::domain

namespace quillnest::protocol {

// Every failure to build a layout wraps this error.
extern const zarvo::base::Error& kErrNoRequestLayout;  // "protocol: no resolvable request layout"

class RequestLayout {
 public:
  // Finds the object a referenced name stands for.
  using Resolver = std::function<std::optional<zarvo::schema::ObjectDesc>(const std::string& name)>;

  // The root with everything it reaches through `resolve`, breadth first; a
  // name that does not resolve is left out and not asked again.
  RequestLayout(zarvo::schema::ObjectDesc root, const Resolver& resolve);

  zarvo::schema::ObjectDesc Root() const { return root_; }
  const std::map<std::string, zarvo::schema::ObjectDesc>& Nested() const { return nested_; }

  // Compact JSON Schema with sorted keys and every nested object written
  // inline; the empty text when it cannot be encoded.
  std::string JSONSchema() const;

  // A payload is a decoded JSON object (a map of Any: numbers as double,
  // objects as maps, arrays as lists of Any); null means no payload. Code
  // may also pass native integers and lists of texts, which only Normalize
  // accepts. Problems come in field order, nested problems before the next
  // field's; the payload itself is never changed.
  using Payload = std::map<std::string, zarvo::schema::Any>;
  using Problems = std::vector<zarvo::base::Error>;

  // What does not conform; never repairs anything.
  Problems Validate(const Payload* payload) const;
  // The same for JSON text, decoded the classic way.
  Problems ValidateJSON(std::string_view json) const;

  struct Normalized {
    std::optional<Payload> object;  // absent when the payload was
    Problems problems;
  };
  // A copy brought into the layout's shape: numbers, integers and booleans
  // written as text become values, native integers become numbers, a list
  // of texts becomes an array; undeclared members pass through and private
  // ones are dropped. What cannot be repaired stays as it was, with a
  // problem.
  Normalized Normalize(const Payload* payload) const;

 private:
  zarvo::schema::ObjectDesc root_;
  std::map<std::string, zarvo::schema::ObjectDesc> nested_;
};

// The layout of a system callable's request: its catalogue record, with
// the callable's parameter descriptions on the root fields of the same name.
zarvo::base::Result<std::shared_ptr<const RequestLayout>> ResolveRequestLayout(
    const domain::CallableInterface& callable);

// The layout of the struct `name` in a table of object descriptors keyed by
// their names; references resolve to the table's entries of any kind.
zarvo::base::Result<std::shared_ptr<const RequestLayout>> LayoutFromObjectTable(
    std::string_view name, const std::map<std::string, zarvo::schema::ObjectDesc>& objects);

// The object a "struct" or "class" type stands for: its class name, else
// its name unless that is empty or only the kind word.
std::optional<std::string> ReferenceName(const zarvo::schema::TypeDesc& type);

// The JSON type of a scalar name: "integer", "number", "boolean",
// "string", "object", or "any" (accepts everything) for any other name.
std::string_view ScalarJSONType(std::string_view name);

// The name a type refers to: a struct's or class's object, an enum's
// object, or that of a list's element or a map's value.
std::optional<std::string> TypeRefIn(const zarvo::schema::TypeDesc& type);

}  // namespace quillnest::protocol
