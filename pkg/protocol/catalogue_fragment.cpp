// Builds the static fragment from the catalogue's record descriptions, so
// the numbering on the wire can never drift from the generated records.
#include "pkg/protocol/catalogue_fragment.h"

#include <string>

#include <fmt/format.h>

#include "pkg/domain/gen/catalogue.h"
#include "zarvo/schema/describe.h"

namespace quillnest::protocol {

namespace zb = zarvo::base;

namespace {

// The walk's callback returns nothing, so it has no way to stop the walk: the first error is kept,
// the remaining records are skipped, and the partly filled fragment is dropped.
zb::Result<std::shared_ptr<const StaticFragment>> BuildFragment() {
  auto fragment = std::make_shared<StaticFragment>();
  fragment->namespace_offsets.emplace(std::string(kSystemNamespace), 0);
  const auto& names = domain::SchemaNameTable::Get();
  std::optional<zb::Error> failure;
  domain::SchemaTypeTable::Get().Walk([&](std::uint64_t id, const zarvo::schema::NativeType* type) {
    if (failure) return;
    const std::string name(names.Find(id).value_or(""));
    zb::Result<zarvo::schema::ObjectDesc> object = zarvo::schema::DescribeNativeStruct(type);
    if (!object) {
      failure = zb::Error::Prefix(fmt::format("describe catalogue record {} ({})", name, id), object.error());
      return;
    }
    // Name and id have to be set before the object is moved into the entry, so that the two agree.
    object->name = name;
    object->schema_id = id;
    fragment->schemas.push_back(StaticSchemaEntry{std::string(kSystemNamespace), id, name, std::move(*object)});
  });
  if (failure) return zb::Fail(*failure);
  return std::shared_ptr<const StaticFragment>(std::move(fragment));
}

}  // namespace

// The static local is built by the first call, with concurrent callers waiting for it. A failure
// is kept as well, so later calls return the same error without a retry.
zb::Result<std::shared_ptr<const StaticFragment>> CatalogueFragment() {
  static const zb::Result<std::shared_ptr<const StaticFragment>> fragment = BuildFragment();
  return fragment;
}

// The pointer given to NewShared points at the schemas but shares ownership of the whole fragment,
// so the vector is not copied.
zb::Result<std::shared_ptr<Manager>> NewCatalogueManager(const std::vector<ManagerOption>& options) {
  zb::Result<std::shared_ptr<const StaticFragment>> fragment = CatalogueFragment();
  if (!fragment) return zb::Fail(fragment.error());
  // The fragment lives as long as the process: the manager shares its
  // schemas.
  return Manager::NewShared((*fragment)->namespace_offsets,
                            std::shared_ptr<const std::vector<StaticSchemaEntry>>(*fragment, &(*fragment)->schemas),
                            options);
}

}  // namespace quillnest::protocol
