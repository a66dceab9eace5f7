// Tests of the turn's history, its answers, its result and the spill of
// oversized tool output.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/actor/agent/testing/engine_fixture.h"
#include "pkg/actor/agent/turn/spill.h"
#include "pkg/actor/agent/turn/turn_engine.h"

namespace quillnest::agent::turn {
namespace {

namespace fs = std::filesystem;
namespace zb = zarvo::base;
using testing::AgentContext;
using testing::Message;

// Runs a turn engine on small hand-made inputs and compares its history, answers, delta record and
// spilled tool output with exact values. The history tests pass a compiled context through
// InitHistoryFromCompiledContext, then read back what History() holds. The spill tests give each
// case a temporary folder, and some set file ages against a fake clock. Setups start from the ids
// given here, and the slash in "agent/one" matters later: the spill folder must come out as
// "agent-one".
TurnEngineSetup HistorySetup() {
  TurnEngineSetup s;
  s.turn_id = "t1";
  s.agent_id = "agent/one";
  return s;
}

// The length is checked as well as the alphabet, because an empty string has no wrong character
// and would otherwise pass.
bool IsLowerHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(TurnHistoryTest, MessagesAreStamped) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngineSetup s = HistorySetup();
  // The stored next number, 3, lies behind the messages' own numbers 5 and 9, so it can't be used
  // as it is. Moving past 9 gives 10, the message without a number accounts for 10, and the next
  // free number is 11.
  s.start_req.CompiledContext.NextIdx = 3;
  s.start_req.CompiledContext.Messages = {Message("user", "a", 5), Message("assistant", "b", 9),
                                          Message("user", "c", 0)};
  TurnEngine engine(std::move(s));
  engine.InitHistoryFromCompiledContext(agent);
  const std::vector<domain::ChatMessage> h = engine.History().Messages();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Idx, 5);
  EXPECT_TRUE(h[0].ID.empty());  // loaded messages keep what they had
  // Shared with the compilation, an unnumbered message stays as it came;
  // the numbering counts it as if it had been numbered.
  EXPECT_EQ(h[2].Idx, 0);
  EXPECT_TRUE(h[2].ID.empty());
  EXPECT_TRUE(h[2].Timestamp.empty());
  EXPECT_EQ(engine.History().NextIdx(), 11);
  EXPECT_TRUE(engine.History().Delta().empty());
  // Loaded messages count towards the estimate although the delta is empty: the counts cover what
  // the next model request carries for the first time, while the delta covers what must be saved.
  EXPECT_GT(engine.History().DeltaEstimatedTokens(), 0);

  // An appended message, unlike a loaded one, gets its number written into it: it takes the 11
  // worked out above and is the first entry of the delta.
  engine.AppendMessage(Message("assistant", "d"));
  EXPECT_EQ(engine.History().Messages().back().Idx, 11);
  EXPECT_EQ(engine.History().Delta().size(), 1u);
}

// An agent keeps its history's counts from one turn to the next: a turn
// that finds them gives the totals of one that counts afresh, under the
// calibration of its own time, and the counts hold only what the last
// history loaded.
TEST(TurnHistoryTest, CountsKeptAcrossTurnsMatchCountingAfresh) {
  auto calibration = std::make_shared<tokenest::Calibration>();
  calibration->Update({}, 3, 4);
  domain::ChatMessage tool_use = Message("assistant", "calling", 2);
  // The three messages differ in kind on purpose: plain text, reasoning, a long tool input and
  // Chinese characters. A count that left one of these out of the memo would make the remembered
  // totals differ from the fresh ones.
  tool_use.ReasoningContent = "Thinking about the file.";
  domain::ContentBlock use;
  use.Type = "tool_use";
  use.Input = R"({"path":"notes.md","content":")" + std::string(600, 'x') + R"("})";
  tool_use.Content.push_back(use);
  domain::SharedMessages messages = domain::Share({Message("user", "hello there, how are you", 1), std::move(tool_use),
                                                   Message("assistant", std::string(300, 'y') + " \u4e2d\u6587", 3)});

  // Loads the history into a new TurnHistory, as a new turn does, and returns its totals. A null
  // memo forces a full count, which serves as the reference. The empty first message plays no
  // part, since the history loaded isn't empty.
  const auto totals = [&](const std::shared_ptr<HistoryMemos>& counts, const domain::SharedMessages& history) {
    TurnHistory h(wendrel::actor::RealClock(), calibration, counts);
    h.Load({}, history, {});
    return std::pair(h.DeltaEstimatedTokens(), h.DeltaCharCounts());
  };
  // The comparison is exact, with no tolerance: a calibrated estimate drops its fraction for each
  // text apart, so scaling one remembered sum instead of the separate texts could already differ
  // by a token.
  const auto same = [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.Latin == b.second.Latin && a.second.CJK == b.second.CJK &&
           a.second.Other == b.second.Other;
  };
  auto counts = std::make_shared<HistoryMemos>();
  const auto afresh = totals(nullptr, messages);
  EXPECT_GT(afresh.first, 0);
  EXPECT_TRUE(same(totals(counts, messages), afresh));
  EXPECT_TRUE(same(totals(counts, messages), afresh));  // from the counts
  EXPECT_EQ(counts->counts.Size(), 3u);

  // The memo keeps plain estimates, before calibration. If it kept scaled ones, this load would
  // still give the totals of the old ratio and differ from the fresh count.
  calibration->Update({}, 10, 30);  // the ratio moves between turns
  EXPECT_TRUE(same(totals(counts, messages), totals(nullptr, messages)));

  // Two messages stay the same shared objects and one is new, so this load mixes remembered counts
  // with a fresh one. The memo must end with 3 entries, not 4.
  messages.pop_back();
  messages.push_back(std::make_shared<const domain::ChatMessage>(Message("user", "next", 4)));
  EXPECT_TRUE(same(totals(counts, messages), totals(nullptr, messages)));
  EXPECT_EQ(counts->counts.Size(), 3u);  // the message let go is forgotten
}

// With no compiled messages, the history starts with one user message built from the turn's input.
// Its blocks come in a fixed order: text, images, attachments. An empty input still gives one
// block with empty text, so the message never lacks content.
TEST(TurnHistoryTest, FirstMessageComesFromTheInput) {
  struct Case {
    std::string name;
    domain::TurnInput input;
    std::vector<std::string> texts;  // the text of each block, "<image>" for an image
  };
  domain::TurnInput full;
  full.Text = "look";
  domain::ImageEntry image;
  image.URL = "data:image/png;base64,AA";
  image.MimeType = "image/png";
  full.Images = {image};
  domain::AttachmentEntry attachment;
  attachment.Name = "report.pdf";
  attachment.MimeType = "application/pdf";
  full.Attachments = {attachment};
  const Case cases[] = {
      {"empty", {}, {""}},
      {"full", full, {"look", "<image>", "[Attachment: report.pdf (application/pdf)]"}},
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<AgentContext>();
    TurnEngineSetup s = HistorySetup();
    s.start_req.Input = c.input;
    TurnEngine engine(std::move(s));
    engine.InitHistoryFromCompiledContext(agent);
    const std::vector<domain::ChatMessage> h = engine.History().Messages();
    ASSERT_EQ(h.size(), 1u) << c.name;
    EXPECT_EQ(h[0].Role, "user");
    // This message is stamped with an id, unlike messages loaded from a compilation, yet it stays
    // out of the delta, as the check at the end of the loop shows.
    EXPECT_TRUE(IsLowerHex32(h[0].ID));
    std::vector<std::string> texts;
    for (const domain::ContentBlock& b : h[0].Content) texts.push_back(b.Type == "image" ? "<image>" : b.Text);
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_TRUE(engine.History().Delta().empty());
  }
}

// Texts count from 0 and numbers from 1, so "m0" has Idx 1. No message gets Idx 0, which would
// mark it as unnumbered.
std::vector<domain::ChatMessage> Messages(std::size_t n, std::string role = "user", std::string text = "m") {
  std::vector<domain::ChatMessage> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(Message(role, text + std::to_string(i), static_cast<std::int32_t>(i + 1)));
  return out;
}

// A fold keeps the newest 20 messages and turns the older ones into one. With 21 messages a single
// old one is replaced by a single collapsed one, so the size stays 21 and only the prefix of the
// first text shows that a fold took place.
TEST(TurnHistoryTest, FoldsOnlyAboveTwentyMessages) {
  struct Case {
    std::string name;
    std::vector<domain::ChatMessage> history;
    std::size_t size_after;
    bool collapsed;
  };
  std::vector<domain::ChatMessage> folded = Messages(21);
  // Here the one message beyond the newest 20 is itself the result of an earlier fold. Its text
  // must come through unchanged, without a second prefix or a "user: " label before the first.
  folded[0] = Message("user", "[Collapsed context]\nuser: old", 1);
  const Case cases[] = {
      {"twenty", Messages(20), 20, false},
      {"twenty-one", Messages(21), 21, true},
      {"already folded", folded, 21, true},
  };
  for (const Case& c : cases) {
    auto agent = std::make_shared<AgentContext>();
    TurnEngineSetup s = HistorySetup();
    s.start_req.CompiledContext.Messages = c.history;
    TurnEngine engine(std::move(s));
    engine.InitHistoryFromCompiledContext(agent);
    engine.History().Fold();
    const std::vector<domain::ChatMessage> h = engine.History().Messages();
    ASSERT_EQ(h.size(), c.size_after) << c.name;
    EXPECT_EQ(h[0].Content[0].Text.starts_with("[Collapsed context]"), c.collapsed) << c.name;
    if (c.name == "twenty-one") {
      EXPECT_EQ(h[0].Content[0].Text, "[Collapsed context]\nuser: m0");
      EXPECT_EQ(h[1].Content[0].Text, "m1");
    }
    if (c.name == "already folded") {
      EXPECT_EQ(h[0].Content[0].Text, "[Collapsed context]\nuser: old");
    }
  }
}

TEST(TurnHistoryTest, FoldCutsLongLinesAndLongTexts) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngineSetup s = HistorySetup();
  std::vector<domain::ChatMessage> history = Messages(20);
  // The tool message goes to the front and the loop then inserts behind it, at begin() + 1. It
  // stays the oldest message, so its line comes first in the collapsed text and isn't lost when
  // the end is cut off. In all 46 messages are loaded, of which 26 are folded.
  history.insert(history.begin(), Message("tool", std::string(500, 't'), 100));
  // Twenty-five old lines of two-byte characters: far beyond 4000 bytes.
  for (int i = 0; i < 25; ++i) history.insert(history.begin() + 1, Message("user", std::string(200, 'x') + "é", 100));
  s.start_req.CompiledContext.Messages = history;
  TurnEngine engine(std::move(s));
  engine.InitHistoryFromCompiledContext(agent);
  engine.History().Fold();
  const std::string text = engine.History().Messages()[0].Content[0].Text;
  // The label counts towards the line's limit: "tool: " is 6 bytes and 194 characters follow, 200
  // together, before the dots are added.
  EXPECT_NE(text.find("tool: " + std::string(194, 't') + "...\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n... (truncated)"));
  // The closing mark is 16 bytes long with its line break, so 3984 + 16 keeps the whole text
  // within 4000 bytes.
  EXPECT_LE(text.size(), 3984u + std::string("\n... (truncated)").size());
  EXPECT_EQ(engine.History().Messages().size(), 21u);
}

// An answer is accepted only while a request waits and only under that request's id. A refused
// answer must leave the request waiting, so a correct one can still follow, and an accepted one
// closes it to later answers.
TEST(TurnHistoryTest, AnswersMatchTheirRequest) {
  struct Case {
    std::string name;
    std::string expected;                               // "" waits for nothing
    std::vector<std::pair<std::string, bool>> answers;  // request id, accepted
  };
  const Case cases[] = {
      {"nothing waits", "", {{"r1", false}, {"", false}}},
      {"matching", "r1", {{"r1", true}}},
      {"empty id refused", "r1", {{"", false}, {"r1", true}}},
      {"other id refused", "r1", {{"r2", false}, {"r1", true}}},
      {"first answer wins", "r1", {{"r1", true}, {"r1", false}}},
  };
  for (const Case& c : cases) {
    TurnEngine engine(HistorySetup());
    if (!c.expected.empty()) engine.Interaction().Expect(c.expected);
    std::string first_accepted;
    for (const auto& [id, accepted] : c.answers) {
      // The suffix makes repeated answers to one id differ: the first is "answer for r10", and
      // once that is accepted the next is "answer for r114", from its 14 characters. If the second
      // replaced the first, the check on Take below would show it.
      const std::string text = "answer for " + id + std::to_string(first_accepted.size());
      EXPECT_EQ(engine.ReceiveAnswer(id, text), accepted) << c.name << " " << id;
      if (accepted && first_accepted.empty()) first_accepted = text;
    }
    EXPECT_EQ(engine.Interaction().Ready().IsSet(), !first_accepted.empty()) << c.name;
    std::optional<std::string> taken = engine.Interaction().Take();
    EXPECT_EQ(taken.value_or(""), first_accepted) << c.name;
  }
}

// A resume arrives while request "r1" still waits for its answer. It must neither set Ready, which
// would wake whoever waits for the answer, nor leave a text for Take to return.
TEST(TurnHistoryTest, QueuedResumeIsNeverReadAsAnAnswer) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngine engine(HistorySetup());
  engine.InitTurnContext(agent->Lifecycle());
  engine.Interaction().Expect("r1");
  engine.ResumeUserPause(agent->Lifecycle());
  EXPECT_FALSE(engine.Interaction().Ready().IsSet());
  EXPECT_FALSE(engine.Interaction().Take().has_value());
}

TEST(TurnHistoryTest, DeltaOfAFailedTurnCarriesTheFirstError) {
  auto agent = std::make_shared<AgentContext>();
  TurnEngineSetup s = HistorySetup();
  // The dispatch phase is replaced by one that adds a message and then fails, so the turn breaks
  // off with work already in its delta. The record must carry both the error and the one step made
  // before it.
  s.phases.dispatch = [](TurnEngine& e, const Ctx&, std::string_view) -> zb::Status {
    e.AppendMessage(Message("assistant", "partial"));
    return zb::Fail(zb::Error("provider down"));
  };
  TurnEngine engine(std::move(s));
  engine.Run(agent);
  const domain::AgentTurnCompleteReq d = engine.GetDelta();
  EXPECT_EQ(d.Turn.State, "failed");
  EXPECT_EQ(d.Turn.Error, "provider down");
  EXPECT_EQ(d.Turn.ID, "t1");
  EXPECT_EQ(d.Turn.Role, "assistant");
  ASSERT_EQ(d.Steps.size(), 1u);
  EXPECT_EQ(d.Steps[0].TurnID, "t1");
  EXPECT_EQ(d.NextIdx, engine.History().NextIdx());
  EXPECT_TRUE(zb::Time::ParseRFC3339(d.Turn.StartedAt).has_value());
}

// Each open task gets a line whose sign depends on its status. The active form follows after a
// dash only when the task has one: "Build" ends in "Building", while "Test" stops at the closing
// bracket.
TEST(TurnHistoryTest, ReminderListsOpenTasks) {
  domain::TurnTask task;
  task.ID = "t1";
  task.Subject = "Build";
  task.Status = "in_progress";
  task.ActiveForm = "Building";
  domain::TurnTask other;
  other.ID = "t2";
  other.Subject = "Test";
  other.Status = "pending";
  const std::string text = BuildUnfinishedTaskReminderText(std::vector{task, other});
  EXPECT_TRUE(text.starts_with("[Task Reminder] The following tasks are still unfinished. Please review"));
  EXPECT_NE(text.find("\n◐ Build (status: in_progress, id: t1) — Building"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n◯ Test (status: pending, id: t2)"));
}

class SpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part gives each test its own folder, so tests running at the same time don't see
    // or delete each other's files.
    root_ = fs::temp_directory_path() / ("turn-spill-" + RandHex(6));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code doesn't throw when the folder can't be removed, so a failed
    // cleanup doesn't fail the test.
    fs::remove_all(root_, ec);
  }
  TurnEngineSetup Setup(const fs::path& root) {
    TurnEngineSetup s = HistorySetup();
    s.spill.root = root.string();
    s.logger = logger_;
    return s;
  }
  static domain::ChatMessage ToolResult(std::string text, std::string role = "tool") {
    domain::ChatMessage m;
    m.Role = std::move(role);
    domain::ContentBlock b;
    b.Type = "tool_result";
    // The colon can't stay in a spill file's name: this id appears there as "call-1".
    b.ToolUseID = "call:1";
    b.Text = std::move(text);
    m.Content.push_back(std::move(b));
    return m;
  }
  // The string constructor that repeats a char can't repeat "€", which takes three bytes in UTF-8.
  static std::string Repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  }

  fs::path root_;
  std::shared_ptr<testing::RecordingLogger> logger_ = std::make_shared<testing::RecordingLogger>();
};

// The limit is counted in code points, not bytes: 10000 euro signs take 30000 bytes and stay
// inline, while 16001 letters are spilled. The size named in the preview is in bytes, however, so
// 20000 euro signs are reported as 60000. A long assistant message is left alone, as it isn't a
// tool result.
TEST_F(SpillTest, OnlyToolResultsOverTheLimitAreSpilled) {
  struct Case {
    std::string name;
    std::string text;
    std::string role;
    bool spilled;
  };
  const Case cases[] = {
      {"16000 code points", std::string(16000, 'a'), "tool", false},
      {"16001 code points", std::string(16001, 'a'), "tool", true},
      {"10000 three-byte characters", Repeat("€", 10000), "tool", false},
      {"20000 three-byte characters", Repeat("€", 20000), "tool", true},
      {"assistant message", std::string(30000, 'a'), "assistant", false},
  };
  for (const Case& c : cases) {
    TurnEngine engine(Setup(root_));
    domain::ChatMessage m = ToolResult(c.text, c.role);
    engine.SpillMessageIfNeeded(m);
    EXPECT_EQ(m.Content[0].Text != c.text, c.spilled) << c.name;
    if (c.spilled) {
      EXPECT_NE(
          m.Content[0].Text.find(fmt::format("...[output too large for context; {} bytes spilled to ", c.text.size())),
          std::string::npos)
          << c.name;
    }
  }
}

TEST_F(SpillTest, PreviewHoldsHeadTailAndPath) {
  std::string output;
  // The running alphabet makes the text depend on its position, so a head or tail cut one
  // character off would not match.
  for (int i = 0; i < 20000; ++i) output += static_cast<char>('a' + i % 26);
  TurnEngine engine(Setup(root_));
  domain::ChatMessage m = ToolResult(output);
  // The message goes through AppendMessage rather than the spill function, which shows that the
  // history receives the preview and not the full output.
  engine.AppendMessage(m);
  const std::string preview = engine.History().Messages().back().Content[0].Text;
  const fs::path dir = root_ / "agent-one";
  ASSERT_TRUE(fs::is_directory(dir));
  std::vector<fs::path> files(fs::directory_iterator(dir), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.starts_with("t1-call-1-")) << name;
  // The name is 22 characters long: 10 of turn and tool use id, 8 that vary and 4 for the ending.
  EXPECT_EQ(name.size(), std::string("t1-call-1-").size() + 8 + 4);
  // The preview keeps the first 2000 and the last 1000 characters of 20000, so the 17000 between
  // them can only be read from the file.
  const std::string expected = output.substr(0, 2000) +
                               "\n\n...[output too large for context; 20000 bytes spilled to " + files[0].string() +
                               "]\n" + output.substr(19000) +
                               "\n\n[full output is at the path above; read it in ranges with a shell command, e.g. "
                               "sed -n '1,200p' <path>, or grep it]";
  EXPECT_EQ(preview, expected);
  std::ifstream in(files[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), output);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits of st_mode. Tool output may be private, so only the owner
  // may read the file or enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SpillTest, UnwritableFolderKeepsTheTextInline) {
  // A plain file where the folder should be: no one can create it.
  std::ofstream(root_ / "data") << "x";
  TurnEngine engine(Setup(root_ / "data" / "spill"));
  domain::ChatMessage m = ToolResult(std::string(16001, 'a'));
  // A failed spill must not lose output: the text stays whole in the message, although it is over
  // the limit, and a warning is logged.
  engine.SpillMessageIfNeeded(m);
  EXPECT_EQ(m.Content[0].Text, std::string(16001, 'a'));
  EXPECT_TRUE(logger_->Has("warn turnEngine: spill failed, keeping inline tool result"));
}

// Characters unfit for a file name become dashes, and "é" gives one dash although it takes two
// bytes. The empty string, "." and ".." become "x", because as path segments they would name the
// folder itself or its parent.
TEST_F(SpillTest, SegmentsAreSanitised) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b:c d", "a-b-c-d"}, {"é1", "-1"}, {"", "x"}, {".", "x"}, {"..", "x"}, {"ok._-", "ok._-"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(SanitizeSpillSegment(in), out) << in;
}

TEST_F(SpillTest, FirstSpillStartsTheSweep) {
  auto clock = std::make_shared<wendrel::concurrency::testing::FakeClock>();
  // The old file belongs to another agent, so its removal shows that the sweep covers the whole
  // spill root and not just the folder of the agent that spills.
  const fs::path old_file = root_ / "other-agent" / "old.txt";
  fs::create_directories(old_file.parent_path());
  std::ofstream(old_file) << "x";
  // The age is set against the fake clock, which the engine is given too. At 3 days the file is
  // past the 2 days of retention set below.
  fs::last_write_time(old_file,
                      std::chrono::file_clock::from_sys(clock->Now().ToSysTime() - std::chrono::hours(24 * 3)));
  TurnEngineSetup s = Setup(root_);
  s.clock = clock;
  s.spill.retention = std::chrono::hours(24 * 2);  // the retention setting
  TurnEngine engine(std::move(s));
  domain::ChatMessage small = ToolResult("short");
  engine.SpillMessageIfNeeded(small);
  EXPECT_TRUE(fs::exists(old_file));  // nothing spilled yet
  domain::ChatMessage big = ToolResult(std::string(16001, 'a'));
  engine.SpillMessageIfNeeded(big);
  EXPECT_FALSE(fs::exists(old_file));
  // The file just spilled is "from the future" on the fake clock and stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "agent-one"), fs::directory_iterator{}), 1);
  EXPECT_EQ(clock->PendingTimers(), 1u);  // the daily sweep
}

TEST_F(SpillTest, SweepRemovesFilesPastRetention) {
  wendrel::concurrency::testing::FakeClock clock;
  const fs::path dir = root_ / "agent";
  fs::create_directories(dir);
  auto touch = [&](const std::string& name, std::chrono::hours age) {
    std::ofstream(dir / name) << "x";
    // The time is set after the write, since writing would reset it. The stream is a temporary and
    // is already closed when this line runs.
    fs::last_write_time(dir / name, std::chrono::file_clock::from_sys(clock.Now().ToSysTime() - age));
  };
  touch("old.txt", std::chrono::hours(24 * 15));
  touch("new.txt", std::chrono::hours(24 * 13 + 12));
  SpillSweeper sweeper(root_.string(), clock);
  // Start sweeps at once, without waiting for the first daily timer. The 15-day-old file goes, and
  // the one of 13 and a half days stays.
  sweeper.Start();
  EXPECT_FALSE(fs::exists(dir / "old.txt"));
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
  // One day later the remaining file is 14 and a half days old and past retention. The clock moves
  // only here, so it is the timer that triggers this second sweep.
  clock.Advance(std::chrono::hours(24));  // the daily sweep
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  sweeper.Stop();
  // Stop must also cancel the timer for the next daily sweep, or it would stay pending on the
  // clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace quillnest::agent::turn
