// Decoding and querying the embedded icon catalogue.
#include "pkg/actor/appmanager/bundles/icons.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::bundles {

namespace zb = zarvo::base;

namespace {

[[noreturn]] void Stop(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::abort();
}

bool Contains(std::string_view haystack, std::string_view lower_query) {
  return zb::ToLowerAscii(haystack).find(lower_query) != std::string::npos;
}

}  // namespace

const std::vector<domain::AppManagerIconEntry>& IconCatalogue() {
  // Built once, by whichever thread asks first; read-only afterwards.
  static const std::vector<domain::AppManagerIconEntry> catalogue = [] {
    std::vector<domain::AppManagerIconEntry> out;
    if (zb::Status st = zarvo::transport::UnmarshalJSON(EmbeddedIconCatalogue(), out); !st) {
      Stop(fmt::format("appmanager: embedded icon catalog is invalid: {}", st.error().Text()));
    }
    if (out.empty()) Stop("appmanager: embedded icon catalog is empty");
    return out;
  }();
  return catalogue;
}

bool IsCatalogueIcon(std::string_view name) {
  for (const domain::AppManagerIconEntry& e : IconCatalogue()) {
    if (e.Name == name) return true;
  }
  return false;
}

bool IconEntryMatches(const domain::AppManagerIconEntry& entry, std::string_view lower_query) {
  if (Contains(entry.Name, lower_query) || Contains(entry.Label, lower_query) ||
      Contains(entry.Category, lower_query)) {
    return true;
  }
  for (const std::string& k : entry.Keywords) {
    if (Contains(k, lower_query)) return true;
  }
  return false;
}

std::vector<domain::AppManagerIconEntry> IconNames(std::string_view query, std::string_view category) {
  const std::string q = zb::ToLowerAscii(zb::TrimSpace(query));
  const std::string_view k = zb::TrimSpace(category);
  std::vector<domain::AppManagerIconEntry> out;
  for (const domain::AppManagerIconEntry& e : IconCatalogue()) {
    if (!k.empty() && e.Category != k) continue;
    if (!q.empty() && !IconEntryMatches(e, q)) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace quillnest::appmanager::bundles
