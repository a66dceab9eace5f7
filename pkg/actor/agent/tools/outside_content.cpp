// The fence around outside content (see outside_content.h).
#include "pkg/actor/agent/tools/outside_content.h"

#include <algorithm>
#include <array>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/actor/agent/tools/tool_routing.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::tools {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kMaxSourceBytes = 80;
// How deep a schema is walked; a deeper one is not offered at all, as a
// schema that deep describes nothing a model could fill in.
constexpr int kMaxSchemaDepth = 64;
// The schema keywords whose text is prose for the reader, and those whose
// value is data of the described instance, never walked as schema.
constexpr std::array<std::string_view, 3> kProseKeywords = {"description", "title", "$comment"};
constexpr std::array<std::string_view, 4> kDataKeywords = {"default", "const", "enum", "examples"};
// The keywords whose value maps names the author chose to schemas.
constexpr std::array<std::string_view, 5> kNamedSchemaKeywords = {"properties", "patternProperties", "$defs",
                                                                  "definitions", "dependentSchemas"};

std::string OpenPrefix() { return fmt::format("<{} source=\"", kOutsideFenceWord); }
std::string Close() { return fmt::format("</{}>", kOutsideFenceWord); }

// The calls whose result is the user's answer (ask_user, the plan, goal,
// goal-card and workflow submissions the user decides) or the engine's own
// record of a call the agent makes on itself. The names are the ones the
// model is offered.
constexpr std::array<std::string_view, 10> kUserAnswerTools = {
    "ask_user",    "plan_submit",   "goal_submit", "goal_card_submit", "workflow_start", "workflow_plan_submit",
    "create_task", kTurnAssessCall, "memory_save", "memory_dream"};

std::size_t CountFenceWords(std::string_view lower) {
  std::size_t n = 0;
  for (std::size_t at = lower.find(kOutsideFenceWord); at != std::string_view::npos;
       at = lower.find(kOutsideFenceWord, at + 1)) {
    ++n;
  }
  return n;
}

// Every spelling of the fence word loses its hyphen; the lower-cased copy
// has the same length, so places match.
std::string Defused(std::string_view text) {
  std::string out(text);
  const std::string lower = zb::ToLowerAscii(text);
  for (std::size_t at = lower.find(kOutsideFenceWord); at != std::string::npos;
       at = lower.find(kOutsideFenceWord, at + 1)) {
    out[at + kOutsideFenceWord.find('-')] = '_';
  }
  return out;
}

std::string SourceName(std::string_view source) {
  std::string out;
  for (const char c : source.substr(0, kMaxSourceBytes)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view(" ._:/-").find(c) != std::string_view::npos;
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? std::string("unknown") : out;
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

// Fences the prose of `v`, a schema or an array of schemas. Returns false
// when the schema is too deep.
bool FenceSchemaProse(boost::json::value& v, std::string_view source, int depth) {
  if (depth > kMaxSchemaDepth) return false;
  if (boost::json::array* a = v.if_array()) {
    for (boost::json::value& item : *a) {
      if (!FenceSchemaProse(item, source, depth + 1)) return false;
    }
    return true;
  }
  boost::json::object* o = v.if_object();
  if (o == nullptr) return true;
  for (auto& member : *o) {
    const std::string_view key(member.key().data(), member.key().size());
    boost::json::value& value = member.value();
    if (OneOf(kDataKeywords, key)) continue;
    if (boost::json::string* text = value.if_string(); text != nullptr && OneOf(kProseKeywords, key)) {
      *text = MarkOutsideContent(source, std::string_view(text->data(), text->size()));
      continue;
    }
    // Under "properties" and its kind the names are the author's, not
    // keywords: each member is a schema, whatever it is called.
    if (boost::json::object* named = value.if_object(); named != nullptr && OneOf(kNamedSchemaKeywords, key)) {
      for (auto& entry : *named) {
        if (!FenceSchemaProse(entry.value(), source, depth + 2)) return false;
      }
      continue;
    }
    if (!FenceSchemaProse(value, source, depth + 1)) return false;
  }
  return true;
}

}  // namespace

bool IsMarkedOutsideContent(std::string_view text) {
  if (!text.starts_with(OpenPrefix()) || !text.ends_with(Close())) return false;
  // One opening and one closing: nothing inside spells the fence word.
  return CountFenceWords(zb::ToLowerAscii(text)) == 2;
}

std::string MarkOutsideContent(std::string_view source, std::string_view text) {
  // Never kept as it came, even when it reads as a fence whole: whoever
  // wrote the text would choose the source and the note the model sees.
  return fmt::format("{}{}\" note=\"{}\">\n{}\n{}", OpenPrefix(), SourceName(source), kOutsideNote, Defused(text),
                     Close());
}

std::string MarkOutsideSchema(std::string_view source, std::string_view schema) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(schema, ec);
  if (ec || !v.is_object()) return std::string();
  if (!FenceSchemaProse(v, source, 0)) return std::string();
  return boost::json::serialize(v);
}

bool IsUserAnswerTool(std::string_view tool_name) {
  const std::string name = zb::ToLowerAscii(tool_name);
  return std::find(kUserAnswerTools.begin(), kUserAnswerTools.end(), name) != kUserAnswerTools.end();
}

}  // namespace quillnest::agent::tools
