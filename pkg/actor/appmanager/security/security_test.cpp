// Manifest security rules, the cycle walk, bundle permission expansion and
// origin precedence, each against a record table built in the test.
#include "pkg/actor/appmanager/security/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillnest::appmanager::security {
namespace {

// Checks permission expansion, manifest validation, the cycle walk and origin precedence by
// comparing exact results or full denial texts. Small builders assemble manifests, dependencies
// and bundles, and Registered wraps a manifest into the record that a table stores. Each test
// builds its own record table, so no state passes between tests and their order does not matter.
// Table supplies a dependency shared by the expansion and validation tests, while the cycle and
// origin tests fill a table by hand.
domain::AppBundleTool Tool(std::string callable) {
  domain::AppBundleTool t;
  t.CallableID = std::move(callable);
  return t;
}
domain::AppCallableDescriptor Callable(std::string id, std::string permission = {}) {
  domain::AppCallableDescriptor c;
  c.ID = std::move(id);
  c.Permission = std::move(permission);
  return c;
}

domain::AppDependency Dep(std::string id, std::string version = {}, std::string hash = {}) {
  domain::AppDependency d;
  d.ID = std::move(id);
  d.Version = std::move(version);
  d.Hash = std::move(hash);
  return d;
}

// The version is fixed at "1.0.0", so a dependency on any manifest built here matches with that
// version or with an empty one; the "version" case asks for "2.0.0" to force a mismatch.
domain::AppManifest Manifest(std::string id, std::vector<std::string> permissions = {},
                             std::vector<domain::AppDependency> deps = {}) {
  domain::AppManifest m;
  m.ID = std::move(id);
  m.Version = "1.0.0";
  m.Permissions = std::move(permissions);
  m.Dependencies = std::move(deps);
  return m;
}

// The record does not choose its table key. Tests must store it under the manifest's own ID,
// because dependencies are looked up by that key. An origin left empty counts as "user" in the
// precedence rules.
state::AppRecord Registered(domain::AppManifest m, std::string origin = {}, std::string hash = {}) {
  state::AppRecord r;
  r.Manifest = std::move(m);
  r.Origin = std::move(origin);
  r.PackageHash = std::move(hash);
  return r;
}

domain::AppBundle Bundle(std::string title, std::vector<std::string> callables) {
  domain::AppBundle b;
  b.Title = std::move(title);
  for (auto& c : callables) b.Tools.push_back(Tool(std::move(c)));
  return b;
}

// A registered dependency "dep" with bundles "Files" (read, write) and
// "Admin" (write, purge), an empty bundle "Empty", and a callable "files2".
state::RecordTable Table() {
  domain::AppManifest dep = Manifest("dep");
  // "write" sits in two bundles on purpose: expanding both must give it once. Bundles are
  // addressed by a lowercase slug of the title, so "Files" is reached as "plugin.dep.files".
  dep.Bundles = {Bundle("Files", {"read", "write"}), Bundle("Admin", {"write", "purge"}), Bundle("Empty", {})};
  // No callable here may equal a bundle slug ("files", "admin", "empty"), or expanding that bundle
  // would be refused as ambiguous; the denial test adds such a callable to a copy.
  dep.Callables = {Callable("read"), Callable("admin2")};
  state::RecordTable t;
  // The "clean" validation case pins exactly this hash, so the two strings have to change
  // together.
  t["dep"] = Registered(dep, "user", "hash-dep");
  return t;
}

// Success maps to an empty string, so an empty `want` in the case tables means that the manifest
// is accepted.
std::string Text(const zarvo::base::Status& st) { return st ? "" : st.error().Text(); }

TEST(ExpandTest, WithoutPluginEntriesTheListComesBackAsItIs) {
  // An empty table and no dependencies are enough, as no entry starts with "plugin.". The repeated
  // "fs.read" and the empty entry must both survive.
  const auto got = ExpandBundlePermissions({}, Manifest("a", {"fs.read", "fs.read", "", "llm.invoke"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"fs.read", "fs.read", "", "llm.invoke"}));
}

TEST(ExpandTest, OnePluginEntryDeduplicatesTheWholeList) {
  // Traced: "fs.read" is kept, files gives read and write, the second "fs.read" is dropped, and
  // admin adds only purge because write is already there. "plugin.dep.other" names no bundle and
  // passes through unchanged.
  const auto got = ExpandBundlePermissions(
      Table(),
      Manifest("a", {"fs.read", "plugin.dep.files", "fs.read", "plugin.dep.admin", "plugin.dep.other"}, {Dep("dep")}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"fs.read", "plugin.dep.read", "plugin.dep.write", "plugin.dep.purge",
                                            "plugin.dep.other"}));
}

TEST(ExpandTest, TheLongerDependencyIDWins) {
  state::RecordTable t = Table();
  domain::AppManifest ab = Manifest("a.b");
  ab.Bundles = {Bundle("Tools", {"go"})};
  t["a.b"] = Registered(ab);
  t["a"] = Registered(Manifest("a"));
  // Both IDs are prefixes of the permission: "a" would leave "b.tools", "a.b" leaves "tools". The
  // shorter one is listed first, so taking the first match instead of the longest would fail here.
  const auto got = ExpandBundlePermissions(t, Manifest("x", {"plugin.a.b.tools"}, {Dep("a"), Dep("a.b")}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"plugin.a.b.go"}));
}

TEST(ExpandTest, Denials) {
  state::RecordTable t = Table();
  domain::AppManifest dep = t["dep"].Manifest;
  dep.Callables.push_back(Callable("files"));
  // The clash goes into a copy, since the other cases need the table without it. The cases hold
  // pointers, so both tables must outlive the loop.
  state::RecordTable ambiguous = t;
  ambiguous["dep"].Manifest = dep;
  // The expected texts also fix how odd input is classed: a bare "plugin.dep." counts as an
  // undeclared dependency, while "gone" is declared but has no record and so gets the "not
  // registered" text.
  const struct {
    std::string name;
    const state::RecordTable* table;
    std::vector<std::string> permissions;
    std::vector<domain::AppDependency> deps;
    std::string want;
  } cases[] = {
      {"slug equal to a callable",
       &ambiguous,
       {"plugin.dep.files"},
       {Dep("dep")},
       R"(appbinding.denied.permission: permission "plugin.dep.files" is ambiguous: "files" is both a bundle and a callable of dependency "dep"; rename one of them)"},
      {"empty bundle",
       &t,
       {"plugin.dep.empty"},
       {Dep("dep")},
       R"(appbinding.denied.dependency_missing: permission "plugin.dep.empty" grants nothing: bundle "empty" of dependency "dep" declares no callables)"},
      {"nothing after the prefix",
       &t,
       {"plugin.dep."},
       {Dep("dep")},
       R"(appbinding.denied.dependency_missing: permission "plugin.dep." references a plugin that is not a declared dependency; add a dependency block for it)"},
      {"unregistered dependency",
       &t,
       {"plugin.gone.x"},
       {Dep("gone")},
       "appbinding.denied.dependency_missing: dependency not registered: gone"},
  };
  for (const auto& c : cases) {
    const auto got = ExpandBundlePermissions(*c.table, Manifest("a", c.permissions, c.deps));
    // A fatal check, because the next line reads the error, which a successful result does not
    // hold.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(ValidateTest, RulesInOrder) {
  const state::RecordTable t = Table();
  // These helpers take the manifest by value and return the changed copy, so each case starts from
  // a fresh one. The ID "c1" reappears in the expected text.
  auto with_callable = [](domain::AppManifest m, std::string perm) {
    m.Callables.push_back(Callable("c1", std::move(perm)));
    return m;
  };
  auto with_event = [](domain::AppManifest m, std::string perm) {
    domain::AppEventDescriptor e;
    e.ID = "e1";
    e.Permission = std::move(perm);
    m.Events.push_back(e);
    return m;
  };
  auto with_schema = [](domain::AppManifest m) {
    m.Schemas.push_back(domain::AppSchemaRef{});
    return m;
  };
  // Only the kind is set; the missing ID alone must be enough for a refusal.
  auto with_entry = [](domain::AppManifest m) {
    domain::AppEntrypoint e;
    e.Kind = "view";
    m.Entrypoints.push_back(e);
    return m;
  };
  // The "own unregistered id" case breaks two rules at once, a missing registration and a cycle.
  // It expects the first, which pins the registration check ahead of the cycle walk.
  const struct {
    std::string name;
    domain::AppManifest manifest;
    std::string want;
  } cases[] = {
      {"clean", Manifest("a", {"fs.read", ""}, {Dep("dep", "1.0.0", "hash-dep")}), ""},
      {"unknown capability", Manifest("a", {"fs.teleport"}),
       R"(appbinding.denied.permission: manifest declares unknown host capability "fs.teleport"; see the host capability catalog for recognized values)"},
      {"callable permission", with_callable(Manifest("a", {"fs.read"}), "llm.invoke"),
       R"(appbinding.denied.permission: callable "c1" requires undeclared permission "llm.invoke")"},
      {"empty callable permission", with_callable(Manifest("a"), ""), ""},
      {"event permission", with_event(Manifest("a"), "fs.read"),
       R"(appbinding.denied.permission: event "e1" requires undeclared permission "fs.read")"},
      {"plugin without second dot", Manifest("a", {"plugin.dep"}, {Dep("dep")}),
       R"(appbinding.denied.dependency_missing: permission "plugin.dep" references a plugin that is not a declared dependency; add a dependency block for it)"},
      {"dependency missing", Manifest("a", {}, {Dep("zz")}),
       "appbinding.denied.dependency_missing: dependency not registered: zz"},
      {"version", Manifest("a", {}, {Dep("dep", "2.0.0")}),
       R"(appbinding.denied.dependency_missing: dependency "dep" version "2.0.0" does not match registered "1.0.0")"},
      {"hash", Manifest("a", {}, {Dep("dep", "", "other")}),
       R"(appbinding.denied.dependency_missing: dependency "dep" hash mismatch)"},
      {"own unregistered id", Manifest("self", {}, {Dep("self")}),
       "appbinding.denied.dependency_missing: dependency not registered: self"},
      {"schema without name", with_schema(Manifest("a")),
       "appbinding.denied.manifest_invalid: schema ref missing name"},
      {"entrypoint without id", with_entry(Manifest("a")),
       "appbinding.denied.manifest_invalid: entrypoint requires kind and id"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ValidateManifestSecurity(t, c.manifest)), c.want) << c.name;
}

TEST(CycleTest, ARegisteredDependencyBackToTheCandidate) {
  state::RecordTable t;
  t["b"] = Registered(Manifest("b", {}, {Dep("a")}));
  // The candidate "a" has no record: its edges come from the manifest passed in, those of "b" from
  // the table. The walk goes a, b and back to a, and the text spells out that path.
  EXPECT_EQ(Text(DetectDependencyCycle(t, Manifest("a", {}, {Dep("b")}))),
            "appbinding.denied.dependency_missing: dependency cycle detected: a -> b -> a");
  // A re-registration of an app naming itself: its own id twice.
  t["self"] = Registered(Manifest("self"));
  // Run through the full validation: now that "self" has a record the registration check passes
  // and the cycle walk refuses it. The stored record has no dependencies, so the loop comes from
  // the candidate's own list.
  EXPECT_EQ(Text(ValidateManifestSecurity(t, Manifest("self", {}, {Dep("self")}))),
            "appbinding.denied.dependency_missing: dependency cycle detected: self -> self");
  // An unregistered dependency of a dependency ends its branch quietly.
  t["c"] = Registered(Manifest("c", {}, {Dep("ghost")}));
  EXPECT_EQ(Text(DetectDependencyCycle(t, Manifest("a", {}, {Dep("c")}))), "");
}

TEST(OriginTest, Precedence) {
  // Equal ranks may replace each other. An empty or unknown origin ranks as "user" on either side:
  // "builtin" is refused over "", and "" may replace "builtin".
  const struct {
    std::string existing, incoming;
    bool allowed;
  } cases[] = {{"project", "user", false}, {"project", "project", true}, {"user", "builtin", false},
               {"", "builtin", false},     {"odd", "project", true},     {"builtin", "builtin", true},
               {"builtin", "", true}};
  for (const auto& c : cases) {
    state::RecordTable t;
    t["a"] = Registered(Manifest("a"), c.existing);
    const zarvo::base::Status st = CheckOriginOverride(t, "a", c.incoming);
    EXPECT_EQ(st.has_value(), c.allowed) << c.existing << " <- " << c.incoming;
  }
  // The refusal names the candidate's origin as it was given and the
  // existing one normalised.
  const struct {
    // "cloud" is unknown and therefore ranks as "user", below "project", yet the text must show
    // "cloud".
    std::string existing, incoming, want;
  } texts[] = {
      {"", "builtin",
       R"(appbinding.denied.permission: app "a" origin "builtin" cannot override existing origin "user")"},
      {"project", "cloud",
       R"(appbinding.denied.permission: app "a" origin "cloud" cannot override existing origin "project")"},
      {"project", "", R"(appbinding.denied.permission: app "a" origin "" cannot override existing origin "project")"},
  };
  for (const auto& c : texts) {
    state::RecordTable t;
    t["a"] = Registered(Manifest("a"), c.existing);
    EXPECT_EQ(Text(CheckOriginOverride(t, "a", c.incoming)), c.want) << c.incoming;
  }
}

}  // namespace
}  // namespace quillnest::appmanager::security
