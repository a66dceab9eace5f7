/*
 * Turns an edit command's text fields into a command object, checks parameters and their values,
 * and projects current values onto a node tree. Work passes through three stages:
 * BuildParamEditCommand refuses what the text alone shows to be bad, CanExecute compares the
 * command with the document, and Execute changes the document. Execute uses its lookups without
 * testing them, so it must follow a successful CanExecute on the same document state. The commands
 * share three parts of the document: Params, ParamValues and Bindings. ApplyParamProjection reads
 * those same parts and writes only to nodes.
 */
#include "pkg/actor/puppeteditor/edit/params.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/puppeteditor/edit/values.h"
#include "zarvo/base/text.h"

namespace quillnest::puppeteditor::edit {
namespace {

namespace zb = zarvo::base;
using domain::PuppetDocument;
using domain::PuppetParam;
using domain::PuppetParamBinding;

// ValidateParamModel tests against this list, but the same names are also spelled out in its
// refusal text and in the branches of ValidateParamValue. A new kind has to be added in all three
// places.
constexpr std::array<std::string_view, 5> kParamKinds = {"float", "int", "bool", "vec2", "color"};

zb::Error Refusal(std::string text) { return zb::Error(std::move(text)); }

// Keeps an absent key apart from an empty text. param_update depends on this: no "min" key leaves
// the bound alone, while "min" given as "" clears it.
std::optional<std::string> Lookup(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// Folds an absent key into "", for callers that treat missing and empty alike.
std::string Get(const std::map<std::string, std::string>& params, const std::string& key) {
  return Lookup(params, key).value_or("");
}

// Only these kinds may have min, max or step, and only these can drive a binding.
bool IsNumericKind(std::string_view kind) { return kind == "float" || kind == "int"; }

// The pointer leads into doc.Params, so it must not be kept across an insertion or removal there.
PuppetParam* FindParam(PuppetDocument& doc, std::string_view id) {
  for (auto& p : doc.Params) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

const PuppetParam* FindParam(const PuppetDocument& doc, std::string_view id) {
  for (const auto& p : doc.Params) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

// The leading space belongs to the result, so callers append it directly and an unbounded
// parameter leaves no gap. With min "0" and no max the plain form gives " range [0,-]"; the
// parenthesised one gives " (range [0,-])".
std::string RangeText(const PuppetParam& p, bool parenthesised) {
  if (p.Min.empty() && p.Max.empty()) return "";
  const std::string range = fmt::format("range [{},{}]", OrDash(p.Min), OrDash(p.Max));
  return parenthesised ? " (" + range + ")" : " " + range;
}

// The distinct node Guids of the bindings `keep` selects, in binding order.
template <class Pred>
std::vector<std::string> BoundNodes(const std::vector<PuppetParamBinding>& bindings, Pred keep) {
  std::vector<std::string> out;
  for (const auto& b : bindings) {
    // Searching `out` itself keeps the order of first appearance: bindings to arm, leg, arm give
    // arm, leg.
    if (keep(b) && std::find(out.begin(), out.end(), b.NodeGuid) == out.end()) out.push_back(b.NodeGuid);
  }
  return out;
}

// kind_ is a view that owns no characters, so derived classes must pass text that outlives the
// command. Those below pass string literals.
class ParamCommand : public EditCommand {
 public:
  ParamCommand(std::string_view kind, std::string id) : kind_(kind), id_(std::move(id)) {}
  std::string_view Kind() const override { return kind_; }

 protected:
  std::string_view kind_;
  std::string id_;
};

class ParamCreateCmd final : public ParamCommand {
 public:
  // The base is initialised before param_, so p.ID is copied while p is still whole; the move
  // comes afterwards.
  explicit ParamCreateCmd(PuppetParam p) : ParamCommand("param_create", p.ID), param_(std::move(p)) {}
  // Only the clash of ids needs the document. BuildParamEditCommand has already validated the
  // parameter itself.
  zb::Status CanExecute(const PuppetDocument& doc) const override {
    if (FindParam(doc, id_) != nullptr) {
      return std::unexpected(Refusal(fmt::format("param_create: param {} already exists", zb::Quote(id_))));
    }
    return {};
  }
  // Makes no ParamValues entry, so the parameter's current value is its Default until
  // set_param_value runs. The list of affected nodes is empty because creation binds nothing.
  Applied Execute(PuppetDocument& doc) const override {
    doc.Params.push_back(param_);
    const std::string group = param_.Group.empty() ? "" : " group " + zb::Quote(param_.Group);
    return Applied{{},
                   fmt::format("param_create {}: kind {} default {}{}{}", id_, param_.Kind, param_.Default,
                               RangeText(param_, false), group)};
  }

 private:
  PuppetParam param_;
};

// The fields a param_update carries. An unset optional leaves the stored field as it is; one that
// holds "" overwrites the field with an empty text.
struct ParamUpdate {
  std::optional<std::string> name, kind, def, min, max, step, group;
  std::optional<bool> no_inherit;
};

class ParamUpdateCmd final : public ParamCommand {
 public:
  ParamUpdateCmd(std::string id, ParamUpdate u) : ParamCommand("param_update", std::move(id)), update_(std::move(u)) {}
  // Validates the parameter as it would look after the update, not just the fields given. With a
  // stored default of 0, an update holding only min 3 is refused. A change of kind likewise has to
  // leave a default and bounds that suit the new kind. The model's message is passed on without
  // the command name in front.
  zb::Status CanExecute(const PuppetDocument& doc) const override {
    const PuppetParam* p = FindParam(doc, id_);
    if (p == nullptr) return std::unexpected(Refusal(fmt::format("param_update: param {} not found", zb::Quote(id_))));
    return ValidateParamModel(Merged(*p));
  }
  Applied Execute(PuppetDocument& doc) const override {
    PuppetParam* p = FindParam(doc, id_);
    *p = Merged(*p);
    return Applied{
        {},
        fmt::format("param_update {}: name {} kind {} default {} range [{},{}] group {}", id_, zb::Quote(p->Name),
                    p->Kind, p->Default, OrDash(p->Min), OrDash(p->Max), zb::Quote(p->Group))};
  }

 private:
  // Takes the parameter by value, so CanExecute can try the update without touching the document.
  // The ID is never changed here, which keeps ParamValues and Bindings, both looked up by id,
  // attached to the parameter.
  PuppetParam Merged(PuppetParam p) const {
    if (update_.name) p.Name = *update_.name;
    if (update_.kind) p.Kind = *update_.kind;
    if (update_.def) p.Default = *update_.def;
    if (update_.min) p.Min = *update_.min;
    if (update_.max) p.Max = *update_.max;
    if (update_.step) p.Step = *update_.step;
    if (update_.group) p.Group = *update_.group;
    if (update_.no_inherit) p.NoInherit = *update_.no_inherit;
    return p;
  }
  ParamUpdate update_;
};

class ParamRemoveCmd final : public ParamCommand {
 public:
  explicit ParamRemoveCmd(std::string id) : ParamCommand("param_remove", std::move(id)) {}
  zb::Status CanExecute(const PuppetDocument& doc) const override {
    if (FindParam(doc, id_) == nullptr) {
      return std::unexpected(Refusal(fmt::format("param_remove: param {} not found", zb::Quote(id_))));
    }
    return {};
  }
  Applied Execute(PuppetDocument& doc) const override {
    std::erase_if(doc.Params, [&](const PuppetParam& p) { return p.ID == id_; });
    // Without this, a parameter created later under the same id would start with the old value
    // instead of its own default.
    doc.ParamValues.erase(id_);
    auto mine = [&](const PuppetParamBinding& b) { return b.ParamID == id_; };
    // Collected before the bindings are erased, since afterwards there would be nothing left to
    // tell which nodes were affected.
    std::vector<std::string> nodes = BoundNodes(doc.Bindings, mine);
    const std::size_t removed = std::erase_if(doc.Bindings, mine);
    return Applied{std::move(nodes),
                   fmt::format("param_remove {}: removed param, {} binding(s) cascaded", id_, removed)};
  }
};

class SetParamValueCmd final : public ParamCommand {
 public:
  SetParamValueCmd(std::string id, std::string value)
      : ParamCommand("set_param_value", std::move(id)), value_(std::move(value)) {}
  zb::Status CanExecute(const PuppetDocument& doc) const override {
    const PuppetParam* p = FindParam(doc, id_);
    if (p == nullptr)
      return std::unexpected(Refusal(fmt::format("set_param_value: param {} not found", zb::Quote(id_))));
    // The form is checked before the range, so "1.5" for an int parameter is reported as "not an
    // int" rather than as a range problem.
    if (zb::Status st = ValidateParamValue(p->Kind, value_); !st) {
      return std::unexpected(Refusal(fmt::format("set_param_value: param {}: {}", zb::Quote(id_), st.error().Text())));
    }
    if (zb::Status st = ValidateParamRange(value_, *p); !st) {
      return std::unexpected(Refusal(fmt::format("set_param_value: param {}: {}", zb::Quote(id_), st.error().Text())));
    }
    return {};
  }
  Applied Execute(PuppetDocument& doc) const override {
    const PuppetParam& p = *FindParam(static_cast<const PuppetDocument&>(doc), id_);
    auto it = doc.ParamValues.find(id_);
    // A copy, made before the assignment below, because `it` may point to the very entry that gets
    // overwritten. Where no value was ever set, the default is shown as the old value.
    const std::string previous = it != doc.ParamValues.end() ? it->second : p.Default;
    const std::string summary =
        fmt::format("set_param_value {}: {} -> {}{}", id_, previous, value_, RangeText(p, true));
    doc.ParamValues[id_] = value_;
    return Applied{BoundNodes(doc.Bindings, [&](const PuppetParamBinding& b) { return b.ParamID == id_; }), summary};
  }

 private:
  std::string value_;
};

// Adds, updates or removes one binding, which is identified by parameter, node and property
// together. One parameter may therefore drive several properties of a node, and several parameters
// may drive the same property.
class SetParamBindingCmd final : public ParamCommand {
 public:
  SetParamBindingCmd(std::string id, std::string action, std::string node, std::string property,
                     std::optional<double> multiplier, std::optional<double> offset)
      : ParamCommand("set_param_binding", std::move(id)),
        action_(std::move(action)),
        node_(std::move(node)),
        property_(std::move(property)),
        multiplier_(multiplier),
        offset_(offset) {}

 private:
  // A template so that one search serves both the const document in CanExecute and the mutable one
  // in Execute, where the iterator is used to change or erase the binding.
  template <class Doc>
  auto Find(Doc& doc) const {
    return std::find_if(doc.Bindings.begin(), doc.Bindings.end(), [&](const PuppetParamBinding& b) {
      return b.ParamID == id_ && b.NodeGuid == node_ && b.Property == property_;
    });
  }

 public:
  zb::Status CanExecute(const PuppetDocument& doc) const override {
    const PuppetParam* p = FindParam(doc, id_);
    if (p == nullptr)
      return std::unexpected(Refusal(fmt::format("set_param_binding: param {} not found", zb::Quote(id_))));
    // Applies to each action. Once a bound parameter has become a bool, even "remove" is refused
    // here, and its bindings go when param_remove deletes the parameter.
    if (!IsNumericKind(p->Kind)) {
      return std::unexpected(
          Refusal(fmt::format("set_param_binding: param {} has kind {}; bindings require a numeric kind (float|int)",
                              zb::Quote(id_), zb::Quote(p->Kind))));
    }
    if (FindNode(doc.Root, node_) == nullptr) {
      return std::unexpected(Refusal(fmt::format("set_param_binding: node {} not found", zb::Quote(node_))));
    }
    // "add" needs the binding to be absent; "update" and "remove" need it to be present. This
    // keeps the triple unique and lets Execute use the result of Find without comparing it with
    // end().
    const bool exists = Find(doc) != doc.Bindings.end();
    if (action_ == "add" && exists) {
      return std::unexpected(
          Refusal(fmt::format("set_param_binding: node {} property {} is already bound (update it instead)",
                              zb::Quote(node_), zb::Quote(property_))));
    }
    if (action_ != "add" && !exists) {
      return std::unexpected(Refusal(fmt::format("set_param_binding: no binding from param {} to node {} property {}",
                                                 zb::Quote(id_), zb::Quote(node_), zb::Quote(property_))));
    }
    return {};
  }
  Applied Execute(PuppetDocument& doc) const override {
    std::string summary;
    if (action_ == "add") {
      PuppetParamBinding b;
      b.ParamID = id_;
      b.NodeGuid = node_;
      b.Property = property_;
      // Multiplier 1 and offset 0 pass the parameter's value through unchanged when the command
      // gives neither.
      b.Multiplier = static_cast<float>(multiplier_.value_or(1));
      b.Offset = static_cast<float>(offset_.value_or(0));
      doc.Bindings.push_back(b);
      // The plus sign is fixed text, so an offset of -2.5 appears as "+-2.5".
      summary = fmt::format("set_param_binding add: param {} -> node {}.{} (x{} +{})", zb::Quote(id_), zb::Quote(node_),
                            property_, FormatFloat32(b.Multiplier), FormatFloat32(b.Offset));
    } else if (action_ == "update") {
      auto it = Find(doc);
      // Only the numbers given are replaced. Updating just the offset to 0.5 on a fresh binding
      // gives "(x1 +0.5)".
      if (multiplier_) it->Multiplier = static_cast<float>(*multiplier_);
      if (offset_) it->Offset = static_cast<float>(*offset_);
      summary = fmt::format("set_param_binding update: param {} -> node {}.{} (x{} +{})", zb::Quote(id_),
                            zb::Quote(node_), property_, FormatFloat32(it->Multiplier), FormatFloat32(it->Offset));
    } else {
      // Reached only for "remove", as BuildParamEditCommand admits no fourth action. Erasing end()
      // would be undefined, hence the reliance on the existence check in CanExecute.
      doc.Bindings.erase(Find(doc));
      summary = fmt::format("set_param_binding remove: param {} no longer drives node {}.{}", zb::Quote(id_),
                            zb::Quote(node_), property_);
    }
    return Applied{{node_}, summary};
  }

 private:
  std::string action_, node_, property_;
  std::optional<double> multiplier_, offset_;
};

// Compares against ASCII ranges, so the result doesn't depend on the locale.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool IsParamCommandKind(std::string_view kind) {
  return kind == "param_create" || kind == "param_update" || kind == "param_remove" || kind == "set_param_value" ||
         kind == "set_param_binding";
}

// Judges the form of the text only; bounds are left to ValidateParamRange. Scalars are parsed as
// they stand, so " 1" is not an int, whereas the two parts of a vec2 are trimmed first.
zb::Status ValidateParamValue(std::string_view kind, std::string_view value) {
  const std::string q = zb::Quote(value);
  if (kind == "int") {
    if (!ParseInt64(value)) return zb::Fail(fmt::format("not an int: {}", q));
  } else if (kind == "float") {
    if (!ParseFloat64(value)) return zb::Fail(fmt::format("not a float: {}", q));
  } else if (kind == "bool") {
    if (!ParseBool(value)) return zb::Fail(fmt::format("not a bool: {}", q));
  } else if (kind == "vec2") {
    const std::size_t comma = value.find(',');
    // Requires exactly one comma: " 1 , 2.5 " qualifies, "1,2,3" fails on the second one.
    bool ok = comma != std::string_view::npos && value.find(',', comma + 1) == std::string_view::npos;
    // Testing `ok` first matters when there is no comma. comma would then be npos, comma + 1 would
    // wrap to 0, and both substr calls would return the whole text, so "5" would pass as a vec2.
    ok = ok && ParseFloat64(zb::TrimSpace(value.substr(0, comma))) &&
         ParseFloat64(zb::TrimSpace(value.substr(comma + 1)));
    if (!ok) return zb::Fail(fmt::format("not a vec2 \"x,y\": {}", q));
  } else if (kind == "color") {
    std::string_view hex = value;
    // The '#' is optional and not counted among the digits: "A0B0C0FF" passes with eight, "#12345"
    // fails with five.
    if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
    const bool ok = (hex.size() == 6 || hex.size() == 8) && std::all_of(hex.begin(), hex.end(), IsHexDigit);
    if (!ok) return zb::Fail(fmt::format("not a #RRGGBB[AABB] color: {}", q));
  } else {
    return zb::Fail(fmt::format("unknown param kind {}", zb::Quote(kind)));
  }
  return {};
}

// An int goes through ParseInt64, so a fraction is refused instead of being cut off. The result is
// a double, exact for integers up to 2^53; beyond that neighbours merge, and 9007199254740993
// becomes 9007199254740992.
zb::Result<double> NumericParamValue(std::string_view value, const PuppetParam& param) {
  if (param.Kind == "int") {
    auto v = ParseInt64(value);
    if (!v) return std::unexpected(v.error());
    return static_cast<double>(*v);
  }
  if (param.Kind == "float") return ParseFloat64(value);
  return std::unexpected(Refusal(fmt::format("param {} has kind {}; bindings require a numeric kind (float|int)",
                                             zb::Quote(param.ID), zb::Quote(param.Kind))));
}

// Stops at the first failure, and later steps build on earlier ones: the kind must be known before
// the default is parsed, and the bounds must have parsed before they are compared.
zb::Status ValidateParamModel(const PuppetParam& p) {
  const std::string id = zb::Quote(p.ID);
  if (p.ID.empty()) return zb::Fail("param id must not be empty");
  // Trimmed for the test only. A name of blanks is refused, but an accepted name keeps its outer
  // spaces.
  if (zb::TrimSpace(p.Name).empty()) return zb::Fail(fmt::format("param {}: name must not be empty", id));
  if (std::find(kParamKinds.begin(), kParamKinds.end(), p.Kind) == kParamKinds.end()) {
    return zb::Fail(
        fmt::format("param {}: unknown kind {} (whitelist: float, int, bool, vec2, color)", id, zb::Quote(p.Kind)));
  }
  if (zb::Status st = ValidateParamValue(p.Kind, p.Default); !st) {
    return zb::Fail(fmt::format("param {}: invalid default: {}", id, st.error().Text()));
  }
  const std::pair<std::string_view, const std::string*> bounds[] = {
      {"min", &p.Min}, {"max", &p.Max}, {"step", &p.Step}};
  // Bounds are read as floats for int parameters too. An empty one means "not set" and passes for
  // every kind. Turning a bounded float into a bool therefore requires clearing min, max and step
  // in the same update.
  for (const auto& [field, text] : bounds) {
    if (text->empty()) continue;
    if (!IsNumericKind(p.Kind)) {
      return zb::Fail(fmt::format("param {}: {} is only valid for numeric kinds (float|int), not {}", id, field,
                                  zb::Quote(p.Kind)));
    }
    if (auto v = ParseFloat64(*text); !v) {
      return zb::Fail(fmt::format("param {}: invalid {} {}: {}", id, field, zb::Quote(*text), v.error().Text()));
    }
  }
  // The results are dereferenced unchecked because the loop above has already returned on a bound
  // that doesn't parse. Equal bounds are allowed.
  if (!p.Min.empty() && !p.Max.empty() && *ParseFloat64(p.Min) > *ParseFloat64(p.Max)) {
    return zb::Fail(fmt::format("param {}: min {} exceeds max {}", id, p.Min, p.Max));
  }
  if (IsNumericKind(p.Kind)) {
    auto def = NumericParamValue(p.Default, p);
    if (!def) return std::unexpected(def.error());
    // Bounds are inclusive: a default equal to min or max passes, while default 2 with max 1 is
    // refused.
    if (!p.Min.empty() && *def < *ParseFloat64(p.Min)) {
      return zb::Fail(fmt::format("param {}: default {} below min {}", id, p.Default, p.Min));
    }
    if (!p.Max.empty() && *def > *ParseFloat64(p.Max)) {
      return zb::Fail(fmt::format("param {}: default {} above max {}", id, p.Default, p.Max));
    }
  }
  return {};
}

// Unlike ValidateParamModel, this passes over a bound that is empty or doesn't parse instead of
// refusing it. Both ends are inclusive, so with range [0,1] the value 1 passes and -1 gives "value
// -1 below min 0".
zb::Status ValidateParamRange(std::string_view value, const PuppetParam& p) {
  if (!IsNumericKind(p.Kind)) return {};
  auto v = NumericParamValue(value, p);
  if (!v) return std::unexpected(v.error());
  if (auto min = ParseFloat64(p.Min); !p.Min.empty() && min && *v < *min) {
    return zb::Fail(fmt::format("value {} below min {}", value, p.Min));
  }
  if (auto max = ParseFloat64(p.Max); !p.Max.empty() && max && *v > *max) {
    return zb::Fail(fmt::format("value {} above max {}", value, p.Max));
  }
  return {};
}

// Call it only for kinds that IsParamCommandKind accepts: whatever matches none of the first four
// is handled as set_param_binding.
zb::Result<std::unique_ptr<EditCommand>> BuildParamEditCommand(const domain::PuppetEditCommand& command) {
  const auto& params = command.Params;
  const std::string& id = command.TargetGuid;
  const std::string& kind = command.Kind;
  if (kind == "param_create") {
    PuppetParam p;
    p.ID = id;
    p.Name = Get(params, "name");
    p.Kind = Get(params, "kind");
    p.Default = Get(params, "default");
    p.Min = Get(params, "min");
    p.Max = Get(params, "max");
    p.Step = Get(params, "step");
    p.Group = Get(params, "group");
    // On create an empty no_inherit counts as not given, and the field keeps its initial value.
    if (auto ni = Lookup(params, "no_inherit"); ni && !ni->empty()) {
      auto b = ParseBool(*ni);
      if (!b)
        return std::unexpected(
            Refusal(fmt::format("param_create: invalid no_inherit={}: {}", zb::Quote(*ni), b.error().Text())));
      p.NoInherit = *b;
    }
    // A new parameter can be judged without the document. An update can't, so its validation waits
    // for CanExecute.
    if (zb::Status st = ValidateParamModel(p); !st)
      return std::unexpected(Refusal("param_create: " + st.error().Text()));
    return std::make_unique<ParamCreateCmd>(std::move(p));
  }
  if (kind == "param_update") {
    ParamUpdate u;
    u.name = Lookup(params, "name");
    u.kind = Lookup(params, "kind");
    u.def = Lookup(params, "default");
    u.min = Lookup(params, "min");
    u.max = Lookup(params, "max");
    u.step = Lookup(params, "step");
    u.group = Lookup(params, "group");
    // Here an empty text is not skipped: it reaches ParseBool and is refused, in contrast to
    // param_create.
    if (auto ni = Lookup(params, "no_inherit")) {
      auto b = ParseBool(*ni);
      if (!b)
        return std::unexpected(
            Refusal(fmt::format("param_update: invalid no_inherit={}: {}", zb::Quote(*ni), b.error().Text())));
      u.no_inherit = *b;
    }
    // A field given as "" counts as given, so an update that only clears the group is accepted.
    if (!u.name && !u.kind && !u.def && !u.min && !u.max && !u.step && !u.group && !u.no_inherit) {
      return std::unexpected(
          Refusal("param_update: no fields to update (provide at least one of name, kind, default, min, "
                  "max, step, group, no_inherit)"));
    }
    return std::make_unique<ParamUpdateCmd>(id, std::move(u));
  }
  if (kind == "param_remove") return std::make_unique<ParamRemoveCmd>(id);
  if (kind == "set_param_value") {
    auto value = Lookup(params, "value");
    // An empty text is treated like a missing one, so this command can't be used to unset a value.
    if (!value || value->empty()) return std::unexpected(Refusal("set_param_value: missing param \"value\""));
    return std::make_unique<SetParamValueCmd>(id, *value);
  }
  // set_param_binding
  const std::string action = Get(params, "action");
  // The comparison is case-sensitive: "Add" is refused.
  if (action != "add" && action != "update" && action != "remove") {
    return std::unexpected(
        Refusal(fmt::format("set_param_binding: invalid action {} (want add|update|remove)", zb::Quote(action))));
  }
  const std::string node = Get(params, "node");
  if (node.empty()) return std::unexpected(Refusal("set_param_binding: missing param \"node\""));
  const std::string property = Get(params, "property");
  if (property.empty()) return std::unexpected(Refusal("set_param_binding: missing param \"property\""));
  std::optional<double> numbers[2];
  const std::string keys[2] = {"multiplier", "offset"};
  // An absent number stays unset, which SetParamBindingCmd reads as the default on "add" and as
  // "keep" on "update". Numbers are parsed whatever the action, so a malformed offset also makes a
  // "remove" fail.
  for (int i = 0; i < 2; ++i) {
    if (auto text = Lookup(params, keys[i])) {
      auto v = ParseFloat64(*text);
      if (!v) {
        return std::unexpected(
            Refusal(fmt::format("set_param_binding: invalid {}={}: {}", keys[i], zb::Quote(*text), v.error().Text())));
      }
      numbers[i] = *v;
    }
  }
  return std::make_unique<SetParamBindingCmd>(id, action, node, property, numbers[0], numbers[1]);
}

// Works through the bindings in order, and each result replaces what is there. If two parameters
// drive the same property of a node, the later binding wins; the results are not added up.
void ApplyParamProjection(PuppetDocument& copy) {
  if (copy.Bindings.empty() || copy.Params.empty()) return;
  for (const auto& b : copy.Bindings) {
    const PuppetParam* p = FindParam(static_cast<const PuppetDocument&>(copy), b.ParamID);
    if (p == nullptr) continue;
    auto it = copy.ParamValues.find(p->ID);
    const std::string& text = it != copy.ParamValues.end() ? it->second : p->Default;
    if (text.empty()) continue;
    // Fails for a parameter whose kind is no longer numeric. Its bindings stay in the document
    // without effect and work again if the kind turns back to float or int.
    auto number = NumericParamValue(text, *p);
    if (!number) continue;
    domain::PuppetNode* node = FindNode(copy.Root, b.NodeGuid);
    if (node == nullptr) continue;
    // Computed in float: value 0.25 with multiplier 10 and offset 0 gives 2.5, which becomes 3 for
    // "z".
    const float result = static_cast<float>(*number) * b.Multiplier + b.Offset;
    if (b.Property == "z") {
      // Out-of-range and NaN results saturate rather than overflow.
      const double r = std::round(static_cast<double>(result));
      // Stays 0 for NaN, which fails both comparisons below and is kept away from the cast.
      std::int32_t z = 0;
      // Compared as doubles, which hold both int32 limits exactly; as a float the upper one would
      // round up to 2147483648. Casting a value outside the range would be undefined.
      if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        z = std::numeric_limits<std::int32_t>::max();
      } else if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        z = std::numeric_limits<std::int32_t>::min();
      } else if (!std::isnan(r)) {
        z = static_cast<std::int32_t>(r);
      }
      node->Z = z;
    } else {
      // Stored as text, and the entry is created if the node has none: 2000000 is written as
      // "2e+06".
      node->Params[b.Property] = FormatFloat32(result);
    }
  }
}

}  // namespace quillnest::puppeteditor::edit
