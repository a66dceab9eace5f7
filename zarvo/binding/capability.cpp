// The capability builder, its registration check and descriptor equality.
#include "zarvo/binding/capability.h"

#include <set>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"

namespace zarvo::binding {

using base::Fail;
using base::Quote;
using base::Status;

CapabilityBuilder::CapabilityBuilder(std::string name, std::string kind)
    : name_(std::move(name)), kind_(std::move(kind)) {}

// Returns the builder so that calls can be chained. An empty value is stored like any other; only
// an empty key is dropped.
CapabilityBuilder& CapabilityBuilder::WithMetadata(std::string_view key, std::string_view value) {
  if (!key.empty()) metadata_.insert_or_assign(std::string(key), std::string(value));
  return *this;
}

// Takes the wrapping result as it is, so a function that could not be wrapped is reported here and
// nothing is stored. `emplace` would silently keep an existing entry, which is why both callers
// rule out duplicates first.
Status CapabilityBuilder::AddCallable(std::string_view name,
                                      base::Result<std::shared_ptr<const CapabilityCallable>> wrapped) {
  if (!wrapped) return Fail(wrapped.error());
  callables_.emplace(std::string(name), std::move(*wrapped));
  return {};
}

Status CapabilityBuilder::AddFunction(std::string_view name, const HostFunction& fn) {
  if (name.empty()) return Fail(std::string("callable name cannot be empty"));
  // Typed and free functions share one table, so a name taken through AddFunction is refused by
  // AddFreeFunction as well, and the other way round.
  if (callables_.contains(name)) {
    return Fail(base::Errorf("capability {} callable {} already registered", Quote(name_), Quote(name)));
  }
  return AddCallable(name, WrapCapabilityFunction(name, fn));
}

Status CapabilityBuilder::AddFreeFunction(std::string_view name, const HostFunction& fn) {
  if (name.empty()) return Fail(std::string("callable name cannot be empty"));
  if (callables_.contains(name)) {
    return Fail(base::Errorf("capability {} callable {} already registered", Quote(name_), Quote(name)));
  }
  // Differs from AddFunction only in the wrapper: the descriptor follows the function's whole
  // parameter list instead of a single input record.
  return AddCallable(name, WrapFreeFunction(name, fn));
}

Status CapabilityBuilder::AddInterface(std::string_view name, const schema::InterfaceDesc& desc) {
  if (name.empty()) return Fail(std::string("interface name cannot be empty"));
  for (const auto& i : interfaces_) {
    if (i.name == name) {
      return Fail(base::Errorf("capability {} interface {} already registered", Quote(name_), Quote(name)));
    }
  }
  // Renames a clone, so the caller's descriptor keeps its own name while lookups and the duplicate
  // test above use `name`.
  schema::InterfaceDesc copy = schema::CloneInterfaceDesc(desc);
  copy.name = name;
  interfaces_.push_back(std::move(copy));
  return {};
}

Status CapabilityBuilder::AddObject(std::string_view name, const schema::ObjectDesc& desc) {
  if (name.empty()) return Fail(std::string("object name cannot be empty"));
  // A linear search, because objects sit in a vector to keep the order in which they were added.
  for (const auto& o : objects_) {
    if (o.name == name) {
      return Fail(base::Errorf("capability {} object {} already registered", Quote(name_), Quote(name)));
    }
  }
  schema::ObjectDesc copy = desc;
  copy.name = name;
  objects_.push_back(std::move(copy));
  return {};
}

Status CapabilityBuilder::AddTypeAlias(std::string_view name, const schema::TypeDesc& desc) {
  if (name.empty()) return Fail(std::string("type alias name cannot be empty"));
  if (type_aliases_.contains(name)) {
    return Fail(base::Errorf("capability {} type alias {} already registered", Quote(name_), Quote(name)));
  }
  // The alias name is only the map key; the described type keeps whatever name it has.
  type_aliases_.emplace(std::string(name), desc);
  return {};
}

Status CapabilityBuilder::AddValue(std::string_view name, const schema::Any& value) {
  if (name.empty()) return Fail(std::string("value name cannot be empty"));
  // A nil value has no type to describe, so it is refused before its type is asked for.
  if (value.IsNil()) return Fail(base::Errorf("capability {} value {} cannot be nil", Quote(name_), Quote(name)));
  if (values_.contains(name)) {
    return Fail(base::Errorf("capability {} value {} already registered", Quote(name_), Quote(name)));
  }
  // The type is derived before either table is touched. If it cannot be described, values_ and
  // value_descs_ both stay as they were, and the two must keep holding the same names for Build to
  // succeed.
  auto type = schema::DescribeReflectType(value.Type());
  if (!type) return Fail(type.error());
  values_.emplace(std::string(name), value);
  value_descs_.push_back(CapabilityValueDesc{std::string(name), std::move(*type)});
  return {};
}

Status CapabilityBuilder::AddPipeline(std::string_view name, const PipelineDesc& desc) {
  if (name.empty()) return Fail(std::string("pipeline name cannot be empty"));
  for (const auto& p : pipelines_) {
    if (p.name == name) {
      return Fail(base::Errorf("capability {} pipeline {} already registered", Quote(name_), Quote(name)));
    }
  }
  // Only the steps are taken from `desc`; its own name gives way to `name`.
  pipelines_.push_back(PipelineDesc{std::string(name), desc.steps});
  return {};
}

// Copies the members into a new record, then checks it as a whole. Since nothing is moved out of
// the builder, a later addition and a second Build affect only the new result. The policy stays at
// its default.
base::Result<RegisteredCapability> CapabilityBuilder::Build() const {
  if (name_.empty()) return Fail(std::string("capability name cannot be empty"));
  // Metadata is missing from this test on purpose of the rule stated in the message: a capability
  // with metadata alone offers nothing to import and is refused.
  if (callables_.empty() && objects_.empty() && interfaces_.empty() && type_aliases_.empty() && values_.empty() &&
      pipelines_.empty()) {
    return Fail(base::Errorf(
        "capability {} must define at least one callable, object, interface, type alias, value, or pipeline",
        Quote(name_)));
  }
  RegisteredCapability cap;
  cap.desc.name = name_;
  cap.desc.kind = kind_;
  // Walks the map, so descriptors come out sorted by name and not in the order added: adding
  // "write" and then "read" lists "read" first.
  for (const auto& [name, callable] : callables_) cap.desc.callables.push_back(callable->Desc());
  cap.desc.objects = objects_;
  cap.desc.interfaces = interfaces_;
  cap.desc.type_aliases = type_aliases_;
  cap.desc.values = value_descs_;
  cap.desc.pipelines = pipelines_;
  cap.desc.metadata = metadata_;
  cap.callables = callables_;
  cap.values = values_;
  if (auto st = ValidateCapabilityRegistration(cap); !st) return Fail(st.error());
  return cap;
}

// Matches the descriptor with the runtime tables in both directions and returns the first mismatch
// found. Build calls it on its own result, and it also works for a record assembled by hand, whose
// parts may disagree.
Status ValidateCapabilityRegistration(const RegisteredCapability& cap) {
  const std::string q = Quote(cap.desc.name);
  // Equal counts, unique declared names and a descriptor for each runtime name together make the
  // match one to one. Declared {a, b} with runtime {a} stops here; declared {a, b} with runtime
  // {a, c} passes and fails below at "c".
  if (cap.callables.size() != cap.desc.callables.size()) {
    return Fail(base::Errorf("capability {} descriptor/callable count mismatch", q));
  }
  // Keys and pointers refer into `cap`, which is not changed while this map lives, so nothing has
  // to be copied.
  std::map<std::string_view, const schema::CallableDesc*> declared;
  for (const schema::CallableDesc& d : cap.desc.callables) {
    if (d.name.empty()) return Fail(base::Errorf("capability {} has callable with empty name", q));
    if (auto st = schema::ValidateCallableDesc(d); !st) {
      return Fail(
          base::Wrapf(st.error(), "capability {} callable {} invalid: {}", q, Quote(d.name), st.error().Text()));
    }
    if (!declared.emplace(d.name, &d).second) {
      return Fail(base::Errorf("capability {} callable {} already declared", q, Quote(d.name)));
    }
  }
  for (const auto& [name, callable] : cap.callables) {
    if (name.empty()) return Fail(base::Errorf("capability {} has callable with empty runtime name", q));
    auto it = declared.find(name);
    if (it == declared.end()) return Fail(base::Errorf("capability {} callable {} missing descriptor", q, Quote(name)));
    // A null callable is reported as a mismatch too, and the test comes first so that Desc() is
    // not called on it. The callable is asked for its descriptor afresh, so the stored copy is
    // compared with what the callable really declares.
    if (!callable || !CallableDescriptorsEqual(*it->second, callable->Desc())) {
      return Fail(base::Errorf("capability {} callable {} descriptor mismatch", q, Quote(name)));
    }
  }
  // Values have no count check, so both directions are walked: each declared name needs a runtime
  // value, and each runtime value needs a declaration. Only names are matched.
  std::set<std::string_view> value_names;
  for (const CapabilityValueDesc& v : cap.desc.values) {
    if (v.name.empty()) return Fail(base::Errorf("capability {} has value with empty name", q));
    if (!value_names.insert(v.name).second) {
      return Fail(base::Errorf("capability {} value {} already declared", q, Quote(v.name)));
    }
    if (!cap.values.contains(v.name)) {
      return Fail(base::Errorf("capability {} value {} missing runtime value", q, Quote(v.name)));
    }
  }
  for (const auto& [name, value] : cap.values) {
    if (!value_names.contains(name)) {
      return Fail(base::Errorf("capability {} value {} missing descriptor", q, Quote(name)));
    }
  }
  return {};
}

namespace {

bool OptionalTypesEqual(const schema::Box<schema::TypeDesc>& a, const schema::Box<schema::TypeDesc>& b) {
  // Two absent types are equal, and one absent type differs from a present one. Past this line
  // both are present, so both can be dereferenced.
  if (!a || !b) return !a && !b;
  return TypeDescsEqual(*a, *b);
}

// The view may point into `d.mode`, so it is valid only as long as the descriptor is.
std::string_view ModeOrUnary(const schema::CallableDesc& d) {
  return d.mode.empty() ? schema::kModeUnary : std::string_view(d.mode);
}

}  // namespace

// Recurses through the element, key and value types. Two maps from string to lists of long are
// equal only if the lists' element types match as well.
bool TypeDescsEqual(const schema::TypeDesc& a, const schema::TypeDesc& b) {
  return a.kind == b.kind && a.name == b.name && a.type_id == b.type_id && a.class_name == b.class_name &&
         a.class_id == b.class_id && OptionalTypesEqual(a.element, b.element) && OptionalTypesEqual(a.key, b.key) &&
         OptionalTypesEqual(a.value, b.value);
}

bool MessageStreamingDescsEqual(const schema::Box<schema::MessageStreamingDesc>& a,
                                const schema::Box<schema::MessageStreamingDesc>& b) {
  if (!a || !b) return !a && !b;
  return OptionalTypesEqual(a->start, b->start) && OptionalTypesEqual(a->delta, b->delta) &&
         OptionalTypesEqual(a->end, b->end);
}

// Compares parameters by position, names included, so swapping two parameters or renaming one
// makes the descriptors differ even when the types agree.
bool CallableDescriptorsEqual(const schema::CallableDesc& a, const schema::CallableDesc& b) {
  if (ModeOrUnary(a) != ModeOrUnary(b) || a.name != b.name || a.has_error != b.has_error) return false;
  // Has to come before the loops, which index both descriptors up to the size of the first.
  if (a.parameters.size() != b.parameters.size() || a.returns.size() != b.returns.size()) return false;
  for (std::size_t i = 0; i < a.parameters.size(); ++i) {
    if (a.parameters[i].name != b.parameters[i].name || !TypeDescsEqual(a.parameters[i].type, b.parameters[i].type)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < a.returns.size(); ++i) {
    if (!TypeDescsEqual(a.returns[i], b.returns[i])) return false;
  }
  // Streaming parts must be both absent or both present; the modes can agree while only one
  // descriptor has such a part.
  if (!a.streaming || !b.streaming) return !a.streaming && !b.streaming;
  return OptionalTypesEqual(a.streaming->next, b.streaming->next) &&
         OptionalTypesEqual(a.streaming->final, b.streaming->final) &&
         MessageStreamingDescsEqual(a.streaming->message, b.streaming->message);
}

}  // namespace zarvo::binding
