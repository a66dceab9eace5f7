// Handler stubs and the append-only merge of handlers.go.
#include "pkg/codegen/generate/handlers.h"

#include <fmt/format.h>

#include "pkg/appbinding/catalogue.h"
#include "pkg/appdef/text.h"
#include "pkg/codegen/client_ts.h"
#include "pkg/codegen/generate/program.h"
#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/schemas_go.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"

namespace quillnest::codegen::generate {

namespace zb = zarvo::base;

namespace {

// ASCII only and independent of the locale; a function name being scanned ends at the first other
// byte.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into def.Structs, so it is valid only while def lives unchanged. Null means
// the name is no struct, for instance a scalar or an alias.
const zarvo::schema::ObjectDesc* FindStruct(const appdef::AppDef& def, std::string_view name) {
  for (const auto& s : def.Structs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The first alias of that name decides. An alias Tags with target array<string> gives true; one
// with target string gives false.
bool IsCompositeAlias(const appdef::AppDef& def, std::string_view name) {
  for (const auto& a : def.TypeAliases) {
    if (a.Name != name) continue;
    const std::string_view t = appdef::text::Trim(a.Target);
    return t.starts_with("array<") || t.starts_with("map<");
  }
  return false;
}

bool NoType(std::string_view ref) {
  const std::string_view t = appdef::text::Trim(ref);
  return t.empty() || t == "void";
}

// When echoes is set, expr reads a Go variable named payload, so the stub around it has to declare
// and fill that variable.
struct ResponseExpr {
  std::string expr;
  bool echoes = false;
};

// Picks a Go expression that compiles for the response type: nil for none, a struct literal for a
// struct, T{} for an array or map alias, *new(T) for the rest. If request and response both have a
// field title of equal type and optionality, the literal copies it from payload; fields without
// such a partner are left out and so stay zero.
ResponseExpr ResponseStubExpr(const appdef::AppDef& def, const appdef::CallableDecl& c) {
  if (NoType(c.Response)) return {"nil", false};
  const std::string resp(appdef::text::Trim(c.Response));
  if (const auto* rs = FindStruct(def, resp)) {
    const auto* req = NoType(c.Request) ? nullptr : FindStruct(def, appdef::text::Trim(c.Request));
    std::vector<std::string> entries;
    std::set<std::string> seen;
    for (const auto& f : rs->fields) {
      const std::string go = exportGoName(f.name);
      // Two field names can map to one Go name, and Go rejects a struct literal that sets a field
      // twice, so only the first is considered.
      if (!seen.insert(go).second) continue;
      if (req == nullptr) continue;
      for (const auto& rf : req->fields) {
        // Name alone is not enough: assigning between different Go types would break the build of
        // the stub, so type and optionality must agree too.
        if (rf.name == f.name && rf.optional == f.optional && rf.type.String() == f.type.String()) {
          entries.push_back(go + ": payload." + go);
          break;
        }
      }
    }
    if (entries.empty()) return {resp + "{}", false};
    std::string expr = resp + "{\n\t\t";
    for (std::size_t i = 0; i < entries.size(); ++i) expr += (i ? ",\n\t\t" : "") + entries[i];
    // Go requires the comma after the last entry because the closing brace stands on its own line.
    return {expr + ",\n\t}", true};
  }
  if (IsCompositeAlias(def, resp)) return {resp + "{}", false};
  // Dereferencing new(T) yields the zero value of whatever T is, including scalars, for which T{}
  // would not compile: *new(string) is "".
  return {"*new(" + GoTypeOfRef(resp) + ")", false};
}

// One statement per Watch entry that names an event declared in def; other entries are passed
// over. The first line of each statement has no tab because generateCallableStub adds it, while
// the inner lines carry their own.
std::vector<std::string> MutateEmitStmts(const appdef::AppDef& def, const appdef::CallableDecl& c) {
  std::vector<std::string> out;
  if (c.Effect != "mutate") return out;
  for (const auto& w : c.Watch) {
    for (const auto& e : def.Events) {
      if (e.ID != w) continue;
      out.push_back(fmt::format(
          "if err := sdk.EmitEvent({}, nil); err != nil {{\n\t\treturn sdk.Response{{}}, err\n\t}}", GoQuote(w)));
      break;
    }
  }
  return out;
}

}  // namespace

// Works line by line on trimmed text, not on Go syntax. "func handleSave(req" gives handleSave; a
// method such as "func (s T) handleSave(" gives an empty name and is skipped, as is any function
// without one of the two prefixes.
std::set<std::string> parseExistingFunctions(std::string_view text) {
  std::set<std::string> out;
  std::size_t start = 0;
  // A last line without a newline sets start to size + 1, which ends the loop; with < instead,
  // nothing would change but the pass over an empty last line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = appdef::text::Trim(text.substr(start, nl - start));
    start = nl + 1;
    // The size test has to come before line[4] is read. Requiring a space there rules out words
    // that merely begin with func.
    if (!line.starts_with("func") || line.size() < 5 || !IsSpace(line[4])) continue;
    std::size_t i = 4;
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t name_start = i;
    while (i < line.size() && IsWordChar(line[i])) ++i;
    const std::string_view name = line.substr(name_start, i - name_start);
    const bool handler = name.size() > 6 && name.starts_with("handle");
    const bool listener = name.size() > 2 && name.starts_with("On");
    if (!handler && !listener) continue;
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i < line.size() && line[i] == '(') out.emplace(name);
  }
  return out;
}

// Go refuses unused variables and imports, so the payload is decoded only when the response echoes
// it, and the returned flag tells mergeHandlers whether encoding/json is needed.
CallableStub generateCallableStub(const appdef::AppDef& def, const appdef::CallableDecl& c) {
  const std::string name = CallableIDToHandlerName(c.ID);
  const ResponseExpr resp = ResponseStubExpr(def, c);
  const std::vector<std::string> emits = MutateEmitStmts(def, c);
  std::string out;
  if (c.Streaming) {
    out += fmt::format(
        "// TODO(agent): implement {} (streaming: call emit per intermediate chunk, then return the terminal)\n", c.ID);
    out += fmt::format("func {}(req sdk.Request, emit func(sdk.Response) error) (sdk.Response, error) {{\n", name);
  } else {
    out += fmt::format("// TODO(agent): implement {}\n", c.ID);
    out += fmt::format("func {}(req sdk.Request) (sdk.Response, error) {{\n", name);
  }
  if (resp.echoes) {
    const std::string req_type = NoType(c.Request) ? "struct{}" : std::string(appdef::text::Trim(c.Request));
    out += fmt::format(
        "\tvar payload {}\n\tif err := json.Unmarshal(req.Payload, &payload); err != nil {{\n\t\treturn "
        "sdk.Response{{}}, "
        "err\n\t}}\n",
        req_type);
  }
  // The events come after the decoding, so a payload that fails to decode returns its error before
  // any event is emitted.
  for (const auto& s : emits) out += "\t" + s + "\n";
  if (resp.echoes) {
    out += "\t// Stub: echoes same-named request fields; all other response fields are zero values.\n";
  } else if (!emits.empty()) {
    out += "\t// Stub: emits the watched event(s) above with nil payloads \u2014 build real payloads.\n";
  } else {
    out += "\t// Stub: zero-value response.\n";
  }
  out += fmt::format("\treturn sdk.Response{{Payload: {}}}, nil\n}}\n", resp.expr);
  return {out, resp.echoes};
}

// Searches the text rather than parsing it: an existing mention wins, then the first import group,
// then the single SDK import. A file with none of these comes back unchanged.
std::string ensureHandlersJSONImport(std::string text) {
  if (text.find("\"encoding/json\"") != std::string::npos) return text;
  if (const std::size_t at = text.find("import (\n"); at != std::string::npos) {
    // 9 is the length of "import (" plus its newline, so the new line becomes the first entry of
    // the group.
    text.insert(at + 9, "\t\"encoding/json\"\n");
    return text;
  }
  const std::string single = fmt::format("import sdk \"{}\"", sdk::kSDKModulePath);
  if (const std::size_t at = text.find(single); at != std::string::npos) {
    text.replace(at, single.size(), fmt::format("import (\n\t\"encoding/json\"\n\n\t{}\n)", SDKImport()));
  }
  return text;
}

// Returns the new text and leaves writing to the caller. The link check comes first, before the
// file is read.
zb::Result<std::string> mergeHandlers(const std::string& path, const appdef::AppDef& def) {
  if (internal::IsSymlink(path)) {
    return zb::Fail(fmt::format("refusing to write through symbolic link {}", path));
  }
  std::string text;
  if (auto read = internal::ReadFile(path)) {
    // Only a missing file may go on with empty text. Treating another read error the same way
    // would produce a fresh file that lacks the functions already written.
    text = std::move(*read);
  } else if (!internal::NotFound(read.error())) {
    return zb::Fail(zb::Error(fmt::format("open {}: {}", path, read.error().Text())));
  }
  const std::set<std::string> existing = parseExistingFunctions(text);
  std::vector<std::string> stubs;
  bool any_json = false;
  bool any_callable = false;
  for (const auto& c : def.Callables) {
    if (existing.contains(CallableIDToHandlerName(c.ID))) continue;
    CallableStub s = generateCallableStub(def, c);
    any_json = any_json || s.uses_json;
    any_callable = true;
    stubs.push_back(std::move(s.text));
  }
  const auto& catalog = appbinding::Tables().EventCatalog;
  for (const auto& l : def.Listens) {
    auto it = catalog.find(l.Kind);
    // A kind that the host's catalogue does not know gets no stub, since its payload type and note
    // come from there.
    if (it == catalog.end()) continue;
    const std::string name = "On" + EventIDToGoFuncName(l.Kind);
    if (existing.contains(name)) continue;
    const std::string payload = it->second.PayloadType != nullptr ? it->second.PayloadType->name : "struct{}";
    stubs.push_back(
        fmt::format("// TODO(agent): implement {} \u2014 host event {} ({}). Stub: no-op.\nfunc {}(ev {}) error "
                    "{{\n\treturn nil\n}}\n",
                    name, l.Kind, it->second.Note, name, payload));
  }
  // Each stub ends in a newline, so one more between two of them makes an empty line.
  auto join = [&] {
    std::string s;
    for (std::size_t i = 0; i < stubs.size(); ++i) s += (i ? "\n" : "") + stubs[i];
    return s;
  };
  if (!text.empty()) {
    // With nothing to add, the text goes back as it was read, without even an import edit.
    if (stubs.empty()) return text;
    if (any_json) text = ensureHandlersJSONImport(std::move(text));
    // Either way exactly one more empty line separates the old text from the first stub.
    text += text.ends_with('\n') ? "\n" : "\n\n";
    return text + join();
  }
  std::string out =
      "// handlers.go \u2014 created by generator; agent-owned afterwards.\n"
      "// New callables get stubs appended by regenerate; existing functions are never overwritten.\n"
      "// Stubs compile and run: zero-value/echo responses, no not-implemented placeholders.\n"
      "package main\n\nimport (\n";
  // Each import is written only if some stub uses it, as Go rejects unused ones. With listener
  // stubs alone the group stays empty, which Go accepts.
  if (any_json) out += "\t\"encoding/json\"\n\n";
  if (any_callable) out += "\t" + SDKImport() + "\n";
  out += ")\n\n";
  return out + join();
}

std::vector<std::string> OrphanHandlerWarnings(std::string_view merged, const appdef::AppDef& def) {
  std::set<std::string> expected;
  for (const auto& c : def.Callables) expected.insert(CallableIDToHandlerName(c.ID));
  // Listens count here even when the catalogue lacks their kind, so a hand-written function for
  // one is not reported as an orphan.
  for (const auto& l : def.Listens) expected.insert("On" + EventIDToGoFuncName(l.Kind));
  std::vector<std::string> out;
  for (const std::string& name : parseExistingFunctions(merged)) {
    if (expected.contains(name)) continue;
    out.push_back(fmt::format(
        "handlers.go contains {} but .appdef declares no callable for it (orphan handler): remove the function from "
        "handlers.go and re-run dev_generate \u2014 an orphan handler referencing structs that are no longer generated "
        "breaks the build with no error pointing back to the cause",
        name));
  }
  return out;
}

}  // namespace quillnest::codegen::generate
