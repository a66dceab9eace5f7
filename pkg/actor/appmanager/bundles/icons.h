// The icon catalogue: 161 icon names of the set the page draws, decoded
// once from the document carried inside the program and never changed. A
// broken or empty document stops the program at its first use, which the
// registry makes at start.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/domain/gen/appmanager_dev_icons.h"

namespace quillnest::appmanager::bundles {

std::string_view EmbeddedIconCatalogue();
const std::vector<domain::AppManagerIconEntry>& IconCatalogue();
bool IsCatalogueIcon(std::string_view name);
// Whether the lower-cased query is part of the lower-cased name, label,
// category or one keyword.
bool IconEntryMatches(const domain::AppManagerIconEntry& entry, std::string_view lower_query);
// The entries of the category (exact; any when empty) that match the query
// (trimmed, any case; all when empty), in catalogue order.
std::vector<domain::AppManagerIconEntry> IconNames(std::string_view query, std::string_view category);

}  // namespace quillnest::appmanager::bundles
