// The generator's driver: one run per definition file, or the template.
#include "pkg/codegen/generate/generate.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "pkg/appbinding/catalogue.h"
#include "pkg/appbinding/registry.h"
#include "pkg/appdef/appdef.h"
#include "pkg/codegen/client_ts.h"
#include "pkg/codegen/descriptors.h"
#include "pkg/codegen/generate/gomod.h"
#include "pkg/codegen/generate/handlers.h"
#include "pkg/codegen/generate/program.h"
#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/manifest.h"
#include "pkg/codegen/schemas_go.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "pkg/codegen/vendor/vendor.h"
#include "zarvo/base/text.h"

namespace quillnest::codegen::generate {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

namespace {

// Turns each definition found in an app folder into a generated Go project, after laying down a
// default definition and handler when there is none and the template is asked for. Generate lists
// the definitions and passes them one by one to GenerateOne, which parses and checks the text,
// vendors the SDK, writes the program files and ends with go.mod. Scaffold joins the same path
// once its two starting files are on disk. The steps share the folder itself as state:
// handlers.go, go.mod and the optional generated files are read back from earlier runs, so the
// order of the writes matters.
constexpr std::string_view kAppDefFile = "app.appdef";

// handlers.go is left out because its existing text is merged rather than replaced. GenerateOne
// appends the bundle caller's file to a copy of this list, and only on runs that wrote it.
const std::vector<std::string>& BaseProtectedFiles() {
  static const std::vector<std::string> kFiles = {"main.gen.go",       "main_run.gen.go", "server.gen.go",
                                                  "app.manifest.json", "schemas_gen.go",  "app.descriptors.json",
                                                  "client.gen.ts"};
  return kFiles;
}

// Scaffold writes this text to disk and GenerateOne reads it back through the ordinary parser, so
// it must pass the same checks as a hand-written definition. The ping callable and its structs
// must also stay in step with DefaultHandlersGo, whose handlePing uses PingRequest, PingResponse
// and a pointer field Style.
constexpr std::string_view kDefaultAppDef = R"(// The default app: one callable and one view. Edit this definition, then
// generate again (appmanager.dev_generate); handlers.go is yours to fill.
app Default {
  id: "app.default"
  name: "Default"
  version: "0.1.0"
  namespace: "default"

  // Structs are declared inside the app block and referenced by name.
  struct PingRequest {
    message: string
    // `optional` is a prefix modifier: the field becomes a pointer in
    // schemas_gen.go.
    optional style: string
  }

  struct PingResponse {
    pong: string
  }

  // Request and response attach by naming a struct; an inline block inside
  // a callable is dropped.
  callable ping {
    request: PingRequest
    response: PingResponse
    effect: read
    toolName: default-ping
  }

  // An entrypoint's kind is the block label, and its id follows it.
  entrypoint view main {
    title: "Default App"
    route: /
  }
}
)";

// Returns bare names, not paths, of the entries directly in `dir`. A missing folder counts as an
// empty one and sets no error. After another failure the list may be partial, so callers look at
// the error before they use the names.
std::vector<std::string> Glob(const std::string& dir, std::string_view ext, zb::Error* error) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  // The error_code form of increment keeps a failing read from throwing; the failure ends the loop
  // and is reported after it.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test asks for at least one character before the extension: "a.appdef" is taken, a
    // file named just ".appdef" is not.
    if (name.size() > ext.size() && name.ends_with(ext) && !it->is_directory()) out.push_back(name);
  }
  if (ec && error != nullptr) *error = zb::Error(ec.message());
  // Directory order is unspecified. Sorting fixes which definition Generate handles last and which
  // Go file Scaffold names when it refuses.
  std::sort(out.begin(), out.end());
  return out;
}

// Creates the folder on demand, so a caller may name an app folder that does not exist yet.
zb::Status WriteGenFile(const std::string& app_dir, std::string_view name, std::string_view text) {
  std::error_code ec;
  fs::create_directories(app_dir, ec);
  if (ec) return zb::Fail(zb::Error(fmt::format("mkdir {}: {}", app_dir, ec.message())));
  return internal::WriteFile((fs::path(app_dir) / std::string(name)).string(), text, 0644);
}

// Permissions against the host call surface: the first fault ends it.
zb::Status CheckPermissions(const appdef::AppDef& def, const GenerateOptions& opts) {
  const auto& tables = appbinding::Tables();
  for (const std::string& perm : def.Meta.Permissions) {
    // Bundle permissions are accepted by their prefix alone and are not looked up in the host
    // tables; HostCallSpecs later turns them into bundle calls.
    if (perm.starts_with(appbinding::kBundlePrefix)) continue;
    const bool is_capability = tables.CapabilityCatalog.contains(perm);
    // A capability without a call gate may be declared by its own name. This has to come before
    // the next test, which refuses capability names that are not SDK calls as well.
    if (is_capability && !appbinding::CapabilityHasCallGate(perm)) continue;
    if (is_capability && !tables.sdkCalls.contains(perm)) {
      return zb::Fail(fmt::format(
          "appdef permissions: {} is a capability, not a callable \u2014 declare the host callIDs you use (e.g. "
          "llm.complete, state.get); capabilities are derived automatically (see appmanager.host_protocol)",
          zb::Quote(perm)));
    }
    // HostCallSpecs applies the same test, so an id that passes here gets no spec and no warning
    // there.
    if (appbinding::HostCallCapability(perm).empty()) continue;
    if (tables.sdkCalls.contains(perm)) continue;
    // A host call forwarded to a different target is known even though it is no SDK call. An empty
    // target, or one equal to the id itself, does not count and leaves the decision to the surface
    // given in the options.
    if (auto it = tables.hostCallTargets.find(perm);
        it != tables.hostCallTargets.end() && !it->second.empty() && it->second != perm) {
      continue;
    }
    // The surface is optional. Without it, an id that got this far is refused.
    if (opts.HostCalls && opts.HostCalls->contains(perm)) continue;
    return zb::Fail(fmt::format(
        "appdef permissions: {} is not a known host callable (see appmanager.host_protocol for the catalog)",
        zb::Quote(perm)));
  }
  return {};
}

// Stops at the first unknown kind. The list of allowed kinds is put together only then, for the
// message.
zb::Status CheckListens(const appdef::AppDef& def) {
  const auto& catalog = appbinding::Tables().EventCatalog;
  for (const auto& l : def.Listens) {
    if (catalog.contains(l.Kind)) continue;
    std::string allowed;
    for (const std::string& k : appbinding::SubscribableEventKinds()) allowed += (allowed.empty() ? "" : ", ") + k;
    return zb::Fail(fmt::format(
        "appdef listen: {} is not a subscribable host event kind (allowed: {}) \u2014 see appbinding.EventCatalog",
        zb::Quote(l.Kind), allowed));
  }
  return {};
}

// Swaps declared kinds for their full catalogue entries, which the host protocol emitter needs. A
// kind without an entry is left out silently; GenerateOne runs CheckListens well before this, so
// an unknown kind in def.Listens has already ended the run.
std::vector<appbinding::HostEvent> ResolvedListens(const appdef::AppDef& def) {
  std::vector<appbinding::HostEvent> out;
  const auto& catalog = appbinding::Tables().EventCatalog;
  for (const std::string& kind : DeclaredListens(def)) {
    if (auto it = catalog.find(kind); it != catalog.end()) out.push_back(it->second);
  }
  return out;
}

// The host calls the permissions describe; skipped ones become warnings.
zb::Result<std::map<std::string, hostproto::HostCallSpec>> HostCallSpecs(const appdef::AppDef& def,
                                                                         const GenerateOptions& opts,
                                                                         std::vector<std::string>& warnings) {
  // Keyed by permission, so one that is listed twice gives one entry, and the specs come out in id
  // order whatever the order in the definition.
  std::map<std::string, hostproto::HostCallSpec> out;
  const auto& tables = appbinding::Tables();
  for (const std::string& perm : def.Meta.Permissions) {
    if (perm.starts_with(appbinding::kBundlePrefix)) {
      hostproto::HostCallSpec spec;
      // A bundle call is its own target: both ids are the permission text.
      spec.CallID = spec.TargetCallID = perm;
      spec.BundleCall = true;
      out[perm] = spec;
      continue;
    }
    if (appbinding::HostCallCapability(perm).empty()) continue;
    // The built-in SDK table goes first, so an id found both there and in the options is described
    // from the table.
    if (auto it = tables.sdkCalls.find(perm); it != tables.sdkCalls.end()) {
      const auto& c = it->second;
      out[perm] = hostproto::SpecFromSDKCall(perm, c.ReqType, c.RespType, c.Note, c.StreamChunkKind);
      continue;
    }
    if (opts.HostCalls) {
      if (auto it = opts.HostCalls->find(perm); it != opts.HostCalls->end()) {
        const auto& s = it->second;
        auto spec = hostproto::SpecFromSchema(perm, s.TargetCallID, s.Service, s.Streaming, s.ReqSchemaID,
                                              s.FinalSchemaID, s.ChunkSchemaID);
        // A surface entry that cannot be turned into a spec ends the run, whereas an id with no
        // entry at all only earns the warning below.
        if (!spec) return zb::Fail(zb::Wrapf(spec.error(), "host protocol extraction: {}", spec.error().Text()));
        out[perm] = std::move(*spec);
        continue;
      }
    }
    // CheckPermissions can accept an id that cannot be described here, for instance one that is
    // forwarded to another target while no surface was given. The other calls are still emitted.
    warnings.push_back(fmt::format(
        "permissions: {} skipped in hostproto.gen.go \u2014 the host call surface was not provided (dev_generate "
        "resolves it automatically)",
        zb::Quote(perm)));
  }
  return out;
}

// Returns at the first failure without undoing earlier writes, so the checks that depend on the
// definition alone stand before the first generated file. `file` is a name inside `app_dir`, as
// Glob returns it.
zb::Result<GenerateResult> GenerateOne(const std::string& app_dir, const std::string& file,
                                       const GenerateOptions& opts) {
  const std::string path = (fs::path(app_dir) / file).string();
  auto text = internal::ReadFile(path);
  if (!text) return zb::Fail(zb::Wrapf(text.error(), "read appdef: {}", text.error().Text()));
  appdef::ParseResult parsed = appdef::ParseFile(*text);
  // A parse error has to end the run here, before parsed.Def is dereferenced. Diagnostics are
  // milder: they are joined with the validator's and reported together, one per line, though a
  // single one is enough to stop the run.
  if (parsed.Error) return zb::Fail(zb::Wrapf(*parsed.Error, "parse appdef: {}", parsed.Error->Text()));
  std::vector<appdef::Diagnostic> diags = parsed.Diagnostics;
  const appdef::AppDef& def = *parsed.Def;
  for (auto& d : appdef::Validate(def)) diags.push_back(std::move(d));
  if (!diags.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < diags.size(); ++i) joined += (i ? "\n" : "") + diags[i].Error();
    return zb::Fail("appdef diagnostics:\n" + joined);
  }
  if (auto c = CheckPermissions(def, opts); !c) return zb::Fail(c.error());
  if (auto c = CheckListens(def); !c) return zb::Fail(c.error());

  // The SDK: the workspace always resolves; a given folder overrides it.
  auto resolved = sdk::EnsureDevSDKWorkspace(app_dir);
  // The workspace is resolved even when a folder is given, but a failure there counts only if
  // opts.SDKPath is empty.
  std::string sdk_dir;
  if (!opts.SDKPath.empty()) {
    sdk_dir = opts.SDKPath;
  } else if (resolved) {
    sdk_dir = *resolved;
  } else {
    return zb::Fail(zb::Wrapf(resolved.error(), "resolve SDK: {}", resolved.error().Text()));
  }
  std::string sdk_path = (fs::path(app_dir) / std::string(vendor::kVendorDir)).string();
  // When the chosen SDK already is the app's vendored folder, copying would have the same source
  // and target, so sdk_path keeps the value set above.
  if (!vendor::IsVendoredSDKPath(app_dir, sdk_dir)) {
    auto copied = vendor::VendorSDKIntoAppDir(app_dir, sdk_dir);
    if (!copied) return zb::Fail(zb::Wrapf(copied.error(), "vendor sdk: {}", copied.error().Text()));
    sdk_path = *copied;
  }

  GenerateResult result;
  result.Manifest.AppDefHash = AppDefHash(*text);
  // Records a file only after it was written: its name in writing order and the hash of its
  // content by name. Files written some other way, such as go.mod, therefore have no hash in the
  // manifest.
  auto write = [&](std::string_view name, std::string_view content) -> zb::Status {
    if (auto w = WriteGenFile(app_dir, name, content); !w) return w;
    result.Files.emplace_back(name);
    result.Manifest.Files[std::string(name)] = internal::Sha256Hex(content);
    return {};
  };
  if (auto w = write("main.gen.go", generateMainGo(def, result.Manifest.AppDefHash)); !w) return zb::Fail(w.error());
  if (auto w = write("main_run.gen.go", generateMainRunGo()); !w) return zb::Fail(w.error());
  if (auto w = write("server.gen.go", generateServerGenGo(def)); !w) return zb::Fail(w.error());
  // The merge starts from the handlers.go on disk and gives back the whole text, so it must be
  // read before the write that replaces it.
  auto handlers = mergeHandlers((fs::path(app_dir) / "handlers.go").string(), def);
  if (!handlers) return zb::Fail(zb::Wrapf(handlers.error(), "merge handlers: {}", handlers.error().Text()));
  if (auto w = write("handlers.go", *handlers); !w) return zb::Fail(w.error());
  // Assigned rather than appended, so this has to stay ahead of the host warnings inserted further
  // down.
  result.Warnings = OrphanHandlerWarnings(*handlers, def);
  auto manifest = generateManifest(def);
  if (!manifest) return zb::Fail(zb::Wrapf(manifest.error(), "generate manifest: {}", manifest.error().Text()));
  if (auto w = write("app.manifest.json", *manifest); !w) return zb::Fail(w.error());
  auto schemas = generateSchemasGo(def);
  if (!schemas) return zb::Fail(schemas.error());
  if (auto w = write("schemas_gen.go", *schemas); !w) return zb::Fail(w.error());
  if (auto w = write("client.gen.ts", generateClientTS(def)); !w) return zb::Fail(w.error());
  // A definition that yields no descriptors is not an error; the file is just not written.
  if (auto descriptors = GenerateDescriptorsFromAppDef(def)) {
    auto json = generateDescriptors(*descriptors);
    if (!json) return zb::Fail(zb::Wrapf(json.error(), "marshal app.descriptors.json: {}", json.error().Text()));
    if (auto w = write("app.descriptors.json", *json); !w) return zb::Fail(w.error());
  }

  const std::vector<appbinding::HostEvent> listens = ResolvedListens(def);
  const std::string package = hostproto::goPackageName(app_dir);
  // The marker test keeps an existing generated file current. Once the last permission and listen
  // are gone, a file from an earlier run is still rewritten, now from empty input, while a folder
  // that never had one gets none.
  if (!def.Meta.Permissions.empty() || !listens.empty() ||
      hostproto::fileHasMarker(app_dir, hostproto::kHostProtoFile, hostproto::kHostProtoMarker)) {
    std::vector<std::string> host_warnings;
    auto specs = HostCallSpecs(def, opts, host_warnings);
    if (!specs) return zb::Fail(specs.error());
    auto host = hostproto::EmitHostProtocolGo(package, *specs, listens);
    if (!host) return zb::Fail(zb::Wrapf(host.error(), "host protocol extraction: {}", host.error().Text()));
    if (auto w = write(hostproto::kHostProtoFile, *host); !w) return zb::Fail(w.error());
    result.Warnings.insert(result.Warnings.end(), host_warnings.begin(), host_warnings.end());
  }
  bool wrote_bundles = false;
  // The same rule as for the host file: an existing bundle file is rewritten even when no
  // dependencies are given any more.
  if ((opts.BundleDeps && !opts.BundleDeps->empty()) ||
      hostproto::fileHasMarker(app_dir, bundlecalls::kBundleCallsFile, bundlecalls::kBundleCallsMarker)) {
    // Stands in for an unset option. Both arms of the conditional below are const lvalues, so the
    // dependency map is not copied.
    static const std::map<std::string, bundlecalls::BundleDep> kNone;
    auto calls = bundlecalls::emitBundleCalls(package, def, opts.BundleDeps ? *opts.BundleDeps : kNone);
    if (!calls) return zb::Fail(zb::Wrapf(calls.error(), "bundle call extraction: {}", calls.error().Text()));
    if (auto w = write(bundlecalls::kBundleCallsFile, calls->text); !w) return zb::Fail(w.error());
    result.Manifest.BundleSnapshots = std::move(calls->snapshots);
    wrote_bundles = true;
  }

  // "go mod tidy" works from the imports of the Go files in the folder, so the module file is
  // handled after they are all written.
  if (auto g = EnsureGoMod(app_dir, def.Meta.ID, sdk_path, opts.Tidy); !g) {
    return zb::Fail(zb::Wrapf(g.error(), "ensure go.mod: {}", g.error().Text()));
  }
  // go.mod may have kept an older replace line that points at the vendored folder, so the path
  // reported is decided from the finished file.
  if (vendor::GoModUsesVendoredSDK(app_dir)) sdk_path = (fs::path(app_dir) / std::string(vendor::kVendorDir)).string();
  result.SDKPath = sdk_path;
  result.ProtectedFiles = BaseProtectedFiles();
  if (wrote_bundles) result.ProtectedFiles.emplace_back(bundlecalls::kBundleCallsFile);
  return result;
}

// Every refusal comes before the first write, so a refused folder is left as it was.
zb::Result<GenerateResult> Scaffold(const std::string& app_dir, const GenerateOptions& opts) {
  std::string marker;
  struct stat st {};
  const std::string go_mod = (fs::path(app_dir) / "go.mod").string();
  // lstat also sees a link whose target is gone, so such a go.mod counts as present. Only ENOENT
  // means absent; after another failure the question is open and the scaffold stops.
  if (::lstat(go_mod.c_str(), &st) == 0) {
    marker = "go.mod";
  } else if (errno != ENOENT) {
    return zb::Fail(
        fmt::format("codegen: stat {}: {}", "go.mod", std::error_code(errno, std::generic_category()).message()));
  } else {
    // Empty text stands for "no error" here, since Glob sets the error only on failure.
    zb::Error err("");
    const auto go_files = Glob(app_dir, ".go", &err);
    if (!err.Text().empty()) return zb::Fail(zb::Wrapf(err, "codegen: glob *.go: {}", err.Text()));
    if (!go_files.empty()) marker = go_files.front();
  }
  if (!marker.empty()) {
    return zb::Fail(fmt::format(
        "codegen: template scaffold refused: {} contains {}; scaffold only into a directory without go.mod or *.go",
        app_dir, marker));
  }
  std::error_code ec;
  fs::create_directories(app_dir, ec);
  if (ec) return zb::Fail(fmt::format("codegen: create app dir: {}", ec.message()));
  if (auto w = WriteGenFile(app_dir, kAppDefFile, kDefaultAppDef); !w) {
    return zb::Fail(zb::Wrapf(w.error(), "codegen: write {}: {}", kAppDefFile, w.error().Text()));
  }
  const std::string handlers = (fs::path(app_dir) / "handlers.go").string();
  if (::lstat(handlers.c_str(), &st) != 0) {
    // Must be on disk before GenerateOne runs: the merge then finds handlePing and appends no stub
    // for ping.
    if (auto w = WriteGenFile(app_dir, "handlers.go", DefaultHandlersGo()); !w) {
      return zb::Fail(zb::Wrapf(w.error(), "codegen: write {}: {}", "handlers.go", w.error().Text()));
    }
  }
  auto r = GenerateOne(app_dir, std::string(kAppDefFile), opts);
  if (!r) return zb::Fail(zb::Wrapf(r.error(), "codegen: template scaffold: {}", r.error().Text()));
  // These two files do not pass through GenerateOne's recording writer, so they are named here,
  // ahead of the others.
  r->Files.insert(r->Files.begin(), {std::string(kAppDefFile), "go.mod"});
  r->Template = true;
  return r;
}

}  // namespace

// Drops a CR only when an LF follows: "a\r\nb" hashes like "a\nb", while a lone CR, or one that
// ends the text, is kept and changes the hash.
std::string AppDefHash(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  return internal::Sha256Hex(lf);
}

std::string_view DefaultAppDef() { return kDefaultAppDef; }

// The text is a format string, so a literal Go brace must be written doubled; the one single pair
// takes the SDK import line.
std::string DefaultHandlersGo() {
  return fmt::format(
      "// handlers.go \u2014 created by the generator; agent-owned afterwards.\n"
      "// These are the handlers of the default template. The request and response\n"
      "// structs live in schemas_gen.go, which is regenerated: do not redefine them here.\n"
      "package main\n"
      "\n"
      "import (\n"
      "\t\"encoding/json\"\n"
      "\n"
      "\t{}\n"
      ")\n"
      "\n"
      "func handlePing(req sdk.Request) (sdk.Response, error) {{\n"
      "\tvar in PingRequest\n"
      "\tif err := json.Unmarshal(req.Payload, &in); err != nil {{\n"
      "\t\treturn sdk.Response{{}}, err\n"
      "\t}}\n"
      "\tstyle := \"default\"\n"
      "\tif in.Style != nil && *in.Style != \"\" {{\n"
      "\t\tstyle = *in.Style\n"
      "\t}}\n"
      "\treturn sdk.Response{{Payload: PingResponse{{Pong: in.Message + \" (\" + style + \")\"}}}}, nil\n"
      "}}\n",
      SDKImport());
}

// The definitions run in name order into the same folder, so files with fixed names are
// overwritten and the last definition decides what they hold. The result is the last run's, except
// that Files strings together the names from all runs, repeats included. With a.appdef and
// b.appdef, main.gen.go is listed twice and AppDefHash is that of b.appdef. Warnings are likewise
// those of the last run.
zb::Result<GenerateResult> Generate(const std::string& app_dir, const GenerateOptions& options) {
  zb::Error err("");
  const std::vector<std::string> defs = Glob(app_dir, ".appdef", &err);
  if (!err.Text().empty()) return zb::Fail(zb::Wrapf(err, "codegen: glob appdef: {}", err.Text()));
  if (defs.empty()) {
    // Template matters only in a folder without a definition; otherwise the option has no effect.
    if (options.Template) return Scaffold(app_dir, options);
    return zb::Fail(fmt::format("codegen: no .appdef found in {}; pass Template to scaffold", app_dir));
  }
  std::vector<std::string> files;
  std::optional<GenerateResult> last;
  for (const std::string& d : defs) {
    auto r = GenerateOne(app_dir, d, options);
    if (!r) return zb::Fail(zb::Wrapf(r.error(), "codegen: generate {}: {}", d, r.error().Text()));
    files.insert(files.end(), r->Files.begin(), r->Files.end());
    last = std::move(*r);
  }
  // `defs` is not empty at this point and each pass either returned or set `last`, so it holds a
  // value.
  last->Files = std::move(files);
  return std::move(*last);
}

}  // namespace quillnest::codegen::generate
