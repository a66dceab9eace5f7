// Slugs, card ids, visuals and descriptors of app bundles, and the icon
// catalogue and its query.
#include "pkg/actor/appmanager/bundles/bundles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/bundles/icons.h"

namespace quillnest::appmanager::bundles {
namespace {

// Checks the bundle functions from slug to finished descriptor, then the icon catalogue they draw
// on. Tool and Bundle build minimal domain values, leaving unset whatever a case does not mention.
// Slug and colour cases come first because the visual and descriptor tests build on those results.
// Expected values are mostly literals; the hashed accent and the number of query matches are
// worked out in the tests themselves.
domain::AppBundleTool Tool(std::string callable) {
  domain::AppBundleTool t;
  t.CallableID = std::move(callable);
  return t;
}

// Empty defaults stand for a field the manifest leaves out, so a bundle given only a title takes
// the hashed accent, the fallback icon and no prompt.
domain::AppBundle Bundle(std::string title, std::string color = {}, std::string icon = {}, std::string desc = {}) {
  domain::AppBundle b;
  b.Title = std::move(title);
  b.Color = std::move(color);
  b.Icon = std::move(icon);
  b.Description = std::move(desc);
  return b;
}

TEST(SlugTest, Titles) {
  // The literals are split after the escapes because a hex escape swallows every hex digit that
  // follows, and "b" and "e" are hex digits. The umlaut's two bytes count as one character: with
  // the two spaces before it they make three dashes, all trimmed.
  const struct {
    std::string title, slug;
  } cases[] = {{"Build & Test", "build---test"},
               {"  \xc3\x9c"
                "berblick  ",
                "berblick"},
               {"!!!", ""},
               {"", ""},
               {"Notes 2", "notes-2"},
               {"\xe2\x84\xaa"
                "ey",
                "key"}};
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.title), c.slug) << c.title;
}

TEST(SlugTest, ClaimsNumberRepeatsAndEmptyTitlesAreBundle) {
  // One set serves all five claims, so their order matters: each expectation depends on the slugs
  // claimed before it.
  std::set<std::string> taken;
  EXPECT_EQ(ClaimBundleSlug("Notes", taken), "notes");
  EXPECT_EQ(ClaimBundleSlug("notes", taken), "notes-2");
  // The title's own slug, "notes-2", already went to the second claim, so the number is added to
  // that.
  EXPECT_EQ(ClaimBundleSlug("Notes 2", taken), "notes-2-2");
  EXPECT_EQ(ClaimBundleSlug("!!!", taken), "bundle");
  EXPECT_EQ(ClaimBundleSlug("", taken), "bundle-2");
}

TEST(CardIDTest, OneTitleInTwoAppsGivesOneSlugAndTwoIDs) {
  const std::vector<domain::AppBundle> bundles = {Bundle("Files")};
  EXPECT_EQ(BundleCardIDs("a", bundles), (std::vector<std::string>{"app-bundle:a:files"}));
  // No "-2" here, because each call to BundleCardIDs starts with an empty set; the app id alone
  // tells the two cards apart.
  EXPECT_EQ(BundleCardIDs("b", bundles), (std::vector<std::string>{"app-bundle:b:files"}));
}

TEST(ColorTest, ParseAndNearestAccent) {
  EXPECT_EQ(ParseHexColor("#fff"), (RGB{255, 255, 255}));
  EXPECT_EQ(ParseHexColor(" 2564EB "), (RGB{0x25, 0x64, 0xeb}));
  EXPECT_FALSE(ParseHexColor("red"));
  EXPECT_FALSE(ParseHexColor("#12345"));
  // Six characters remain after the "#", so the length passes and it is the plus sign that gets
  // rejected.
  EXPECT_FALSE(ParseHexColor("#+12345"));
  // One step of green away from the palette's "#2563eb", so it shows a nearest match and not an
  // exact one.
  EXPECT_EQ(BundleAccentForColor("#2564EB"), "blue");
  EXPECT_EQ(BundleAccentForColor("#0891b3"), "cyan");
  EXPECT_FALSE(BundleAccentForColor("red"));
  EXPECT_EQ(BundleColorForAccent("nope"), "#2563eb");
}

TEST(VisualTest, HashedAccentDeclaredColourAndUnparsableColour) {
  // FNV-1a of "a:files" by hand: the accent at that value modulo 8.
  std::uint32_t h = 2166136261u;
  // Hashes the whole string in one go, while BundleHashedAccent feeds app id, colon and slug in
  // turn. FNV-1a works byte by byte, so both give the same value.
  for (char c : std::string("a:files")) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  // The 8 is the number of palette entries; a change to the palette's size has to be made here
  // too.
  const std::string_view want = kPalette[h % 8].name;
  domain::ComponentVisual plain = BundleVisual("a", "files", "", "package");
  EXPECT_EQ(plain.Accent, want);
  EXPECT_EQ(plain.Color, BundleColorForAccent(want));
  EXPECT_EQ(plain.Emphasis, "normal");

  domain::ComponentVisual declared = BundleVisual("a", "files", "#2564EB", "package");
  // The declared text comes back with its capitals, not in the palette's spelling.
  EXPECT_EQ(declared.Color, "#2564EB");
  EXPECT_EQ(declared.Accent, "blue");

  domain::ComponentVisual word = BundleVisual("a", "files", "red", "package");
  EXPECT_EQ(word.Color, "red");
  // An unparsable colour leaves the accent at the hashed one, the same as with no colour at all.
  EXPECT_EQ(word.Accent, want);
}

TEST(IconTest, FallbackToPackage) {
  const struct {
    std::string in, out;
  } cases[] = {{" package ", "package"}, {"Package", "package"},     {"icon.png", "package"},
               {"", "package"},          {"file-json", "file-json"}, {"spider", "spider"}};
  // Names the catalogue holds come back as they are; a different case or a file name falls back to
  // "package".
  for (const auto& c : cases) EXPECT_EQ(BundleIconOrFallback(c.in), c.out) << c.in;
}

TEST(DescriptorTest, FieldsOfOneBundle) {
  domain::AppBundle b = Bundle("Files", "", "folder", "  Use these tools for files.  ");
  b.Tools = {Tool("read"), Tool("write")};
  const domain::ComponentDescriptor d = BundleComponentDescriptor("notes", "files", "app-bundle:notes:files", b);
  EXPECT_EQ(d.Ref.CardID, "app-bundle:notes:files");
  EXPECT_EQ(d.Ref.Kind, "bundle");
  EXPECT_EQ(d.Ref.Source, "appmanager");
  EXPECT_EQ(d.Icon, "folder");
  // ASSERT, not EXPECT: it ends the test before the lines below index an empty list. The same goes
  // for the tools.
  ASSERT_EQ(d.Prompts.size(), 1u);
  EXPECT_EQ(d.Prompts[0].ID, "app-bundle:notes:files:body");
  EXPECT_EQ(d.Prompts[0].Text, "Use these tools for files.");
  EXPECT_EQ(d.Prompts[0].Placement, "tool_guidance");
  EXPECT_EQ(d.Prompts[0].Priority, 1000);
  ASSERT_EQ(d.Tools.size(), 2u);
  // Checks the second tool, which also shows that tools keep their manifest order.
  EXPECT_EQ(d.Tools[1].ID, "app.notes.write");
  EXPECT_EQ(d.Tools[1].CallableID, "app.notes.write");
  EXPECT_EQ(d.Tools[1].Name, "Files");

  // The card id "c" is taken as passed and not rebuilt from app id and slug. The description holds
  // only whitespace.
  const domain::ComponentDescriptor blank = BundleComponentDescriptor("notes", "x", "c", Bundle("X", "", "", " \n\t "));
  EXPECT_TRUE(blank.Prompts.empty());
}

TEST(DescriptorTest, SeveralAppsSortByCardID) {
  domain::AppManifest b, a;
  b.Bundles = {Bundle("Zeta"), Bundle("Alpha")};
  a.Bundles = {Bundle("Mid")};
  // Apps and bundles are both handed over out of order, so the expected list comes out only if
  // sorting spans all apps and not each one alone.
  const auto list = BundleDescriptors({{"b", &b}, {"a", &a}});
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.Ref.CardID);
  EXPECT_EQ(ids, (std::vector<std::string>{"app-bundle:a:mid", "app-bundle:b:alpha", "app-bundle:b:zeta"}));
}

TEST(IconCatalogueTest, ShapeAndCategories) {
  const auto& all = IconCatalogue();
  // The category counts below add up to this total (14 + 11 + 26 + 21 + 15 + 64 + 10), so adding
  // an icon means changing both.
  ASSERT_EQ(all.size(), 161u);
  std::set<std::string> names;
  std::map<std::string, int> per_category;
  for (const auto& e : all) {
    // insert reports false for a name already present, which makes this the check for duplicates.
    EXPECT_TRUE(names.insert(e.Name).second) << e.Name;
    EXPECT_FALSE(e.Keywords.empty()) << e.Name;
    EXPECT_LE(e.Keywords.size(), 4u) << e.Name;
    ++per_category[e.Category];
  }
  EXPECT_EQ(per_category, (std::map<std::string, int>{{"task", 14},
                                                      {"status", 11},
                                                      {"content", 26},
                                                      {"development", 21},
                                                      {"collaboration", 15},
                                                      {"system", 64},
                                                      {"media", 10}}));
  EXPECT_EQ(all.front().Name, "target");
  for (const auto& e : all) {
    if (e.Name == "package") {
      EXPECT_EQ(e.Keywords, (std::vector<std::string>{"component", "module", "bundle"}));
    } else if (e.Name == "file-json") {
      EXPECT_EQ(e.Label, "JSON file");
    } else if (e.Name == "check-circle") {
      EXPECT_EQ(e.Label, "Check circle");
    }
  }
}

TEST(IconCatalogueTest, QueryAndCategory) {
  const auto file = IconNames("  FILE ", "");
  ASSERT_FALSE(file.empty());
  std::size_t expected = 0;
  // Counted from the catalogue, so new icons do not break the test. Equal counts, together with
  // the check that each result matches, mean no match was left out.
  for (const auto& e : IconCatalogue()) expected += IconEntryMatches(e, "file") ? 1 : 0;
  EXPECT_EQ(file.size(), expected);
  for (const auto& e : file) EXPECT_TRUE(IconEntryMatches(e, "file")) << e.Name;
  EXPECT_EQ(file.front().Name, "file-text");  // catalogue order
  // Categories compare by exact case, unlike the query, whose capitals and outer spaces make no
  // difference.
  EXPECT_TRUE(IconNames("", "System").empty());
  EXPECT_EQ(IconNames("", "system").size(), 64u);
  EXPECT_EQ(IconNames("", "").size(), 161u);
  // The query finds an icon by a word that is not its name, and the category narrows the same
  // search.
  EXPECT_EQ(IconNames("picture", "media").front().Name, "image");
}

}  // namespace
}  // namespace quillnest::appmanager::bundles
