// The view of a tool call's input: parsing, fitting to the schema, the
// duplicate check and the member rewrites.
#include "pkg/actor/agent/tools/tool_input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::tools {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

using RawObject = std::map<std::string, zs::RawJSON>;

std::string WithoutUnderscores(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

bool IsJSONObject(std::string_view text) {
  text = zb::TrimSpace(text);
  return !text.empty() && text.front() == '{';
}

std::optional<RawObject> ReadObject(std::string_view text) {
  if (!IsJSONObject(text)) return std::nullopt;
  RawObject out;
  if (!zt::UnmarshalJSON(text, out)) return std::nullopt;
  return out;
}

// Property name -> type word; nullopt when the schema cannot be read or a
// property's type is not a single word.
std::optional<std::map<std::string, std::string>> PropertyTypes(std::string_view schema) {
  std::optional<RawObject> root = ReadObject(schema);
  if (!root) return std::nullopt;
  auto props = root->find("properties");
  if (props == root->end()) return std::nullopt;
  std::optional<RawObject> properties = ReadObject(props->second.text());
  if (!properties) return std::nullopt;
  std::map<std::string, std::string> types;
  for (const auto& [name, raw] : *properties) {
    std::optional<RawObject> property = ReadObject(raw.text());
    if (!property) return std::nullopt;
    std::string type;
    if (auto t = property->find("type"); t != property->end()) {
      if (zb::TrimSpace(t->second.text()).front() != '"' || !zt::UnmarshalJSON(t->second.text(), type)) {
        return std::nullopt;
      }
    }
    types[name] = type;
  }
  return types;
}

std::optional<double> ReadFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::pair<std::string, bool> CoerceScalarType(std::string_view value, std::string_view type) {
  const std::string unchanged(value);
  if (value.empty() || value.front() != '"') return {unchanged, false};
  std::string content;
  if (!zt::UnmarshalJSON(value, content)) return {unchanged, false};
  if (type == "number" || type == "integer") {
    std::optional<double> v = ReadFloat(content);
    if (!v) return {unchanged, false};
    if (type == "integer") {
      const double t = std::trunc(*v);
      if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return {unchanged, false};
      return {std::to_string(static_cast<std::int64_t>(t)), true};
    }
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v, std::chars_format::fixed);
    if (ec != std::errc()) return {unchanged, false};
    return {std::string(buf, end), true};
  }
  if (type == "boolean") {
    const std::string lower = zb::ToLowerAscii(content);
    if (lower == "true" || lower == "false") return {lower, true};
    return {unchanged, false};
  }
  if (type == "array" || type == "object") {
    const std::string_view trimmed = zb::TrimSpace(content);
    if (trimmed.empty() || (trimmed.front() == '[') != (type == "array")) return {unchanged, false};
    zs::Any parsed;
    zt::JSONReadOptions read;
    read.use_number = true;
    if (!zt::UnmarshalJSON(trimmed, parsed, read)) return {unchanged, false};
    zarvo::base::Result<std::string> compact = zt::MarshalJSON(parsed);
    if (!compact) return {unchanged, false};
    return {*compact, true};
  }
  return {unchanged, false};
}

namespace {

// The member names of a top-level JSON object in the order they stand,
// repeats included (a decoder into a map keeps only one of them).
class MemberNames {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return Open(false); }
  bool on_array_end(std::size_t, ec_t&) { return Close(); }
  bool on_object_begin(ec_t&) { return Open(true); }
  bool on_object_end(std::size_t, ec_t&) { return Close(); }
  bool on_string_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_string(sv_t, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      names.push_back(std::move(key_));
      key_.clear();
    }
    return true;
  }
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(std::int64_t, sv_t, ec_t&) { return true; }
  bool on_uint64(std::uint64_t, sv_t, ec_t&) { return true; }
  bool on_double(double, sv_t, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  bool root_is_object = false;
  std::vector<std::string> names;

 private:
  bool Open(bool object) {
    if (depth_ == 0) root_is_object = object;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  std::string key_;
};

std::optional<std::vector<std::string>> TopLevelNames(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = zt::kJSONMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<MemberNames> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || used != text.size() || !parser.handler().root_is_object) return std::nullopt;
  return std::move(parser.handler().names);
}

// How the schema names its properties and what type each one holds.
struct SchemaFit {
  std::map<std::string, std::string> types;      // property -> type word
  std::map<std::string, std::string> by_lower;   // lower-cased -> property
  std::map<std::string, std::string> by_folded;  // lower-cased without "_" -> property

  explicit SchemaFit(std::string_view schema) {
    if (schema.empty()) return;
    std::optional<std::map<std::string, std::string>> read = PropertyTypes(schema);
    if (!read) return;
    types = std::move(*read);
    for (const auto& [name, type] : types) {
      by_lower[zb::ToLowerAscii(name)] = name;
      by_folded[WithoutUnderscores(zb::ToLowerAscii(name))] = name;
    }
  }

  // The property a member name stands for, else the name as written.
  std::string Canonical(const std::string& name) const {
    const std::string lower = zb::ToLowerAscii(name);
    if (auto it = by_lower.find(lower); it != by_lower.end()) return it->second;
    if (auto f = by_folded.find(WithoutUnderscores(lower)); f != by_folded.end()) return f->second;
    return name;
  }
};

}  // namespace

zarvo::base::Error DuplicateMemberError(std::string_view name) {
  return zarvo::base::Error(fmt::format("tool input: duplicate member {}", zarvo::base::Quote(name)));
}

ToolInput::ToolInput() = default;

ToolInput ToolInput::Opaque(std::string text) {
  ToolInput in;
  in.object_ = false;
  in.text_ = std::move(text);
  return in;
}

zarvo::base::Result<ToolInput> ToolInput::Parse(std::string_view text, std::string_view schema) {
  std::optional<RawObject> members = ReadObject(text);
  if (!members) return Opaque(std::string(text));
  std::optional<std::vector<std::string>> names = TopLevelNames(text);
  if (!names) return Opaque(std::string(text));
  const SchemaFit fit(schema);
  std::map<std::string, std::string> seen;  // lower-cased canonical name -> as written
  for (const std::string& name : *names) {
    if (!seen.try_emplace(zb::ToLowerAscii(fit.Canonical(name)), name).second) {
      return zarvo::base::Fail(DuplicateMemberError(name));
    }
  }
  ToolInput in;
  for (auto& [name, value] : *members) {
    const std::string target = fit.Canonical(name);
    if (auto t = fit.types.find(target); t != fit.types.end()) {
      auto [coerced, changed] = CoerceScalarType(value.text(), t->second);
      if (changed) value = zs::RawJSON(std::move(coerced));
    }
    in.members_[target] = std::move(value);
  }
  return in;
}

const zs::RawJSON* ToolInput::Find(std::string_view name) const {
  if (!object_) return nullptr;
  if (auto it = members_.find(std::string(name)); it != members_.end()) return &it->second;
  const std::string want = zb::ToLowerAscii(name);
  for (const auto& [member, value] : members_) {
    if (zb::ToLowerAscii(member) == want) return &value;
  }
  return nullptr;
}

std::optional<std::string> ToolInput::String(std::string_view name) const {
  const zs::RawJSON* raw = Find(name);
  if (raw == nullptr) return std::nullopt;
  std::string value;
  if (!zb::TrimSpace(raw->text()).starts_with('"') || !zt::UnmarshalJSON(raw->text(), value)) return std::nullopt;
  return value;
}

zarvo::base::Status ToolInput::RequireSpelling(std::string_view name) const {
  if (!object_) return {};
  const std::string want = zb::ToLowerAscii(name);
  for (const auto& [member, value] : members_) {
    if (member != name && zb::ToLowerAscii(member) == want) return zarvo::base::Fail(DuplicateMemberError(member));
  }
  return {};
}

zarvo::base::Status ToolInput::Set(std::string_view name, zs::RawJSON value) {
  if (!object_) return {};
  if (zarvo::base::Status st = RequireSpelling(name); !st) return st;
  members_[std::string(name)] = std::move(value);
  return {};
}

zarvo::base::Status ToolInput::SetString(std::string_view name, std::string_view value) {
  zarvo::base::Result<std::string> text = zt::MarshalJSON(std::string(value));
  if (!text) return zarvo::base::Fail(text.error());
  return Set(name, zs::RawJSON(std::move(*text)));
}

void ToolInput::Erase(std::string_view name) {
  const std::string want = zb::ToLowerAscii(name);
  std::erase_if(members_, [&](const auto& member) { return zb::ToLowerAscii(member.first) == want; });
}

std::string ToolInput::Text() const {
  if (!object_) return text_;
  zarvo::base::Result<std::string> text = zt::MarshalJSON(members_);
  // Members read from JSON always write back; an empty object stands in
  // for the impossible failure rather than text nobody checked.
  return text ? *text : std::string("{}");
}

PendingToolCall ToolCallView::Sealed() const {
  PendingToolCall out = call;
  out.Input = input.Text();
  return out;
}

}  // namespace quillnest::agent::tools
