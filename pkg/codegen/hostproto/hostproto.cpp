// Host wire type extraction and the host protocol file.
#include "pkg/codegen/hostproto/hostproto.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "pkg/appbinding/registry.h"
#include "pkg/appbinding/routes.h"
#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/internal/gofmt.h"
#include "pkg/codegen/internal/lines.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "pkg/domain/gen/catalogue.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/describe.h"

namespace quillnest::codegen::hostproto {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace fs = std::filesystem;
using zs::Kind;

namespace {

// The components whose named records a plug-in may see re-declared: the
// domain catalogue's generated records, the domain package's own and the
// plug-in binding records.
const std::set<std::string, std::less<>>& HostProtocolPackages() {
  static const std::set<std::string, std::less<>> kPackages = {"gen", "domain", "appbinding"};
  return kPackages;
}

const std::map<std::string, std::string, std::less<>>& Initialisms() {
  static const std::map<std::string, std::string, std::less<>> kTable = {{"llm", "LLM"}};
  return kTable;
}

// Record name to catalogue schema id; the catalogue is registered first.
const std::map<std::string, std::uint64_t>& CatalogueIDsByName() {
  static const std::map<std::string, std::uint64_t> kIDs = [] {
    std::map<std::string, std::uint64_t> m;
    domain::SchemaNameTable::Get().Walk([&](std::uint64_t id, std::string_view name) { m.emplace(name, id); });
    return m;
  }();
  return kIDs;
}

std::string Printed(const zs::NativeType* t) {
  if (t == nullptr) return "<nil>";
  return t->written_name.empty() ? t->name : t->written_name;
}

// The Go name of a scalar kind; the underlying basic type is written for a
// named scalar too, since the plug-in has no declaration of the name.
std::string_view BasicName(Kind k) {
  // The scalar kinds from bool to string carry their Go names.
  return k >= Kind::kBool && k <= Kind::kString ? zarvo::schema::KindName(k) : std::string_view();
}

bool IsHostRecord(const zs::NativeType* t) { return HostProtocolPackages().contains(t->component); }

}  // namespace

HostProtoEmitter::HostProtoEmitter() : schema_ids_(&CatalogueIDsByName()) {}

zb::Result<std::string> HostProtoEmitter::renderType(const zs::NativeType* t) {
  if (t == nullptr) return std::string("any");
  switch (t->kind) {
    case Kind::kArray: {
      auto e = renderType(t->elem);
      if (!e) return e;
      return fmt::format("[{}]{}", t->length, *e);
    }
    case Kind::kAny: return std::string("any");
    case Kind::kError: return zb::Fail(fmt::format("non-empty interface {} is not extractable", Printed(t)));
    case Kind::kMap:
    case Kind::kOrderedMap: {
      auto k = renderType(t->key);
      if (!k) return k;
      auto v = renderType(t->elem);
      if (!v) return v;
      return fmt::format("map[{}]{}", *k, *v);
    }
    case Kind::kPointer: {
      auto e = renderType(t->elem);
      if (!e) return e;
      return "*" + *e;
    }
    case Kind::kRawJSON: uses_raw_json_ = true; return std::string("json.RawMessage");
    case Kind::kBytes: return std::string("[]byte");
    case Kind::kList: {
      if (t->elem != nullptr && t->elem->kind == Kind::kUint8) return std::string("[]byte");
      auto e = renderType(t->elem);
      if (!e) return e;
      return "[]" + *e;
    }
    case Kind::kTime: uses_time_ = true; return std::string("time.Time");
    case Kind::kRecord:
      if (!IsHostRecord(t)) {
        return zb::Fail(fmt::format("foreign named type {} is outside the host protocol packages", Printed(t)));
      }
      return t->name;
    case Kind::kFunc:
    case Kind::kInvalid: return zb::Fail(fmt::format("unnamed type {} is not extractable", Printed(t)));
    default: return std::string(BasicName(t->kind));
  }
}

zb::Status HostProtoEmitter::walk(const zs::NativeType* t, std::set<std::string>& visited) {
  while (t != nullptr && t->kind == Kind::kPointer) t = t->elem;
  if (t == nullptr) return {};
  switch (t->kind) {
    case Kind::kList:
    case Kind::kArray: return walk(t->elem, visited);
    case Kind::kMap:
    case Kind::kOrderedMap: {
      if (auto k = walk(t->key, visited); !k) return k;
      return walk(t->elem, visited);
    }
    case Kind::kAny: return {};
    case Kind::kError: return zb::Fail(fmt::format("non-empty interface {} is not extractable", Printed(t)));
    case Kind::kTime: uses_time_ = true; return {};
    case Kind::kFunc:
    case Kind::kInvalid: return zb::Fail(fmt::format("unnamed non-struct type {} is not extractable", Printed(t)));
    case Kind::kRecord: break;
    default: return {};
  }
  if (!IsHostRecord(t)) {
    return zb::Fail(fmt::format("foreign named type {} is outside the host protocol packages", Printed(t)));
  }
  if (auto it = origin_.find(t->name); it != origin_.end()) {
    if (it->second != t->component) {
      return zb::Fail(
          fmt::format("type name collision: {} exported by both {} and {}", t->name, it->second, t->component));
    }
  } else {
    origin_.emplace(t->name, t->component);
  }
  if (!visited.insert(t->name).second) return {};
  std::string decl = fmt::format("type {} struct {{\n", t->name);
  for (const zs::NativeField& f : t->Fields()) {
    if (!f.exported) continue;
    auto go = renderType(f.type);
    if (!go) return zb::Fail(zb::Wrapf(go.error(), "field {}: {}", f.name, go.error().Text()));
    if (f.tag.empty()) {
      decl += fmt::format("\t{}\v{}\n", f.name, *go);
    } else {
      decl += fmt::format("\t{}\v{}\v`{}`\n", f.name, *go, f.tag);
    }
  }
  decl += "}\n";
  decls_[t->name] = std::move(decl);
  for (const zs::NativeField& f : t->Fields()) {
    if (!f.exported) continue;
    if (auto w = walk(f.type, visited); !w)
      return zb::Fail(zb::Wrapf(w.error(), "field {}: {}", f.name, w.error().Text()));
  }
  return {};
}

zb::Result<HostCallSpec> SpecFromSchema(const std::string& call_id, const std::string& target,
                                        const std::string& service, bool streaming, std::uint64_t req_id,
                                        std::uint64_t final_id, std::uint64_t /*chunk_id*/) {
  (void)domain::SchemaTypeTable::Get();  // registers the catalogue's records by id
  HostCallSpec spec;
  spec.CallID = call_id;
  spec.TargetCallID = target.empty() ? call_id : target;
  spec.Service = service;
  spec.Streaming = streaming;
  if (req_id != 0) {
    spec.ReqType = zs::StructTypeByID(req_id);
    if (spec.ReqType == nullptr) {
      return zb::Fail(
          fmt::format("request schema ID {} (callID {}) not found in the host registry", req_id, zb::Quote(call_id)));
    }
  }
  if (final_id != 0) {
    spec.RespType = zs::StructTypeByID(final_id);
    if (spec.RespType == nullptr) {
      return zb::Fail(fmt::format("response schema ID {} (callID {}) not found in the host registry", final_id,
                                  zb::Quote(call_id)));
    }
  }
  return spec;
}

HostCallSpec SpecFromSDKCall(const std::string& call_id, const zs::NativeType* req, const zs::NativeType* resp,
                             const std::string& note, const std::string& chunk_kind) {
  HostCallSpec spec;
  spec.CallID = call_id;
  const auto& targets = appbinding::Tables().hostCallTargets;
  auto it = targets.find(call_id);
  spec.TargetCallID = it != targets.end() && !it->second.empty() ? it->second : call_id;
  appbinding::StreamRoute route;
  spec.Streaming = appbinding::LookupStreamRoute(call_id, route);
  spec.ReqType = req;
  spec.RespType = resp;
  spec.Note = note;
  spec.StreamChunkKind = chunk_kind;
  return spec;
}

bool fileHasMarker(const std::string& dir, std::string_view name, std::string_view marker) {
  auto text = internal::ReadFile((fs::path(dir) / std::string(name)).string());
  return text && text->find(marker) != std::string::npos;
}

std::string goPackageName(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) && it->path().extension() == ".go") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    auto text = internal::ReadFile(f.string());
    if (!text) continue;
    for (const std::string& line : internal::SplitLines(*text)) {
      const std::string_view t = internal::TrimSpace(line);
      if (!t.starts_with("package ")) continue;
      const std::string_view name = internal::TrimSpace(t.substr(8));
      if (!name.empty()) return std::string(name);
      break;
    }
  }
  return "main";
}

std::string callIDToFuncName(std::string_view call_id) {
  std::string out;
  std::size_t start = 0;
  while (start <= call_id.size()) {
    std::size_t end = call_id.find_first_of("._-", start);
    if (end == std::string_view::npos) end = call_id.size();
    const std::string_view part = call_id.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (auto it = Initialisms().find(part); it != Initialisms().end()) {
      out += it->second;
      continue;
    }
    std::string p(part);
    if (p[0] >= 'a' && p[0] <= 'z') p[0] = static_cast<char>(p[0] - 'a' + 'A');
    out += p;
  }
  return out;
}

namespace {

struct Callers {
  std::string text;
  bool written = false;
};

std::string DecodingTail(const std::string& resp, const std::string& message) {
  return fmt::format(
      "\tif err != nil {{\n\t\treturn {0}{{}}, err\n\t}}\n\tvar resp {0}\n"
      "\tif err := json.Unmarshal(raw, &resp); err != nil {{\n\t\treturn {0}{{}}, fmt.Errorf({1}, err)\n\t}}\n"
      "\treturn resp, nil\n}}\n\n",
      resp, zb::Quote(message));
}

Callers renderHostCallers(const HostCallSpec& c) {
  const std::string f = callIDToFuncName(c.CallID);
  const std::string q = zb::Quote(c.CallID);
  if (c.BundleCall) {
    return {fmt::format("// Call{0} invokes the bundle callable {1} (cross-plugin call routed by the\n"
                        "// host bridge to the target plugin's process). Request and response are\n"
                        "// opaque JSON; the target plugin owns their schema.\n"
                        "func Call{0}(host sdk.Host, req json.RawMessage) ([]byte, error) {{\n"
                        "\treturn host.Invoke({2}, req)\n}}\n\n",
                        f, c.CallID, q),
            true};
  }
  if (c.ReqType != nullptr && c.ReqType->kind != Kind::kRecord) return {};
  const bool has_req = c.ReqType != nullptr;
  const bool has_resp = c.RespType != nullptr;
  const std::string req = has_req ? c.ReqType->name : "";
  const std::string resp = has_resp ? c.RespType->name : "";
  std::string out = fmt::format("// Call{} invokes the host callable {} (backing {}, capability {}).", f, c.CallID,
                                c.TargetCallID, appbinding::HostCallCapability(c.CallID));
  if (!c.Note.empty()) out += "\n// " + c.Note;
  out += "\n";
  const std::string unary_msg = c.CallID + ": decode response: %w";
  if (has_req && has_resp) {
    out += fmt::format("func Call{}(host sdk.Host, req {}) ({}, error) {{\n\traw, err := host.Invoke({}, req)\n", f,
                       req, resp, q);
    out += DecodingTail(resp, unary_msg);
  } else if (has_req) {
    out += fmt::format("func Call{}(host sdk.Host, req {}) ([]byte, error) {{\n\treturn host.Invoke({}, req)\n}}\n\n",
                       f, req, q);
  } else if (has_resp) {
    out += fmt::format("func Call{}(host sdk.Host) ({}, error) {{\n\traw, err := host.Invoke({}, nil)\n", f, resp, q);
    out += DecodingTail(resp, unary_msg);
  } else {
    out += fmt::format("func Call{}(host sdk.Host) ([]byte, error) {{\n\treturn host.Invoke({}, nil)\n}}\n\n", f, q);
  }
  if (c.Streaming && c.StreamChunkKind == "LLMChunk" && has_resp) {
    out += fmt::format(
        "// Stream{0} streams the host callable {1}: chunks flow to onChunk in\n"
        "// arrival order decoded as sdk.LLMChunk (via sdk.ForwardLLMChunks), the\n"
        "// return value is the same aggregated terminal as the unary form.\n"
        "// Transports without streaming degrade to zero chunks plus the terminal.\n",
        f, c.CallID);
    if (has_req) {
      out += fmt::format(
          "func Stream{0}(host sdk.Host, req {1}, onChunk func(sdk.LLMChunk) error) ({2}, error) {{\n"
          "\treturn Stream{0}Ctx(context.Background(), host, req, onChunk)\n}}\n\n",
          f, req, resp);
    } else {
      out += fmt::format(
          "func Stream{0}(host sdk.Host, onChunk func(sdk.LLMChunk) error) ({1}, error) {{\n"
          "\treturn Stream{0}Ctx(context.Background(), host, onChunk)\n}}\n\n",
          f, resp);
    }
    out += fmt::format(
        "// Stream{0}Ctx is Stream{0} with a cancellation root: ctx expiry aborts the\n"
        "// stream and (on transports implementing sdk.CanceledHost) asks the host to\n"
        "// abort its upstream dispatch. Other transports keep waiting until the\n"
        "// terminal arrives.\n",
        f);
    if (has_req) {
      out += fmt::format(
          "func Stream{}Ctx(ctx context.Context, host sdk.Host, req {}, onChunk func(sdk.LLMChunk) error) ({}, error) "
          "{{\n",
          f, req, resp);
    } else {
      out += fmt::format(
          "func Stream{}Ctx(ctx context.Context, host sdk.Host, onChunk func(sdk.LLMChunk) error) ({}, error) {{\n", f,
          resp);
    }
    const std::string payload = has_req ? "req" : "nil";
    out += fmt::format(
        "\tvar raw []byte\n\tvar err error\n\tif ch, ok := host.(sdk.CanceledHost); ok {{\n"
        "\t\traw, err = ch.InvokeStreamCtx(ctx, {0}, {1}, sdk.ForwardLLMChunks(onChunk))\n"
        "\t}} else {{\n"
        "\t\traw, err = host.InvokeStream({0}, {1}, sdk.ForwardLLMChunks(onChunk))\n\t}}\n",
        q, payload);
    out += DecodingTail(resp, c.CallID + ": decode terminal: %w");
  } else if (c.Streaming) {
    out += fmt::format(
        "// Stream{} streams the host callable {}: onChunk receives each\n"
        "// chunk's raw wire bytes (the generic {{\"kind\", \"data\"}} envelope \u2014 decode\n"
        "// your domain chunk from data); the return value is the same terminal as\n"
        "// the unary form. Transports without streaming degrade to zero chunks\n"
        "// plus the terminal.\n",
        f, c.CallID);
    if (has_req) {
      out += fmt::format(
          "func Stream{}(host sdk.Host, req {}, onChunk func([]byte) error) ([]byte, error) {{\n"
          "\treturn host.InvokeStream({}, req, onChunk)\n}}\n\n",
          f, req, q);
    } else {
      out += fmt::format(
          "func Stream{}(host sdk.Host, onChunk func([]byte) error) ([]byte, error) {{\n"
          "\treturn host.InvokeStream({}, nil, onChunk)\n}}\n\n",
          f, q);
    }
  }
  return {out, true};
}

std::string TypeName(const zs::NativeType* t) { return t == nullptr ? std::string() : t->name; }

}  // namespace

zb::Result<std::string> EmitHostProtocolGo(std::string_view package, const std::map<std::string, HostCallSpec>& calls,
                                           const std::vector<appbinding::HostEvent>& listens) {
  HostProtoEmitter em;
  std::set<std::string> visited;
  for (const auto& [id, c] : calls) {
    for (const zs::NativeType* t : {c.ReqType, c.RespType}) {
      if (t == nullptr) continue;
      if (auto w = em.walk(t, visited); !w) {
        return zb::Fail(
            zb::Wrapf(w.error(), "host protocol: {} (callID {}): {}", TypeName(t), zb::Quote(id), w.error().Text()));
      }
    }
  }
  for (const auto& ev : listens) {
    if (ev.PayloadType == nullptr) continue;
    if (auto w = em.walk(ev.PayloadType, visited); !w) {
      return zb::Fail(zb::Wrapf(w.error(), "host protocol: {} (listen {}): {}", TypeName(ev.PayloadType),
                                zb::Quote(ev.Kind), w.error().Text()));
    }
  }

  std::string out;
  out += std::string("// ") + std::string(kHostProtoMarker) + ". DO NOT EDIT.\n";
  out += "// Host wire types and typed callers for the callIDs declared in\n";
  out += "// .appdef `permissions:`. Regenerate with appmanager.dev_generate.\n";
  if (!calls.empty()) {
    out += "//\n// Covered host calls:\n";
    for (const auto& [id, c] : calls) {
      out += fmt::format("//   {} -> {}", id, c.TargetCallID);
      if (c.ReqType != nullptr) out += "  req " + c.ReqType->name;
      out += c.RespType != nullptr ? "  resp " + c.RespType->name : std::string("  resp opaque");
      if (c.Streaming) out += "  (streaming)";
      out += "\n";
    }
  }
  if (!listens.empty()) {
    out += "//\n// Listened host events (listen <kind> {}): payload types below; OnXxx\n";
    out += "// handlers live in handlers.go and are dispatched by the pluginhost.\n";
    for (const auto& ev : listens) {
      out += fmt::format("//   {}  payload {}\n", ev.Kind, ev.PayloadType != nullptr ? ev.PayloadType->name : "opaque");
    }
  }
  if (calls.empty() && listens.empty()) {
    out += "//\n// No host capabilities declared; this file is intentionally empty.\n";
  }
  out += fmt::format("\npackage {}\n\n", package.empty() ? std::string_view("main") : package);

  std::string callers;
  bool any_written = false, any_bundle = false, any_resp = false, any_llm_stream = false;
  for (const auto& [id, c] : calls) {
    Callers r = renderHostCallers(c);
    if (!r.written) continue;
    any_written = true;
    any_bundle = any_bundle || c.BundleCall;
    any_resp = any_resp || (!c.BundleCall && c.RespType != nullptr);
    any_llm_stream =
        any_llm_stream || (!c.BundleCall && c.Streaming && c.StreamChunkKind == "LLMChunk" && c.RespType != nullptr);
    callers += r.text;
  }
  std::vector<std::string> imports;
  if (any_llm_stream) imports.emplace_back("\"context\"");
  if (any_bundle || any_resp || em.UsesRawJSON()) imports.emplace_back("\"encoding/json\"");
  if (any_resp) imports.emplace_back("\"fmt\"");
  if (any_written) imports.push_back(fmt::format("sdk \"{}\"", sdk::kSDKModulePath));
  if (em.UsesTime()) imports.emplace_back("\"time\"");
  if (!imports.empty()) {
    out += "import (\n";
    for (const auto& i : imports) out += "\t" + i + "\n";
    out += ")\n\n";
  }
  if (!em.Declarations().empty()) {
    out += "// Host schema IDs for the extracted types.\nconst (\n";
    for (const auto& [name, decl] : em.Declarations()) {
      if (auto it = em.SchemaIDs().find(name); it != em.SchemaIDs().end()) {
        out += fmt::format("\tHostSchemaID{}\vuint64\v= {}\n", name, it->second);
      }
    }
    out += ")\n\n";
    for (const auto& [name, decl] : em.Declarations()) out += decl + "\n";
  }
  out += callers;
  auto formatted = internal::FormatGeneratedGo(out);
  if (!formatted) {
    return zb::Fail(zb::Wrapf(formatted.error(), "host protocol: format emitted source: {}", formatted.error().Text()));
  }
  return *formatted;
}

zb::Result<std::string> GoRecordsFile(std::string_view package, std::string_view header,
                                      const std::vector<const zs::NativeType*>& records) {
  HostProtoEmitter em;
  std::set<std::string> visited;
  for (const zs::NativeType* t : records) {
    if (auto w = em.walk(t, visited); !w) {
      return zb::Fail(zb::Wrapf(w.error(), "{}: {}", TypeName(t), w.error().Text()));
    }
  }
  std::string out = fmt::format("{}package {}\n\n", header, package);
  std::vector<std::string> imports;
  if (em.UsesRawJSON()) imports.emplace_back("\"encoding/json\"");
  if (em.UsesTime()) imports.emplace_back("\"time\"");
  if (!imports.empty()) {
    out += "import (\n";
    for (const auto& i : imports) out += "\t" + i + "\n";
    out += ")\n\n";
  }
  for (const auto& [name, decl] : em.Declarations()) out += decl + "\n";
  return internal::FormatGeneratedGo(out);
}

}  // namespace quillnest::codegen::hostproto
