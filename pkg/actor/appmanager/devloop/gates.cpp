// The registration gates and the manifest and bundle comparisons behind
// them.
#include "pkg/actor/appmanager/devloop/gates.h"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "pkg/appdef/appdef.h"
#include "pkg/codegen/manifest.h"
#include "zarvo/base/text.h"

namespace quillnest::appmanager::devloop {
namespace {

namespace zb = zarvo::base;
using codegen::bundlecalls::BundleSnapshot;

// Judges a development app from the values in GateInputs and makes no file or actor calls of its
// own. RunAllGates hands the inputs to one check per gate, and each check returns a pass or a
// failure that carries a detail and a fix text. The manifest gate derives a manifest from the
// .appdef and compares it through DiffManifests, which runs its lists through DiffKeyed; the
// bundle gate compares snapshots through DiffBundleSnapshot. Differences are walked in key order
// or sorted, so the order of the input lists does not change the wording for lists with unique
// keys.
constexpr std::string_view kBuildNoDiagnostic = "c-shared build failed with no diagnostic";
constexpr std::string_view kFixBuild = "Fix the compilation errors reported by the Go compiler and rerun the gate.";
constexpr std::string_view kStubWord = "ErrNotImplemented";
constexpr std::string_view kFixStub =
    "Implement every remaining callable stub in handlers.go (or remove ErrNotImplemented) before registering.";
constexpr std::string_view kFixParse = "Fix .appdef syntax errors and rerun the gate.";
constexpr std::string_view kFixValidation = "Fix .appdef validation errors and rerun the gate.";
constexpr std::string_view kFixDerive = "Fix .appdef content so it can be turned into app.manifest.json.";
constexpr std::string_view kFixMismatch =
    "Run appmanager.dev_generate to regenerate app.manifest.json and the Go/TypeScript artifacts from .appdef.";
constexpr std::string_view kFixStale =
    "Run appmanager.dev_generate to refresh generated artifacts from the current .appdef.";
constexpr std::string_view kFixCoverageError =
    "Resolve the cause above (fix the load error, or reload the running plugin so it activates the new build); the "
    "declared-vs-registered diff is unreliable until the built artifact is measured.";
constexpr std::string_view kFixCoverage =
    "Ensure every declared callable is registered via sdk.RegisterCallable in the plugin source, then rebuild and "
    "reload.";
constexpr std::string_view kFixVendor =
    "Run appmanager.sdk_vendor to refresh vendor-sdk from the current host SDK (dev_generate refreshes it "
    "automatically).";
constexpr std::string_view kFixFrontend =
    "The old bridge is dead. Use the direct data path: await window.__quillnestAppBaseReady, then "
    "fetch((window.__quillnestAppBase||'') + '/invoke/'+callableId) with a JSON body — see dev_guide errors.";
constexpr std::string_view kFixDriftError =
    "Fix the reported inconsistency (dependency manifest or appdef) and rerun dev_generate.";
constexpr std::string_view kDriftNoSnapshots =
    "bundle-level permissions resolve against the current registry but the generation snapshots are empty "
    "(generated before the dependencies were registered)";
constexpr std::string_view kFixDriftNoSnapshots =
    "Run appmanager.dev_generate against the current dependencies, then re-register.";
constexpr std::string_view kFixDrift =
    "The dependencies changed shape since dev_generate. Rerun appmanager.dev_generate to refresh bundle_calls.gen.go "
    "and the snapshots, then re-register.";
// CheckFrontendGate lowers both these and the page, so case does not matter, but reports them as
// spelled here. The patterns overlap: "window.quillnest.invoke(" matches the second and the third
// and gives two entries. The current names do not match, since "window.__quillnestAppBase" has
// underscores after the dot.
constexpr std::string_view kRetiredBridges[] = {"/api/pluginhost.invoke", "window.quillnest", "quillnest.invoke"};

GateResult Pass(std::string_view gate) { return {std::string(gate), true, std::nullopt}; }
// The gate's name goes both into the result and into its error, so the error can be read on its
// own.
GateResult Fail(std::string_view gate, std::string detail, std::string_view fix) {
  return {std::string(gate), false, GateError{std::string(gate), std::move(detail), std::string(fix)}};
}

// An empty list gives "", which DiffManifests returns as its sign for "no difference".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// A list as "%v" shows it: "[a b]".
std::string ListV(const std::vector<std::string>& v) { return "[" + Join(v, " ") + "]"; }
std::string Q(std::string_view s) { return zb::Quote(s); }
std::string BoolV(bool b) { return b ? "true" : "false"; }

// Takes its argument by value, so the caller's list keeps its order unless it is moved in.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// "%s: expected %v, got %v" when the sorted lists differ; nothing else.
std::optional<std::string> DiffStringSlices(std::string_view label, const std::vector<std::string>& expected,
                                            const std::vector<std::string>& got) {
  // Order is ignored but repeats count: [b a] equals [a b], while [a a] differs from [a]. The
  // message shows the sorted copies.
  std::vector<std::string> e = Sorted(expected), g = Sorted(got);
  if (e == g) return std::nullopt;
  return fmt::format("{}: expected {}, got {}", label, ListV(e), ListV(g));
}

// The shared shape of the five list comparers: index by key (a later entry
// wins), walk the sorted union of keys.
template <class T>
std::optional<std::string> DiffKeyed(
    const std::vector<T>& expected, const std::vector<T>& got, const std::function<std::string(const T&)>& key,
    std::string_view missing_fmt, std::string_view extra_fmt,
    const std::function<void(const std::string&, const T&, const T&, std::vector<std::string>&)>& fields) {
  // The maps hold pointers into `expected` and `got`, which outlive them, so no entry is copied.
  std::map<std::string, const T*> e, g;
  for (const T& x : expected) e[key(x)] = &x;
  for (const T& x : got) g[key(x)] = &x;
  std::set<std::string> keys;
  for (const auto& [k, _] : e) keys.insert(k);
  for (const auto& [k, _] : g) keys.insert(k);
  std::vector<std::string> msgs;
  // With expected keys a, b and got keys b, c this reports a as missing, compares the fields of b
  // and reports c as extra.
  for (const std::string& k : keys) {
    auto ei = e.find(k);
    auto gi = g.find(k);
    if (gi == g.end()) {
      // The format arrives as a parameter, so fmt can check it only at run time. It gets a single
      // argument, the quoted key; a second placeholder would throw.
      msgs.push_back(fmt::format(fmt::runtime(missing_fmt), Q(k)));
    } else if (ei == e.end()) {
      msgs.push_back(fmt::format(fmt::runtime(extra_fmt), Q(k)));
    } else {
      // Each key comes from one of the two maps, and both absent cases are handled above, so both
      // iterators can be dereferenced here.
      fields(k, *ei->second, *gi->second, msgs);
    }
  }
  if (msgs.empty()) return std::nullopt;
  return Join(msgs, "; ");
}

// Adds a message only when the values differ. fmt_text takes three values in a fixed order: key,
// expected, got. All are quoted here, so the formats carry bare placeholders.
void Field(std::vector<std::string>& out, std::string_view fmt_text, const std::string& key, const std::string& e,
           const std::string& g) {
  if (e != g) out.push_back(fmt::format(fmt::runtime(fmt_text), Q(key), Q(e), Q(g)));
}

// Reduces tools to their sorted callable IDs, so a plain comparison of two results ignores order.
// No other field of a tool enters the comparison.
std::vector<std::string> ToolIDs(const std::vector<domain::AppBundleTool>& tools) {
  std::vector<std::string> out;
  for (const domain::AppBundleTool& t : tools) out.push_back(t.CallableID);
  return Sorted(std::move(out));
}

std::vector<std::string> DiffStringSets(const std::vector<std::string>& recorded,
                                        const std::vector<std::string>& current) {
  std::vector<std::string> out;
  // Only membership is asked of these, so a different number of repeats is no change: recorded [a
  // a] against current [a] gives nothing. Recorded [a b] against current [b c] gives "added c" and
  // "removed a".
  const std::multiset<std::string> r(recorded.begin(), recorded.end()), c(current.begin(), current.end());
  for (const std::string& x : current) {
    if (!r.contains(x)) out.push_back("added " + x);
  }
  for (const std::string& x : recorded) {
    if (!c.contains(x)) out.push_back("removed " + x);
  }
  return Sorted(std::move(out));
}

// Compares by key, then by value. Recorded {x:1, y:2} against current {x:3, z:4} gives "x: 1 ->
// 3", "y: removed 2" and "z: added 4".
std::vector<std::string> DiffStringMaps(const std::map<std::string, std::string>& recorded,
                                        const std::map<std::string, std::string>& current) {
  std::vector<std::string> out;
  for (const auto& [k, v] : current) {
    auto r = recorded.find(k);
    if (r == recorded.end()) {
      out.push_back(fmt::format("{}: added {}", k, v));
    } else if (r->second != v) {
      out.push_back(fmt::format("{}: {} -> {}", k, r->second, v));
    }
  }
  for (const auto& [k, v] : recorded) {
    if (!current.contains(k)) out.push_back(fmt::format("{}: removed {}", k, v));
  }
  return Sorted(std::move(out));
}

// Lists what changed in one dependency, from version and package hash to callables and schema
// hashes. The messages keep that order, and an empty result means the snapshots agree on these
// four points.
std::vector<std::string> DiffBundleSnapshot(const std::string& dep, const BundleSnapshot& recorded,
                                            const BundleSnapshot& current) {
  std::vector<std::string> out;
  if (recorded.DepVersion != current.DepVersion) {
    out.push_back(fmt::format("{}: version {} -> {}", dep, recorded.DepVersion, current.DepVersion));
  }
  if (recorded.DepPackageHash != current.DepPackageHash) out.push_back(fmt::format("{}: package hash changed", dep));
  // An absent callable list counts as an empty one, so absent against empty is not reported as
  // drift.
  const std::vector<std::string> calls = DiffStringSets(recorded.Callables.value_or(std::vector<std::string>{}),
                                                        current.Callables.value_or(std::vector<std::string>{}));
  if (!calls.empty()) out.push_back(fmt::format("{}: callable set changed ({})", dep, Join(calls, ", ")));
  const std::vector<std::string> hashes = DiffStringMaps(recorded.SchemaHashes, current.SchemaHashes);
  if (!hashes.empty()) out.push_back(fmt::format("{}: schema hashes changed ({})", dep, Join(hashes, ", ")));
  return out;
}

}  // namespace

GateResult CheckBuildGate(const domain::NativeBuildResult& build) {
  if (build.Success) return Pass(kGateBuild);
  // A diagnostic of nothing but white space is replaced by a fixed text, so the detail is never
  // blank. Any other diagnostic is passed on untrimmed.
  const std::string detail =
      zb::TrimSpace(build.Diagnostic).empty() ? std::string(kBuildNoDiagnostic) : build.Diagnostic;
  return Fail(kGateBuild, detail, kFixBuild);
}

GateResult CheckStubFillingGate(const std::map<std::string, std::string>& sources) {
  std::vector<std::string> offending;
  for (const auto& [path, text] : sources) {
    // This is a plain text search, so the word also counts inside a comment or a string. A file is
    // listed once however often it holds the word.
    if (text.find(kStubWord) != std::string::npos) offending.push_back(path);
  }
  if (offending.empty()) return Pass(kGateStubFilling);
  return Fail(kGateStubFilling, fmt::format("ErrNotImplemented found in {}", Join(Sorted(offending), ", ")), kFixStub);
}

// The checks build on each other and the first failure is returned: the text must parse, have no
// diagnostics, yield a manifest and match the given one before the hashes are compared. Later
// problems show only once the earlier ones are gone.
GateResult CheckManifestGate(const std::string& appdef_text, const std::string& current_hash,
                             const domain::AppManifest& manifest,
                             const std::optional<state::GeneratedManifest>& generated) {
  appdef::ParseResult parsed = appdef::ParseFile(appdef_text);
  // A result without a definition fails even if no error is set, because the definition is
  // dereferenced below.
  if (parsed.Error || !parsed.Def) {
    const std::string err = parsed.Error ? parsed.Error->Text() : std::string("no definition");
    return Fail(kGateManifest, fmt::format("failed to parse .appdef: {}", err), kFixParse);
  }
  if (!parsed.Diagnostics.empty()) {
    std::vector<std::string> texts;
    for (const appdef::Diagnostic& d : parsed.Diagnostics) texts.push_back(d.Error());
    return Fail(kGateManifest, fmt::format(".appdef validation failed: {}", Join(texts, "; ")), kFixValidation);
  }
  zb::Result<domain::AppManifest> expected = codegen::GenerateManifestFromAppDef(*parsed.Def);
  if (!expected) {
    return Fail(kGateManifest, fmt::format("failed to derive manifest from .appdef: {}", expected.error().Text()),
                kFixDerive);
  }
  // The contents are compared before the hashes, so a manifest that no longer fits gets the
  // concrete differences. The hash message is left for edits that do not change the compared
  // fields.
  if (std::string diff = DiffManifests(*expected, manifest); !diff.empty()) {
    return Fail(kGateManifest, fmt::format("app.manifest.json does not match .appdef: {}", diff), kFixMismatch);
  }
  // Without a generation record or a stored hash there is nothing to compare, and the gate passes.
  // The comparison ignores ASCII case, so "AB12" and "ab12" are the same hash.
  if (!generated || generated->AppDefHash.empty() || zb::EqualFoldAscii(generated->AppDefHash, current_hash)) {
    return Pass(kGateManifest);
  }
  return Fail(kGateManifest,
              fmt::format(".appdef has changed since last dev_generate (stored hash {}, current {})",
                          generated->AppDefHash, current_hash),
              kFixStale);
}

// Only declared callables that are not registered count against the app. Registered ones that the
// manifest does not declare are ignored, and a manifest without callables passes.
GateResult CheckCoverageGate(const domain::AppManifest& manifest, const std::vector<std::string>& registered,
                             const std::string& coverage_error) {
  const std::string prefix = "plugin." + manifest.ID + ".";
  std::set<std::string> have;
  // Registered IDs may carry the plug-in prefix while the manifest's are compared bare. For the
  // app "notes", "plugin.notes.create" becomes "create"; an ID with another prefix is kept whole.
  for (const std::string& id : registered) have.insert(id.starts_with(prefix) ? id.substr(prefix.size()) : id);
  std::vector<std::string> missing;
  for (const domain::AppCallableDescriptor& c : manifest.Callables) {
    if (!have.contains(c.ID)) missing.push_back(c.ID);
  }
  // This comes before coverage_error is looked at: an error alone does not fail the gate when each
  // declared callable was found. It only changes the explanation and the fix when some are
  // missing.
  if (missing.empty()) return Pass(kGateCoverage);
  if (!coverage_error.empty()) {
    return Fail(kGateCoverage,
                fmt::format("coverage could not be measured against the built artifact: {}", coverage_error),
                kFixCoverageError);
  }
  return Fail(
      kGateCoverage,
      fmt::format("callables declared in manifest but not registered in dispatch registry: {}", Join(missing, ", ")),
      kFixCoverage);
}

// Fails only when both values are known and differ. An empty stamp means there is no copy and an
// empty digest that none could be made, as CollectVendorGateInputs returns them.
GateResult CheckVendorGate(const std::string& stamp, const std::string& digest) {
  if (stamp.empty() || digest.empty() || stamp == digest) return Pass(kGateVendor);
  return Fail(kGateVendor,
              fmt::format("vendor-sdk stamp {} != host SDK digest {} — the vendored SDK copy is stale", stamp, digest),
              kFixVendor);
}

GateResult CheckFrontendGate(const std::optional<std::map<std::string, std::string>>& files) {
  if (!files || files->empty()) return Pass(kGateFrontend);
  std::vector<std::string> entries;
  for (const auto& [name, text] : *files) {
    // Lowered once per page, outside the pattern loop; the page's own text stays unchanged.
    const std::string lowered = zb::ToLowerAscii(text);
    for (std::string_view pattern : kRetiredBridges) {
      if (lowered.find(zb::ToLowerAscii(pattern)) != std::string::npos) {
        // There is one entry per page and pattern, however often the pattern occurs in the page.
        entries.push_back(fmt::format("{} uses {}", name, Q(pattern)));
      }
    }
  }
  if (entries.empty()) return Pass(kGateFrontend);
  return Fail(kGateFrontend, Join(Sorted(std::move(entries)), "; "), kFixFrontend);
}

// The early returns are in order of precedence: an error of the computation outranks everything,
// even when nothing was generated. Only after them are both sides compared by dependency.
GateResult CheckBundleDriftGate(const std::vector<BundleSnapshot>& recorded, bool has_generated,
                                const std::vector<BundleSnapshot>& current, const std::string& drift_error) {
  if (!drift_error.empty()) return Fail(kGateBundleDrift, drift_error, kFixDriftError);
  if (recorded.empty() && current.empty()) return Pass(kGateBundleDrift);
  // Without a generation there is no baseline, so current snapshots alone are not drift.
  if (!has_generated) return Pass(kGateBundleDrift);
  // Gets one message of its own instead of a "snapshot missing" line for each dependency. The
  // opposite case, recorded but nothing current, goes on and is reported by the second loop.
  if (!current.empty() && recorded.empty()) {
    return Fail(kGateBundleDrift, std::string(kDriftNoSnapshots), kFixDriftNoSnapshots);
  }
  // These point into the two parameters and must not outlive the call. If a DepID occurs twice,
  // the later snapshot is the one compared.
  std::map<std::string, const BundleSnapshot*> rec, cur;
  for (const BundleSnapshot& s : recorded) rec[s.DepID] = &s;
  for (const BundleSnapshot& s : current) cur[s.DepID] = &s;
  std::vector<std::string> lines;
  // Recorded a, b against current b, c: this loop compares b and reports c as missing from the
  // snapshots, and the next one reports a as no longer resolvable. The lines keep that order,
  // current dependencies first.
  for (const auto& [dep, snap] : cur) {
    auto r = rec.find(dep);
    if (r == rec.end()) {
      lines.push_back(fmt::format("dependency {}: snapshot missing (dependency registered after generation)", Q(dep)));
      continue;
    }
    for (std::string& l : DiffBundleSnapshot(dep, *r->second, *snap)) lines.push_back(std::move(l));
  }
  for (const auto& [dep, _] : rec) {
    if (!cur.contains(dep)) {
      lines.push_back(fmt::format(
          "dependency {}: no longer resolvable (unregistered, undeclared, or its bundle vanished)", Q(dep)));
    }
  }
  if (lines.empty()) return Pass(kGateBundleDrift);
  return Fail(kGateBundleDrift, Join(lines, "; "), kFixDrift);
}

// Returns "" when the manifests agree, which is what CheckManifestGate tests for. It collects all
// differences instead of stopping at the first, so one run shows everything to be fixed. A field
// that is not named here can differ unnoticed, so a new manifest field needs its own line.
std::string DiffManifests(const domain::AppManifest& expected, const domain::AppManifest& got) {
  std::vector<std::string> msgs;
  auto scalar = [&](std::string_view label, const std::string& e, const std::string& g) {
    if (e != g) msgs.push_back(fmt::format("{}: expected {}, got {}", label, Q(e), Q(g)));
  };
  scalar("Id", expected.ID, got.ID);
  scalar("Name", expected.Name, got.Name);
  scalar("Version", expected.Version, got.Version);
  scalar("Runtime", expected.Runtime, got.Runtime);
  scalar("Namespace", expected.Namespace, got.Namespace);
  auto add = [&](std::optional<std::string> m) {
    if (m) msgs.push_back(std::move(*m));
  };
  // Both lists are compared without regard to order, so reordering permissions or listens in a
  // manifest is no difference.
  add(DiffStringSlices("Permissions", expected.Permissions, got.Permissions));
  add(DiffStringSlices("Listens", expected.Listens, got.Listens));

  using domain::AppCallableDescriptor;
  add(DiffKeyed<AppCallableDescriptor>(
      expected.Callables, got.Callables, [](const AppCallableDescriptor& c) { return c.ID; },
      "callable {} missing in manifest", "callable {} extra in manifest",
      [](const std::string& k, const AppCallableDescriptor& e, const AppCallableDescriptor& g,
         std::vector<std::string>& out) {
        Field(out, "callable {} RequestSchema: expected {}, got {}", k, e.RequestSchema, g.RequestSchema);
        Field(out, "callable {} ResponseSchema: expected {}, got {}", k, e.ResponseSchema, g.ResponseSchema);
        Field(out, "callable {} Effect: expected {}, got {}", k, e.Effect, g.Effect);
        Field(out, "callable {} Service: expected {}, got {}", k, e.Service, g.Service);
        Field(out, "callable {} ToolName: expected {}, got {}", k, e.ToolName, g.ToolName);
        // Written out because Field takes strings and would put quotes round the value; this one
        // shows plain true or false.
        if (e.Streaming != g.Streaming) {
          out.push_back(
              fmt::format("callable {} Streaming: expected {}, got {}", Q(k), BoolV(e.Streaming), BoolV(g.Streaming)));
        }
        Field(out, "callable {} Expose: expected {}, got {}", k, e.Expose, g.Expose);
        // The quoted key is put into the label first, since DiffStringSlices knows only a label
        // and two lists. The order of Watch does not matter.
        if (auto w = DiffStringSlices(fmt::format("callable {} Watch", Q(k)), e.Watch, g.Watch)) out.push_back(*w);
      }));
  using domain::AppEntrypoint;
  add(DiffKeyed<AppEntrypoint>(
      expected.Entrypoints, got.Entrypoints, [](const AppEntrypoint& e) { return e.ID; },
      "entrypoint {} missing in manifest", "entrypoint {} extra in manifest",
      [](const std::string& k, const AppEntrypoint& e, const AppEntrypoint& g, std::vector<std::string>& out) {
        Field(out, "entrypoint {} Kind: expected {}, got {}", k, e.Kind, g.Kind);
        Field(out, "entrypoint {} Title: expected {}, got {}", k, e.Title, g.Title);
        Field(out, "entrypoint {} Route: expected {}, got {}", k, e.Route, g.Route);
      }));
  using domain::AppEventDescriptor;
  add(DiffKeyed<AppEventDescriptor>(
      expected.Events, got.Events, [](const AppEventDescriptor& e) { return e.ID; }, "event {} missing in manifest",
      "event {} extra in manifest",
      [](const std::string& k, const AppEventDescriptor& e, const AppEventDescriptor& g,
         std::vector<std::string>& out) {
        Field(out, "event {} PayloadSchema: expected {}, got {}", k, e.PayloadSchema, g.PayloadSchema);
        Field(out, "event {} Permission: expected {}, got {}", k, e.Permission, g.Permission);
      }));
  using domain::AppBundle;
  // Bundles are matched by title, so a renamed bundle shows as one missing and one extra, not as a
  // changed field.
  add(DiffKeyed<AppBundle>(
      expected.Bundles, got.Bundles, [](const AppBundle& b) { return b.Title; }, "bundle {} missing in manifest",
      "bundle {} extra in manifest",
      [](const std::string& k, const AppBundle& e, const AppBundle& g, std::vector<std::string>& out) {
        Field(out, "bundle {} Description: expected {}, got {}", k, e.Description, g.Description);
        const std::vector<std::string> et = ToolIDs(e.Tools), gt = ToolIDs(g.Tools);
        // Tools are compared as sorted callable IDs, so moving a tool within its bundle is no
        // difference while adding or dropping one is.
        if (et != gt) out.push_back(fmt::format("bundle {} Tools: expected {}, got {}", Q(k), ListV(et), ListV(gt)));
      }));
  using domain::AppDependency;
  add(DiffKeyed<AppDependency>(
      expected.Dependencies, got.Dependencies, [](const AppDependency& d) { return d.ID; },
      "dependency {} missing in manifest", "dependency {} extra in manifest",
      [](const std::string& k, const AppDependency& e, const AppDependency& g, std::vector<std::string>& out) {
        Field(out, "dependency {} Version: expected {}, got {}", k, e.Version, g.Version);
      }));
  // Each DiffKeyed call adds one string that already joins its own messages, so this sorts whole
  // groups among the single messages and leaves the order inside a group alone.
  return Join(Sorted(std::move(msgs)), "; ");
}

// Runs each gate even after a failure, so the report shows all failing gates at once. The results
// stand in the order of this list, whatever their outcome.
GateReport RunAllGates(const GateInputs& in) {
  GateReport out;
  out.Results = {
      CheckBuildGate(in.Build),
      CheckStubFillingGate(in.SourceFiles),
      CheckManifestGate(in.AppDefText, in.CurrentAppDefHash, in.Manifest, in.Generated),
      CheckCoverageGate(in.Manifest, in.RegisteredCallables, in.CoverageError),
      CheckVendorGate(in.VendorStamp, in.HostSDKDigest),
      CheckFrontendGate(in.FrontendFiles),
      CheckBundleDriftGate(in.RecordedSnapshots, in.HasGenerated, in.CurrentSnapshots, in.DriftError),
  };
  // Derived from the results, so a gate added to the list above counts without a change here.
  out.Passed = std::all_of(out.Results.begin(), out.Results.end(), [](const GateResult& r) { return r.Passed; });
  return out;
}

}  // namespace quillnest::appmanager::devloop
