// The registration gates over prepared inputs.
#include "pkg/actor/appmanager/devloop/gates.h"

#include <gtest/gtest.h>

#include "pkg/appdef/appdef.h"
#include "pkg/codegen/generate/generate.h"
#include "pkg/codegen/manifest.h"

namespace quillnest::appmanager::devloop {
namespace {

using codegen::bundlecalls::BundleSnapshot;

// Sets just the id and the streaming flag; the remaining members keep their defaults, so a
// manifest diff reports what a test changed and nothing else.
domain::AppCallableDescriptor Callable(std::string id, bool streaming = false) {
  domain::AppCallableDescriptor c;
  c.ID = std::move(id);
  c.Streaming = streaming;
  return c;
}

domain::AppEntrypoint Entrypoint(std::string kind, std::string id) {
  domain::AppEntrypoint e;
  e.Kind = std::move(kind);
  e.ID = std::move(id);
  return e;
}

// Version, package hash and schema hash are the same in each snapshot made here, so a drift found
// between two of them comes from the dependency id or the callable list alone.
BundleSnapshot Snapshot(std::string dep, std::vector<std::string> callables) {
  BundleSnapshot s;
  s.DepID = std::move(dep);
  s.DepVersion = "1";
  s.DepPackageHash = "h";
  s.Callables = std::move(callables);
  s.SchemaHashes = {{"S", "1"}};
  return s;
}

// A gate without an error gives an empty string, so a comparison that goes wrong prints a readable
// difference instead of reading an empty optional.
std::string DetailOf(const GateResult& r) { return r.Error ? r.Error->Detail : std::string(); }

TEST(GatesTest, AllSevenRunInOrderEvenWhenEveryOneFails) {
  GateInputs in;
  // The build result is left at its default, which counts as a failed build, so the first gate
  // needs no input line here.
  in.SourceFiles["handlers.go"] = "return sdk.ErrNotImplemented";
  in.AppDefText = "not an appdef {";
  in.Manifest.ID = "a";
  // The callable is declared while RegisteredCallables stays empty, which is what makes the
  // coverage gate fail.
  in.Manifest.Callables.push_back(Callable("ping"));
  // Both values must be set and differ; with either one empty the vendor gate passes, as the
  // VendorStamp test shows.
  in.VendorStamp = "aa";
  in.HostSDKDigest = "bb";
  in.FrontendFiles = std::map<std::string, std::string>{{"index.html", "window.quillnest.invoke()"}};
  // HasGenerated stays false, so this also shows that a drift error fails the gate even when no
  // stored generation exists.
  in.DriftError = "bundle permission re-resolution failed: boom";
  const GateReport report = RunAllGates(in);
  // Must stop the test on a mismatch, because the loop below indexes seven results and would read
  // past the end of a shorter report.
  ASSERT_EQ(report.Results.size(), 7u);
  const std::vector<std::string> order = {"build",       "stub_filling",     "manifest_consistency",
                                          "coverage",    "vendor_freshness", "frontend_transport",
                                          "bundle_drift"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(report.Results[i].Gate, order[i]);
    EXPECT_FALSE(report.Results[i].Passed) << order[i];
    ASSERT_TRUE(report.Results[i].Error) << order[i];
    EXPECT_EQ(report.Results[i].Error->Gate, order[i]);
    EXPECT_FALSE(report.Results[i].Error->Fix.empty());
  }
  EXPECT_FALSE(report.Passed);
}

TEST(GatesTest, BuildDiagnostic) {
  struct Case {
    std::string diagnostic;
    std::string want;
  };
  // Blank text, whether empty or just white space, is replaced by the fixed message. The third
  // case keeps its leading and trailing newline, so trimming decides blankness without altering
  // what is shown.
  for (const Case& c : std::vector<Case>{{" \n\t\n", "c-shared build failed with no diagnostic"},
                                         {"", "c-shared build failed with no diagnostic"},
                                         {"\n./x.go:3: undefined: y\n", "\n./x.go:3: undefined: y\n"}}) {
    domain::NativeBuildResult b;
    b.Diagnostic = c.diagnostic;
    EXPECT_EQ(DetailOf(CheckBuildGate(b)), c.want);
  }
  domain::NativeBuildResult ok;
  ok.Success = true;
  EXPECT_TRUE(CheckBuildGate(ok).Passed);
}

TEST(GatesTest, StubFillingNamesFilesSorted) {
  // The search is plain text and case-sensitive: the word counts even inside a comment (z.go),
  // while the lower-case spelling in ok.go does not.
  const GateResult r = CheckStubFillingGate({{"z.go", "// ErrNotImplemented in a comment"},
                                             {"a/b.go", "sdk.ErrNotImplemented"},
                                             {"ok.go", "errnotimplemented"}});
  EXPECT_EQ(DetailOf(r), "ErrNotImplemented found in a/b.go, z.go");
  EXPECT_TRUE(CheckStubFillingGate({{"ok.go", "package main"}}).Passed);
}

TEST(GatesTest, PermissionsCompareAsSortedLists) {
  domain::AppManifest e, g;
  e.Permissions = {"state.get", "llm.complete"};
  g.Permissions = {"llm.complete", "state.get"};
  EXPECT_EQ(DiffManifests(e, g), "");
  // Order is ignored but repeats count: three entries against two is a difference, although both
  // sides name the same two permissions.
  g.Permissions.push_back("state.get");
  EXPECT_EQ(DiffManifests(e, g),
            "Permissions: expected [llm.complete state.get], got [llm.complete state.get state.get]");
}

TEST(GatesTest, ManifestDiffMessages) {
  domain::AppManifest e, g;
  e.ID = "a";
  g.ID = "b";
  // One difference of each kind: "ping" on both sides with another flag, "gone" on the expected
  // side alone, "main" on the other side alone. The messages are sorted as text, so the capital
  // "Id" leads and "gone" precedes "ping", although it was added later.
  e.Callables.push_back(Callable("ping", true));
  g.Callables.push_back(Callable("ping"));
  e.Callables.push_back(Callable("gone"));
  g.Entrypoints.push_back(Entrypoint("view", "main"));
  EXPECT_EQ(DiffManifests(e, g),
            "Id: expected \"a\", got \"b\"; callable \"gone\" missing in manifest; callable \"ping\" Streaming: "
            "expected true, got false; entrypoint \"main\" extra in manifest");
}

TEST(GatesTest, ManifestConsistencyAndStaleness) {
  const std::string def(codegen::generate::DefaultAppDef());
  appdef::ParseResult parsed = appdef::ParseFile(def);
  ASSERT_TRUE(parsed.Def);
  zarvo::base::Result<domain::AppManifest> derived = codegen::GenerateManifestFromAppDef(*parsed.Def);
  ASSERT_TRUE(derived);
  const domain::AppManifest manifest = *derived;

  const GateResult same = CheckManifestGate(def, "ABCDEF", manifest, std::nullopt);
  EXPECT_TRUE(same.Passed) << DetailOf(same);
  state::GeneratedManifest stored;
  stored.AppDefHash = "abcdef";  // case differs only
  EXPECT_TRUE(CheckManifestGate(def, "ABCDEF", manifest, stored).Passed);
  // An empty stored hash leaves nothing to compare and passes, whatever the current hash is.
  stored.AppDefHash = "";
  EXPECT_TRUE(CheckManifestGate(def, "ABCDEF", manifest, stored).Passed);
  // The manifest still agrees with the definition, so the changed hash is the single cause of this
  // failure.
  stored.AppDefHash = "012345";
  EXPECT_EQ(DetailOf(CheckManifestGate(def, "abcdef", manifest, stored)),
            ".appdef has changed since last dev_generate (stored hash 012345, current abcdef)");

  domain::AppManifest edited = manifest;
  // The definition is the expected side and the JSON file the received one, so the edited version
  // must appear after "got".
  edited.Version = "9.9.9";
  const GateResult r = CheckManifestGate(def, "abcdef", edited, std::nullopt);
  EXPECT_EQ(DetailOf(r),
            "app.manifest.json does not match .appdef: Version: expected \"" + manifest.Version + "\", got \"9.9.9\"");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(
      r.Error->Fix,
      "Run appmanager.dev_generate to regenerate app.manifest.json and the Go/TypeScript artifacts from .appdef.");

  EXPECT_TRUE(
      DetailOf(CheckManifestGate("app {", "", manifest, std::nullopt)).starts_with("failed to parse .appdef: "));
}

TEST(GatesTest, CoverageStripsOnlyTheAppsOwnPrefix) {
  domain::AppManifest m;
  m.ID = "a";
  m.Callables = {Callable("ping"), Callable("pong")};
  // For app "a" the name "plugin.a.ping" is reduced to "ping", and the bare "pong" is taken as it
  // stands. The next check uses another app's prefix, which is kept, so "ping" stays uncovered.
  EXPECT_TRUE(CheckCoverageGate(m, {"plugin.a.ping", "pong"}, "").Passed);
  EXPECT_EQ(DetailOf(CheckCoverageGate(m, {"plugin.b.ping", "pong"}, "")),
            "callables declared in manifest but not registered in dispatch registry: ping");
  // Neither callable is registered here, yet the measuring error is reported in place of the list
  // of missing names.
  EXPECT_EQ(DetailOf(CheckCoverageGate(m, {}, "load failed")),
            "coverage could not be measured against the built artifact: load failed");
  domain::AppManifest none;
  EXPECT_TRUE(CheckCoverageGate(none, {}, "load failed").Passed);
}

TEST(GatesTest, VendorStamp) {
  EXPECT_TRUE(CheckVendorGate("", "abc").Passed);
  EXPECT_TRUE(CheckVendorGate("abc", "").Passed);
  EXPECT_TRUE(CheckVendorGate("abc", "abc").Passed);
  // The stamp is compared with its case, unlike the .appdef hash, where "ABCDEF" and "abcdef"
  // count as equal.
  EXPECT_EQ(DetailOf(CheckVendorGate("ABC", "abc")),
            "vendor-sdk stamp ABC != host SDK digest abc — the vendored SDK copy is stale");
}

TEST(GatesTest, FrontendPatternsInAnyCase) {
  // One page holds three patterns, two of them overlapping in the same expression. Each is
  // reported once, in its lower-case form and in sorted order.
  const GateResult r = CheckFrontendGate(std::map<std::string, std::string>{
      {"index.html", "fetch('/API/PLUGINHOST.INVOKE'); WINDOW.QUILLNEST.invoke"}, {"ok.html", "fetch(base)"}});
  EXPECT_EQ(DetailOf(r),
            "index.html uses \"/api/pluginhost.invoke\"; index.html uses \"quillnest.invoke\"; index.html uses "
            "\"window.quillnest\"");
  EXPECT_TRUE(CheckFrontendGate(std::nullopt).Passed);
}

TEST(GatesTest, BundleDrift) {
  BundleSnapshot rec = Snapshot("dep", {"a", "b"});
  BundleSnapshot cur = rec;
  // Going from {a, b} to {b, c} adds c and removes a; b is on both sides and is not mentioned.
  cur.Callables = std::vector<std::string>{"b", "c"};
  // Without a stored generation nothing is compared.
  EXPECT_TRUE(CheckBundleDriftGate({}, false, {cur}, "").Passed);
  EXPECT_TRUE(CheckBundleDriftGate({}, true, {}, "").Passed);
  EXPECT_EQ(DetailOf(CheckBundleDriftGate({rec}, true, {cur}, "")), "dep: callable set changed (added c, removed a)");
  BundleSnapshot gone = rec;
  gone.DepID = "aaa";
  // "dep" still resolves unchanged, so the detail names just the dependency that has no current
  // snapshot.
  EXPECT_EQ(DetailOf(CheckBundleDriftGate({rec, gone}, true, {rec}, "")),
            "dependency \"aaa\": no longer resolvable (unregistered, undeclared, or its bundle vanished)");
  EXPECT_TRUE(DetailOf(CheckBundleDriftGate({}, true, {cur}, "")).starts_with("bundle-level permissions resolve"));
}

}  // namespace
}  // namespace quillnest::appmanager::devloop
