// Text profiles read, summarised and compared; the capture modes over a
// profiler that answers from fixed texts and a clock the test moves; and
// the process's own profiler.
#include "pkg/actor/agent/debug/pprof.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::agent {
namespace {

namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using namespace std::chrono_literals;

// Checks the text helpers on small hand-written profiles, then whole captures, then the real
// profiler and analyser. Capture tests build a CaptureFixture, whose host carries a fake clock,
// profiler and analyser and a temporary directory. Where a capture waits, Start launches it,
// WaitForTimers confirms that its timer is armed, Advance or cancel ends the wait, and Await
// returns once the callback has stored the outcome. The order matters, since time moved before the
// timer exists would not count towards it. Refused requests come back as failed results, while
// failures during a capture arrive in the response's Error.
ProfileEntry Entry(std::int64_t count, std::int64_t bytes, std::vector<std::string> frames) {
  return ProfileEntry{count, bytes, std::move(frames)};
}

// Numbers both the file and the line from 1, so Frames(2) gives "f1.cc:1" and "f2.cc:2" and a
// missing or reordered frame shows in the expected text.
std::vector<std::string> Frames(int n, std::string_view prefix = "f") {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(fmt::format("{}{}.cc:{}", prefix, i, i));
  return out;
}

TEST(ProfileText, ReadsEntryAndFrameLines) {
  // The count and bytes come from before the brackets: "3: 4096 [10: 8192]" gives 3 and 4096, not
  // 10 and 8192. Without a colon the bytes are 0, and "1200 7" still counts as an entry line
  // though no number is read from it.
  struct Case {
    std::string line;
    std::int64_t count, bytes;
  } entries[] = {
      {"3: 4096 [10: 8192] @ 0x1 0x2", 3, 4096},
      {"5 @ 0x1", 5, 0},
      {"1200 7 @ 0x1", 0, 0},
      {"  2: 64 @ 0x3", 2, 64},
  };
  for (const Case& c : entries) {
    EXPECT_TRUE(IsEntryLine(c.line)) << c.line;
    const ProfileEntry e = ParseEntryLine(c.line);
    EXPECT_EQ(e.count, c.count) << c.line;
    EXPECT_EQ(e.bytes, c.bytes) << c.line;
  }
  // Neither a number at the start nor one further on is enough: "5 objects" has no address part,
  // and a header does not begin with its count.
  for (std::string line : {"goroutine profile: total 4", "#\t0x1\tf+0x2\ta.go:3", "5 objects"}) {
    EXPECT_FALSE(IsEntryLine(line)) << line;
  }
  // What is extracted is the third tab-separated field, the source position, not the function in
  // the second. A line with too few fields, or with a blank third one, gives an empty string.
  struct Frame {
    std::string line, want;
  } frames[] = {
      {"#\t0x4a1b\tmain.run+0x10\t/src/main.go:12", "/src/main.go:12"},
      {"#\t0x4a1b", ""},
      {"#\t0x4a1b\t0x4a1b", ""},
      {"#\t0x4a1b\tf\t  ", ""},
  };
  for (const Frame& f : frames) EXPECT_EQ(ExtractFunctionName(f.line), f.want) << f.line;

  // Comment and blank lines ahead of the header are passed over, and a stray line between entries
  // ends nothing. The last frame line has no position, so its entry is kept with count 2 and an
  // empty stack.
  const ParsedProfile p = ParseProfileEntries(
      "# a comment before the header\n\nheap profile: 5: 6 [7: 8] @ heap/1\n"
      "3: 4096 [3: 4096] @ 0x1 0x2\n#\t0x1\tf+0x1\ta.cc:1\n#\t0x2\tg+0x1\tb.cc:2\n"
      "a line of no kind\n2 @ 0x3\n#\t0x3\n");
  EXPECT_EQ(p.header, "heap profile: 5: 6 [7: 8] @ heap/1");
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[0].frames, (std::vector<std::string>{"a.cc:1", "b.cc:2"}));
  EXPECT_EQ(p.entries[1].count, 2);
  EXPECT_TRUE(p.entries[1].frames.empty());
}

TEST(ProfileText, LabelsCountsAndBytes) {
  // Sizes step by 1024: 5242880 is 5 x 1024 x 1024, hence 5.0MB, and 1536 is 1.5KB. Zero or
  // negative bytes drop the size and leave the bare count.
  struct Case {
    ProfileEntry e;
    std::string label;
  } cases[] = {
      {Entry(3, 5242880, {}), "3 objs / 5.0MB"},
      {Entry(3, 512, {}), "3 objs / 512B"},
      {Entry(3, 1536, {}), "3 objs / 1.5KB"},
      {Entry(1, 3221225472, {}), "1 objs / 3.0GB"},
      {Entry(4, 0, {}), "4"},
      {Entry(4, -20, {}), "4"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.Label(), c.label);
  EXPECT_EQ(Entry(1, 0, {}).TopFrame(), "?");
  // The key is the whole stack joined by newlines, so two entries match only when all their frames
  // agree in order.
  EXPECT_EQ(Entry(1, 0, {"a", "b"}).Key(), "a\nb");
}

TEST(ProfileText, SummaryShowsTopStacksAndTheirFirstFrames) {
  EXPECT_EQ(FormatSummary("h", {}, 20), "h\n(no entries)");
  // The total is 1 + 4 + 4 = 9. The two entries with count 4 are ordered by bytes, so the one with
  // 10 bytes leads although it was given last. Of seven frames the first heads the entry, four
  // follow, and 7 - 5 = 2 are only counted.
  std::vector<ProfileEntry> entries = {Entry(1, 0, {"x.cc:1"}), Entry(4, 0, Frames(7)), Entry(4, 10, {})};
  EXPECT_EQ(FormatSummary("goroutine profile: total 9", entries, 20),
            "goroutine profile: total 9 (total 9, 3 unique stacks, showing top 3)\n\n"
            "[1] 4 objs / 10B — ?\n"
            "[2] 4 — f1.cc:1\n"
            "      ← f2.cc:2\n      ← f3.cc:3\n      ← f4.cc:4\n      ← f5.cc:5\n"
            "      … (+2 more frames)\n"
            "[3] 1 — x.cc:1\n");
  std::vector<ProfileEntry> many;
  // Counts run from 100 down to 71, so the twentieth stack is s19 with 100 - 19 = 81, and 30 - 20
  // = 10 stacks are left for the closing note.
  for (int i = 0; i < 30; ++i) many.push_back(Entry(100 - i, 0, {fmt::format("s{}", i)}));
  const std::string text = FormatSummary("h", many, 20);
  EXPECT_NE(text.find("showing top 20)"), std::string::npos);
  EXPECT_NE(text.find("[20] 81 — s19\n"), std::string::npos);
  EXPECT_EQ(text.find("[21]"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n… (+10 more stacks; increase TopN to see more)\n")) << text;
}

TEST(ProfileText, DiffListsNewGrowingAndShrinkingStacks) {
  const std::vector<ProfileEntry> same = {Entry(2, 0, {"a"}), Entry(1, 0, {"b"})};
  EXPECT_EQ(FormatDiff("goroutine", same, same, 20, DiffProfileEntries(same, same)),
            "--- goroutine diff (before=3, after=3, +0) ---\n\nNo changes detected between snapshots.\n");

  // The totals cover every entry: 2 + 5 + 9 + 3 + 1 = 20 before and 4 + 1 + 1 + 2 = 8 after. The
  // stack "gone" therefore counts in the -12 but appears in no section.
  const std::vector<ProfileEntry> before = {Entry(2, 100, {"grow"}), Entry(5, 0, {"shrink"}), Entry(9, 0, {"gone"}),
                                            Entry(3, 0, {"flat"}), Entry(1, 0, {"flat"})};
  const std::vector<ProfileEntry> after = {Entry(4, 50, {"grow"}), Entry(1, 0, {"shrink"}), Entry(1, 10, {"flat"}),
                                           Entry(2, 0, Frames(7, "n"))};
  ProfileDiff d = DiffProfileEntries(before, after);
  ASSERT_EQ(d.added.size(), 1u);
  ASSERT_EQ(d.growing.size(), 1u);
  ASSERT_EQ(d.shrinking.size(), 1u);  // the later "flat" of the first snapshot counts: equal, not listed
  // Growth is judged by count alone: 4 - 2 = 2 puts the stack here even though its bytes fell from
  // 100 to 50.
  EXPECT_EQ(d.growing[0].count, 2);
  EXPECT_EQ(d.growing[0].bytes, -50);
  // A shrinking entry holds the size of the drop as a positive number, 5 - 1 = 4; the minus sign
  // is added when the diff is printed.
  EXPECT_EQ(d.shrinking[0].count, 4);
  EXPECT_EQ(FormatDiff("heap", before, after, 20, d),
            "--- heap diff (before=20, after=8, -12) ---\n\n"
            "NEW (1 new stacks):\n"
            "  +2 — n1.cc:1\n"
            "      n1.cc:1\n      n2.cc:2\n      n3.cc:3\n      n4.cc:4\n      n5.cc:5\n"
            "      … (+2 more frames)\n\n"
            "GROWING (1 stacks with increased count):\n"
            "  +2 — grow\n      grow\n\n"
            "SHRINKING (1 stacks with decreased count):\n"
            "  -4 — shrink\n      shrink\n\n");
  std::vector<ProfileEntry> three = {Entry(1, 0, {"a"}), Entry(3, 0, {"b"}), Entry(2, 0, {"c"})};
  // An empty first snapshot makes every stack new. The limit of 2 applies after sorting by count,
  // so "a", first in the input, is the one left out.
  const std::string capped = FormatDiff("g", {}, three, 2, DiffProfileEntries({}, three));
  EXPECT_NE(capped.find("  +3 — b\n      b\n  +2 — c\n      c\n  … (+1 more new)\n\n"), std::string::npos) << capped;
}

TEST(ProfileText, TruncatesPastTheLimitAtALineEnd) {
  // The limit itself still fits; only one byte more triggers the cut.
  const std::string exact(kProfileTextLimit, 'x');
  EXPECT_FALSE(TruncateProfileText(exact).truncated);
  // The pieces add up to 100 + 1 + (limit - 101) + 1, one byte over. The only line end is at
  // offset 100, so the cut falls back to it and drops the newline and everything after it.
  std::string longer = std::string(100, 'a') + "\n" + std::string(kProfileTextLimit - 101, 'b') + "c";
  ASSERT_EQ(longer.size(), kProfileTextLimit + 1);
  ProfileText cut = TruncateProfileText(longer);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, std::string(100, 'a') + std::string(kProfileTruncatedNote));
  // With no line end to fall back to, the text is cut at the limit itself. The note comes on top,
  // so the result may be longer than the limit by the note's length.
  ProfileText no_line = TruncateProfileText(std::string(kProfileTextLimit + 5, 'z'));
  EXPECT_EQ(no_line.text.size(), kProfileTextLimit + kProfileTruncatedNote.size());
}

// Answers named profiles from texts and counts CPU captures.
class FakeProfiler final : public ProcessProfiler {
 public:
  // Refuses the same two names that the process's own profiler does not record, and accepts
  // whatever else it is asked.
  bool Has(std::string_view name) override { return name != "mutex" && name != "block"; }
  // The call is recorded before any failure is returned, so a test sees the profile and level
  // asked for even when fail_write is set.
  zb::Result<std::string> Write(std::string_view name, int level) override {
    std::lock_guard lock(mu);
    writes.push_back(fmt::format("{}/{}", name, level));
    if (fail_write) return zb::Fail(std::string("write failed"));
    if (level == 2) return std::string("full text");
    return text;
  }
  zb::Status StartCPU() override {
    std::lock_guard lock(mu);
    if (cpu_running) return zb::Fail(std::string("cpu profiling already in use"));
    cpu_running = true;
    return {};
  }
  // The answer is six bytes long, the size that the kept file's message is expected to report.
  std::string StopCPU() override {
    std::lock_guard lock(mu);
    cpu_running = false;
    ++stops;
    return "BINARY";
  }
  // Also guards the fixture's `analysed` list, which the recording analyser fills under this same
  // lock.
  std::mutex mu;
  std::vector<std::string> writes;
  std::string text = "goroutine profile: total 1\n1 @ 0x1\n#\t0x1\tf+0x1\ta.cc:1\n";
  bool fail_write = false;
  bool cpu_running = false;
  int stops = 0;
};

struct CaptureFixture {
  CaptureFixture() {
    // The name depends only on the process id, so fixtures built one after another reuse the same
    // directory. Each must be gone before the next is built, or their files would mix.
    dir = std::filesystem::temp_directory_path() / fmt::format("qn-pprof-{}", ::getpid());
    std::filesystem::create_directories(dir);
    host.lifecycle = life;
    host.clock = clock;
    host.profiler = profiler;
    host.temp_dir = dir.string();
    // The analyser keeps a reference to this fixture, so it must not be used after the fixture is
    // destroyed.
    host.analyser = std::make_shared<RecordingAnalyser>(*this);
  }

  // Records what it was asked to run; answers analyser_output, or the
  // missing program's error while that is empty.
  struct RecordingAnalyser final : ProfileAnalyser {
    explicit RecordingAnalyser(CaptureFixture& f) : f(f) {}
    zb::Result<std::string> Analyse(const wc::ContextPtr&, const std::string& program,
                                    const std::vector<std::string>& args) override {
      std::lock_guard lock(f.profiler->mu);
      f.analysed.push_back(program);
      for (const std::string& a : args) f.analysed.push_back(a);
      // An empty output means failure, and this is the default: a test that sets nothing gets the
      // kept-file answer with this text in it.
      if (f.analyser_output.empty()) return zb::Fail(std::string("exec: \"go\": executable file not found in $PATH"));
      return f.analyser_output;
    }
    CaptureFixture& f;
  };
  ~CaptureFixture() {
    // Ends a wait that is still pending before the directory is removed.
    cancel();
    std::filesystem::remove_all(dir);
  }
  // Starts the capture, which returns without waiting; the test then moves
  // the clock and awaits the outcome.
  void Start(domain::AgentCaptureProfileReq req) {
    // A fresh signal lets one fixture run several captures in turn. The callback notifies its own
    // copy, which shares its state with the member that Await waits on. It also writes into the
    // fixture, so a started capture has to be awaited before the fixture goes away.
    done = wc::Signal();
    CaptureProfile(host, req, [this, done = done](zb::Result<domain::AgentCaptureProfileResp> r) {
      {
        // Stored and unlocked before the notification, so a test that returns from Await finds the
        // outcome in place.
        std::lock_guard lock(mu);
        result = std::move(r);
      }
      done.Notify();
    });
  }
  // The outcome is in `result` once this returns.
  void Await() const { done.Wait(); }
  // Directory order is unspecified, so callers rely on the number of files and index only when
  // there is exactly one.
  std::vector<std::filesystem::path> Files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) out.push_back(f.path());
    return out;
  }

  std::shared_ptr<wc::testing::FakeClock> clock = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<FakeProfiler> profiler = std::make_shared<FakeProfiler>();
  // Declared ahead of `life` and `cancel`, which are initialised from it; members are set up in
  // declaration order.
  std::pair<wc::ContextPtr, wc::CancelFunc> lifetime = wc::WithCancel(wc::Background());
  wc::ContextPtr life = lifetime.first;
  wc::CancelFunc cancel = lifetime.second;
  std::filesystem::path dir;
  ProfileCaptureHost host;
  std::vector<std::string> analysed;
  std::string analyser_output;
  std::mutex mu;
  // Starts out as a failure, so a capture that never delivers cannot pass as a success.
  zb::Result<domain::AgentCaptureProfileResp> result = zb::Fail(std::string("not run"));  // guarded by mu
  wc::Signal done;
};

// Zeros leave the choice to the capture: the tests below expect 20 stacks, a 10 second diff pause
// and a 30 second CPU window.
domain::AgentCaptureProfileReq Req(std::string profile, std::int32_t seconds = 0, std::int32_t debug = 0,
                                   bool diff = false, std::int32_t top_n = 0) {
  domain::AgentCaptureProfileReq r;
  r.Profile = std::move(profile);
  r.Seconds = seconds;
  r.Debug = debug;
  r.Diff = diff;
  r.TopN = top_n;
  return r;
}

TEST(CaptureProfile, RefusesUnknownProfilesAndCPUDiffs) {
  CaptureFixture f;
  // Profile names are matched with case, so "CPU" is unknown while "cpu" is accepted and then
  // refused for its diff flag.
  struct Case {
    domain::AgentCaptureProfileReq req;
    std::string error;
  } cases[] = {
      {Req("CPU"), "agent.capture_profile: unknown profile \"CPU\" (want cpu|heap|goroutine|mutex|block|threadcreate)"},
      {Req("cpu", 0, 0, true), std::string(kErrProfileCPUDiff)},
      {Req("mutex"),
       "agent.capture_profile: profile \"mutex\" not available (mutex/block require "
       "runtime.SetMutexProfileFraction / runtime.SetBlockProfileRate > 0)"},
  };
  for (const Case& c : cases) {
    zb::Result<domain::AgentCaptureProfileResp> r = CaptureProfileNow(f.host, c.req);
    ASSERT_FALSE(r) << c.req.Profile;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // All three are turned down before the profiler is asked to write anything.
  EXPECT_TRUE(f.profiler->writes.empty());
}

TEST(CaptureProfile, NamedProfilesGiveTheSummaryOrTheFullText) {
  CaptureFixture f;
  std::string many = "goroutine profile: total 600\n";
  // Each stack gets its own file name, so the 600 entries stay distinct and exceed the upper bound
  // of 500 that the "heap" case runs into.
  for (int i = 0; i < 600; ++i) many += fmt::format("1 @ 0x{:x}\n#\t0x1\tf+0x1\ts{}.cc:1\n", i + 1, i);
  f.profiler->text = many;
  // An empty profile name means "goroutine". Debug is held between 1 and 2, so -3 reads as 1 and 5
  // as 2; level 2 returns the profiler's text without a summary.
  struct Case {
    domain::AgentCaptureProfileReq req;
    std::string write, shows;
  } cases[] = {
      {Req(""), "goroutine/1", "showing top 20)"},
      {Req("heap", 0, 1, false, 1000), "heap/1", "showing top 500)"},
      {Req("threadcreate", 0, -3), "threadcreate/1", "showing top 20)"},
      {Req("goroutine", 0, 2), "goroutine/2", "full text"},
      {Req("goroutine", 0, 5), "goroutine/2", "full text"},
  };
  for (const Case& c : cases) {
    f.profiler->writes.clear();
    zb::Result<domain::AgentCaptureProfileResp> r = CaptureProfileNow(f.host, c.req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(f.profiler->writes, std::vector<std::string>{c.write});
    EXPECT_EQ(r->Profile, c.write.substr(0, c.write.find('/')));
    EXPECT_NE(r->Text.find(c.shows), std::string::npos) << r->Text.substr(0, 200);
    EXPECT_EQ(r->Error, "");
  }
  f.profiler->fail_write = true;
  zb::Result<domain::AgentCaptureProfileResp> r = CaptureProfileNow(f.host, Req("heap"));
  // A failed write is still a successful result: the error travels inside the response, with
  // Profile and Text left empty.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "write failed");
  EXPECT_EQ(r->Profile, "");
  EXPECT_EQ(r->Text, "");
}

// The pause between snapshots and the CPU window end on the clock: one
// second short of the clamped length the wait is still armed.
TEST(CaptureProfile, DiffPausesAndCPUWindowsAreClamped) {
  // Zero seconds selects the default wait, and 500 is brought down to 60 seconds for a diff and
  // 120 for a CPU capture.
  struct Case {
    domain::AgentCaptureProfileReq req;
    wc::Duration wait;
  } cases[] = {
      {Req("goroutine", 0, 0, true), 10s},
      {Req("goroutine", 500, 0, true), 60s},
      {Req("cpu", 0), 30s},
      {Req("cpu", 500), 120s},
  };
  for (const Case& c : cases) {
    // Every case gets a new fixture, so recorded writes and pending timers do not carry over from
    // the case before.
    CaptureFixture f;
    f.Start(c.req);
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    f.clock->Advance(c.wait - 1s);
    EXPECT_EQ(f.clock->PendingTimers(), 1u) << c.req.Profile << " " << c.req.Seconds;
    f.clock->Advance(1s);
    f.Await();
    ASSERT_TRUE(f.result) << f.result.error().Text();
    if (c.req.Profile == "cpu") {
      const std::string seconds =
          fmt::format("for {}s ", std::chrono::duration_cast<std::chrono::seconds>(c.wait).count());
      EXPECT_NE(f.result->Text.find(seconds), std::string::npos) << f.result->Text;
    } else {
      // One snapshot is taken on each side of the pause, both at level 1. The fake answers the
      // same text twice, so the diff is empty.
      EXPECT_EQ(f.profiler->writes, (std::vector<std::string>{"goroutine/1", "goroutine/1"}));
      EXPECT_EQ(f.result->Text,
                "--- goroutine diff (before=1, after=1, +0) ---\n\nNo changes detected between snapshots.\n");
    }
  }
}

TEST(CaptureProfile, CPUGoesToTheAnalyserOrStaysInAKeptFile) {
  CaptureFixture f;
  // Without the analyser the file is kept and named.
  f.Start(Req("cpu", 5, 3, false, 1000));
  ASSERT_TRUE(f.clock->WaitForTimers(1));
  f.clock->Advance(5s);
  f.Await();
  ASSERT_TRUE(f.result) << f.result.error().Text();
  std::vector<std::filesystem::path> files = f.Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files[0].string();
  EXPECT_TRUE(files[0].filename().string().starts_with("quillnest-cpu-"));
  EXPECT_EQ(files[0].extension(), ".pprof");
  std::ifstream in(files[0], std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "BINARY");
  // The capture itself worked, so Profile is set although Error carries the analyser's failure.
  EXPECT_EQ(f.result->Profile, "cpu");
  EXPECT_EQ(f.result->Error, "exec: \"go\": executable file not found in $PATH");
  EXPECT_EQ(f.result->Text,
            fmt::format("cpu profile captured for 5s (6 bytes binary) at {} — go tool pprof unavailable "
                        "(exec: \"go\": executable file not found in $PATH); analyze the file with "
                        "shell_exec or copy it out",
                        path));
  EXPECT_EQ(f.analysed, (std::vector<std::string>{"go", "tool", "pprof", "-text", "-cum", "-nodecount=1000", path}));
  // Removed by hand so that the later check for an empty directory sees only what the second
  // capture leaves.
  std::filesystem::remove(files[0]);

  // With it, its output is the text and the file goes.
  f.analysed.clear();
  f.analyser_output = "flat  flat%   sum%        cum   cum%\n";
  f.Start(Req("cpu", 1));
  ASSERT_TRUE(f.clock->WaitForTimers(1));
  f.clock->Advance(1s);
  f.Await();
  ASSERT_TRUE(f.result) << f.result.error().Text();
  EXPECT_EQ(f.result->Text, f.analyser_output);
  EXPECT_EQ(f.result->Error, "");
  EXPECT_TRUE(f.Files().empty());
  // Without a node count the list is go, tool, pprof, -text, -cum and the path, which puts "-cum"
  // at index 4.
  ASSERT_EQ(f.analysed.size(), 6u);  // no node count without TopN
  EXPECT_EQ(f.analysed[4], "-cum");
}

TEST(CaptureProfile, TheAgentStoppingEndsTheWaits) {
  for (const domain::AgentCaptureProfileReq& req : {Req("cpu"), Req("heap", 0, 0, true)}) {
    CaptureFixture f;
    f.Start(req);
    ASSERT_TRUE(f.clock->WaitForTimers(1));
    // The clock is never advanced, so only the cancelled context can end the wait.
    f.cancel();
    f.Await();
    EXPECT_EQ(f.clock->PendingTimers(), 0u) << "the pause's timer is released";
    ASSERT_TRUE(f.result) << f.result.error().Text();
    EXPECT_EQ(f.result->Profile, "");
    EXPECT_EQ(f.result->Error, req.Diff ? kErrProfileDiffCancelled : kErrProfileCPUCancelled);
    // A cancelled CPU capture must still stop the profiler, once, or later captures would be
    // refused. A diff never starts it.
    EXPECT_EQ(f.profiler->stops, req.Diff ? 0 : 1);
    EXPECT_FALSE(f.profiler->cpu_running);
    EXPECT_TRUE(f.Files().empty());
  }
}

// The process's own profiler: one CPU capture at a time, and the runner's
// stacks named by source position.
TEST(CaptureProfile, TheProcessProfilerTakesOneCPUCaptureAtATime) {
  CaptureFixture f;
  // This instance is shared by the whole process, so the test has to leave it stopped for whatever
  // runs next.
  f.host.profiler = DefaultProcessProfiler();
  f.Start(Req("cpu", 1));
  ASSERT_TRUE(f.clock->WaitForTimers(1));
  // Returns at once because the start is refused before any wait; the first capture still holds
  // the profiler, as its second has not passed on the fake clock.
  zb::Result<domain::AgentCaptureProfileResp> second = CaptureProfileNow(f.host, Req("cpu", 1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Profile, "");
  EXPECT_EQ(second->Error, "start cpu profile: cpu profiling already in use (another profile may be running)");
  f.clock->Advance(1s);
  f.Await();
  ASSERT_TRUE(f.result) << f.result.error().Text();
  EXPECT_EQ(f.result->Profile, "cpu");
  EXPECT_NE(f.result->Text.find(".pprof — go tool pprof unavailable"), std::string::npos) << f.result->Text;
  // Released on the way out: the next capture starts.
  ASSERT_TRUE(f.host.profiler->StartCPU());
  // Stopping also deletes the profiler's raw file and clears its path, which is what allows
  // another start.
  EXPECT_FALSE(f.host.profiler->StopCPU().empty());
}

TEST(CaptureProfile, TheProcessProfilerShowsRunningJobsAndThreadStarts) {
  const ProcessProfilerPtr p = DefaultProcessProfiler();
  EXPECT_TRUE(p->Has("goroutine"));
  EXPECT_TRUE(p->Has("threadcreate"));
  EXPECT_FALSE(p->Has("mutex"));
  EXPECT_FALSE(p->Has("block"));
  wc::Signal started, release;
  wc::Go([&] {
    started.Notify();
    release.Wait();
  });
  // The job must be inside its body, blocked on `release`, when the snapshot is taken; otherwise
  // it might not be listed.
  started.Wait();
  zb::Result<std::string> jobs = p->Write("goroutine", 1);
  // Released ahead of the assertions: the job refers to local signals, and an early return from
  // the test would leave it waiting on them.
  release.Notify();
  ASSERT_TRUE(jobs) << jobs.error().Text();
  const ParsedProfile parsed = ParseProfileEntries(*jobs);
  EXPECT_TRUE(parsed.header.starts_with("goroutine profile: total ")) << *jobs;
  bool here = false;
  for (const ProfileEntry& e : parsed.entries) {
    // Other jobs may be running too, so one frame in any entry that points at this source file is
    // enough.
    for (const std::string& frame : e.frames) here |= frame.find("debug/pprof_test.cpp:") != std::string::npos;
  }
  EXPECT_TRUE(here) << *jobs;
  zb::Result<std::string> threads = p->Write("threadcreate", 1);
  ASSERT_TRUE(threads);
  EXPECT_FALSE(ParseProfileEntries(*threads).entries.empty()) << *threads;
  zb::Result<std::string> full = p->Write("threadcreate", 2);
  ASSERT_TRUE(full);
  // Only the header is checked, since level 2 spells out its frames in a layout other than the
  // grouped "#" lines.
  EXPECT_TRUE(full->starts_with("threadcreate profile: total ")) << *full;
}

TEST(CaptureProfile, TheAnalyserFailsWhenItsProgramIsMissing) {
  // Whether the missing program shows when the child is started or when it is waited for, Analyse
  // turns it into a failed result.
  zb::Result<std::string> out =
      DefaultProfileAnalyser()->Analyse(wc::Background(), "quillnest-no-such-analyser", {"tool", "pprof"});
  EXPECT_FALSE(out);
}

}  // namespace
}  // namespace quillnest::agent
