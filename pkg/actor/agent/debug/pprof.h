// Process profiles for the agent's "capture_profile": the stacks of the
// runner's jobs, thread creations, live heap samples, or CPU time over a
// window, condensed into a short text. Named profiles are read in the
// grouped text layout (a header line, then per stack an entry line
// "<count>[: <bytes> [...]] @ <addresses>" and frame lines
// "#\t<address>\t<function>+<offset>\t<file>:<line>"), summarised or
// compared between two snapshots; a CPU profile goes to an outside analyser
// whose text is returned, or, when it cannot run, stays in a kept file.
// Every text is capped at 256 KiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallCaptureProfile = "capture_profile";

inline constexpr std::size_t kProfileTextLimit = 262144;
inline constexpr std::string_view kProfileTruncatedNote =
    "\n... [truncated: profile exceeds 256KB; use Debug=1 for a more compact summary]";
inline constexpr std::int32_t kProfileTopNDefault = 20;
inline constexpr std::int32_t kProfileTopNMax = 500;
inline constexpr std::chrono::seconds kProfileDiffPauseDefault{10};
inline constexpr std::chrono::seconds kProfileDiffPauseMax{60};
inline constexpr std::chrono::seconds kProfileCPUWindowDefault{30};
inline constexpr std::chrono::seconds kProfileCPUWindowMax{120};
inline constexpr std::chrono::seconds kProfileAnalyseLimit{30};
inline constexpr std::size_t kProfileFramesShown = 5;

inline constexpr std::string_view kProfileAnalyser = "go";
inline constexpr std::string_view kProfileTempPattern = "quillnest-cpu-*.pprof";

inline constexpr std::string_view kFmtProfileUnknown =
    "agent.capture_profile: unknown profile {} (want cpu|heap|goroutine|mutex|block|threadcreate)";
inline constexpr std::string_view kErrProfileCPUDiff =
    "agent.capture_profile: Diff is not supported for cpu profiles (cpu is already time-windowed; capture two cpu "
    "profiles manually to compare)";
inline constexpr std::string_view kFmtProfileNotAvailable =
    "agent.capture_profile: profile {} not available (mutex/block require runtime.SetMutexProfileFraction / "
    "runtime.SetBlockProfileRate > 0)";
inline constexpr std::string_view kFmtProfileSnapshot = "snapshot {}: {}";
inline constexpr std::string_view kErrProfileDiffCancelled = "context cancelled between diff snapshots";
inline constexpr std::string_view kFmtProfileCPUStart = "start cpu profile: {} (another profile may be running)";
inline constexpr std::string_view kErrProfileCPUCancelled = "context cancelled during cpu profiling";
inline constexpr std::string_view kFmtProfileTempFailed = "cpu profile captured ({} bytes) but temp file failed: {}";
inline constexpr std::string_view kFmtProfileTempWrite = "write temp profile: {}";
inline constexpr std::string_view kFmtProfileNoAnalyser =
    "cpu profile captured for {}s ({} bytes binary) at {} — go tool pprof unavailable ({}); analyze the file with "
    "shell_exec or copy it out";

// One stack of a parsed text profile.
struct ProfileEntry {
  std::int64_t count = 0;
  std::int64_t bytes = 0;           // 0 when the profile has none
  std::vector<std::string> frames;  // top of the stack first

  // The frames joined with "\n": a stack's identity across snapshots.
  std::string Key() const;
  // The first frame, "?" without any.
  std::string TopFrame() const;
  // "<count> objs / <bytes>" when bytes are above 0, else the count.
  std::string Label() const;
};

struct ParsedProfile {
  std::string header;                 // empty when none was found
  std::vector<ProfileEntry> entries;  // in text order
};

ParsedProfile ParseProfileEntries(std::string_view text);
// Trimmed, it starts with a digit and holds " @ ".
bool IsEntryLine(std::string_view line);
ProfileEntry ParseEntryLine(std::string_view line);
// The last of three or more tab-separated fields, trimmed; nothing for an
// empty field, one starting "0x", or fewer fields.
std::string ExtractFunctionName(std::string_view line);

std::string FormatBytes(std::int64_t n);
std::string FormatSummary(std::string_view header, const std::vector<ProfileEntry>& entries, std::int32_t top_n);

struct ProfileDiff {
  std::vector<ProfileEntry> added, growing, shrinking;
};
ProfileDiff DiffProfileEntries(const std::vector<ProfileEntry>& before, const std::vector<ProfileEntry>& after);
std::string FormatDiff(std::string_view name, const std::vector<ProfileEntry>& before,
                       const std::vector<ProfileEntry>& after, std::int32_t top_n, ProfileDiff diff);

struct ProfileText {
  std::string text;
  bool truncated = false;
};
// Cut before the last line feed within the limit (at the limit without
// one), with the note appended; a text within the limit is kept whole.
ProfileText TruncateProfileText(std::string text);

// What a capture asks of the process's profiler. Implementations are safe
// from any thread; named profiles may be written by several captures at
// once, CPU profiling is one at a time.
class ProcessProfiler {
 public:
  virtual ~ProcessProfiler() = default;
  // Whether the process keeps the named profile.
  virtual bool Has(std::string_view name) = 0;
  // The named profile at detail level 1 (the grouped layout above) or 2
  // (the full text).
  virtual zarvo::base::Result<std::string> Write(std::string_view name, int level) = 0;
  // Fails while CPU profiling runs already.
  virtual zarvo::base::Status StartCPU() = 0;
  // Ends CPU profiling and answers the binary profile.
  virtual std::string StopCPU() = 0;
};
using ProcessProfilerPtr = std::shared_ptr<ProcessProfiler>;

// The process's own profiler: the runner's job and thread-start stacks,
// the allocator's heap samples where the process runs on one that keeps
// them, and the sampling CPU profiler. Lock contention and blocking are not
// recorded. One shared instance.
ProcessProfilerPtr DefaultProcessProfiler();

// Runs the profile analyser program; tests stand in for the child process.
class ProfileAnalyser {
 public:
  virtual ~ProfileAnalyser() = default;
  // Runs `program` with `args` under `ctx`; its standard output.
  virtual zarvo::base::Result<std::string> Analyse(const wendrel::concurrency::ContextPtr& ctx,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args) = 0;
};
// The analyser as a child process without a console window.
std::shared_ptr<ProfileAnalyser> DefaultProfileAnalyser();

struct ProfileCaptureHost {
  wendrel::concurrency::ContextPtr lifecycle;  // the agent's lifetime: ends the waits
  std::shared_ptr<wendrel::concurrency::Clock> clock;
  ProcessProfilerPtr profiler;
  std::shared_ptr<ProfileAnalyser> analyser;  // none: a capture that needs it says so
  std::string temp_dir;                       // empty: the system's temporary folder
};

// Receives a capture's outcome, once, from any thread.
using ProfileAnswer = std::function<void(zarvo::base::Result<domain::AgentCaptureProfileResp>)>;

// Captures what the request asks for and calls `answer` once: before it
// returns for a refused request or a named profile, and from a job on the
// runner once a diff's pause or a CPU window is over (or the agent's
// lifetime ends first). No thread is held while the pause or window runs.
void CaptureProfile(const ProfileCaptureHost& host, const domain::AgentCaptureProfileReq& req, ProfileAnswer answer);
// CaptureProfile, waiting for the outcome.
zarvo::base::Result<domain::AgentCaptureProfileResp> CaptureProfileNow(const ProfileCaptureHost& host,
                                                                       const domain::AgentCaptureProfileReq& req);

}  // namespace quillnest::agent
