// App bundles as virtual component cards: the slug of a bundle, its card id
// "app-bundle:<app id>:<slug>", its visual (an accent of a fixed palette and
// a colour) and its component descriptor. Pure functions: the cards are
// computed from the registry on demand and never stored.
//
// Within one app the bundles claim their slugs in manifest order, so of two
// bundles with one title the first keeps the plain slug and the second gets
// "-2"; every caller that needs card ids claims them the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/app.h"
#include "pkg/domain/gen/component.h"

namespace quillnest::appmanager::bundles {

inline constexpr std::string_view kCardPrefix = "app-bundle:";
inline constexpr std::string_view kFallbackIcon = "package";
inline constexpr std::string_view kDefaultSlug = "bundle";

struct Accent {
  std::string_view name;
  std::string_view color;
};
// In this order: the hash picks by position, and ties go to the earlier.
inline constexpr Accent kPalette[] = {{"blue", "#2563eb"},  {"green", "#16a34a"},  {"amber", "#d97706"},
                                      {"red", "#dc2626"},   {"purple", "#9333ea"}, {"pink", "#db2777"},
                                      {"slate", "#475569"}, {"cyan", "#0891b2"}};

struct RGB {
  int r = 0, g = 0, b = 0;
  friend bool operator==(const RGB&, const RGB&) = default;
};

// Lowercase letters a-z, digits and "-" (one per other character), no "-"
// at either end; possibly empty.
std::string Slugify(std::string_view text);
// The title's slug ("bundle" when empty), numbered "-2", "-3"... past the
// ones `taken` holds; added to `taken`.
std::string ClaimBundleSlug(std::string_view title, std::set<std::string>& taken);
std::string BundleCardID(std::string_view app_id, std::string_view slug);
std::vector<std::string> BundleCardIDs(std::string_view app_id, const std::vector<domain::AppBundle>& bundles);
// slug → the callable ids of that bundle's tools, in order.
std::map<std::string, std::vector<std::string>> BundleSlugMap(const std::vector<domain::AppBundle>& bundles);

std::optional<RGB> ParseHexColor(std::string_view text);
std::string_view BundleColorForAccent(std::string_view accent);
// The palette entry at the 32-bit FNV-1a hash of "<app id>:<slug>" mod 8.
std::string_view BundleHashedAccent(std::string_view app_id, std::string_view slug);
// The nearest palette accent of a colour; none when it does not parse.
std::optional<std::string_view> BundleAccentForColor(std::string_view color);
domain::ComponentVisual BundleVisual(std::string_view app_id, std::string_view slug, std::string_view color,
                                     std::string_view icon);
// The icon when it names a catalogue entry (spaces around it ignored),
// else "package".
std::string BundleIconOrFallback(std::string_view icon);

domain::ComponentDescriptor BundleComponentDescriptor(std::string_view app_id, std::string_view slug,
                                                      std::string_view card_id, const domain::AppBundle& bundle);
// The descriptors of every bundle of the apps given (id → manifest), sorted
// by card id.
std::vector<domain::ComponentDescriptor> BundleDescriptors(
    const std::vector<std::pair<std::string, const domain::AppManifest*>>& live_apps);

}  // namespace quillnest::appmanager::bundles
