// A child's first step, work, reports and summary prompt.
#include "pkg/actor/agent/children/child_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>

namespace quillnest::agent::children {

namespace {

// Turns a child's task into its opening step, its tool calls into throttled progress reports and
// its findings into a summary prompt. The free functions keep no state; ChildWork gathers the
// state of the run under one mutex, and TakeDueReport copies it out. A tool call or a summary
// change sets dirty_, which shortens the wait for the next report; AddUsage does not, and its
// totals leave through Counters. When no report is due, TakeHeldChange gives one caller the
// remaining wait, and that caller calls DropHeldChange before it tries again.
constexpr std::array<std::string_view, 12> kTargetKeys = {"path", "Path", "pattern", "Pattern", "query", "Query",
                                                          "url",  "URL",  "command", "Command", "cmd",   "Cmd"};
constexpr std::string_view kTaskMarker = "{{TASK}}";
constexpr std::string_view kFindingsMarker = "{{FINDINGS}}";
constexpr std::string_view kTaskPart = "\n\nOriginal task:\n{{TASK}}";

// Searches only the source text and goes on behind each hit, so a replacement that contains `from`
// is not expanded again. `from` must not be empty, or the search would not advance.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out.append(to);
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::int32_t Narrow(std::int64_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

domain::Step ChildInitStep(std::string_view task, std::string_view prompt, const zarvo::base::Time& now) {
  domain::Step s;
  s.ID = fmt::format(fmt::runtime(kFmtInitStepID), 0);
  s.Role = "user";
  s.Type = "text";
  domain::ContentBlock block;
  block.Type = "text";
  block.Text = fmt::format(fmt::runtime(kFmtTaskText), task, prompt);
  s.Content.push_back(std::move(block));
  s.Closed = true;
  s.Timestamp = now.UTC().FormatRFC3339();
  s.Seq = 1;
  s.Meta = "user";
  return s;
}

std::string WorkItemTarget(std::string_view callable_id, std::string_view input) {
  boost::system::error_code ec;
  // With an error code the parse does not throw on malformed input; such input falls through to
  // the callable id below.
  const boost::json::value v = boost::json::parse(boost::json::string_view(input.data(), input.size()), ec);
  if (!ec && v.is_object()) {
    const boost::json::object& o = v.as_object();
    for (std::string_view key : kTargetKeys) {
      const boost::json::value* found = o.if_contains(boost::json::string_view(key.data(), key.size()));
      // A key that holds a number or an empty string does not end the search. The order of
      // kTargetKeys decides, not the order in the JSON.
      if (found && found->is_string() && !found->as_string().empty()) return std::string(found->as_string());
    }
  }
  const std::size_t dot = callable_id.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == callable_id.size()) return std::string(callable_id);
  return std::string(callable_id.substr(dot + 1));
}

std::string ProgressSummaryText(std::string_view text) {
  if (text.size() <= kProgressSummaryLimit) return std::string(text);
  std::string_view tail = text.substr(text.size() - kProgressSummaryLimit);
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  // The mark comes on top of the limit: its 4 UTF-8 bytes make a cut text up to 4100 bytes long.
  return std::string(kCutMark) + std::string(tail);
}

std::optional<std::string> SummaryTask(zarvo::base::ListRef<domain::Step> steps) {
  for (const domain::Step& s : steps) {
    if (s.Role != "user") continue;
    for (const domain::ContentBlock& b : s.Content) {
      if (b.Type == "text" && !b.Text.empty()) return b.Text;
    }
    return std::nullopt;  // only the first user step is read
  }
  return std::nullopt;
}

std::string ExploreSummaryPrompt(std::string_view tmpl, const std::optional<std::string>& task,
                                 std::string_view findings) {
  std::string text(tmpl);
  // Has to run before the task marker is replaced: kTaskPart contains that marker and would no
  // longer match, leaving its heading behind.
  if (!task) text = ReplaceAll(std::move(text), kTaskPart, "");
  text = ReplaceAll(std::move(text), kTaskMarker, task.value_or(std::string()));
  // Coming last, this also fills a findings marker inside the task, while markers inside the
  // findings stay as they are.
  return ReplaceAll(std::move(text), kFindingsMarker, findings);
}

void ChildWork::ToolExecuted(std::string_view callable_id, std::string_view input) {
  std::string type = "tool";
  std::lock_guard lock(mu_);
  if (callable_id == "project.read") {
    type = "read";
    ++read_;
  } else if (callable_id == "project.glob" || callable_id == "project.grep") {
    type = "search";
    ++search_;
  } else if (callable_id == "project.write" || callable_id == "project.edit" || callable_id == "project.rm") {
    type = "write";
  }
  domain::WorkItem item;
  item.Type = std::move(type);
  item.Target = WorkItemTarget(callable_id, input);
  active_ = {std::move(item)};
  // read_ does not fall, so after the first read each later tool call gives "reading", a search
  // too. A write before any read gives "searching".
  phase_ = std::string(read_ > 0 ? kPhaseReading : kPhaseSearching);
  dirty_ = true;
}

void ChildWork::StartSummary() {
  std::lock_guard lock(mu_);
  phase_ = std::string(kPhaseSummarizing);
  dirty_ = true;
}

void ChildWork::SetSummaryText(std::string text) {
  std::lock_guard lock(mu_);
  summary_ = std::move(text);
  dirty_ = true;
}

void ChildWork::AddUsage(const domain::UsageData& usage) {
  std::lock_guard lock(mu_);
  input_tokens_ += Narrow(usage.InputTokens);
  output_tokens_ += Narrow(usage.OutputTokens);
  if (usage.CacheCreationInputTokens > 0) cache_creation_ += Narrow(usage.CacheCreationInputTokens);
  if (usage.CacheReadInputTokens > 0) cache_read_ += Narrow(usage.CacheReadInputTokens);
}

std::optional<domain::ForkChildProgress> ChildWork::TakeDueReport(const zarvo::base::Time& now,
                                                                  std::string_view step_id) {
  std::lock_guard lock(mu_);
  // Without an earlier report there is no interval to wait for, so the first call reports even
  // when nothing has changed.
  if (last_flush_) {
    const std::chrono::nanoseconds since = now.Sub(*last_flush_);
    const bool due = since >= kProgressIdleInterval || (dirty_ && since >= kProgressDirtyInterval);
    if (!due) return std::nullopt;
  }
  last_flush_ = now;
  dirty_ = false;
  // Ends the claim on the change this report carries, so that the next change can find a sender.
  held_taken_ = false;
  domain::ForkChildProgress p;
  p.Phase = phase_;
  p.SearchCount = search_;
  p.ReadCount = read_;
  p.ActiveWork = active_;
  p.StepID = std::string(step_id);
  // Only the report's copy is cut; summary_ stays whole.
  p.SummaryText = ProgressSummaryText(summary_);
  return p;
}

std::optional<std::chrono::nanoseconds> ChildWork::TakeHeldChange(const zarvo::base::Time& now) {
  std::lock_guard lock(mu_);
  if (!dirty_ || held_taken_ || !last_flush_) return std::nullopt;
  held_taken_ = true;
  const std::chrono::nanoseconds since = now.Sub(*last_flush_);
  // A change taken 150 ms after the last report waits 50 ms; past 200 ms the wait is zero, not
  // negative.
  return std::max(std::chrono::nanoseconds(kProgressDirtyInterval) - since, std::chrono::nanoseconds(0));
}

void ChildWork::DropHeldChange() {
  std::lock_guard lock(mu_);
  // dirty_ stays set, so the change is still held and can be taken again.
  held_taken_ = false;
}

domain::ForkResult ChildWork::Counters() const {
  std::lock_guard lock(mu_);
  domain::ForkResult r;
  r.SearchCount = search_;
  r.ReadCount = read_;
  r.InputTokens = input_tokens_;
  r.OutputTokens = output_tokens_;
  r.CacheCreationInputTokens = cache_creation_;
  r.CacheReadInputTokens = cache_read_;
  return r;
}

// Returns a copy, since a reference would be read after the lock is released.
std::string ChildWork::Phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

}  // namespace quillnest::agent::children
