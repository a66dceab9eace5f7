// The catalogue's two tables over the generated arrays.
#include "pkg/domain/gen/catalogue.h"

#include <algorithm>

#include "pkg/domain/gen/catalogue_data.h"
#include "zarvo/schema/describe.h"

namespace quillnest::domain {
namespace {

namespace data = catalogue_data;

std::span<const std::uint64_t> Ids() { return {data::kSchemaIDs, data::kSchemaCount}; }

// Position of `id` in the id array, or kSchemaCount.
std::size_t IndexOf(std::uint64_t id) {
  const auto ids = Ids();
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return data::kSchemaCount;
  return static_cast<std::size_t>(it - ids.begin());
}

// Catalogue entries by id, in ascending id order.
const std::vector<const CatalogueEntry*>& EntriesByID() {
  static const std::vector<const CatalogueEntry*> entries = [] {
    std::vector<const CatalogueEntry*> out;
    out.reserve(data::kSchemaCount);
    for (const CatalogueGroup& g : CatalogueGroups()) {
      for (const CatalogueEntry& e : g.entries) out.push_back(&e);
    }
    std::sort(out.begin(), out.end(), [](const CatalogueEntry* a, const CatalogueEntry* b) { return a->id < b->id; });
    return out;
  }();
  return entries;
}

}  // namespace

void RegisterCatalogue() { SchemaTypeTable::Get(); }

SchemaTypeTable::SchemaTypeTable() {
  const auto& entries = EntriesByID();
  entries_.reserve(entries.size());
  for (const CatalogueEntry* e : entries) {
    const zarvo::schema::NativeType* t = e->type();
    entries_.emplace_back(e->id, t);
    // Ids are unique in the catalogue, so the order of registration has no
    // effect; registering a type again under its own id changes nothing.
    zarvo::schema::RegisterStructType(e->id, t);
  }
}

// Never destroyed, so threads still decoding at exit find it whole.
const SchemaTypeTable& SchemaTypeTable::Get() {
  static const SchemaTypeTable* const table = new SchemaTypeTable();
  return *table;
}

const zarvo::schema::NativeType* SchemaTypeTable::Find(std::uint64_t id) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                   [](const auto& entry, std::uint64_t key) { return entry.first < key; });
  return it != entries_.end() && it->first == id ? it->second : nullptr;
}

void SchemaTypeTable::Walk(const std::function<void(std::uint64_t, const zarvo::schema::NativeType*)>& visit) const {
  for (const auto& [id, type] : entries_) visit(id, type);
}

// Never destroyed, so threads still decoding at exit find it whole.
const SchemaNameTable& SchemaNameTable::Get() {
  static const SchemaNameTable* const table = new SchemaNameTable();
  return *table;
}

std::optional<std::string_view> SchemaNameTable::Find(std::uint64_t id) const {
  const std::size_t i = IndexOf(id);
  if (i == data::kSchemaCount) return std::nullopt;
  return data::kSchemaNames[i];
}

void SchemaNameTable::Walk(const std::function<void(std::uint64_t, std::string_view)>& visit) const {
  for (std::size_t i = 0; i < data::kSchemaCount; ++i) visit(data::kSchemaIDs[i], data::kSchemaNames[i]);
}

std::size_t SchemaNameTable::Size() const { return data::kSchemaCount; }

const CatalogueEntry* FindCatalogueEntry(std::uint64_t id) {
  const auto& entries = EntriesByID();
  const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                   [](const CatalogueEntry* e, std::uint64_t key) { return e->id < key; });
  return it != entries.end() && (*it)->id == id ? *it : nullptr;
}

std::span<const CatalogueGroup> CatalogueGroups() { return {data::kGroups, data::kGroupCount}; }

}  // namespace quillnest::domain
