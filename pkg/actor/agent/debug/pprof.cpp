// Reading, summarising and comparing text profiles, and the capture modes
// of "capture_profile" (see pprof.h).
#include "pkg/actor/agent/debug/pprof.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "zarvo/base/text.h"

namespace quillnest::agent {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

constexpr std::array<std::string_view, 6> kProfileNames = {"cpu",   "heap",      "block",
                                                           "mutex", "goroutine", "threadcreate"};

// A figure as an integer; 0 when it is not one.
std::int64_t Figure(std::string_view s) {
  s = zb::TrimSpace(s);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::int64_t TotalCount(const std::vector<ProfileEntry>& entries) {
  std::int64_t total = 0;
  for (const ProfileEntry& e : entries) total += e.count;
  return total;
}

void SortByCount(std::vector<ProfileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ProfileEntry& a, const ProfileEntry& b) { return a.count > b.count; });
}

void WriteFrames(std::string& out, const ProfileEntry& e, std::string_view indent) {
  const std::size_t shown = std::min(e.frames.size(), kProfileFramesShown);
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("{}{}\n", indent, e.frames[i]);
  if (e.frames.size() > kProfileFramesShown) {
    out += fmt::format("{}… (+{} more frames)\n", indent, e.frames.size() - kProfileFramesShown);
  }
}

std::int32_t EffectiveTopN(std::int32_t top_n) {
  if (top_n < 1) return kProfileTopNDefault;
  return std::min(top_n, kProfileTopNMax);
}

wc::Duration Clamped(std::int32_t seconds, std::chrono::seconds fallback, std::chrono::seconds most) {
  if (seconds <= 0) return fallback;
  return std::min<wc::Duration>(std::chrono::seconds(seconds), most);
}

// Calls `then(true)` once `d` has passed on the host's clock, or
// `then(false)` when the agent's lifetime ends first; from a job on the
// runner in either case, never on the timer's thread or the one that stops
// the agent. Nothing waits meanwhile.
void AfterPause(const ProfileCaptureHost& host, wc::Duration d, std::function<void(bool elapsed)> then) {
  struct Pause {
    std::mutex mu;
    bool fired = false;                 // guarded by mu
    wc::Timer timer;                    // guarded by mu
    wc::Signal::CallbackId on_end = 0;  // guarded by mu
    std::function<void(bool)> then;     // run once, after `fired` is set
  };
  auto pause = std::make_shared<Pause>();
  pause->then = std::move(then);
  const wc::Signal end = host.lifecycle ? host.lifecycle->Done() : wc::Signal::Never();
  auto fire = [pause, end](bool elapsed) {
    wc::Timer timer;
    wc::Signal::CallbackId on_end = 0;
    {
      std::lock_guard lock(pause->mu);
      if (pause->fired) return;
      pause->fired = true;
      timer = pause->timer;
      on_end = pause->on_end;
    }
    (void)timer.Stop();
    if (on_end != 0) (void)end.RemoveOnNotify(on_end);
    wc::Go([pause, elapsed] {
      std::function<void(bool)> run = std::move(pause->then);
      run(elapsed);
    });
  };
  wc::Timer timer = host.clock->AfterFunc(d, [fire] { fire(true); });
  // Runs at once when the lifetime has ended already.
  const wc::Signal::CallbackId on_end = end.OnNotify([fire] { fire(false); });
  bool fired = false;
  {
    std::lock_guard lock(pause->mu);
    fired = pause->fired;
    if (!fired) {
      pause->timer = timer;
      pause->on_end = on_end;
    }
  }
  if (fired) {
    (void)timer.Stop();
    if (on_end != 0) (void)end.RemoveOnNotify(on_end);
  }
}

domain::AgentCaptureProfileResp Answer(std::string_view name, std::string text) {
  ProfileText cut = TruncateProfileText(std::move(text));
  domain::AgentCaptureProfileResp resp;
  resp.Profile = std::string(name);
  resp.Text = std::move(cut.text);
  resp.Truncated = cut.truncated;
  return resp;
}

domain::AgentCaptureProfileResp Failed(std::string error, std::string_view profile = {}) {
  domain::AgentCaptureProfileResp resp;
  resp.Profile = std::string(profile);
  resp.Error = std::move(error);
  return resp;
}

void CaptureNamedProfileDiff(const ProfileCaptureHost& host, const std::string& name, std::int32_t top_n,
                             const domain::AgentCaptureProfileReq& req, const ProfileAnswer& answer) {
  zb::Result<std::string> first = host.profiler->Write(name, 1);
  if (!first) return answer(Failed(fmt::format(kFmtProfileSnapshot, 1, first.error().Text())));
  AfterPause(host, Clamped(req.Seconds, kProfileDiffPauseDefault, kProfileDiffPauseMax),
             [host, name, top_n, answer, first = std::move(*first)](bool elapsed) {
               if (!elapsed) return answer(Failed(std::string(kErrProfileDiffCancelled)));
               zb::Result<std::string> second = host.profiler->Write(name, 1);
               if (!second) return answer(Failed(fmt::format(kFmtProfileSnapshot, 2, second.error().Text())));
               const ParsedProfile before = ParseProfileEntries(first);
               const ParsedProfile after = ParseProfileEntries(*second);
               ProfileDiff diff = DiffProfileEntries(before.entries, after.entries);
               answer(Answer(name, FormatDiff(name, before.entries, after.entries, top_n, std::move(diff))));
             });
}

// The kept file's path, made after the pattern in `dir`, and its open
// descriptor.
zb::Result<std::pair<std::string, int>> CreateTempProfile(const std::string& dir) {
  const std::string_view pattern = kProfileTempPattern;
  const std::size_t star = pattern.find('*');
  const std::string suffix(pattern.substr(star + 1));
  std::string path = (std::filesystem::path(dir) / fmt::format("{}XXXXXX{}", pattern.substr(0, star), suffix)).string();
  const int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return zb::Fail(std::string(std::strerror(errno)));
  return std::pair{path, fd};
}

zb::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return zb::Fail(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The window is over: the buffer goes to a kept file and the analyser.
domain::AgentCaptureProfileResp FinishCPUProfile(const ProfileCaptureHost& host,
                                                 const domain::AgentCaptureProfileReq& req, wc::Duration window) {
  const std::string buffer = host.profiler->StopCPU();
  std::string dir = host.temp_dir;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir = "/tmp";
  }
  zb::Result<std::pair<std::string, int>> file = CreateTempProfile(dir);
  if (!file) return Failed(fmt::format(kFmtProfileTempFailed, buffer.size(), file.error().Text()), "cpu");
  const auto& [path, fd] = *file;
  if (zb::Status st = WriteAll(fd, buffer); !st) {
    ::close(fd);
    ::unlink(path.c_str());
    return Failed(fmt::format(kFmtProfileTempWrite, st.error().Text()), "cpu");
  }
  ::close(fd);
  std::vector<std::string> args = {"tool", "pprof", "-text", "-cum"};
  if (req.TopN > 0) args.push_back(fmt::format("-nodecount={}", req.TopN));
  args.push_back(path);
  auto [ctx, cancel] = wc::WithTimeout(host.lifecycle, kProfileAnalyseLimit, *host.clock);
  zb::Result<std::string> out = host.analyser ? host.analyser->Analyse(ctx, std::string(kProfileAnalyser), args)
                                              : zb::Result<std::string>(zb::Fail(std::string("no analyser")));
  cancel();
  if (!out) {
    domain::AgentCaptureProfileResp resp;
    resp.Profile = "cpu";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
    resp.Text = fmt::format(kFmtProfileNoAnalyser, seconds, buffer.size(), path, out.error().Text());
    resp.Error = out.error().Text();
    return resp;
  }
  ::unlink(path.c_str());
  return Answer("cpu", std::move(*out));
}

void CaptureCPUProfile(const ProfileCaptureHost& host, const domain::AgentCaptureProfileReq& req,
                       const ProfileAnswer& answer) {
  if (zb::Status st = host.profiler->StartCPU(); !st) {
    return answer(Failed(fmt::format(kFmtProfileCPUStart, st.error().Text())));
  }
  const wc::Duration window = Clamped(req.Seconds, kProfileCPUWindowDefault, kProfileCPUWindowMax);
  AfterPause(host, window, [host, req, window, answer](bool elapsed) {
    if (!elapsed) {
      (void)host.profiler->StopCPU();
      return answer(Failed(std::string(kErrProfileCPUCancelled)));
    }
    answer(FinishCPUProfile(host, req, window));
  });
}

}  // namespace

std::string ProfileEntry::Key() const {
  std::string key;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) key += '\n';
    key += frames[i];
  }
  return key;
}

std::string ProfileEntry::TopFrame() const { return frames.empty() ? std::string("?") : frames.front(); }

std::string ProfileEntry::Label() const {
  if (bytes > 0) return fmt::format("{} objs / {}", count, FormatBytes(bytes));
  return fmt::format("{}", count);
}

bool IsEntryLine(std::string_view line) {
  const std::string_view t = zb::TrimSpace(line);
  return !t.empty() && t.front() >= '0' && t.front() <= '9' && t.find(" @ ") != std::string_view::npos;
}

ProfileEntry ParseEntryLine(std::string_view line) {
  std::string_view figures = line.substr(0, line.find(" @ "));
  figures = zb::TrimSpace(figures);
  if (const std::size_t bracket = figures.find('['); bracket != std::string_view::npos) {
    figures = zb::TrimSpace(figures.substr(0, bracket));
  }
  ProfileEntry e;
  if (const std::size_t colon = figures.find(':'); colon != std::string_view::npos) {
    e.count = Figure(figures.substr(0, colon));
    e.bytes = Figure(figures.substr(colon + 1));
  } else {
    e.count = Figure(figures);
  }
  return e;
}

std::string ExtractFunctionName(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 3) return {};
  const std::string_view last = zb::TrimSpace(fields.back());
  if (last.empty() || last.starts_with("0x")) return {};
  return std::string(last);
}

ParsedProfile ParseProfileEntries(std::string_view text) {
  ParsedProfile out;
  bool have_header = false;
  std::optional<ProfileEntry> open;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (zb::TrimSpace(line).empty()) continue;
    const bool entry = IsEntryLine(line);
    if (!have_header && !entry && !line.starts_with('#')) {
      out.header = std::string(zb::TrimSpace(line));
      have_header = true;
      continue;
    }
    if (entry) {
      if (open) out.entries.push_back(std::move(*open));
      open = ParseEntryLine(line);
      continue;
    }
    if (open && line.starts_with("#\t")) {
      if (std::string frame = ExtractFunctionName(line); !frame.empty()) open->frames.push_back(std::move(frame));
    }
  }
  if (open) out.entries.push_back(std::move(*open));
  return out;
}

std::string FormatBytes(std::int64_t n) {
  constexpr double kKB = 1024, kMB = 1048576, kGB = 1073741824;
  if (n >= 1073741824) return fmt::format("{:.1f}GB", static_cast<double>(n) / kGB);
  if (n >= 1048576) return fmt::format("{:.1f}MB", static_cast<double>(n) / kMB);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KB", static_cast<double>(n) / kKB);
}

std::string FormatSummary(std::string_view header, const std::vector<ProfileEntry>& entries, std::int32_t top_n) {
  if (entries.empty()) return fmt::format("{}\n(no entries)", header);
  std::vector<ProfileEntry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const ProfileEntry& a, const ProfileEntry& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.bytes > b.bytes;
  });
  const std::size_t shown = std::min(static_cast<std::size_t>(std::max(top_n, 0)), sorted.size());
  std::string out = fmt::format("{} (total {}, {} unique stacks, showing top {})\n\n", header, TotalCount(entries),
                                sorted.size(), shown);
  for (std::size_t i = 0; i < shown; ++i) {
    const ProfileEntry& e = sorted[i];
    out += fmt::format("[{}] {} — {}\n", i + 1, e.Label(), e.TopFrame());
    for (std::size_t f = 1; f < std::min(e.frames.size(), kProfileFramesShown); ++f) {
      out += fmt::format("      ← {}\n", e.frames[f]);
    }
    if (e.frames.size() > kProfileFramesShown) {
      out += fmt::format("      … (+{} more frames)\n", e.frames.size() - kProfileFramesShown);
    }
  }
  if (sorted.size() > shown) {
    out += fmt::format("\n… (+{} more stacks; increase TopN to see more)\n", sorted.size() - shown);
  }
  return out;
}

ProfileDiff DiffProfileEntries(const std::vector<ProfileEntry>& before, const std::vector<ProfileEntry>& after) {
  std::map<std::string, const ProfileEntry*> was, is;
  for (const ProfileEntry& e : before) was[e.Key()] = &e;
  for (const ProfileEntry& e : after) is[e.Key()] = &e;
  ProfileDiff d;
  for (const auto& [key, a] : is) {
    auto it = was.find(key);
    if (it == was.end()) {
      d.added.push_back(*a);
      continue;
    }
    const ProfileEntry& b = *it->second;
    if (a->count > b.count) {
      d.growing.push_back(ProfileEntry{a->count - b.count, a->bytes - b.bytes, a->frames});
    } else if (a->count < b.count) {
      d.shrinking.push_back(ProfileEntry{b.count - a->count, 0, a->frames});
    }
  }
  return d;
}

std::string FormatDiff(std::string_view name, const std::vector<ProfileEntry>& before,
                       const std::vector<ProfileEntry>& after, std::int32_t top_n, ProfileDiff diff) {
  const std::int64_t was = TotalCount(before);
  const std::int64_t is = TotalCount(after);
  const std::int64_t delta = is - was;
  std::string out =
      fmt::format("--- {} diff (before={}, after={}, {}{}) ---\n\n", name, was, is, delta >= 0 ? "+" : "", delta);
  if (diff.added.empty() && diff.growing.empty() && diff.shrinking.empty()) {
    out += "No changes detected between snapshots.\n";
    return out;
  }
  struct Section {
    std::vector<ProfileEntry>* list;
    std::string_view heading, sign, more;
  } sections[] = {
      {&diff.added, "NEW ({} new stacks):\n", "+", "new"},
      {&diff.growing, "GROWING ({} stacks with increased count):\n", "+", "growing"},
      {&diff.shrinking, "SHRINKING ({} stacks with decreased count):\n", "-", "shrinking"},
  };
  const std::size_t limit = static_cast<std::size_t>(std::max(top_n, 0));
  for (Section& s : sections) {
    if (s.list->empty()) continue;
    SortByCount(*s.list);
    out += fmt::format(fmt::runtime(s.heading), s.list->size());
    const std::size_t shown = std::min(limit, s.list->size());
    for (std::size_t i = 0; i < shown; ++i) {
      const ProfileEntry& e = (*s.list)[i];
      out += fmt::format("  {}{} — {}\n", s.sign, e.Label(), e.TopFrame());
      WriteFrames(out, e, "      ");
    }
    if (s.list->size() > shown) out += fmt::format("  … (+{} more {})\n", s.list->size() - shown, s.more);
    out += "\n";
  }
  return out;
}

ProfileText TruncateProfileText(std::string text) {
  if (text.size() <= kProfileTextLimit) return {std::move(text), false};
  const std::size_t nl = std::string_view(text).substr(0, kProfileTextLimit).rfind('\n');
  text.resize(nl == std::string::npos ? kProfileTextLimit : nl);
  text += kProfileTruncatedNote;
  return {std::move(text), true};
}

void CaptureProfile(const ProfileCaptureHost& host, const domain::AgentCaptureProfileReq& req, ProfileAnswer answer) {
  const std::string name = req.Profile.empty() ? std::string("goroutine") : req.Profile;
  if (std::ranges::find(kProfileNames, name) == kProfileNames.end()) {
    return answer(zb::Fail(fmt::format(kFmtProfileUnknown, zb::Quote(name))));
  }
  if (name == "cpu") {
    if (req.Diff) return answer(zb::Fail(std::string(kErrProfileCPUDiff)));
    return CaptureCPUProfile(host, req, answer);
  }
  if (!host.profiler->Has(name)) return answer(zb::Fail(fmt::format(kFmtProfileNotAvailable, zb::Quote(name))));
  const std::int32_t top_n = EffectiveTopN(req.TopN);
  if (req.Diff) return CaptureNamedProfileDiff(host, name, top_n, req, answer);
  const int level = req.Debug >= 2 ? 2 : 1;
  zb::Result<std::string> text = host.profiler->Write(name, level);
  if (!text) return answer(Failed(text.error().Text()));
  if (level == 2) return answer(Answer(name, std::move(*text)));
  const ParsedProfile parsed = ParseProfileEntries(*text);
  answer(Answer(name, FormatSummary(parsed.header, parsed.entries, top_n)));
}

zb::Result<domain::AgentCaptureProfileResp> CaptureProfileNow(const ProfileCaptureHost& host,
                                                              const domain::AgentCaptureProfileReq& req) {
  struct Outcome {
    std::mutex mu;
    std::optional<zb::Result<domain::AgentCaptureProfileResp>> result;  // guarded by mu
    wc::Signal done;
  };
  auto outcome = std::make_shared<Outcome>();
  CaptureProfile(host, req, [outcome](zb::Result<domain::AgentCaptureProfileResp> r) {
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(r);
    }
    outcome->done.Notify();
  });
  outcome->done.Wait();
  std::lock_guard lock(outcome->mu);
  return std::move(*outcome->result);
}

}  // namespace quillnest::agent
