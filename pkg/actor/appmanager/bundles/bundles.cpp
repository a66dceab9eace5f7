// Slugs, card ids, visuals and component descriptors of app bundles.
#include "pkg/actor/appmanager/bundles/bundles.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/actor/appmanager/bundles/icons.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::bundles {

namespace {

// Turns the bundles an app manifest lists into component cards: titles become unique slugs, slugs
// become card ids, and each id gets a visual, an optional prompt and tool entries. The path runs
// from BundleDescriptors through ClaimBundleSlug and BundleCardID to BundleComponentDescriptor,
// which calls BundleVisual. No state outlives a call; the one thing passed between steps is the
// caller's set of taken slugs, so the order of claims decides who gets a numbered slug.
constexpr std::string_view kKindBundle = "bundle";
constexpr std::string_view kSourceAppManager = "appmanager";
constexpr std::string_view kPlacementToolGuidance = "tool_guidance";
constexpr std::string_view kEmphasisNormal = "normal";
constexpr std::int32_t kPromptPriority = 1000;

// The length of the UTF-8 sequence at s[i] and its code point; an invalid
// byte is one character of its own (code point -1).
std::pair<std::size_t, int> NextRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0};
  std::size_t n = 0;
  int cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return {1, -1};
  }
  // Must come before the loop: a sequence cut off at the end of the text would otherwise read past
  // it.
  if (i + n > s.size()) return {1, -1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {1, -1};
    // Each continuation byte adds six low bits: C3 9C starts as 3 and becomes (3 << 6) | 0x1C =
    // 0xDC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {n, cp};
}

}  // namespace

std::string Slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [n, cp] = NextRune(text, i);
    i += n;
    // Lower-casing: ASCII capitals, and the two non-ASCII capitals whose
    // lower case is an ASCII letter (dotted capital I, Kelvin sign).
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x130) cp = 'i';
    if (cp == 0x212A) cp = 'k';
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      out += static_cast<char>(cp);
    } else {
      // Runs of dashes are not merged: the space, ampersand and space in "Build & Test" give
      // "build---test". The -1 of an invalid byte lands here too.
      out += '-';
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  // Text without a single letter or digit, such as "!!!", is all dashes by now and gives an empty
  // slug.
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string ClaimBundleSlug(std::string_view title, std::set<std::string>& taken) {
  std::string base = Slugify(title);
  if (base.empty()) base = kDefaultSlug;
  std::string candidate = base;
  // The numbered candidate is tested against the set as well, since another title may own it: with
  // "notes" and "notes-2" taken, the title "Notes 2" has base "notes-2" and ends as "notes-2-2".
  for (int n = 2; taken.contains(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  taken.insert(candidate);
  return candidate;
}

std::string BundleCardID(std::string_view app_id, std::string_view slug) {
  // A claimed slug holds no colon, so the last colon of the id marks where the slug begins,
  // whatever the app id contains.
  return fmt::format("{}{}:{}", kCardPrefix, app_id, slug);
}

std::vector<std::string> BundleCardIDs(std::string_view app_id, const std::vector<domain::AppBundle>& bundles) {
  // A fresh set per call keeps the numbering inside one app. The result has one id per bundle, at
  // the same index.
  std::set<std::string> taken;
  std::vector<std::string> out;
  out.reserve(bundles.size());
  for (const domain::AppBundle& b : bundles) out.push_back(BundleCardID(app_id, ClaimBundleSlug(b.Title, taken)));
  return out;
}

std::map<std::string, std::vector<std::string>> BundleSlugMap(const std::vector<domain::AppBundle>& bundles) {
  std::set<std::string> taken;
  std::map<std::string, std::vector<std::string>> out;
  for (const domain::AppBundle& b : bundles) {
    // Claimed slugs are distinct, so this makes a new entry each time, and a bundle without tools
    // still appears with an empty list. The ids stay bare here, without the "app." prefix that
    // descriptors add.
    std::vector<std::string>& tools = out[ClaimBundleSlug(b.Title, taken)];
    for (const domain::AppBundleTool& t : b.Tools) tools.push_back(t.CallableID);
  }
  return out;
}

std::optional<RGB> ParseHexColor(std::string_view text) {
  std::string_view s = zarvo::base::TrimSpace(text);
  if (s.starts_with('#')) s.remove_prefix(1);
  std::string six;
  if (s.size() == 3) {
    // Short form doubles each digit: "1af" becomes "11aaff".
    for (char c : s) six.append(2, c);
  } else if (s.size() == 6) {
    six = s;
  } else {
    return std::nullopt;
  }
  std::uint32_t v = 0;
  for (char c : six) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return RGB{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
}

std::string_view BundleColorForAccent(std::string_view accent) {
  // Names match exactly, case included; an unknown one gets the colour of the first palette entry.
  for (const Accent& a : kPalette) {
    if (a.name == accent) return a.color;
  }
  return kPalette[0].color;
}

std::string_view BundleHashedAccent(std::string_view app_id, std::string_view slug) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (char c : s) {
      // The cast keeps bytes above 0x7F from being sign-extended where char is signed, which would
      // change the hash. The multiplication relies on unsigned 32-bit wraparound.
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
  };
  mix(app_id);
  mix(":");
  mix(slug);
  return kPalette[h % std::size(kPalette)].name;
}

std::optional<std::string_view> BundleAccentForColor(std::string_view color) {
  std::optional<RGB> c = ParseHexColor(color);
  if (!c) return std::nullopt;
  std::optional<std::string_view> best;
  // Larger than the greatest possible distance, 3 * 255 * 255 = 195075, so the first palette entry
  // always replaces it.
  long best_dist = 2147483647;
  for (const Accent& a : kPalette) {
    // Dereferenced unchecked, so each palette colour must be one ParseHexColor accepts.
    const RGB p = *ParseHexColor(a.color);
    // Squared distance is enough for comparing; "#0891b3" is 1 away from cyan's "#0891b2".
    const long d = long(c->r - p.r) * (c->r - p.r) + long(c->g - p.g) * (c->g - p.g) + long(c->b - p.b) * (c->b - p.b);
    if (d < best_dist) {
      best_dist = d;
      best = a.name;
    }
  }
  return best;
}

domain::ComponentVisual BundleVisual(std::string_view app_id, std::string_view slug, std::string_view color,
                                     std::string_view icon) {
  domain::ComponentVisual v;
  const std::string_view accent = BundleHashedAccent(app_id, slug);
  v.Accent = accent;
  v.Color = BundleColorForAccent(accent);
  v.Emphasis = kEmphasisNormal;
  v.Icon = icon;
  // The hashed accent and its colour are set first as defaults. A declared colour replaces the
  // colour as written, even if it does not parse, while the accent changes only when it does:
  // "red" keeps the hashed accent.
  if (std::string_view declared = zarvo::base::TrimSpace(color); !declared.empty()) {
    v.Color = declared;
    if (std::optional<std::string_view> nearest = BundleAccentForColor(declared)) v.Accent = *nearest;
  }
  return v;
}

std::string BundleIconOrFallback(std::string_view icon) {
  const std::string_view trimmed = zarvo::base::TrimSpace(icon);
  if (!trimmed.empty() && IsCatalogueIcon(trimmed)) return std::string(trimmed);
  return std::string(kFallbackIcon);
}

domain::ComponentDescriptor BundleComponentDescriptor(std::string_view app_id, std::string_view slug,
                                                      std::string_view card_id, const domain::AppBundle& bundle) {
  domain::ComponentDescriptor d;
  d.Ref.CardID = card_id;
  d.Ref.Kind = kKindBundle;
  d.Ref.Source = kSourceAppManager;
  d.Title = bundle.Title;
  d.Icon = BundleIconOrFallback(bundle.Icon);
  // Needs d.Icon already resolved, so that the visual and the descriptor carry the same icon.
  d.Visual = BundleVisual(app_id, slug, bundle.Color, d.Icon);
  // A description of nothing but whitespace adds no prompt.
  if (std::string_view body = zarvo::base::TrimSpace(bundle.Description); !body.empty()) {
    domain::ComponentPromptContribution p;
    p.ID = fmt::format("{}:body", card_id);
    p.CardID = card_id;
    p.Title = card_id;
    p.Text = body;
    p.Placement = kPlacementToolGuidance;
    p.Priority = kPromptPriority;
    d.Prompts.push_back(std::move(p));
  }
  for (const domain::AppBundleTool& t : bundle.Tools) {
    domain::ComponentToolContribution c;
    // The app id qualifies the tool, so "write" in app "notes" becomes "app.notes.write", used as
    // both ID and CallableID.
    c.ID = fmt::format("app.{}.{}", app_id, t.CallableID);
    c.CallableID = c.ID;
    c.CardID = card_id;
    // Named after the bundle, so tools of one bundle share a name and differ by ID.
    c.Name = bundle.Title;
    d.Tools.push_back(std::move(c));
  }
  return d;
}

std::vector<domain::ComponentDescriptor> BundleDescriptors(
    const std::vector<std::pair<std::string, const domain::AppManifest*>>& live_apps) {
  std::vector<domain::ComponentDescriptor> out;
  for (const auto& [app_id, manifest] : live_apps) {
    // Declared inside the loop so each app starts numbering afresh. The manifest pointers are
    // dereferenced unchecked and must not be null.
    std::set<std::string> taken;
    for (const domain::AppBundle& b : manifest->Bundles) {
      const std::string slug = ClaimBundleSlug(b.Title, taken);
      out.push_back(BundleComponentDescriptor(app_id, slug, BundleCardID(app_id, slug), b));
    }
  }
  // Plain string order, so "notes-10" comes before "notes-2". With distinct app ids no two card
  // ids are equal, and the result does not depend on the order of the apps.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Ref.CardID < b.Ref.CardID; });
  return out;
}

}  // namespace quillnest::appmanager::bundles
