// Bundle callers and snapshots.
#include "pkg/codegen/bundlecalls/bundlecalls.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "pkg/codegen/internal/files.h"
#include "pkg/codegen/internal/gofmt.h"
#include "pkg/codegen/schemas_go.h"
#include "pkg/codegen/sdk_workspace/sdk_workspace.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::codegen::bundlecalls {

namespace zb = zarvo::base;

namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// One resolved dependency's Go types, callers and hashed schemas.
class BundleTypeEmitter {
 public:
  BundleTypeEmitter(std::string dep_id, const BundleDep* dep)
      : dep_id_(std::move(dep_id)), dep_(dep), prefix_(camelStem(dep_id_)) {}

  zb::Status queueType(const std::string& schema) {
    if (rendered_.contains(schema)) return {};
    auto it = dep_->Descriptors.find(schema);
    if (it == dep_->Descriptors.end()) {
      return zb::Fail(fmt::format("schema {} not found in the dependency's descriptors", zb::Quote(schema)));
    }
    rendered_.insert(schema);
    hashed_.insert(schema);
    const std::string go_name = prefix_ + schema;
    std::string text = fmt::format("// {} mirrors the dependency schema {}.\ntype {} struct {{\n", go_name,
                                   zb::Quote(schema), go_name);
    for (const auto& f : it->second.Fields) {
      auto t = renderType(f.Type);
      if (!t) return zb::Fail(zb::Wrapf(t.error(), "field {}: {}", f.Name, t.error().Text()));
      text +=
          fmt::format("\t{}\v{}\v`json:\"{}{}\"`\n", exportGoName(f.Name), *t, f.Name, f.Optional ? ",omitempty" : "");
    }
    text += "}\n\n";
    types_[go_name] = std::move(text);
    return {};
  }

  zb::Result<std::string> renderType(const domain::AppTypeDescriptor& t) {
    if (t.Kind == "scalar") {
      static const std::map<std::string_view, std::string_view> kScalars = {
          {"string", "string"},       {"bool", "bool"},
          {"byte", "uint8"},          {"bytes", "[]byte"},
          {"short", "int16"},         {"ushort", "uint16"},
          {"int", "int32"},           {"uint", "uint32"},
          {"long", "int64"},          {"ulong", "uint64"},
          {"float", "float32"},       {"double", "float64"},
          {"any", "json.RawMessage"}, {"object", "json.RawMessage"}};
      auto it = kScalars.find(t.Name);
      if (it == kScalars.end()) return zb::Fail(fmt::format("unknown scalar {}", zb::Quote(t.Name)));
      if (it->second == "json.RawMessage") raw_json_ = true;
      return std::string(it->second);
    }
    if (t.Kind == "struct") {
      if (t.ClassName.empty()) return zb::Fail(std::string("struct reference without class name"));
      if (auto q = queueType(t.ClassName); !q) return zb::Fail(q.error());
      return prefix_ + t.ClassName;
    }
    if (t.Kind == "array") {
      if (!t.Element) return zb::Fail(std::string("array without element"));
      auto e = renderType(*t.Element);
      if (!e) return e;
      return "[]" + *e;
    }
    if (t.Kind == "map") {
      if (!t.Key || !t.Value) return zb::Fail(std::string("map without key/value"));
      auto k = renderType(*t.Key);
      if (!k) return k;
      auto v = renderType(*t.Value);
      if (!v) return v;
      return "map[" + *k + "]" + *v;
    }
    if (t.Kind == "enum") return std::string("string");
    return zb::Fail(fmt::format("unsupported type kind {}", zb::Quote(t.Kind)));
  }

  zb::Result<std::string> renderCaller(const std::string& call_id, const std::string& callable_id) {
    const domain::AppCallableDescriptor* callable = nullptr;
    for (const auto& c : dep_->Manifest.Callables) {
      if (c.ID == callable_id) {
        callable = &c;
        break;
      }
    }
    if (callable == nullptr) {
      return zb::Fail(
          fmt::format("bundle tool {} has no callable in the dependency's manifest", zb::Quote(callable_id)));
    }
    const std::string name = "CallBundle" + prefix_ + camelStem(callable_id);
    if (!functions_.insert(name).second) return std::string();
    auto used = [](const std::string& s) { return !s.empty() && s != "void"; };
    std::string req, resp;
    if (used(callable->RequestSchema)) {
      if (auto q = queueType(callable->RequestSchema); !q) return zb::Fail(q.error());
      req = prefix_ + callable->RequestSchema;
    }
    if (used(callable->ResponseSchema)) {
      if (auto q = queueType(callable->ResponseSchema); !q) return zb::Fail(q.error());
      resp = prefix_ + callable->ResponseSchema;
    }
    std::string out = fmt::format(
        "// {} invokes the bundle callable {} (typed re-export of the\n"
        "// dependency's registered schema; the raw-JSON caller lives in hostproto.gen.go).\n",
        name, call_id);
    const std::string q = zb::Quote(call_id);
    if (!req.empty() && !resp.empty()) {
      json_decode_ = true;
      errorf_ = true;
      out += fmt::format(
          "func {0}(host sdk.Host, req {1}) ({2}, error) {{\n\traw, err := host.Invoke({3}, req)\n"
          "\tif err != nil {{\n\t\treturn {2}{{}}, err\n\t}}\n\tvar resp {2}\n"
          "\tif err := json.Unmarshal(raw, &resp); err != nil {{\n\t\treturn {2}{{}}, fmt.Errorf({4}, err)\n"
          "\t}}\n\treturn resp, nil\n}}\n\n",
          name, req, resp, q, zb::Quote(call_id + ": decode response: %w"));
    } else if (!req.empty()) {
      out += fmt::format("func {}(host sdk.Host, req {}) ([]byte, error) {{\n\treturn host.Invoke({}, req)\n}}\n\n",
                         name, req, q);
    } else {
      out += fmt::format("func {}(host sdk.Host) ([]byte, error) {{\n\treturn host.Invoke({}, nil)\n}}\n\n", name, q);
    }
    return out;
  }

  const std::string& dep_id() const { return dep_id_; }
  const BundleDep* dep() const { return dep_; }
  const std::set<std::string>& hashed() const { return hashed_; }
  const std::map<std::string, std::string>& types() const { return types_; }
  bool raw_json() const { return raw_json_; }
  bool json_decode() const { return json_decode_; }
  bool errorf() const { return errorf_; }

 private:
  std::string dep_id_;
  const BundleDep* dep_;
  std::string prefix_;
  std::map<std::string, std::string> types_;  // Go type name to its text
  std::set<std::string> rendered_;
  std::set<std::string> functions_;
  std::set<std::string> hashed_;
  bool raw_json_ = false;
  bool json_decode_ = false;
  bool errorf_ = false;
};

std::string SchemaHashFor(const std::string& schema, const BundleDep& dep) {
  for (const auto& ref : dep.Manifest.Schemas) {
    if (ref.Name == schema && !ref.Hash.empty()) return ref.Hash;
  }
  auto it = dep.Descriptors.find(schema);
  if (it == dep.Descriptors.end()) return {};
  auto json = zarvo::transport::MarshalJSON(it->second);
  if (!json) return {};
  return internal::Sha256Hex(*json);
}

}  // namespace

std::string bundleSlugify(std::string_view title) {
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(title[i]);
    if (c >= 0x80) {
      // One hyphen per non-ASCII character: skip its continuation bytes.
      while (i + 1 < title.size() && (static_cast<unsigned char>(title[i + 1]) & 0xC0) == 0x80) ++i;
      out.push_back('-');
      continue;
    }
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    out.push_back(((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) ? lower : '-');
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "bundle";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string camelStem(std::string_view s) {
  std::string out;
  bool start = true;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && c < 0x80) {
      start = true;
      continue;
    }
    out.push_back(start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : ch);
    start = false;
  }
  return out;
}

std::map<std::string, std::vector<domain::AppBundleTool>> depBundleSlugs(const domain::AppManifest& manifest) {
  std::map<std::string, std::vector<domain::AppBundleTool>> out;
  for (const auto& b : manifest.Bundles) {
    std::string slug = bundleSlugify(b.Title);
    if (out.contains(slug)) {
      for (int n = 2;; ++n) {
        std::string next = fmt::format("{}-{}", slug, n);
        if (!out.contains(next)) {
          slug = std::move(next);
          break;
        }
      }
    }
    out.emplace(std::move(slug), b.Tools);
  }
  return out;
}

bool bundlePermissionTarget(std::string_view permission, const std::map<std::string, BundleDep>& deps,
                            std::string& dep_id, std::string& slug) {
  if (!permission.starts_with("plugin.")) return false;
  const std::string_view rest = permission.substr(7);
  const std::string* best = nullptr;
  for (const auto& [id, dep] : deps) {
    if (rest.size() > id.size() && rest.starts_with(id) && rest[id.size()] == '.' &&
        (best == nullptr || id.size() > best->size())) {
      best = &id;
    }
  }
  if (best == nullptr || rest.size() == best->size() + 1) return false;
  dep_id = *best;
  slug = std::string(rest.substr(best->size() + 1));
  return true;
}

zb::Result<BundleCalls> emitBundleCalls(std::string_view package, const appdef::AppDef& def,
                                        const std::map<std::string, BundleDep>& deps) {
  std::set<std::string> declared;
  for (const auto& d : def.Dependencies) declared.insert(d.ID);
  std::map<std::string, BundleSnapshot> snapshots;
  std::vector<BundleTypeEmitter> emitters;  // in order of first use
  std::map<std::string, std::size_t> emitter_of;
  std::vector<std::string> callers;
  for (const std::string& perm : def.Meta.Permissions) {
    std::string dep_id, slug;
    if (!bundlePermissionTarget(perm, deps, dep_id, slug) || !declared.contains(dep_id)) continue;
    const BundleDep& dep = deps.at(dep_id);
    const auto slugs = depBundleSlugs(dep.Manifest);
    auto bundle = slugs.find(slug);
    if (bundle == slugs.end()) continue;
    auto [snap, fresh] = snapshots.try_emplace(dep_id);
    if (fresh) {
      snap->second.DepID = dep_id;
      snap->second.DepVersion = dep.Manifest.Version;
      snap->second.DepPackageHash = dep.PackageHash;
    }
    snap->second.Permissions.push_back(perm);
    if (!emitter_of.contains(dep_id)) {
      emitter_of[dep_id] = emitters.size();
      emitters.emplace_back(dep_id, &dep);
    }
    BundleTypeEmitter& em = emitters[emitter_of[dep_id]];
    for (const auto& tool : bundle->second) {
      const std::string call_id = fmt::format("plugin.{}.{}", dep_id, tool.CallableID);
      if (!snap->second.Callables) snap->second.Callables.emplace();
      snap->second.Callables->push_back(call_id);
      auto caller = em.renderCaller(call_id, tool.CallableID);
      if (!caller) {
        return zb::Fail(zb::Wrapf(caller.error(), "bundle permission {}: {}", zb::Quote(perm), caller.error().Text()));
      }
      if (!caller->empty()) callers.push_back(std::move(*caller));
    }
  }
  bool raw_json = false, json_decode = false, errorf = false;
  for (const BundleTypeEmitter& em : emitters) {
    BundleSnapshot& snap = snapshots.at(em.dep_id());
    for (const std::string& schema : em.hashed()) snap.SchemaHashes[schema] = SchemaHashFor(schema, *em.dep());
    if (snap.Callables) SortUnique(*snap.Callables);
    raw_json = raw_json || em.raw_json();
    json_decode = json_decode || em.json_decode();
    errorf = errorf || em.errorf();
  }
  BundleCalls result;
  for (auto& [id, snap] : snapshots) {
    SortUnique(snap.Permissions);
    result.snapshots.push_back(std::move(snap));
  }

  std::string out = "// " + std::string(kBundleCallsMarker) +
                    "\n"
                    "//\n"
                    "// Typed callers for bundle-level plugin permissions. Each `plugin.<dep>.<bundle>`\n"
                    "// permission declared in .appdef was resolved against the dependency's\n"
                    "// REGISTERED manifest at generation time; its bundle tools are re-exported\n"
                    "// here as dep-prefixed request/response structs and CallBundle* functions.\n"
                    "// The expansion snapshot lives in the GeneratedManifest (dev_gate drift gate).\n";
  if (callers.empty()) out += "//\n// No bundle-level permissions resolved; this file is intentionally empty.\n";
  out += fmt::format("\npackage {}\n\n", package.empty() ? std::string_view("main") : package);
  std::vector<std::string> imports;
  if (raw_json || json_decode) imports.emplace_back("\"encoding/json\"");
  if (errorf) imports.emplace_back("\"fmt\"");
  if (!callers.empty()) imports.push_back(fmt::format("sdk \"{}\"", sdk::kSDKModulePath));
  if (!imports.empty()) {
    out += "import (\n";
    for (const auto& i : imports) out += "\t" + i + "\n";
    out += ")\n\n";
  }
  for (const BundleTypeEmitter& em : emitters) {
    for (const auto& [name, text] : em.types()) out += text;
  }
  for (const std::string& c : callers) out += c;
  auto formatted = internal::FormatGeneratedGo(out);
  if (!formatted) {
    return zb::Fail(
        zb::Wrapf(formatted.error(), "bundle_calls.gen.go: {}\n--- source ---\n{}", formatted.error().Text(), out));
  }
  result.text = std::move(*formatted);
  return result;
}

zb::Result<std::vector<BundleSnapshot>> ComputeBundleSnapshots(std::string_view appdef_text,
                                                               const std::map<std::string, BundleDep>& deps) {
  appdef::ParseResult parsed = appdef::ParseFile(appdef_text);
  if (parsed.Error) return zb::Fail(zb::Wrapf(*parsed.Error, "parse appdef: {}", parsed.Error->Text()));
  if (!parsed.Diagnostics.empty()) {
    std::string list;
    for (std::size_t i = 0; i < parsed.Diagnostics.size(); ++i) list += (i ? " " : "") + parsed.Diagnostics[i].Error();
    return zb::Fail(fmt::format("appdef diagnostics: [{}]", list));
  }
  auto calls = emitBundleCalls("main", *parsed.Def, deps);
  if (!calls) return zb::Fail(calls.error());
  return std::move(calls->snapshots);
}

}  // namespace quillnest::codegen::bundlecalls
