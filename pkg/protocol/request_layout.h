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

#include "zarvo/base/error.h"
#include "zarvo/schema/descriptors.h"

namespace quillnest::domain {
struct CallableInterface;
}  // namespace quillnest::domain

namespace quillnest::protocol {

// Every failure to build a layout wraps this error.
extern const zarvo::base::Error kErrNoRequestLayout;  // "protocol: no resolvable request layout"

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

// The name a type refers to: a struct's or class's object, an enum's
// object, or that of a list's element or a map's value.
std::optional<std::string> TypeRefIn(const zarvo::schema::TypeDesc& type);

}  // namespace quillnest::protocol
