// The bridge's chat texts.
#include "pkg/actor/im/text/text.h"

#include <re2/re2.h>

#include <ctime>
#include <vector>

#include "zarvo/base/text.h"
#include "zarvo/base/time.h"

namespace quillnest::im::text {
namespace zb = zarvo::base;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Bytes of the first `n` code points of `s` (all of it when shorter).
std::size_t PrefixBytes(std::string_view s, std::size_t n, std::size_t* count) {
  std::size_t i = 0, seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  // The continuation bytes of the last code point taken stay with it.
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  if (count != nullptr) *count = seen;
  return i;
}

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Compiled once; RE2 objects are safe to share between threads.
const RE2& Heading() {
  static const RE2 re(R"(^\s{0,3}#{1,6}\s+)");
  return re;
}
const RE2& Link() {
  static const RE2 re(R"(\[([^\]]+)\]\(([^)\s]+)\))");
  return re;
}
const RE2& Bold() {
  static const RE2 re(R"(\*\*(.+?)\*\*|__(.+?)__)");
  return re;
}
const RE2& Emphasis() {
  static const RE2 re(R"(\*(.+?)\*)");
  return re;
}
const RE2& InlineCode() {
  static const RE2 re(R"(`([^`]+)`)");
  return re;
}

}  // namespace

Command ParseCommand(std::string_view text) {
  const std::string_view t = zb::TrimSpace(text);
  Command out;
  if (t.size() < 2 || t[0] != '/' || t[1] == ' ' || t[1] == '\t') return out;
  std::size_t end = 1;
  while (end < t.size() && !IsSpace(t[end])) ++end;
  out.is_command = true;
  out.name = zb::ToLowerAscii(t.substr(1, end - 1));
  out.argument = std::string(zb::TrimSpace(t.substr(end)));
  return out;
}

std::string TruncateReply(std::string_view text) {
  if (CodePoints(text) <= kChatLimit) return std::string(text);
  return std::string(text.substr(0, PrefixBytes(text, kChatKeep, nullptr))) + std::string(kTruncatedMark);
}

std::string CutBytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(text.substr(0, max_bytes)) + "...";
}

std::string StripInlineMarkdown(std::string_view line) {
  std::string out(line);
  RE2::GlobalReplace(&out, Heading(), "");
  RE2::GlobalReplace(&out, Link(), R"(\1 (\2))");
  RE2::GlobalReplace(&out, Bold(), R"(\1\2)");
  RE2::GlobalReplace(&out, Emphasis(), R"(\1)");
  RE2::GlobalReplace(&out, InlineCode(), R"(\1)");
  return out;
}

std::string SimplifyMarkdown(std::string_view text) {
  std::string out;
  bool in_code = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (zb::TrimSpace(line).starts_with("```")) {
      in_code = !in_code;
    } else {
      out += in_code ? std::string(line) : StripInlineMarkdown(line);
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string LastAssistantText(const domain::AgentSessionSummaryResp& summary, std::string_view turn_id) {
  std::string found;
  for (const domain::Step& step : summary.Steps) {
    if (step.TurnID != turn_id || step.Role != "assistant" || step.Type != "text" || step.Discarded) continue;
    std::string joined;
    bool any = false;
    for (const domain::ContentBlock& block : step.Content) {
      if (block.Type != "text" || block.Text.empty()) continue;
      if (any) joined += "\n\n";
      joined += block.Text;
      any = true;
    }
    if (any) found = std::move(joined);
  }
  return found;
}

std::string LocalTimeText(std::string_view rfc3339) {
  zb::Result<zb::Time> t = zb::Time::ParseRFC3339(rfc3339);
  if (!t) return std::string(rfc3339);
  const std::time_t secs = static_cast<std::time_t>(t->UnixSeconds());
  std::tm local{};
  if (::localtime_r(&secs, &local) == nullptr) return std::string(rfc3339);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
  return n == 0 ? std::string(rfc3339) : std::string(buf, n);
}

}  // namespace quillnest::im::text
