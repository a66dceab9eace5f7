// The plan card.
#include "pkg/actor/agent/goalrules/plan_card.h"

#include <fmt/format.h>

#include <cstdint>

#include "zarvo/base/text.h"

namespace quillnest::agent::goalrules {

namespace zb = zarvo::base;

namespace {

constexpr std::size_t kSlugMax = 40;
constexpr std::size_t kSuffixLen = 6;

// The code point at `i` of UTF-8 text and its length; an invalid byte reads
// as itself, one byte long.
std::pair<std::uint32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) n = 1;
  if (n == 1) return {b, 1};
  std::uint32_t r = b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {r, n};
}

// The ASCII character a code point lower-cases to, or 0 when it lower-cases
// to none: ASCII letters and digits, and the two non-ASCII letters whose
// lower case is ASCII (KELVIN SIGN, LATIN CAPITAL I WITH DOT ABOVE).
char LowerKept(std::uint32_t r) {
  if (r >= 'A' && r <= 'Z') return static_cast<char>(r - 'A' + 'a');
  if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) return static_cast<char>(r);
  if (r == 0x212a) return 'k';
  if (r == 0x130) return 'i';
  return 0;
}

bool EndsBlock(std::string_view mode) {
  return mode.find('\n') != std::string_view::npos || mode.find('\r') != std::string_view::npos ||
         mode.find("---") != std::string_view::npos;
}

void AppendTask(std::string& out, std::string_view id, std::string_view subject, std::string_view status) {
  if (out.size() > 1) out += ',';
  out += "{\"id\":";
  zb::AppendJSONQuoted(out, id);
  out += ",\"subject\":";
  zb::AppendJSONQuoted(out, subject);
  out += ",\"status\":";
  zb::AppendJSONQuoted(out, status);
  out += '}';
}

}  // namespace

zb::Status CheckPlanSubmit(bool skill_enabled, std::string_view status, std::string_view pending_request_id,
                           std::string_view title, std::string_view body,
                           const std::optional<domain::PlanPolicy>& policy) {
  if (!skill_enabled) return zb::Fail(zb::Error(std::string(kErrPlanSkill)));
  if (status == kPlanPendingApproval) {
    return zb::Fail(zb::Error(fmt::format(fmt::runtime(kErrPlanPending), pending_request_id)));
  }
  if (zb::TrimSpace(title).empty()) return zb::Fail(zb::Error(std::string(kErrPlanTitle)));
  if (body.empty()) return zb::Fail(zb::Error(std::string(kErrPlanBody)));
  if (policy && EndsBlock(policy->Mode)) return zb::Fail(zb::Error(std::string(kErrPlanMode)));
  return {};
}

std::string SlugifyPlanTitle(std::string_view title) {
  const std::string_view text = zb::TrimSpace(title);
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    i += n;
    if (const char c = LowerKept(r)) {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  // Nothing is added after the last kept character, so only the cut can
  // leave a "-" at the end.
  if (out.size() > kSlugMax) out.resize(kSlugMax);
  return out;
}

std::string DerivePlanCardID(std::string_view title, std::string_view request_id) {
  std::string slug = SlugifyPlanTitle(title);
  if (slug.empty()) slug = "untitled";
  const std::string_view suffix =
      request_id.size() <= kSuffixLen ? request_id : request_id.substr(request_id.size() - kSuffixLen);
  return fmt::format("plan-{}-{}", slug, suffix);
}

std::string PlanTasksJSON(const std::vector<domain::PlanTaskRef>& pending, const std::vector<domain::Task>& approved) {
  if (pending.empty() && approved.empty()) return {};
  std::string json = "[";
  for (const domain::PlanTaskRef& t : pending) AppendTask(json, t.ID, t.Subject, t.Status);
  for (const domain::Task& t : approved) AppendTask(json, t.ID, t.Subject, t.Status);
  json += ']';
  // Outside its strings the array holds neither character.
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '-') {
      out += "\\u002d";
    } else if (c == '\'') {
      out += "\\u0027";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatPlanCardRaw(const PlanCardFields& f) {
  std::string out = "---\n";
  out += fmt::format("id: {}\n", f.card_id);
  out += "tags: [plan]\n";
  out += fmt::format("status: {}\n", f.status);
  out += "data:\n  type: plan\n  storage: runtime\n  visibility: runtime\n";
  out += fmt::format("  requestId: {}\n", f.request_id);
  out += fmt::format("  agentId: {}\n", f.agent_id);
  out += fmt::format("  status: {}\n", f.status);
  if (f.mode) out += fmt::format("  mode: {}\n", *f.mode);
  if (!f.tasks_json.empty()) out += fmt::format("  tasksJson: '{}'\n", f.tasks_json);
  out += "---\n\n";
  out += f.body;
  return out;
}

}  // namespace quillnest::agent::goalrules
