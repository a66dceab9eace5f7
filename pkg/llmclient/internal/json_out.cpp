// JSON output for request bodies (see json_out.h).
#include "pkg/llmclient/internal/json_out.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/json/parse.hpp>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::llmclient::internal {

void AppendString(std::string& out, std::string_view s) { zarvo::base::AppendJSONQuoted(out, s, true); }

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendFloat(std::string& out, double v) {
  // The house JSON engine already writes Go's float form.
  auto text = zarvo::transport::MarshalJSON(v);
  out.append(text ? *text : std::string("null"));
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); return;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case boost::json::kind::int64: AppendInt(out, v.get_int64()); return;
    case boost::json::kind::uint64: out.append(std::to_string(v.get_uint64())); return;
    case boost::json::kind::double_: AppendFloat(out, v.get_double()); return;
    case boost::json::kind::string: AppendString(out, v.get_string()); return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, kv->key());
        out.push_back(':');
        AppendValue(out, kv->value());
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Encode(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

bool Parse(std::string_view text, boost::json::value& out) {
  boost::system::error_code ec;
  out = boost::json::parse(text, ec);
  return !ec;
}

bool AppendCompact(std::string& out, std::string_view raw) {
  boost::json::value v;
  if (!Parse(raw, v)) return false;
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return true;
}

}  // namespace quillnest::llmclient::internal
