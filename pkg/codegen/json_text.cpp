// The indented JSON writer of the fixed-layout files.
#include "pkg/codegen/json_text.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::codegen {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const zarvo::base::DecodedRune r = zarvo::base::DecodeRune(s.substr(i));
    if (r.rune == zarvo::base::kRuneError && r.size == 1) {
      out.append(s, start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s, start, i - start);
      out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<std::size_t>(r.size);
      start = i;
      continue;
    }
    i += static_cast<std::size_t>(r.size);
  }
  out.append(s, start, std::string_view::npos);
  out.push_back('"');
}

void IndentedJSON::Newline() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

void IndentedJSON::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  Newline();
}

void IndentedJSON::Key(std::string_view k) {
  Level& l = levels_.back();
  if (!l.empty) out_.push_back(',');
  l.empty = false;
  Newline();
  AppendJSONString(out_, k);
  out_.append(": ");
  after_key_ = true;
}

void IndentedJSON::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  levels_.push_back({false, true});
}

void IndentedJSON::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  levels_.push_back({true, true});
}

void IndentedJSON::EndObject() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) Newline();
  out_.push_back('}');
}

void IndentedJSON::EndArray() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) Newline();
  out_.push_back(']');
}

void IndentedJSON::String(std::string_view v) {
  BeforeValue();
  AppendJSONString(out_, v);
}

void IndentedJSON::Int(std::int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void IndentedJSON::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void IndentedJSON::Null() {
  BeforeValue();
  out_.append("null");
}

void IndentedJSON::Strings(const std::vector<std::string>& v, bool null_when_empty) {
  if (v.empty() && null_when_empty) {
    Null();
    return;
  }
  BeginArray();
  for (const std::string& s : v) String(s);
  EndArray();
}

}  // namespace quillnest::codegen
