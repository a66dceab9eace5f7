// Validate: the meaning checks of a parsed app definition, every rule on
// every record, in a fixed order.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "pkg/appdef/appdef.h"
#include "zarvo/base/text.h"

namespace quillnest::appdef {

namespace zb = zarvo::base;

namespace {

// Checks a parsed definition and collects a diagnostic for each broken rule instead of stopping at
// the first. Validate builds a Checker around the definition, and its Run gathers the struct and
// alias names before anything looks them up, so declarations may come in any order. Type
// references are broken into names by removing the list and map syntax, then compared with those
// names and the scalars in this table. Run then goes through the records kind by kind, and that
// sequence is the order of the diagnostics.
constexpr std::array<std::string_view, 11> kScalars = {"string", "bool",   "int", "int32", "int64", "long",
                                                       "float",  "double", "any", "bytes", "void"};
// The messages spell out the allowed values of this table and the next two by hand, so a new entry
// needs a change in both places.
constexpr std::array<std::string_view, 6> kEffects = {"none", "reversible", "irreversible", "read", "write", "mutate"};
constexpr std::array<std::string_view, 3> kEntrypointKinds = {"view", "panel", "command"};
constexpr std::array<std::string_view, 3> kExposeValues = {"frontend", "agent", "both"};
// Counted in bytes, not characters; a prompt of exactly this size passes.
constexpr std::size_t kMaxSystemPrompt = 8192;
// The bounds, 30 seconds and 15 minutes, are themselves allowed. The messages name them in words,
// so they must change along with the numbers.
constexpr std::int64_t kMinTimeoutMs = 30000;
constexpr std::int64_t kMaxTimeoutMs = 900000;

// A linear, exact comparison: "Read" is not found among the effects.
template <std::size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// Plain ASCII ranges, so neither the locale nor the sign of char has a say and bytes above 127
// count as no letter.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z_][A-Za-z0-9_]*$
bool IsCallableID(std::string_view s) {
  if (s.empty() || !(IsLetter(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsLetter(c) || IsDigit(c) || c == '_'; });
}
// ^[a-zA-Z0-9_-]+$
bool IsToolName(std::string_view s) {
  // The empty check is needed because all_of is true for an empty range.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '-'; });
}
// ^[a-z][a-z0-9-]*$
bool IsSlotName(std::string_view s) {
  // Stricter than a tool name: capitals, underscores and a leading digit or hyphen are refused.
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-'; });
}

// Copies the stretches between hits. The word must not be empty, or the search would find it at
// the same position forever. Text that joins up across a removed piece is not searched again.
void RemoveAll(std::string& s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(what, pos)) != std::string::npos; pos = hit + what.size()) {
    out.append(s, pos, hit - pos);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Splits at runs of whitespace. No empty string is returned, which ExtractTypeReferences relies on
// when it looks at the first character.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
      ++i;
    }
    const std::size_t b = i;
    while (i < s.size() &&
           !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) {
      ++i;
    }
    // After trailing whitespace i equals b and there is nothing to add.
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// The tokens of an alias target: every one counts, whatever its case.
std::vector<std::string> ExtractTypeTokens(std::string_view target) {
  std::string s(target);
  // For map<string, array<Item>> the removals leave "string Item", two tokens.
  for (std::string_view w : {"array<", "map<", ">", ",", "optional"}) RemoveAll(s, w);
  return Fields(s);
}

// Lives for one Validate call and refers to the caller's definition without copying it.
struct Checker {
  const AppDef& def;
  std::vector<Diagnostic> out;
  // Filled at the start of Run; Known would report declared names as missing before that. The
  // std::less<> comparison allows lookups by string_view without building a string.
  std::set<std::string, std::less<>> structs, aliases;

  void Add(std::int64_t line, std::string message) { out.push_back({line, std::move(message)}); }

  bool Known(std::string_view name) const {
    return structs.contains(name) || aliases.contains(name) || IsBuiltinScalar(name);
  }
  // The first name of the reference that is not declared, if any.
  std::optional<std::string> Undeclared(std::string_view ref) const {
    // This goes through ExtractTypeReferences, so just names with a leading capital are looked up.
    // The callers test whether there is a result and quote the whole reference in their message.
    for (const std::string& n : ExtractTypeReferences(ref)) {
      if (!Known(n)) return n;
    }
    return std::nullopt;
  }
  // An absent reference and void both mean that there is nothing to look up. The streaming check
  // uses the same test to tell whether a response exists.
  static bool Checked(std::string_view ref) { return !ref.empty() && ref != "void"; }

  // `path` names the place (Order.lines[][val]); nested types append to it
  // and take their part off again.
  void FieldType(const zarvo::schema::TypeDesc& t, std::string& path) {
    const std::size_t size = path.size();
    if (t.kind == "array") {
      // A missing inner type is passed over without a diagnostic; the same goes for map keys and
      // values.
      if (t.element) {
        path.append("[]");
        FieldType(*t.element, path);
        path.resize(size);
      }
    } else if (t.kind == "map") {
      if (t.key) {
        path.append("[key]");
        FieldType(*t.key, path);
        // Back to the length at entry, so that [val] follows the field itself and not [key].
        path.resize(size);
      }
      if (t.value) {
        path.append("[val]");
        FieldType(*t.value, path);
        path.resize(size);
      }
    } else if (t.kind == "scalar") {
      if (!t.name.empty() && t.name != "void" && !IsBuiltinScalar(t.name)) {
        // Line zero, as the place is given by the path in the message instead.
        Add(0, fmt::format("field {}: unknown scalar {} \u2014 supported scalars are string, bool, int, int32, int64, "
                           "long, float (Go float32), double (Go float64), bytes, any, void; use double for 64-bit "
                           "floats",
                           path, zb::Quote(t.name)));
      }
    } else if (t.kind == "struct") {
      if (!t.name.empty() && !structs.contains(t.name) && !aliases.contains(t.name)) {
        Add(0, fmt::format("field {}: unknown struct or alias {} \u2014 declare it or fix the reference", path,
                           zb::Quote(t.name)));
      }
    }
  }

  // Apart from a missing id, no fault ends the checks, so one callable can give several
  // diagnostics.
  void Callable(const CallableDecl& c, const std::set<std::string, std::less<>>& events) {
    if (c.ID.empty()) {
      Add(c.Line, "callable: missing id");
      return;
    }
    const std::string id = zb::Quote(c.ID);
    if (!c.ToolName.empty() && !IsToolName(c.ToolName)) {
      Add(c.Line,
          fmt::format("callable {}: invalid toolName {} (must match [a-zA-Z0-9_-]+)", id, zb::Quote(c.ToolName)));
    }
    if (!c.Effect.empty() && !In(kEffects, c.Effect)) {
      Add(c.Line, fmt::format("callable {}: invalid effect {} (allowed: none, reversible, irreversible, read, write, "
                              "mutate)",
                              id, zb::Quote(c.Effect)));
    }
    // Zero counts as no timeout and skips both bounds. 29999 and negative values fall below the
    // minimum, and 900001 exceeds the maximum.
    if (c.TimeoutMs != 0) {
      if (c.TimeoutMs < kMinTimeoutMs) {
        Add(c.Line, fmt::format("callable {}: timeout {}ms is below minimum 30s", id, c.TimeoutMs));
      } else if (c.TimeoutMs > kMaxTimeoutMs) {
        Add(c.Line, fmt::format("callable {}: timeout {}ms exceeds maximum 15min", id, c.TimeoutMs));
      }
    }
    if (Checked(c.Request) && Undeclared(c.Request)) {
      Add(c.Line, fmt::format("callable {}: request references undefined struct {}", id, zb::Quote(c.Request)));
    }
    // Needs its own check, because an id with this prefix is a valid identifier and passes the
    // next one.
    if (c.ID.starts_with("__event__")) {
      Add(c.Line, fmt::format("callable {}: id prefix __event__ is reserved for host event delivery", id));
    }
    if (!IsCallableID(c.ID)) {
      Add(c.Line, fmt::format("callable {}: id must be a snake_case identifier matching [A-Za-z_][A-Za-z0-9_]* \u2014 "
                              "dots/hyphens generate uncompilable Go handler names",
                              id));
    }
    if (Checked(c.Response) && Undeclared(c.Response)) {
      Add(c.Line, fmt::format("callable {}: response references undefined struct {}", id, zb::Quote(c.Response)));
    }
    // Void counts as no response here, as there would be no type for the chunks.
    if (c.Streaming && !Checked(c.Response)) {
      Add(c.Line, fmt::format("callable {}: streaming requires a response type (chunks are Response-typed)", id));
    }
    if (!c.Expose.empty() && !In(kExposeValues, c.Expose)) {
      Add(c.Line,
          fmt::format("callable {}: invalid expose {} (allowed: frontend, agent, both)", id, zb::Quote(c.Expose)));
    }
    // Reports per element, so a name listed twice is reported twice. An empty element, which the
    // list reader keeps, is looked up like the rest.
    for (const std::string& w : c.Watch) {
      if (!events.contains(w)) {
        Add(c.Line, fmt::format("callable {}: watch references undefined event {}", id, zb::Quote(w)));
      }
    }
  }

  // The slots map is shared by the calls for all agents of one run and holds the line where each
  // valid name first appeared.
  void PluginAgent(const PluginAgentDecl& a, std::map<std::string, std::int64_t, std::less<>>& slots) {
    const std::string slot = zb::Quote(a.Name);
    if (IsSlotName(a.Name)) {
      if (auto it = slots.find(a.Name); it != slots.end()) {
        Add(a.Line, fmt::format("plugin_agent: duplicate slot {} (first declared at line {})", slot, it->second));
      } else {
        slots.emplace(a.Name, a.Line);
      }
    } else {
      // An invalid name is not entered in the map, so two equal invalid names are each reported as
      // invalid and not as duplicates.
      Add(a.Line, fmt::format("plugin_agent: invalid slot name {} (want [a-z][a-z0-9-]*)", slot));
    }
    if (a.SystemPrompt.size() > kMaxSystemPrompt) {
      Add(a.Line, fmt::format("plugin_agent {}: system_prompt exceeds {} bytes (got {})", slot, kMaxSystemPrompt,
                              a.SystemPrompt.size()));
    }
    std::set<std::string, std::less<>> seen;
    for (const std::string& b : a.Bundles) {
      if (b.empty()) {
        Add(a.Line, fmt::format("plugin_agent {}: bundles contains an empty entry", slot));
      } else if (!seen.insert(b).second) {
        // insert fails from the second occurrence on, so a bundle listed three times is reported
        // twice.
        Add(a.Line, fmt::format("plugin_agent {}: duplicate bundle {}", slot, zb::Quote(b)));
      }
    }
    if (!a.Model.empty()) {
      const std::size_t bar = a.Model.find('|');
      // Exactly one bar with text on both sides: p|m passes, while |m, p| and p|m|x do not.
      const bool ok = bar != std::string::npos && bar > 0 && bar + 1 < a.Model.size() &&
                      a.Model.find('|', bar + 1) == std::string::npos;
      if (!ok) {
        Add(a.Line,
            fmt::format("plugin_agent {}: model {} is not a valid \"Provider|Model\" unit", slot, zb::Quote(a.Model)));
      }
    }
  }

  void Run() {
    // Both sets must be complete before the field and alias checks below, which lets a struct
    // refer to one declared after it.
    for (const auto& s : def.Structs) structs.insert(s.name);
    for (const auto& a : def.TypeAliases) aliases.insert(a.Name);
    const AppMeta& m = def.Meta;
    if (m.ID.empty()) {
      Add(1,
          "app block: missing id \u2014 add `id: \"app.yourapp\"` as the first field; the block label (app Foo) is "
          "a display name only and is NOT adopted as the id");
    }
    if (m.Name.empty()) Add(1, "app block: missing name field");
    if (m.Version.empty()) Add(1, "app block: missing version field (e.g. version: \"0.1.0\")");
    if (m.Namespace.empty())
      Add(1, "app block: missing namespace field (short lowercase slug, e.g. namespace: \"totp\")");

    std::string path;
    for (const auto& s : def.Structs) {
      path = s.name;
      path.push_back('.');
      // The length of the struct name and its point, 5 for "Item.". Each field cuts the shared
      // path back to it before adding its own name.
      const std::size_t base = path.size();
      for (const auto& f : s.fields) {
        path.resize(base);
        path.append(f.name);
        FieldType(f.type, path);
      }
    }
    for (const auto& a : def.TypeAliases) {
      // Unlike references in callables, lowercase tokens count here too, so a misspelt scalar such
      // as strng is reported.
      for (const std::string& tok : ExtractTypeTokens(a.Target)) {
        if (!Known(tok)) {
          Add(a.Line, fmt::format("type alias {} target {} is not a known scalar, declared struct, or alias \u2014 "
                                  "supported scalars: string, bool, int, int32, int64, long, float, double, bytes, "
                                  "any, void",
                                  zb::Quote(a.Name), zb::Quote(tok)));
        }
      }
    }

    // Each maps an id to the line of its first declaration. emplace leaves an existing entry
    // alone, so a third declaration also names the first line.
    std::map<std::string, std::int64_t, std::less<>> callables, events, entrypoints;
    for (const auto& c : def.Callables) {
      auto [it, fresh] = callables.emplace(c.ID, c.Line);
      if (!fresh) {
        Add(c.Line, fmt::format("duplicate callable id {} (first declared at line {})", zb::Quote(c.ID), it->second));
      }
    }
    for (const auto& e : def.Events) {
      auto [it, fresh] = events.emplace(e.ID, e.Line);
      if (!fresh) {
        Add(e.Line, fmt::format("duplicate event id {} (first declared at line {})", zb::Quote(e.ID), it->second));
      }
    }
    for (const auto& e : def.Entrypoints) {
      auto [it, fresh] = entrypoints.emplace(e.ID, e.Line);
      if (!fresh) {
        Add(e.Line, fmt::format("duplicate entrypoint id {} (first declared at line {})", zb::Quote(e.ID), it->second));
      }
    }
    // Built from the complete events map, so a callable may watch an event declared further down.
    std::set<std::string, std::less<>> event_ids;
    for (const auto& [id, line] : events) event_ids.insert(id);
    for (const auto& c : def.Callables) Callable(c, event_ids);

    for (const auto& e : def.Entrypoints) {
      // The checks are chained, so an entrypoint gives at most one diagnostic from this loop.
      if (e.ID.empty()) {
        Add(e.Line, "entrypoint: missing id");
      } else if (e.Kind.empty()) {
        Add(e.Line, fmt::format("entrypoint {}: missing kind", zb::Quote(e.ID)));
      } else if (!In(kEntrypointKinds, e.Kind)) {
        Add(e.Line, fmt::format("entrypoint {}: invalid kind {} (allowed: view, panel, command)", zb::Quote(e.ID),
                                zb::Quote(e.Kind)));
      }
    }
    for (const auto& e : def.Events) {
      if (e.ID.empty()) {
        // Without an id there is no name to put in a payload message, so the payload is not
        // checked.
        Add(e.Line, "event: missing id");
      } else if (Checked(e.Payload) && Undeclared(e.Payload)) {
        Add(e.Line,
            fmt::format("event {}: payload references undefined struct {}", zb::Quote(e.ID), zb::Quote(e.Payload)));
      }
    }
    std::map<std::string, std::int64_t, std::less<>> listens;
    for (const auto& l : def.Listens) {
      if (l.Kind.empty()) {
        // An empty kind is not entered in the map, so several of them are reported as missing and
        // not as duplicates.
        Add(l.Line, "listen: missing event kind");
      } else if (auto [it, fresh] = listens.emplace(l.Kind, l.Line); !fresh) {
        Add(l.Line, fmt::format("duplicate listen kind {} (first declared at line {})", zb::Quote(l.Kind), it->second));
      }
    }
    for (const auto& b : def.Bundles) {
      for (const std::string& t : b.Tools) {
        // Uses the callables map from above, which holds all ids by now, including those with
        // faults of their own. The comparison is exact.
        if (!callables.contains(t)) {
          Add(b.Line, fmt::format("bundle: tool {} references undefined callable", zb::Quote(t)));
        }
      }
    }
    std::map<std::string, std::int64_t, std::less<>> slots;
    for (const auto& a : def.PluginAgents) {
      // The list holds pointers, and a null entry is skipped.
      if (a) PluginAgent(*a, slots);
    }
    std::map<std::string, std::int64_t, std::less<>> titles;
    // A second pass over the bundles, which puts the title diagnostics after those for tools and
    // plugin agents.
    for (const auto& b : def.Bundles) {
      // Bundles without a title do not clash with each other.
      if (b.Title.empty()) continue;
      if (auto [it, fresh] = titles.emplace(b.Title, b.Line); !fresh) {
        Add(b.Line,
            fmt::format("duplicate bundle title {} (first declared at line {})", zb::Quote(b.Title), it->second));
      }
    }
  }
};

}  // namespace

// Case matters: int32 is a scalar, Int32 is not.
bool IsBuiltinScalar(std::string_view name) { return In(kScalars, name); }

std::vector<std::string> ExtractTypeReferences(std::string_view ref) {
  std::string s(ref);
  // For "optional array<Item>" the removals leave "Item". The trailing space in the last word
  // restricts it to the keyword, so a name that merely begins with it stays whole.
  for (std::string_view w : {"array<", "map<", ">", ",", "optional "}) RemoveAll(s, w);
  std::vector<std::string> out;
  for (std::string& tok : Fields(s)) {
    // A leading capital marks a declared type, so scalars drop out here. Names keep the order of
    // first appearance, without repeats.
    if (tok[0] >= 'A' && tok[0] <= 'Z' && std::find(out.begin(), out.end(), tok) == out.end()) {
      out.push_back(std::move(tok));
    }
  }
  return out;
}

std::vector<Diagnostic> Validate(const AppDef& def) {
  Checker c{def, {}, {}, {}};
  c.Run();
  // An empty list means that no rule was broken. The move is written out because a member of a
  // local object is not moved implicitly on return.
  return std::move(c.out);
}

}  // namespace quillnest::appdef
