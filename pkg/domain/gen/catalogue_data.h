// The constant arrays the catalogue generator writes (catalogue_tables.cpp
// in the build folder); read only by catalogue.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/domain/gen/catalogue.h"

namespace quillnest::domain::catalogue_data {

// Every group, in the order of their first ids.
extern const CatalogueGroup kGroups[];
extern const std::size_t kGroupCount;

// Two arrays of equal length: the ids in ascending order and the names at the
// same positions.
extern const std::uint64_t kSchemaIDs[];
extern const std::string_view kSchemaNames[];
extern const std::size_t kSchemaCount;

}  // namespace quillnest::domain::catalogue_data
