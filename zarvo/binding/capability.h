// Capabilities: named bundles of host things that scripts may import
// (callables, object and interface descriptors, type aliases, host values
// and pipelines, with free-form metadata), the builder that assembles one,
// the registered form the binding registry stores, and the equality rules
// of callable descriptors.
//
// Descriptors here are plain values: copying a record copies every nested
// descriptor, so a copy handed out can be changed without reaching the
// original. Callables are shared between copies; they are immutable.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/binding/capability_callable.h"
#include "zarvo/binding/host_function.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::binding {

// A host value a capability offers, with the type derived from it.
struct CapabilityValueDesc {
  std::string name;
  schema::TypeDesc type;

  friend bool operator==(const CapabilityValueDesc&, const CapabilityValueDesc&) = default;
};

// A pipeline step. Carried and copied only: nothing validates or runs it.
struct PipelineStepDesc {
  std::string name;
  std::string invoke;
  std::map<std::string, schema::Any> input;
  std::vector<std::string> depends_on;
  std::string timeout;
  std::string when;
  std::vector<PipelineStepDesc> parallel;
};

struct PipelineDesc {
  std::string name;
  std::vector<PipelineStepDesc> steps;
};

struct CapabilityDesc {
  std::string name;
  std::string kind;                             // the runtime uses "host"
  std::vector<schema::CallableDesc> callables;  // in the callable table's order
  std::vector<schema::ObjectDesc> objects;      // in the order added
  std::vector<schema::InterfaceDesc> interfaces;
  std::map<std::string, schema::TypeDesc, std::less<>> type_aliases;
  std::vector<CapabilityValueDesc> values;
  std::vector<PipelineDesc> pipelines;
  std::map<std::string, std::string, std::less<>> metadata;
};

// Who may invoke a capability directly: an empty policy allows everyone.
struct CapabilityPolicy {
  std::vector<std::string> permissions;
  std::vector<std::string> roles;
  std::string project_id;
  std::chrono::nanoseconds timeout{0};  // zero or less: the caller's budget decides
};

using CallableTable = std::map<std::string, std::shared_ptr<const CapabilityCallable>, std::less<>>;

struct RegisteredCapability {
  CapabilityDesc desc;
  CapabilityPolicy policy;
  CallableTable callables;  // by runtime name
  std::map<std::string, schema::Any, std::less<>> values;
};

// Assembles a capability. Within each member kind names are non-empty and
// unique; a failed addition leaves the builder unchanged. Not safe for
// concurrent use: its owner calls it from one thread at a time.
class CapabilityBuilder {
 public:
  CapabilityBuilder(std::string name, std::string kind);

  // An empty key is ignored; a repeated key keeps the last value.
  CapabilityBuilder& WithMetadata(std::string_view key, std::string_view value);

  // A typed capability function (see WrapCapabilityFunction).
  base::Status AddFunction(std::string_view name, const HostFunction& fn);
  // A free function (see WrapFreeFunction).
  base::Status AddFreeFunction(std::string_view name, const HostFunction& fn);
  // Stored under `name`, whatever the descriptor's own name.
  base::Status AddInterface(std::string_view name, const schema::InterfaceDesc& desc);
  base::Status AddObject(std::string_view name, const schema::ObjectDesc& desc);
  base::Status AddTypeAlias(std::string_view name, const schema::TypeDesc& desc);
  // A non-nil host value whose type can be described.
  base::Status AddValue(std::string_view name, const schema::Any& value);
  base::Status AddPipeline(std::string_view name, const PipelineDesc& desc);

  // An independent builder with the same members (callables shared).
  CapabilityBuilder Clone() const { return *this; }

  // A registered capability with an empty policy; the builder is unchanged
  // and may be built again.
  base::Result<RegisteredCapability> Build() const;

  const std::string& Name() const { return name_; }

 private:
  base::Status AddCallable(std::string_view name, base::Result<std::shared_ptr<const CapabilityCallable>> wrapped);

  std::string name_;
  std::string kind_;
  std::map<std::string, std::string, std::less<>> metadata_;
  CallableTable callables_;
  std::vector<schema::ObjectDesc> objects_;
  std::vector<schema::InterfaceDesc> interfaces_;
  std::map<std::string, schema::TypeDesc, std::less<>> type_aliases_;
  std::map<std::string, schema::Any, std::less<>> values_;
  std::vector<CapabilityValueDesc> value_descs_;
  std::vector<PipelineDesc> pipelines_;
};

// The consistency of a capability's callable and value tables with its
// descriptor.
base::Status ValidateCapabilityRegistration(const RegisteredCapability& cap);

// Equality of callable descriptors as registration sees it: an empty mode
// reads as "unary"; types compare by kind, name, ids, class and nested types.
bool CallableDescriptorsEqual(const schema::CallableDesc& a, const schema::CallableDesc& b);
bool TypeDescsEqual(const schema::TypeDesc& a, const schema::TypeDesc& b);
bool MessageStreamingDescsEqual(const schema::Box<schema::MessageStreamingDesc>& a,
                                const schema::Box<schema::MessageStreamingDesc>& b);

}  // namespace zarvo::binding
