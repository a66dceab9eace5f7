// The program files' templates.
#include "pkg/codegen/generate/program.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "pkg/appbinding/catalogue.h"
#include "pkg/appbinding/registry.h"
#include "pkg/appdef/text.h"
#include "pkg/codegen/client_ts.h"
#include "pkg/codegen/manifest.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::codegen::generate {

namespace {

std::string StringList(const std::vector<std::string>& items) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + GoQuote(items[i]);
  return out + "}";
}

// Items inside braces, one per line at five tabs, closed at four.
std::string LiteralList(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = "\n\t\t\t\t\t";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\n\t\t\t\t\t" : "") + items[i];
  return out + ",\n\t\t\t\t";
}

std::string CallableLiteral(const appdef::AppDef& def, const appdef::CallableDecl& c) {
  return fmt::format(
      "{{ID: {}, Description: {}, RequestSchema: {}, ResponseSchema: {}, Effect: {}, ToolName: {}, Service: {}, "
      "Streaming: {}, TimeoutMs: {}, Expose: {}, Watch: {}}}",
      GoQuote(c.ID), GoQuote(c.Description), GoQuote(c.Request), GoQuote(c.Response.empty() ? "void" : c.Response),
      GoQuote(c.Effect), GoQuote(c.ToolName), GoQuote(c.Service.empty() ? def.Meta.ID : c.Service),
      c.Streaming ? "true" : "false", c.TimeoutMs, GoQuote(c.Expose), c.Watch.empty() ? "nil" : StringList(c.Watch));
}

bool HasPayload(std::string_view ref) {
  const std::string_view t = appdef::text::Trim(ref);
  return !t.empty() && t != "void";
}

std::string GoScalar(std::string_view name, bool& found) {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"string", "string"}, {"bool", "bool"},       {"int", "int32"},       {"int32", "int32"},
      {"int64", "int64"},   {"long", "int64"},      {"float", "float32"},   {"double", "float64"},
      {"bytes", "[]byte"},  {"any", "interface{}"}, {"void", "interface{}"}};
  auto it = kTable.find(name);
  found = it != kTable.end();
  return found ? std::string(it->second) : std::string();
}

std::string GoTypeOfRefDepth(std::string_view ref, int depth) {
  const std::string_view t = appdef::text::Trim(ref);
  if (depth > 256) return "interface{}";
  if (t.size() >= 7 && t.starts_with("array<") && t.ends_with(">")) {
    return "[]" + GoTypeOfRefDepth(t.substr(6, t.size() - 7), depth + 1);
  }
  if (t.size() >= 5 && t.starts_with("map<") && t.ends_with(">")) {
    const std::string_view inner = t.substr(4, t.size() - 5);
    const std::size_t comma = inner.find(',');
    if (comma == std::string_view::npos) return "map[string]interface{}";
    return "map[" + GoTypeOfRefDepth(inner.substr(0, comma), depth + 1) + "]" +
           GoTypeOfRefDepth(inner.substr(comma + 1), depth + 1);
  }
  bool found = false;
  std::string go = GoScalar(t, found);
  return found ? go : std::string(t);
}

}  // namespace

std::string GoQuote(std::string_view s) { return zarvo::base::Quote(s); }

std::string SDKImport() { return fmt::format("sdk \"{}\"", sdk::kSDKModulePath); }

std::string GoTypeOfRef(std::string_view ref) { return GoTypeOfRefDepth(ref, 0); }

std::vector<std::string> DeclaredListens(const appdef::AppDef& def) {
  std::set<std::string> kinds;
  for (const auto& l : def.Listens) {
    if (!l.Kind.empty()) kinds.insert(l.Kind);
  }
  return {kinds.begin(), kinds.end()};
}

std::vector<std::string> ManifestPermissionList(const appdef::AppDef& def) {
  std::vector<std::string> perms = appbinding::DerivedCapabilities(def.Meta.Permissions);
  if (!def.Events.empty() && std::find(perms.begin(), perms.end(), kAppEmitCapability) == perms.end()) {
    perms.emplace_back(kAppEmitCapability);
  }
  return perms;
}

std::string generateMainGo(const appdef::AppDef& def, std::string_view appdef_hash) {
  std::string out;
  out += "// main.gen.go \u2014 Code generated from appdef. DO NOT EDIT.\n";
  out += fmt::format("// @generated-hash: {}\n", appdef_hash);
  out += "package main\n\nimport (\n\t";
  if (!def.Listens.empty())
    out += "\t\"encoding/json\"\n\n";
  else
    out += "\n";
  out += fmt::format("\t{}\n)\n\n", SDKImport());
  out += "func init() {\n\tsdk.Register(&sdk.Plugin{\n\t\tManifest: sdk.Manifest{\n";
  out += fmt::format("\t\t\tID:          {},\n", GoQuote(def.Meta.ID));
  out += fmt::format("\t\t\tName:        {},\n", GoQuote(def.Meta.Name));
  out += fmt::format("\t\t\tVersion:     {},\n",
                     GoQuote(def.Meta.Version.empty() ? std::string(kDefaultAppVersion) : def.Meta.Version));
  out += fmt::format("\t\t\tPermissions: {},\n", StringList(ManifestPermissionList(def)));
  std::vector<std::string> callables, entrypoints;
  for (const auto& c : def.Callables) callables.push_back(CallableLiteral(def, c));
  for (const auto& e : def.Entrypoints) {
    entrypoints.push_back(fmt::format("{{Kind: {}, ID: {}, Title: {}, Route: {}}}", GoQuote(e.Kind), GoQuote(e.ID),
                                      GoQuote(e.Title), GoQuote(e.Route)));
  }
  out += "\t\t\tCallables: []sdk.Callable{" + LiteralList(callables) + "},\n";
  out += "\t\t\tEntrypoints: []sdk.Entrypoint{" + LiteralList(entrypoints) + "},\n";
  out += "\t\t},\n";

  std::vector<std::string> load;
  for (const auto& c : def.Callables) {
    load.push_back(fmt::format("ctx.{}({}, {})", c.Streaming ? "RegisterCallableStream" : "RegisterCallable",
                               GoQuote(c.ID), CallableIDToHandlerName(c.ID)));
  }
  const auto& catalog = appbinding::Tables().EventCatalog;
  for (const auto& l : def.Listens) {
    auto it = catalog.find(l.Kind);
    if (it == catalog.end()) continue;
    const std::string payload = it->second.PayloadType != nullptr ? it->second.PayloadType->name : "struct{}";
    load.push_back(
        fmt::format("ctx.RegisterEventListener({}, func(payload json.RawMessage) error {{\n"
                    "\t\t\t\tvar ev {}\n"
                    "\t\t\t\tif err := json.Unmarshal(payload, &ev); err != nil {{\n"
                    "\t\t\t\t\treturn err\n"
                    "\t\t\t\t}}\n"
                    "\t\t\t\treturn On{}(ev)\n"
                    "\t\t\t}})",
                    GoQuote(l.Kind), payload, EventIDToGoFuncName(l.Kind)));
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "\n\t\t\t" : "") + v[i];
    return s;
  };
  out += "\t\tOnLoad: func(ctx sdk.Context) error {\n\t\t\t" + join(load) + "\n\t\t\treturn nil\n\t\t},\n";
  std::vector<std::string> unload;
  for (const auto& c : def.Callables) unload.push_back(fmt::format("ctx.UnregisterCallable({})", GoQuote(c.ID)));
  out += "\t\tOnUnload: func(ctx sdk.Context) error {\n\t\t\t" + join(unload) + "\n\t\t\treturn nil\n\t\t},\n";
  out += "\t})\n}\n";

  if (!def.Events.empty()) {
    out += "\n";
    for (const auto& e : def.Events) {
      const std::string name = "Emit" + EventIDToGoFuncName(e.ID);
      out += "\n";
      out += fmt::format("// {} publishes the app-declared event {}.\n", name, GoQuote(e.ID));
      out += "// It is the generated wrapper over sdk.EmitEvent; the host validates the\n";
      out += "// event against the app manifest before broadcasting it.\n";
      if (HasPayload(e.Payload)) {
        out += fmt::format("func {}(payload {}) error {{\n\treturn sdk.EmitEvent({}, payload)\n}}\n", name,
                           GoTypeOfRef(e.Payload), GoQuote(e.ID));
      } else {
        out += fmt::format("func {}(payload struct{{}}) error {{\n\treturn sdk.EmitEvent({}, nil)\n}}\n", name,
                           GoQuote(e.ID));
      }
    }
  }
  return out;
}

std::string generateMainRunGo() {
  return fmt::format(
      "// main_run.gen.go \u2014 Code generated from appdef. DO NOT EDIT.\n"
      "// The child-process entry of the development transport, built only without\n"
      "// cgo (the release shared-library build supplies its own entry). It starts\n"
      "// the plug-in's HTTP listener, the back end of the page's data path through\n"
      "// the gateway, beside the frame protocol on standard input and output.\n"
      "\n"
      "//go:build !cgo\n"
      "\n"
      "package main\n"
      "\n"
      "import sdk \"{}\"\n"
      "\n"
      "func main() {{\n"
      "\t// The direct HTTP data path serves static files, POST /invoke/{{id}} and\n"
      "\t// GET /events (server-sent events) from one origin, without cross-origin\n"
      "\t// headers; server.gen.go fills the handler table during init. The bound\n"
      "\t// address goes to the log stream and to the load response for the host.\n"
      "\tif srv, err := sdk.ServeHTTP(\"127.0.0.1:0\"); err != nil {{\n"
      "\t\tsdk.Log(sdk.LogLevelError, \"serve http: %v\", err)\n"
      "\t}} else {{\n"
      "\t\tsdk.Log(sdk.LogLevelInfo, \"http listener on %s\", srv.Addr())\n"
      "\t}}\n"
      "\tsdk.RunProcess()\n"
      "}}\n",
      sdk::kSDKModulePath);
}

std::string generateServerGenGo(const appdef::AppDef& def) {
  std::string body;
  for (const auto& c : def.Callables) {
    if (c.Expose == "agent") continue;
    const std::string handler = CallableIDToHandlerName(c.ID);
    if (c.Streaming) {
      body += fmt::format("\t// {} (streaming): HTTP invoke is unary \u2014 intermediate chunks are not\n", c.ID);
      body += "\t// relayed over POST /invoke; model stream progress with events over SSE.\n";
    }
    body += fmt::format("\tsdk.RegisterHTTPHandler({}, func(payload json.RawMessage) (any, error) {{\n", GoQuote(c.ID));
    if (c.Streaming) {
      body += fmt::format(
          "\t\tresp, err := {}(sdk.Request{{Payload: payload}}, func(sdk.Response) error {{ return nil }})\n", handler);
    } else {
      body += fmt::format("\t\tresp, err := {}(sdk.Request{{Payload: payload}})\n", handler);
    }
    body += "\t\tif err != nil {\n\t\t\treturn nil, err\n\t\t}\n\t\treturn resp.Payload, nil\n\t})\n";
  }
  std::string out =
      "// server.gen.go \u2014 Code generated from appdef. DO NOT EDIT.\n"
      "// HTTP route registrations of the page's direct data path: one\n"
      "// sdk.RegisterHTTPHandler per callable exposed to the page (\"frontend\" or\n"
      "// \"both\"). The SDK owns the listener and the routes (sdk.ServeHTTP: POST\n"
      "// /invoke/{id}, GET /events as server-sent events, static files); this file\n"
      "// only fills the dispatch table. Callables exposed to \"agent\" serve agents\n"
      "// only and are not served over HTTP.\n"
      "package main\n\n";
  if (!body.empty()) out += fmt::format("import (\n\t\"encoding/json\"\n\n\t{}\n)\n\n", SDKImport());
  out += "func init() {\n";
  out += body.empty() ? "\t// No frontend-exposed callables declared in .appdef.\n" : body;
  out += "}\n";
  return out;
}

}  // namespace quillnest::codegen::generate
