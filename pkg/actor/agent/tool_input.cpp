// Tool input normalisation.
#include "pkg/actor/agent/tool_input.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;

namespace {

using RawObject = std::map<std::string, zs::RawJSON>;

std::string LowerInput(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string WithoutUnderscores(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

std::string_view TrimInput(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsJSONObject(std::string_view text) {
  text = TrimInput(text);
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
      if (TrimInput(t->second.text()).front() != '"' || !zt::UnmarshalJSON(t->second.text(), type)) return std::nullopt;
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

bool IsJSONArray(std::string_view text) {
  text = TrimInput(text);
  return !text.empty() && text.front() == '[';
}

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
    const std::string lower = LowerInput(content);
    if (lower == "true" || lower == "false") return {lower, true};
    return {unchanged, false};
  }
  if (type == "array" || type == "object") {
    const std::string_view trimmed = TrimInput(content);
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

std::pair<std::string, std::optional<zarvo::base::Error>> NormalizeToolInputKeys(std::string_view input,
                                                                                 std::string_view schema) {
  const std::string unchanged(input);
  if (input.empty() || schema.empty()) return {unchanged, std::nullopt};
  std::optional<std::map<std::string, std::string>> types = PropertyTypes(schema);
  if (!types || types->empty()) return {unchanged, std::nullopt};
  std::map<std::string, std::string> by_lower, by_folded;
  for (const auto& [name, type] : *types) {
    by_lower[LowerInput(name)] = name;
    by_folded[WithoutUnderscores(LowerInput(name))] = name;
  }
  std::optional<RawObject> members = ReadObject(input);
  if (!members) return {unchanged, std::nullopt};
  RawObject out;
  for (auto& [name, value] : *members) {
    std::string target = name;
    const std::string lower = LowerInput(name);
    if (auto it = by_lower.find(lower); it != by_lower.end()) {
      target = it->second;
    } else if (auto f = by_folded.find(WithoutUnderscores(lower)); f != by_folded.end()) {
      target = f->second;
    }
    if (auto t = types->find(target); t != types->end()) {
      auto [coerced, changed] = CoerceScalarType(value.text(), t->second);
      if (changed) value = zs::RawJSON(std::move(coerced));
    }
    out[target] = std::move(value);
  }
  zarvo::base::Result<std::string> text = zt::MarshalJSON(out);
  if (!text) return {unchanged, text.error()};
  return {*text, std::nullopt};
}

}  // namespace quillnest::agent
