// The app manifest: filling the record and writing the file.
#include "pkg/codegen/manifest.h"

#include <algorithm>
#include <set>

#include "pkg/appbinding/registry.h"
#include "pkg/appdef/text.h"
#include "pkg/codegen/descriptors.h"
#include "pkg/codegen/json_text.h"

namespace quillnest::codegen {

namespace zb = zarvo::base;

namespace {

// The record, and whether its schema list is known (a definition whose
// descriptors are unavailable writes null there).
domain::AppManifest Build(const appdef::AppDef& def, bool& schemas_known) {
  domain::AppManifest m;
  m.Runtime = std::string(kManifestRuntime);
  m.ProtocolVersion = kManifestProtocolVersion;
  m.SdkVersion = std::string(kManifestSdkVersion);
  m.ID = def.Meta.ID;
  m.Name = def.Meta.Name;
  // An empty version becomes 0.1.0 and an empty namespace becomes the app's ID. Encode writes both
  // keys unconditionally, so the fallbacks have to be applied here.
  m.Version = def.Meta.Version.empty() ? std::string(kDefaultAppVersion) : def.Meta.Version;
  m.Namespace = def.Meta.Namespace.empty() ? def.Meta.ID : def.Meta.Namespace;

  // Permission names are mapped to capabilities rather than copied: "state.get" and "llm.complete"
  // come back as "app.state" and "llm.invoke".
  m.Permissions = appbinding::DerivedCapabilities(def.Meta.Permissions);
  // Declaring an event implies the emit capability. It goes at the end without re-sorting, giving
  // for example app.state, llm.invoke, app.emit. The search keeps a definition that already lists
  // app.emit from getting it twice.
  if (!def.Events.empty() &&
      std::find(m.Permissions.begin(), m.Permissions.end(), kAppEmitCapability) == m.Permissions.end()) {
    m.Permissions.emplace_back(kAppEmitCapability);
  }

  // The set removes repeated kinds and sorts them, so the manifest does not depend on the order of
  // the listen blocks: b, a, a becomes a, b. Listens with an empty kind are dropped.
  std::set<std::string> listens;
  for (const auto& l : def.Listens) {
    if (!l.Kind.empty()) listens.insert(l.Kind);
  }
  m.Listens.assign(listens.begin(), listens.end());

  auto refs = appSchemaRefs(def);
  // A failure here does not fail the manifest. The error is dropped, Schemas stays empty, and this
  // flag is the only thing telling Encode that the list is unknown rather than truly empty.
  schemas_known = refs.has_value();
  if (refs) m.Schemas = std::move(*refs);

  m.Callables.reserve(def.Callables.size());
  for (const auto& c : def.Callables) {
    domain::AppCallableDescriptor d;
    d.ID = c.ID;
    d.Description = c.Description;
    // A callable without request says so with "void", as it does without
    // response: the loaders want both schemas named or neither.
    d.RequestSchema = c.Request.empty() ? std::string(kVoidTypeRef) : c.Request;
    // Only the response is normalised; the request above keeps its spelling. With array<Item> on
    // both sides, the request stays array<Item> and the response becomes Item[].
    d.ResponseSchema = c.Response.empty() ? std::string(kVoidTypeRef) : normalizeTypeRef(c.Response);
    d.Effect = c.Effect;
    // The fallback is the app's ID, even when the definition sets a different namespace.
    d.Service = c.Service.empty() ? def.Meta.ID : c.Service;
    d.ToolName = c.ToolName;
    d.Streaming = c.Streaming;
    d.TimeoutMs = c.TimeoutMs;
    d.Expose = c.Expose;
    d.Watch = c.Watch;
    m.Callables.push_back(std::move(d));
  }
  // These three lists are filled by position, so the values must follow the member order of the
  // domain structs. The {} entries stand for members the definition gives no value for.
  for (const auto& e : def.Events) m.Events.push_back({e.ID, e.Payload, {}, e.Permission});
  for (const auto& e : def.Entrypoints) m.Entrypoints.push_back({e.Kind, e.ID, e.Title, e.Route, {}});
  for (const auto& d : def.Dependencies) m.Dependencies.push_back({d.ID, d.Version, {}});
  for (const auto& b : def.Bundles) {
    domain::AppBundle out;
    out.Title = b.Title;
    out.Description = b.Description;
    out.Icon = b.Icon;
    out.Color = b.Color;
    for (const std::string& t : b.Tools) {
      // Only the callable's ID is known for a bundle tool, so the tool's other members are left as
      // constructed.
      domain::AppBundleTool tool;
      tool.CallableID = t;
      out.Tools.push_back(std::move(tool));
    }
    m.Bundles.push_back(std::move(out));
  }
  // The binding exists only when the definition has a free agent or plugin agents; otherwise the
  // optional stays unset and Encode writes no AgentBinding key. An empty free_agent block is
  // enough to create it.
  if (def.FreeAgent || !def.PluginAgents.empty()) {
    domain::AppAgentBinding binding;
    if (def.FreeAgent) {
      binding.FreeAgent = domain::FreeAgentBinding{def.FreeAgent->AllowCreate, def.FreeAgent->AllowSwitch,
                                                   def.FreeAgent->AllowMessage, def.FreeAgent->AgentKinds};
    }
    for (const auto& p : def.PluginAgents) {
      // The entries are dereferenced below, so unset ones are skipped.
      if (p) binding.PluginAgents.push_back({p->Name, p->DisplayName, p->SystemPrompt, p->Bundles, p->Model});
    }
    m.AgentBinding = std::move(binding);
  }
  return m;
}

// A string member, left out when empty if `omit`.
void Str(IndentedJSON& w, std::string_view key, const std::string& v, bool omit) {
  // With `omit` false an empty value is still written, as "", so the key is present for readers.
  if (omit && v.empty()) return;
  w.Key(key);
  w.String(v);
}

// The order of the calls below is the order of the keys in the file, and a test compares a whole
// file byte for byte, so moving a call changes the output. A Key must be followed by exactly one
// value, and a Begin needs its matching End.
void Encode(IndentedJSON& w, const domain::AppManifest& m, bool schemas_known) {
  w.BeginObject();
  Str(w, "Id", m.ID, false);
  Str(w, "Name", m.Name, false);
  Str(w, "Version", m.Version, false);
  Str(w, "Runtime", m.Runtime, false);
  w.Key("ProtocolVersion");
  w.Int(m.ProtocolVersion);
  Str(w, "SdkVersion", m.SdkVersion, true);
  Str(w, "Namespace", m.Namespace, false);
  w.Key("Permissions");
  // An empty Permissions list keeps its key and is written as null, whereas an empty Listens list
  // below loses its key altogether.
  w.Strings(m.Permissions, true);
  if (!m.Listens.empty()) {
    w.Key("Listens");
    w.Strings(m.Listens, false);
  }

  w.Key("Schemas");
  // There are three outcomes: entries give an array, an empty list that is known gives [], and an
  // empty list that is unknown gives null. The `list` helper below cannot express the middle case,
  // so this array is written by hand.
  if (m.Schemas.empty() && !schemas_known) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : m.Schemas) {
      w.BeginObject();
      Str(w, "Name", s.Name, false);
      Str(w, "Hash", s.Hash, false);
      // Zero counts as no ID and leaves the key out.
      if (s.SchemaID != 0) {
        w.Key("SchemaId");
        w.Int(s.SchemaID);
      }
      w.EndObject();
    }
    w.EndArray();
  }

  // A list key whose list the definition never filled is null.
  const auto list = [&](std::string_view key, const auto& items, auto&& each) {
    w.Key(key);
    if (items.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : items) {
      w.BeginObject();
      // The callback writes only the members of one item, since the braces come from here. The
      // helper keeps no state between calls, so a callback may call it again, as Bundles does for
      // Tools.
      each(item);
      w.EndObject();
    }
    w.EndArray();
  };
  list("Callables", m.Callables, [&](const domain::AppCallableDescriptor& c) {
    Str(w, "Id", c.ID, false);
    Str(w, "Description", c.Description, true);
    Str(w, "RequestSchema", c.RequestSchema, false);
    Str(w, "ResponseSchema", c.ResponseSchema, false);
    Str(w, "Encoding", c.Encoding, true);
    Str(w, "Permission", c.Permission, true);
    Str(w, "Scope", c.Scope, true);
    // A zero timeout and a false Streaming are left out, so a missing key means exactly those
    // values.
    if (c.TimeoutMs != 0) {
      w.Key("TimeoutMs");
      w.Int(c.TimeoutMs);
    }
    if (c.Streaming) {
      w.Key("Streaming");
      w.Bool(true);
    }
    Str(w, "Effect", c.Effect, true);
    Str(w, "Service", c.Service, true);
    Str(w, "ToolName", c.ToolName, true);
    Str(w, "Expose", c.Expose, true);
    if (!c.Watch.empty()) {
      w.Key("Watch");
      w.Strings(c.Watch, false);
    }
  });
  list("Events", m.Events, [&](const domain::AppEventDescriptor& e) {
    Str(w, "Id", e.ID, false);
    Str(w, "PayloadSchema", e.PayloadSchema, false);
    Str(w, "Encoding", e.Encoding, true);
    Str(w, "Permission", e.Permission, true);
  });
  // Build never fills Projections, so generateManifest writes this key as null.
  list("Projections", m.Projections, [&](const domain::AppProjectionDescriptor& p) {
    Str(w, "Id", p.ID, false);
    Str(w, "PayloadSchema", p.PayloadSchema, false);
    Str(w, "Permission", p.Permission, true);
  });
  list("Entrypoints", m.Entrypoints, [&](const domain::AppEntrypoint& e) {
    Str(w, "Kind", e.Kind, false);
    Str(w, "Id", e.ID, false);
    Str(w, "Title", e.Title, false);
    Str(w, "Route", e.Route, true);
    Str(w, "Zone", e.Zone, true);
  });
  list("Dependencies", m.Dependencies, [&](const domain::AppDependency& d) {
    Str(w, "Id", d.ID, false);
    Str(w, "Version", d.Version, false);
    Str(w, "Hash", d.Hash, true);
  });
  // The check is needed because `list` would write null for an empty list, while Bundles must
  // vanish. Tools inside a bundle has no such check, so a bundle without tools shows "Tools":
  // null.
  if (!m.Bundles.empty()) {
    list("Bundles", m.Bundles, [&](const domain::AppBundle& b) {
      Str(w, "Title", b.Title, false);
      Str(w, "Description", b.Description, true);
      Str(w, "Icon", b.Icon, true);
      Str(w, "Color", b.Color, true);
      Str(w, "GuideCardId", b.GuideCardID, true);
      list("Tools", b.Tools, [&](const domain::AppBundleTool& t) {
        Str(w, "CallableId", t.CallableID, false);
        Str(w, "Effect", t.Effect, true);
        Str(w, "Service", t.Service, true);
        Str(w, "ToolName", t.ToolName, true);
        if (t.Stream) {
          w.Key("Stream");
          w.Bool(true);
        }
      });
    });
  }
  if (m.AgentBinding) {
    const domain::AppAgentBinding& a = *m.AgentBinding;
    w.Key("AgentBinding");
    w.BeginObject();
    // Build sets neither Capability nor Surface; it fills only FreeAgent and PluginAgents.
    if (a.Capability) {
      w.Key("Capability");
      w.BeginObject();
      w.Key("Callables");
      w.Strings(a.Capability->Callables, true);
      Str(w, "ProjectScope", a.Capability->ProjectScope, true);
      w.EndObject();
    }
    if (a.Surface) {
      w.Key("Surface");
      w.BeginObject();
      Str(w, "Entrypoint", a.Surface->Entrypoint, false);
      Str(w, "AgentId", a.Surface->AgentID, true);
      w.Key("Projections");
      w.Strings(a.Surface->Projections, true);
      w.Key("Events");
      w.Strings(a.Surface->Events, true);
      w.EndObject();
    }
    if (a.FreeAgent) {
      w.Key("FreeAgent");
      w.BeginObject();
      // Unlike Streaming, these three flags are written even when false, so an empty free_agent
      // block gives three explicit false values.
      w.Key("AllowCreate");
      w.Bool(a.FreeAgent->AllowCreate);
      w.Key("AllowSwitch");
      w.Bool(a.FreeAgent->AllowSwitch);
      w.Key("AllowMessage");
      w.Bool(a.FreeAgent->AllowMessage);
      if (!a.FreeAgent->AgentKinds.empty()) {
        w.Key("AgentKinds");
        w.Strings(a.FreeAgent->AgentKinds, false);
      }
      w.EndObject();
    }
    if (!a.PluginAgents.empty()) {
      list("PluginAgents", a.PluginAgents, [&](const domain::PluginAgentBinding& p) {
        Str(w, "Name", p.Name, false);
        Str(w, "DisplayName", p.DisplayName, true);
        Str(w, "SystemPrompt", p.SystemPrompt, true);
        if (!p.Bundles.empty()) {
          w.Key("Bundles");
          w.Strings(p.Bundles, false);
        }
        Str(w, "Model", p.Model, true);
      });
    }
    w.EndObject();
  }
  // Build does not assign Security, so this block matters only for a record that carries a policy.
  if (m.Security) {
    const domain::AppSecurityPolicy& s = *m.Security;
    w.Key("Security");
    w.BeginObject();
    if (s.AllowNativeAccess) {
      w.Key("AllowNativeAccess");
      w.Bool(true);
    }
    if (!s.AllowCapabilities.empty()) {
      w.Key("AllowCapabilities");
      w.Strings(s.AllowCapabilities, false);
    }
    // The table gives the four limits one shared rule, that zero means the key is left out, and
    // its order is their order in the file.
    const std::pair<std::string_view, std::int64_t> limits[] = {{"MaxInstructions", s.MaxInstructions},
                                                                {"MaxDurationMs", s.MaxDurationMs},
                                                                {"MaxHostCalls", s.MaxHostCalls},
                                                                {"MaxOutputBytes", s.MaxOutputBytes}};
    for (const auto& [k, v] : limits) {
      if (v == 0) continue;
      w.Key(k);
      w.Int(v);
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace

std::string normalizeTypeRef(std::string_view ref) {
  // Peeled one array level at a time: a hostile reference nests deeply.
  std::string_view t = appdef::text::Trim(ref);
  std::size_t levels = 0;
  // The 7 counts the six characters of "array<" plus the closing ">", which keeps size() - 7 from
  // wrapping. For "array<array<int>>", 17 characters long, the first pass keeps the 10 of
  // "array<int>", the second keeps "int", and two levels give "int[][]". Arrays inside a map are
  // not touched, because the text then starts with "map<".
  while (t.size() >= 7 && t.starts_with("array<") && t.ends_with(">")) {
    t = appdef::text::Trim(t.substr(6, t.size() - 7));
    ++levels;
  }
  std::string out(t);
  for (std::size_t i = 0; i < levels; ++i) out.append("[]");
  return out;
}

zb::Result<domain::AppManifest> GenerateManifestFromAppDef(const appdef::AppDef& def) {
  // Build needs the flag, but the record has no place for it: a caller who sees an empty Schemas
  // cannot tell whether the descriptors were unavailable.
  bool schemas_known = false;
  return Build(def, schemas_known);
}

zb::Result<std::string> generateManifest(const appdef::AppDef& def) {
  bool schemas_known = false;
  const domain::AppManifest m = Build(def, schemas_known);
  // The capacity is an estimate to avoid regrowing, not a limit. Two callables and one event
  // reserve 1024 + 1200 + 120 = 2344 bytes, and a longer text simply grows the buffer.
  TextOut out(1024 + 160 * m.Schemas.size() + 600 * m.Callables.size() + 120 * m.Events.size());
  IndentedJSON w(out);
  Encode(w, m, schemas_known);
  return out.Take();
}

}  // namespace quillnest::codegen
