// Tests of the message compilation: visible turns, skipped steps, hints and
// sender prefixes, tool-step splits, merged reasoning, the pairing warnings
// and the images of earlier turns.
#include "pkg/actor/agent/request/messages.h"

#include <algorithm>
#include <cstdint>
#include <set>

#include <gtest/gtest.h>

#include "pkg/actor/agent/session/packed_chunk.h"
#include "pkg/actor/agent/testing/session_fixture.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::request {
namespace {

using session::testing::RecordingContext;

domain::ContentBlock Text(std::string text) {
  domain::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}
domain::ContentBlock Block(std::string type, std::string id = "", std::string tool_use_id = "") {
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.ID = std::move(id);
  b.ToolUseID = std::move(tool_use_id);
  return b;
}
domain::ContentBlock Image(bool recognized = false, std::string text = "") {
  domain::ContentBlock b = Block("image");
  b.ImageURL = "data:image/png;base64,AAAA";
  b.Recognized = recognized;
  b.RecognitionText = std::move(text);
  return b;
}

domain::Step Step(std::string id, std::string turn, std::string role, std::vector<domain::ContentBlock> content,
                  std::string type = "message", std::string meta = "") {
  domain::Step s;
  s.ID = std::move(id);
  s.TurnID = std::move(turn);
  s.Role = std::move(role);
  s.Type = std::move(type);
  s.Content = std::move(content);
  s.Meta = std::move(meta);
  return s;
}

TurnRef Turn(std::string id, std::string role = "user") { return TurnRef{std::move(id), std::move(role)}; }

MessageInputs Inputs(std::vector<domain::Step> steps, std::vector<TurnRef> turns = {Turn("t1")}) {
  MessageInputs in;
  in.session.Turns = std::move(turns);
  in.session.ActiveHead = -1;
  in.steps = session::SharedList<domain::Step>(steps);
  return in;
}

std::vector<std::string> IDs(domain::MessageView messages) {
  std::vector<std::string> out;
  for (const domain::ChatMessage& m : messages) out.push_back(m.Role + ":" + m.ID);
  return out;
}

TEST(MessagesTest, AHeadBeforeTheLastTurnCompilesUpToItPlusTheRunningTurn) {
  MessageInputs in = Inputs({Step("a", "t1", "user", {Text("one")}), Step("b", "t2", "user", {Text("two")}),
                             Step("c", "t3", "user", {Text("three")})},
                            {Turn("t1"), Turn("t2"), Turn("t3")});
  in.session.ActiveHead = 0;
  EXPECT_EQ(IDs(CompileMessages(nullptr, in)), (std::vector<std::string>{"user:a"}));
  in.active_turn_ref = "t3";
  in.current_turn_id = "t3";
  EXPECT_EQ(IDs(CompileMessages(nullptr, in)), (std::vector<std::string>{"user:a", "user:c"}));
  in.session.ActiveHead = 7;  // past the end: the last turn
  EXPECT_EQ(IDs(CompileMessages(nullptr, in)), (std::vector<std::string>{"user:a", "user:b", "user:c"}));
  EXPECT_TRUE(CompileMessages(nullptr, Inputs({Step("a", "t1", "user", {Text("x")})}, {})).empty());
}

TEST(MessagesTest, StepsBecomeMessagesSplitMergedOrSkipped) {
  MessageInputs in = Inputs({
      Step("u", "t1", "user", {Text("go")}),
      Step("r", "t1", "assistant", {}, "reasoning"),
      Step("a", "t1", "assistant",
           {Text("calling"), Block("tool_use", "tu1"), Block("tool_use", "tu2"), Block("tool_result", "", "tu1"),
            Block("tool_result", "", "tu2"), Block("thinking")}),
      Step("only", "t1", "assistant", {Block("tool_result", "", "tu2")}),
      Step("empty", "t1", "assistant", {Text("")}),
      Step("gone", "t1", "assistant", {Text("old")}),
      Step("r2", "t1", "assistant", {}, "reasoning"),
      Step("inj", "t1", "assistant", {Text("note")}, "user_inject"),
      Step("peer", "t1", "agent", {Text("hi")}),
      Step("odd", "t1", "narrator", {Text("?")}),
  });
  std::vector<domain::Step> steps = in.steps.ToVector();
  steps[1].ReasoningContent = "thinking it over";
  steps[2].Usage = domain::UsageData{};
  steps[5].Discarded = true;
  steps[6].ReasoningContent = "more";
  in.steps = session::SharedList<domain::Step>(steps);
  const std::vector<CompiledMessage> raw = CompileMessagesWithSource(nullptr, in, true);
  const std::vector<CompiledMessage> merged = MergeConsecutiveReasoning(raw);
  std::vector<std::string> got;
  for (const CompiledMessage& c : merged)
    got.push_back(c.msg->Role + ":" + c.msg->ID + "@" + std::to_string(c.source_idx));
  EXPECT_EQ(got, (std::vector<std::string>{"user:u@0", "assistant:a@1", "tool:@2", "tool:@2", "tool:@3",
                                           "assistant:r2@6", "user:inj@7", "user:peer@8"}));
  const domain::ChatMessage& a = *merged[1].msg;
  EXPECT_EQ(a.ReasoningContent, "thinking it over");
  ASSERT_EQ(a.Content.size(), 3u);  // the text and the two tool uses; the thinking block is dropped
  EXPECT_FALSE(a.Usage) << "a split keeps no usage";
  EXPECT_EQ(merged[2].msg->Content.at(0).ToolUseID, "tu1");
  EXPECT_EQ(merged[3].msg->Content.at(0).ToolUseID, "tu2");
  EXPECT_TRUE(merged[5].msg->Content.empty()) << "reasoning before a user message stays alone";
}

TEST(MessagesTest, HintsAndTheSenderPrefixStandInTheirOrder) {
  struct Case {
    std::string name, type, meta;
    bool goal_confirmed, workflow_mode, workflow_active;
    std::vector<std::string_view> prefixes;  // in order, before "body"
  };
  const std::string_view sender = "[This message is from agent \"Peer\" (a1), not the human operator.]\n\n";
  const Case cases[] = {
      {"goal pending", "message", "goal_submit", false, false, false, {kGoalHint}},
      {"goal confirmed", "message", "goal_submit", true, false, false, {}},
      {"workflow submit", "message", "workflow_submit", false, false, false, {kWorkflowHint}},
      {"workflow already active", "message", "workflow_submit", false, false, true, {}},
      {"inject in workflow mode with a goal",
       "user_inject",
       "goal_submit",
       false,
       true,
       false,
       {kWorkflowHint, kGoalHint}},
      {"screenshot inject", "user_inject", "screenshot", false, true, false, {}},
      {"peer inject", "user_inject", "agent|a1|Peer", false, true, false, {sender, kWorkflowHint}},
  };
  for (const Case& c : cases) {
    MessageInputs in = Inputs({Step("s", "t1", "user", {Block("image"), Text("body")}, c.type, c.meta)});
    in.goal = domain::SessionGoal{};
    in.goal->Confirmed = c.goal_confirmed;
    in.workflow_mode = c.workflow_mode;
    if (c.workflow_active) {
      in.active_workflow = domain::ActiveWorkflow{};
      in.active_workflow->MapCardID = "map:1";
    }
    const std::vector<domain::ChatMessage> out = domain::Copies(CompileMessages(nullptr, in));
    ASSERT_EQ(out.size(), 1u) << c.name;
    std::string_view text = out[0].Content.at(1).Text;
    for (std::string_view prefix : c.prefixes) {
      const std::size_t at = text.find(prefix);
      ASSERT_NE(at, std::string_view::npos) << c.name << ": " << prefix;
      if (prefix == sender) {
        EXPECT_EQ(at, 0u) << c.name;
      }
      text.remove_prefix(at + prefix.size());
    }
    EXPECT_TRUE(text.ends_with("body")) << c.name;
    EXPECT_EQ(out[0].Content.at(1).Text.size() - 4 == 0, c.prefixes.empty()) << c.name;
  }
  // Without a text block the hint is a new first block.
  MessageInputs in = Inputs({Step("s", "t1", "user", {Block("image")}, "message", "workflow_submit")});
  const std::vector<domain::ChatMessage> out = domain::Copies(CompileMessages(nullptr, in));
  EXPECT_EQ(out.at(0).Content.at(0).Text, kWorkflowHint);
}

TEST(MessagesTest, AnOrphanToolMessageIsLoggedAndStillSent) {
  auto ctx = std::make_shared<RecordingContext>();
  MessageInputs in = Inputs({Step("a", "t1", "assistant", {Block("tool_use", "tu1")}),
                             Step("t", "t1", "tool", {Block("tool_result", "", "tu9")}),
                             Step("t2", "t1", "tool", {Text("no result")})});
  const std::vector<domain::ChatMessage> out = domain::Copies(CompileMessages(ctx, in));
  EXPECT_EQ(out.size(), 3u);
  std::vector<std::string> warnings;
  for (const session::testing::LogLine& l : ctx->Logs()) {
    if (l.level == "warn") warnings.push_back(l.message);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{std::string(kLogOrphanTool), std::string(kLogNoToolResult)}));
}

// A turn's calls as the model made them: the call and its result share
// the tool-use id, and the pairing holds without a warning.
TEST(MessagesTest, AResultPairsWithItsCallByTheToolUseID) {
  auto ctx = std::make_shared<RecordingContext>();
  MessageInputs in = Inputs({Step("a", "t1", "assistant", {Block("tool_use", "", "call_1")}),
                             Step("t", "t1", "tool", {Block("tool_result", "", "call_1")})});
  EXPECT_EQ(CompileMessages(ctx, in).size(), 2u);
  for (const session::testing::LogLine& l : ctx->Logs()) EXPECT_NE(l.level, "warn") << l.message;
}

TEST(MessagesTest, ImagesOfEarlierTurnsBecomeTextsAndCurrentOnesStay) {
  MessageInputs in = Inputs(
      {Step("m1", "t1", "user", {Text("look"), Image()}), Step("m2", "t1", "assistant", {Image(true, "a red square")}),
       Step("m3", "t1", "assistant", {Block("tool_use", "tu1"), Image(), Block("tool_result", "", "tu1")}),
       Step("", "t1", "tool", {Image()}), Step("m4", "t2", "user", {Image()}),
       Step("m5", "t3", "assistant", {Image()})},
      {Turn("t1"), Turn("t2"), Turn("t3", "assistant")});
  in.active_turn_ref = "t3";
  in.current_turn_id = "t3";
  const std::vector<domain::ChatMessage> out = domain::Copies(CompileDispatchMessages(nullptr, in));
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0].Content[0].Text, "look");
  EXPECT_EQ(out[0].Content[1].Text, "[image from a previous turn omitted]\n[image ref: msg:m1:1]");
  EXPECT_EQ(out[1].Content[0].Text, "[image recognized]\na red square\n[image ref: msg:m2:0]");
  // The assistant part of a split step keeps its id and counts its own blocks.
  EXPECT_EQ(out[2].Content[1].Text, "[image from a previous turn omitted]\n[image ref: msg:m3:1]");
  EXPECT_EQ(out[3].Role, "tool");
  // A message without an id gets no reference line.
  EXPECT_EQ(out[4].Content[0].Text, "[image from a previous turn omitted]");
  EXPECT_EQ(out[5].Content[0].Type, "image") << "the current user turn keeps its image";
  EXPECT_EQ(out[6].Content[0].Type, "image") << "the running turn keeps its image";
}

TEST(MessagesTest, ADispatchSkipsSummarisedStepsOnlyWhenTheSummariesBeginInView) {
  MessageInputs in = Inputs({Step("a", "t1", "user", {Text("1")}), Step("b", "t1", "assistant", {Text("2")}),
                             Step("c", "t1", "user", {Text("3")}), Step("d", "t1", "assistant", {Text("4")})});
  domain::SummarySegment seg;
  seg.SourceStartIndex = 0;
  seg.SourceEndIndex = 1;
  seg.Text = "summary";
  in.summary_segments = {seg};
  EXPECT_EQ(IDs(CompileMessages(nullptr, in)), (std::vector<std::string>{"user:c", "assistant:d"}));
  EXPECT_EQ(CompileMessagesWithSource(nullptr, in, false).size(), 4u) << "the prompt view keeps them";
  // A gap before the first summary: steps no summary covers would leave
  // the model's view, so nothing is skipped.
  in.summary_segments[0].SourceStartIndex = 2;
  in.summary_segments[0].SourceEndIndex = 3;
  EXPECT_EQ(CompileMessages(nullptr, in).size(), 4u);
  // Discarded steps before the summaries do not count as a gap.
  std::vector<domain::Step> steps = in.steps.ToVector();
  steps[0].Discarded = true;
  steps[1].Discarded = true;
  in.steps = session::SharedList<domain::Step>(steps);
  EXPECT_TRUE(CompileMessages(nullptr, in).empty());
}

// A long compacted session compiles to the same messages whether each skip
// is logged (every step walked) or not (the walk starts past the summaries'
// reach and looks turns up from the head back): with the head taken back,
// a running turn past it, a step of a turn the session no longer lists and
// images in the turns that keep them.
TEST(MessagesTest, ALongCompactedSessionCompilesAlikeWithAndWithoutSkipLogging) {
  constexpr int kTurns = 300;
  std::vector<domain::Step> steps;
  std::vector<TurnRef> turns;
  for (int t = 0; t < kTurns; ++t) {
    const std::string turn = "t" + std::to_string(t);
    turns.push_back(Turn(turn));
    steps.push_back(Step("u" + std::to_string(t), turn, "user", {Text("ask"), Image()}));
    steps.push_back(Step("a" + std::to_string(t), turn, "assistant",
                         {Block("tool_use", "c" + std::to_string(t)), Image(true, "seen")}));
    steps.push_back(
        Step("r" + std::to_string(t), turn, "assistant", {Block("tool_result", "", "c" + std::to_string(t))}));
  }
  steps.push_back(Step("gone", "t-unlisted", "user", {Text("orphan turn")}));
  steps.push_back(Step("live", "t-running", "assistant", {Image()}));
  steps[1].Discarded = true;
  steps[steps.size() - 6].Discarded = true;
  struct Case {
    const char* name;
    std::int32_t head;        // -1: the last turn
    std::int64_t summarised;  // steps the summary covers, from the first
    bool running;
  };
  const Case cases[] = {
      {"head at the end, most steps summarised", -1, 3 * kTurns - 30, true},
      {"head taken back two turns", kTurns - 3, 3 * kTurns - 30, true},
      {"no turn running", -1, 3 * kTurns - 30, false},
      {"head taken back behind the summaries' reach", 5, 3 * kTurns - 30, true},
      {"nothing summarised", -1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageInputs in = Inputs(steps, turns);
    in.session.ActiveHead = c.head;
    if (c.running) {
      in.active_turn_ref = "t-running";
      in.current_turn_id = "t-running";
    }
    if (c.summarised > 0) {
      domain::SummarySegment seg;
      seg.SourceStartIndex = 0;
      seg.SourceEndIndex = c.summarised - 1;
      seg.Text = "summary";
      in.summary_segments = {seg};
    }
    auto ctx = std::make_shared<RecordingContext>();
    const std::vector<domain::ChatMessage> logged = domain::Copies(CompileDispatchMessages(ctx, in));
    const std::vector<domain::ChatMessage> quiet = domain::Copies(CompileDispatchMessages(nullptr, in));
    ASSERT_EQ(IDs(quiet), IDs(logged));
    for (std::size_t i = 0; i < quiet.size(); ++i) {
      ASSERT_EQ(quiet[i].Content.size(), logged[i].Content.size()) << i;
      for (std::size_t j = 0; j < quiet[i].Content.size(); ++j) {
        EXPECT_EQ(quiet[i].Content[j].Type, logged[i].Content[j].Type) << i << ":" << j;
        EXPECT_EQ(quiet[i].Content[j].Text, logged[i].Content[j].Text) << i << ":" << j;
      }
    }
    EXPECT_EQ(IDs(CompileMessages(nullptr, in)), IDs(CompileMessages(ctx, in)));
    const std::vector<std::string> ids = IDs(quiet);
    const auto has = [&ids](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    EXPECT_FALSE(has("user:gone")) << "a turn the session does not list stays out";
    EXPECT_EQ(has("assistant:live"), c.running);
    // Turn k's user step is step 3k: in view up to the head, past the summary.
    const int last = c.head < 0 ? kTurns - 1 : c.head;
    for (int k = 0; k < kTurns; ++k) {
      const bool expected = k <= last && 3 * k >= c.summarised;
      ASSERT_EQ(has("user:u" + std::to_string(k)), expected) << "turn " << k;
    }
  }
}

// ---- A long conversation: the same messages, byte for byte ----

// Every kind of step a session holds, over many turns and so many chunks
// of the step list: plain and injected user texts, a peer's message, a
// goal submit, images, reasoning folded into the answer after it, tool
// calls answered in their own step or in the assistant's, blocks a request
// drops, discarded and empty steps.
struct Conversation {
  std::vector<domain::Step> steps;
  std::vector<TurnRef> turns;
};

void AddTurn(Conversation& c, int t) {
  const std::string n = std::to_string(t);
  const std::string turn = "t" + n;
  c.turns.push_back(Turn(turn));
  std::string ask = "ask " + n + ": " + std::string(40 + t % 50, static_cast<char>('a' + t % 26));
  if (t % 13 == 0) {
    c.steps.push_back(Step("u" + n, turn, "agent", {Text(ask)}, "message", "agent|a" + n + "|Peer " + n));
  } else if (t % 11 == 0) {
    c.steps.push_back(Step("u" + n, turn, "user", {Text(ask)}, "user_inject"));
  } else if (t == 5) {
    c.steps.push_back(Step("u" + n, turn, "user", {Text(ask)}, "message", "goal_submit"));
  } else if (t % 7 == 0) {
    c.steps.push_back(Step("u" + n, turn, "user", {Text(ask), Image(t % 14 == 0, "a chart " + n)}));
  } else {
    c.steps.push_back(Step("u" + n, turn, "user", {Text(ask)}));
  }
  if (t % 3 == 0) {
    domain::Step think = Step("think" + n, turn, "assistant", {Text("dropped with the reasoning step")}, "reasoning");
    think.ReasoningContent = "thinking about " + n;
    c.steps.push_back(std::move(think));
  }
  domain::ContentBlock call = Block("tool_use", "c" + n, "c" + n);
  call.ToolName = "project_write";
  call.Input = R"({"path":"f)" + n + R"(.txt","content":")" + std::string(100 + t % 30, 'x') + R"("})";
  domain::ContentBlock result = Block("tool_result", "", "c" + n);
  result.Text = "wrote f" + n + ".txt";
  result.IsError = t % 9 == 0;
  std::vector<domain::ContentBlock> answer = {Text("writing " + n), Block("thinking"), call};
  if (t % 4 == 0) {
    answer.push_back(result);  // answered within the assistant's step
    c.steps.push_back(Step("a" + n, turn, "assistant", answer));
  } else {
    c.steps.push_back(Step("a" + n, turn, "assistant", answer));
    c.steps.push_back(Step("r" + n, turn, t % 2 == 0 ? "tool" : "assistant", {result}));
  }
  domain::Step done = Step("d" + n, turn, "assistant", {Text("done " + n)});
  done.Usage = domain::UsageData{};
  done.Usage->InputTokens = 1000 + t;
  done.Timestamp = "2026-01-01T00:00:00Z";
  c.steps.push_back(std::move(done));
  if (t % 17 == 0) {
    c.steps.back().Discarded = true;
  }
  if (t % 19 == 0) c.steps.push_back(Step("e" + n, turn, "assistant", {}));
}

Conversation LongConversation(int turns) {
  Conversation c;
  for (int t = 0; t < turns; ++t) AddTurn(c, t);
  return c;
}

MessageInputs LongInputs(const Conversation& c, std::int64_t summarised) {
  MessageInputs in = Inputs(c.steps, c.turns);
  in.goal = domain::SessionGoal{};
  in.workflow_mode = true;
  in.active_turn_ref = c.turns.back().ID;
  in.current_turn_id = c.turns.back().ID;
  if (summarised > 0) {
    domain::SummarySegment seg;
    seg.SourceStartIndex = 0;
    seg.SourceEndIndex = summarised - 1;
    seg.Text = "summary";
    in.summary_segments = {seg};
  }
  return in;
}

std::string JSONOf(domain::MessageView messages) {
  return *zarvo::transport::MarshalJSON(zarvo::schema::Any(domain::Copies(messages)));
}

// FNV-1a: a fixed function, so the figures below hold on any machine.
std::uint64_t Fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// What the compilation gave for the long conversation when each message was
// copied out of its step: the request messages must stay those bytes.
TEST(MessagesTest, ALongConversationCompilesToTheSameBytes) {
  const Conversation c = LongConversation(120);
  struct Case {
    const char* name;
    std::int64_t summarised;
    std::size_t size;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {"whole", 0, 88948, 14229871304139591627ULL},
      {"summarised", 200, 53186, 16020730802060960777ULL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string json = JSONOf(CompileDispatchMessages(nullptr, LongInputs(c, k.summarised)));
    EXPECT_EQ(json.size(), k.size);
    EXPECT_EQ(Fingerprint(json), k.fingerprint);
  }
}

// Compiled again through the memo after the session changed (a turn added,
// a step of an early chunk changed, one discarded), the conversation gives
// the messages a compilation without the memo gives, byte for byte; the
// steps left as they were give the very messages of the first compilation,
// shared and not copied; and the memo keeps only chunks the list still has.
TEST(MessagesTest, TheMemoSharesTheMessagesOfUnchangedStepsAndCompilesTheRestAlike) {
  Conversation c = LongConversation(120);
  session::ChunkedList<domain::Step> steps(c.steps);
  StepMessageMemo memo;
  auto inputs = [&](std::int64_t summarised) {
    MessageInputs in = LongInputs(c, summarised);
    in.steps = steps.Share();
    return in;
  };
  const std::vector<CompiledMessage> before = CompileMessagesWithSource(nullptr, inputs(0), true, &memo);
  EXPECT_EQ(JSONOf(CompileDispatchMessages(nullptr, inputs(0), &memo)),
            JSONOf(CompileDispatchMessages(nullptr, inputs(0))));

  const std::size_t changed = 40;
  steps.Mutable(changed).Content.push_back(Text("changed"));
  steps.Mutable(100).Discarded = true;
  const std::size_t old_size = steps.size();
  AddTurn(c, 120);
  for (std::size_t i = old_size; i < c.steps.size(); ++i) steps.push_back(c.steps[i]);

  for (const std::int64_t summarised : {std::int64_t{0}, std::int64_t{200}}) {
    SCOPED_TRACE(summarised);
    EXPECT_EQ(JSONOf(CompileDispatchMessages(nullptr, inputs(summarised), &memo)),
              JSONOf(CompileDispatchMessages(nullptr, inputs(summarised))));
    EXPECT_LE(memo.Chunks(), (steps.size() + steps.kChunk - 1) / steps.kChunk);
  }
  // The steps of the chunks the changes left alone give the first
  // compilation's messages, but those a hint goes in front of.
  const std::set<std::size_t> touched = {changed / steps.kChunk, 100 / steps.kChunk, old_size / steps.kChunk};
  std::size_t shared = 0;
  for (const CompiledMessage& m : CompileMessagesWithSource(nullptr, inputs(0), true, &memo)) {
    const auto i = static_cast<std::size_t>(m.source_idx);
    const domain::Step& step = steps[i];
    const bool hinted = step.Meta == "goal_submit" || step.Type == "user_inject";
    const bool was =
        std::any_of(before.begin(), before.end(), [&](const CompiledMessage& b) { return b.msg == m.msg; });
    if (i == changed) {
      EXPECT_FALSE(was) << "a changed step is compiled again";
    } else if (!hinted && !touched.contains(i / steps.kChunk) && i < old_size) {
      EXPECT_TRUE(was) << "step " << i << " (" << step.ID << ") was copied again";
    }
    shared += was ? 1 : 0;
  }
  EXPECT_GT(shared, 0u);
}

TEST(MessagesTest, PackedChunksTheMemoKnowsAreReadOnlyThroughTheirOutlines) {
  Conversation c = LongConversation(120);
  session::ChunkedList<domain::Step> steps(c.steps);
  StepMessageMemo memo;
  // No goal and no workflow mode: no hint asks for a step to be compiled
  // again.
  auto inputs = [&] {
    MessageInputs in = LongInputs(c, 0);
    in.goal.reset();
    in.workflow_mode = false;
    in.steps = steps.Share();
    return in;
  };
  const std::vector<CompiledMessage> before = CompileMessagesWithSource(nullptr, inputs(), true, &memo);
  const session::SharedList<domain::Step>::ChunkMap packed = steps.PackFull(session::PackStepChunk);
  ASSERT_EQ(packed.size(), steps.size() / steps.kChunk);
  memo.Remap(packed);

  const std::vector<CompiledMessage> after = CompileMessagesWithSource(nullptr, inputs(), true, &memo);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].msg, before[i].msg) << "message " << i << " is the memo's";
  }
  for (std::size_t chunk = 0; chunk < packed.size(); ++chunk) {
    EXPECT_TRUE(steps.ChunkData()[chunk]->Packed());
    EXPECT_FALSE(steps.ChunkData()[chunk]->Unpacked()) << "chunk " << chunk << " was made again";
  }
  EXPECT_EQ(JSONOf(CompileDispatchMessages(nullptr, inputs(), &memo)),
            JSONOf(CompileDispatchMessages(nullptr, inputs())));

  // Without the remap the memo knows none of the packed chunks: they are
  // read, and the messages come out the same.
  StepMessageMemo fresh;
  EXPECT_EQ(JSONOf(CompileMessages(nullptr, inputs(), &fresh)), JSONOf(CompileMessages(nullptr, inputs())));
}

}  // namespace
}  // namespace quillnest::agent::request
