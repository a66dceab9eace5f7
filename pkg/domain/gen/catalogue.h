// The domain message catalogue: every record type that crosses an actor
// boundary, under its permanent schema id.
//
// The records themselves are generated from catalogue.yaml, one header per
// group ("pkg/domain/gen/agent_chat.h" for the group agent.chat); this
// header offers the two tables over all of them. Both are filled once, on
// first use, and only read afterwards: `SchemaTypeTable` maps a schema id to
// the record's description (through which a caller makes an empty value and
// obtains its schema descriptor), `SchemaNameTable` maps it to the type's
// name. Filling the type table also registers every type with the
// struct-type registry (zarvo/schema/describe.h) under its id, so services
// that hold only the registry find catalogue types too.
//
// There is deliberately no lookup by name: a service that needs one builds
// its own index once by walking `SchemaNameTable`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::schema {
struct NativeType;
}

namespace quillnest::domain {

// One catalogue type, as the generator writes it down.
struct CatalogueEntry {
  std::uint64_t id = 0;
  std::string_view name;
  std::string_view group;
  // The record's description (zarvo::schema::TypeOf of the generated struct).
  const zarvo::schema::NativeType* (*type)() = nullptr;
  // False while the fields are not known: the record is generated empty.
  bool fields_known = false;
  // Where the fields were taken from; empty while they are not known.
  std::string_view source;
  // A hand-written codec hook reads and writes this type.
  bool custom_codec = false;
};

// One generated group: its name and its entries in id order.
struct CatalogueGroup {
  std::string_view name;
  std::span<const CatalogueEntry> entries;
};

// Fills both tables and registers every type with the struct-type registry.
// The program calls it at start, before the application container is built;
// the first call does the work, later calls return at once.
void RegisterCatalogue();

// Schema id to record type.
class SchemaTypeTable {
 public:
  // The filled table; the first call fills it and registers the catalogue.
  static const SchemaTypeTable& Get();

  // The record type under `id`, or nullptr when no catalogue type has it.
  const zarvo::schema::NativeType* Find(std::uint64_t id) const;
  // Visits every entry in ascending id order.
  void Walk(const std::function<void(std::uint64_t, const zarvo::schema::NativeType*)>& visit) const;
  std::size_t Size() const { return entries_.size(); }

 private:
  SchemaTypeTable();
  std::vector<std::pair<std::uint64_t, const zarvo::schema::NativeType*>> entries_;
};

// Schema id to type name.
class SchemaNameTable {
 public:
  static const SchemaNameTable& Get();

  // The name under `id`, or nullopt when no catalogue type has it.
  std::optional<std::string_view> Find(std::uint64_t id) const;
  // Visits every entry in ascending id order.
  void Walk(const std::function<void(std::uint64_t, std::string_view)>& visit) const;
  std::size_t Size() const;

 private:
  SchemaNameTable() = default;
};

// The catalogue entry under `id` (with its group and field status), or
// nullptr.
const CatalogueEntry* FindCatalogueEntry(std::uint64_t id);

// The generated groups in the order of their first ids.
std::span<const CatalogueGroup> CatalogueGroups();

}  // namespace quillnest::domain
