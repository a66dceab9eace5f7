// The manifest record and its file.
#include "pkg/codegen/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace quillnest::codegen {
namespace {

// Parses `body` as the inside of an app block with a fixed name and ID. The expectations do not
// stop the test, so a failed parse is reported and the caller goes on with an empty definition.
appdef::AppDef ManifestDef(const std::string& body) {
  const appdef::ParseResult r = appdef::ParseFile("app Demo {\n  id: app.demo\n" + body + "\n}\n");
  EXPECT_TRUE(r.Def.has_value()) << (r.Error ? r.Error->Text() : "");
  EXPECT_TRUE(r.Diagnostics.empty());
  return r.Def.value_or(appdef::AppDef{});
}

domain::AppManifest Manifest(const std::string& body) { return GenerateManifestFromAppDef(ManifestDef(body)).value(); }

std::string File(const std::string& body) { return generateManifest(ManifestDef(body)).value(); }

// With an empty body, the version and namespace come from Build's fallbacks, while the name comes
// from the app header.
TEST(GenerateManifest, IdentityDefaults) {
  const domain::AppManifest m = Manifest("");
  EXPECT_EQ(m.Version, "0.1.0");
  EXPECT_EQ(m.Namespace, "app.demo");
  EXPECT_EQ(m.Name, "Demo");
  EXPECT_EQ(m.Runtime, "native");
  EXPECT_EQ(m.ProtocolVersion, 2);
  EXPECT_EQ(m.SdkVersion, "0.3.1");
  EXPECT_FALSE(m.AgentBinding.has_value());
}

// Callable a has the same type on both sides, which shows that only the response is rewritten.
// Callable b names neither, so both become void.
TEST(GenerateManifest, CallablesNormaliseResponsesOnly) {
  const domain::AppManifest m = Manifest(
      "  struct Item { n: string }\n  callable a { request: array<Item>\n response: array<Item> }\n"
      "  callable b { service: other }");
  // This must be an ASSERT, because the lines below index the vector.
  ASSERT_EQ(m.Callables.size(), 2u);
  EXPECT_EQ(m.Callables[0].RequestSchema, "array<Item>");
  EXPECT_EQ(m.Callables[0].ResponseSchema, "Item[]");
  EXPECT_EQ(m.Callables[0].Service, "app.demo");
  EXPECT_EQ(m.Callables[1].RequestSchema, "void");
  EXPECT_EQ(m.Callables[1].ResponseSchema, "void");
  EXPECT_EQ(m.Callables[1].Service, "other");
}

TEST(GenerateManifest, PermissionsAreDerivedThenEmitAppended) {
  struct Case {
    std::string body;
    std::vector<std::string> permissions;
  };
  // The cases cover emit placed last after derived names, emit alone, emit already listed and not
  // repeated, two state permissions merging into one app.state without events, and nothing at all.
  const std::vector<Case> cases = {
      {"  permissions: [\"state.get\", \"llm.complete\"]\n  event e { }", {"app.state", "llm.invoke", "app.emit"}},
      {"  event e { }", {"app.emit"}},
      {"  permissions: [app.emit]\n  event e { }", {"app.emit"}},
      {"  permissions: [\"plugin.app.x.y\", state.set, state.get]", {"app.state", "plugin.app.x.y"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Manifest(c.body).Permissions, c.permissions);
  }
}

TEST(GenerateManifest, ListensAreDistinctAndSorted) {
  appdef::AppDef d = ManifestDef("  listen b { }\n  listen a { }\n  listen a { }");
  // A listen without a kind is added directly to the parsed definition, to check that Build drops
  // it.
  d.Listens.push_back({"", 9});
  const domain::AppManifest m = GenerateManifestFromAppDef(d).value();
  EXPECT_EQ(m.Listens, (std::vector<std::string>{"a", "b"}));
}

// Either kind of agent alone creates the binding and leaves the other part empty, even when the
// free_agent block has no content.
TEST(GenerateManifest, AgentBindingOnlyWithAgents) {
  const domain::AppManifest free = Manifest("  free_agent { }");
  ASSERT_TRUE(free.AgentBinding.has_value());
  ASSERT_TRUE(free.AgentBinding->FreeAgent.has_value());
  EXPECT_TRUE(free.AgentBinding->PluginAgents.empty());
  const domain::AppManifest plugin = Manifest("  plugin_agent p { bundles: [a] }");
  ASSERT_TRUE(plugin.AgentBinding.has_value());
  EXPECT_FALSE(plugin.AgentBinding->FreeAgent.has_value());
  ASSERT_EQ(plugin.AgentBinding->PluginAgents.size(), 1u);
  EXPECT_EQ(plugin.AgentBinding->PluginAgents[0].Bundles, (std::vector<std::string>{"a"}));
}

TEST(GenerateManifestFile, UnfilledListsAreNullAndNoTrailingNewline) {
  // Comparing the whole text pins the key order, the indentation and the missing final newline. It
  // also shows which keys disappear when empty, such as Listens, Bundles and AgentBinding, and
  // which stay as null.
  const std::string empty = File("");
  EXPECT_EQ(empty,
            "{\n  \"Id\": \"app.demo\",\n  \"Name\": \"Demo\",\n  \"Version\": \"0.1.0\",\n  \"Runtime\": \"native\",\n"
            "  \"ProtocolVersion\": 2,\n  \"SdkVersion\": \"0.3.1\",\n  \"Namespace\": \"app.demo\",\n"
            "  \"Permissions\": null,\n  \"Schemas\": [],\n  \"Callables\": null,\n  \"Events\": null,\n"
            "  \"Projections\": null,\n  \"Entrypoints\": null,\n  \"Dependencies\": null\n}");
  // A callable naming no struct leaves the descriptors unavailable.
  EXPECT_NE(File("  callable a { request: string }").find("\"Schemas\": null,"), std::string::npos);
  // The false flags must appear, while the empty AgentKinds must not; the closing brace right
  // after AllowMessage proves it.
  const std::string free = File("  free_agent { }");
  EXPECT_NE(free.find("\"FreeAgent\": {\n      \"AllowCreate\": false,\n      \"AllowSwitch\": false,\n"
                      "      \"AllowMessage\": false\n    }"),
            std::string::npos)
      << free;
  // The title checks that HTML characters are escaped, and the bundle without tools checks that
  // the nested list is null although Bundles itself is present.
  const std::string bundle = File("  callable a { }\n  bundle { title: <T&> }");
  EXPECT_NE(bundle.find("\"Title\": \"\\u003cT\\u0026\\u003e\",\n      \"Tools\": null"), std::string::npos) << bundle;
}

TEST(NormalizeTypeRef, ArraysBecomeBrackets) {
  EXPECT_EQ(normalizeTypeRef(" array<Item> "), "Item[]");
  EXPECT_EQ(normalizeTypeRef("array<array<int>>"), "int[][]");
  // Only arrays are rewritten; a map reference comes back as written, inner space included.
  EXPECT_EQ(normalizeTypeRef("map<string, Item>"), "map<string, Item>");
  // A nesting of 100000 levels guards the loop in normalizeTypeRef: a version recursing once per
  // level could exhaust the stack. The result is "Item" followed by as many bracket pairs.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "array<";
  deep += "Item" + std::string(100000, '>');
  std::string brackets;
  for (int i = 0; i < 100000; ++i) brackets += "[]";
  EXPECT_EQ(normalizeTypeRef(deep), "Item" + brackets);
}

}  // namespace
}  // namespace quillnest::codegen
