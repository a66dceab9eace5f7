// The conversation reads, the sender tag of a peer message and the rules of
// the deferred turn start, as tables over small snapshots.
#include "pkg/actor/agent/chat/chat_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/actor/agent/chat/chat.h"
#include "pkg/actor/agent/session/agent_session.h"

namespace quillnest::agent::chat {
namespace {

namespace zb = zarvo::base;

// The tool fields come last with empty defaults, so a text block needs two arguments and a tool
// call all four.
domain::ContentBlock Block(std::string type, std::string text, std::string tool = "", std::string input = "") {
  domain::ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  b.ToolName = std::move(tool);
  b.Input = std::move(input);
  return b;
}

// Closed and kept unless told otherwise, the state MessageRead accepts. Type is left alone, so
// ActiveTurnMessages takes the step as an ordinary one until a test sets "reasoning".
domain::Step StepOf(std::int64_t seq, std::string role, std::vector<domain::ContentBlock> content, bool closed = true,
                    bool discarded = false) {
  domain::Step s;
  s.ID = "s-" + std::to_string(seq);
  s.Seq = seq;
  s.Role = std::move(role);
  s.Content = std::move(content);
  s.Closed = closed;
  s.Discarded = discarded;
  return s;
}

// Each Idx equals the position in the list, from 0 to n - 1, so the expected windows below can be
// read straight as positions.
session::SessionSnapshot WithMessages(int n) {
  std::vector<domain::ChatMessage> list;
  for (int i = 0; i < n; ++i) {
    domain::ChatMessage m;
    m.ID = "m-" + std::to_string(i);
    m.Idx = i;
    list.push_back(m);
  }
  session::SessionSnapshot snap;
  snap.messages = session::MessageList(list);
  return snap;
}

std::vector<std::int32_t> Idxs(const domain::AgentMessagesListResp& r) {
  std::vector<std::int32_t> out;
  for (const auto& m : r.Messages) out.push_back(m.Idx);
  return out;
}

TEST(PeerSenderMetaTest, IdAndNameNameAloneOrNeither) {
  struct Case {
    std::string id, name, want;
  } cases[] = {
      {"", "", "agent"},
      {"a1", "Scout", "agent|a1|Scout"},
      {"", "Scout", "agent||Scout"},
      {"a1", "", "agent|a1|"},
  };
  for (const Case& c : cases) EXPECT_EQ(PeerSenderMeta(c.id, c.name), c.want) << c.id << "/" << c.name;
}

TEST(StepTextTest, TextAndToolCallsJoinedOthersLeftOutInvalidBytesReplacedPerRun) {
  // The empty text block must not leave a blank line, and the "tool_result" block must add
  // nothing: five blocks give three lines.
  const domain::Step step = StepOf(1, "assistant",
                                   {Block("text", "first"), Block("text", ""), Block("tool_result", "out"),
                                    Block("tool_use", "", "project.read", R"({"path":"a"})"), Block("text", "last")});
  EXPECT_EQ(StepTextContent(step), "first\nproject.read({\"path\":\"a\"})\nlast");
  EXPECT_EQ(StepTextContent(StepOf(2, "user", {Block("tool_result", "x")})), "");

  // Neighbouring invalid bytes share one mark, as with the two bytes of the unfinished "\xE2\x82",
  // while the "y" between two bad bytes starts a new run. The literals are split before "b"
  // because a hex escape would otherwise take it as a further digit.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9", "h\xC3\xA9"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"x\xFFy\xFF", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeStepText(c.in), c.want);
}

TEST(MessagesListTest, WindowsByIndexWithTheirBounds) {
  // 300 messages are more than kReadMax, so the cap of 200 shows in the results and not just the
  // length of the list.
  const session::SessionSnapshot snap = WithMessages(300);
  struct Case {
    std::int32_t since, before, limit;
    std::vector<std::int32_t> want_front_back;  // first and last Idx; empty: none
    std::size_t want_size;
    bool has_more;
  } cases[] = {
      {0, 0, 0, {250, 299}, 50, true},     // the tail
      {0, 0, 500, {100, 299}, 200, true},  // at most 200
      {295, 0, 0, {296, 299}, 4, false},   // after SinceIdx
      {0, 1, 0, {0, 0}, 1, false},         // before Idx 1: only Idx 0
      {10, 20, 5, {15, 19}, 5, true},      // BeforeIdx wins over SinceIdx
      {0, 0, 300, {100, 299}, 200, true},
  };
  for (const Case& c : cases) {
    domain::AgentMessagesListReq req;
    req.SinceIdx = c.since;
    req.BeforeIdx = c.before;
    req.Limit = c.limit;
    const domain::AgentMessagesListResp r = MessagesList(&snap, req);
    const std::vector<std::int32_t> got = Idxs(r);
    // This has to stop the test on a wrong size, since front() and back() may not be called on an
    // empty vector.
    ASSERT_EQ(got.size(), c.want_size) << c.since << "/" << c.before << "/" << c.limit;
    EXPECT_EQ(got.front(), c.want_front_back[0]);
    EXPECT_EQ(got.back(), c.want_front_back[1]);
    EXPECT_EQ(r.HasMore, c.has_more) << c.since << "/" << c.before << "/" << c.limit;
  }
  const session::SessionSnapshot small = WithMessages(3);
  EXPECT_FALSE(MessagesList(&small, {}).HasMore);
  EXPECT_EQ(MessagesList(&small, {}).Messages.size(), 3u);
  EXPECT_TRUE(MessagesList(nullptr, {}).Messages.empty());
}

TEST(MessageReadTest, ClosedKeptStepsWithTextNewestFirst) {
  session::SessionSnapshot snap;
  // Steps 2, 3 and 4 each break one rule: not closed, discarded, no readable text. That leaves 1,
  // 5 and 6.
  snap.steps = session::SharedList<domain::Step>({
      StepOf(1, "user", {Block("text", "one")}),
      StepOf(2, "assistant", {Block("text", "open")}, /*closed=*/false),
      StepOf(3, "assistant", {Block("text", "gone")}, true, /*discarded=*/true),
      StepOf(4, "user", {Block("tool_result", "result only")}),
      StepOf(5, "assistant", {Block("text", "two")}),
      StepOf(6, "user", {Block("text", "three\xFF")}),
  });
  domain::AgentMessageReadResp all = MessageRead(&snap, {});
  ASSERT_EQ(all.Items.size(), 3u);
  EXPECT_EQ(all.Items[0].Seq, 6);
  EXPECT_EQ(all.Items[0].Content, "three\xEF\xBF\xBD");
  EXPECT_EQ(all.Items[1].Seq, 5);
  EXPECT_EQ(all.Items[1].Role, "assistant");
  EXPECT_EQ(all.Items[2].Seq, 1);
  EXPECT_FALSE(all.HasMore);

  // Three steps are readable, so a limit of 2 leaves one over and HasMore is set. Below Seq 6
  // exactly two remain, 5 and 1; the limit is reached, but the steps left out between them do not
  // count as more.
  domain::AgentMessageReadReq two;
  two.Limit = 2;
  const domain::AgentMessageReadResp limited = MessageRead(&snap, two);
  ASSERT_EQ(limited.Items.size(), 2u);
  EXPECT_TRUE(limited.HasMore);
  two.BeforeSeq = 6;  // pages back from the smallest Seq seen
  const domain::AgentMessageReadResp exact = MessageRead(&snap, two);
  ASSERT_EQ(exact.Items.size(), 2u);
  EXPECT_EQ(exact.Items[0].Seq, 5);
  EXPECT_FALSE(exact.HasMore);
  EXPECT_TRUE(MessageRead(nullptr, {}).Items.empty());
}

TEST(MessageReadTest, LongTextsAreCutAtACharacterBoundary) {
  // Exactly at the limit, so this text must come back whole and without the mark; the next one is
  // a single byte longer.
  const std::string whole(kReadItemBytes, 'a');
  // 4095 ASCII bytes and a two-byte character across the limit.
  const std::string split = std::string(kReadItemBytes - 1, 'b') + "\xC3\xA9";
  session::SessionSnapshot snap;
  snap.steps = session::SharedList<domain::Step>(
      {StepOf(1, "user", {Block("text", whole)}), StepOf(2, "user", {Block("text", split)})});
  const domain::AgentMessageReadResp r = MessageRead(&snap, {});
  ASSERT_EQ(r.Items.size(), 2u);
  // The newest step comes first, so Items[0] is the split text. Its last character starts at byte
  // 4095 and goes as a whole, which leaves 4095 letters before the mark.
  EXPECT_EQ(r.Items[0].Content, std::string(kReadItemBytes - 1, 'b') + std::string(kTruncatedMark));
  EXPECT_EQ(r.Items[1].Content, whole);
}

TEST(ActiveTurnMessagesTest, OneMessagePerStepAReasoningStepWithItsReasoningAlone) {
  domain::Step text = StepOf(1, "assistant", {Block("text", "partial")});
  text.ReasoningContent = "thought";
  text.Timestamp = "t1";
  text.StartedAt = "s1";
  text.CompletedAt = "c1";
  // Set on the first step alone, so the checks below tell a copied Usage from one that was absent
  // and stays absent.
  text.Usage = domain::UsageData{};
  text.Usage->InputTokens = 7;
  domain::Step reasoning = StepOf(2, "assistant", {Block("text", "not shown")});
  reasoning.Type = "reasoning";
  reasoning.ReasoningContent = "pondering";
  const std::vector<domain::ChatMessage> got = ActiveTurnMessages({text, reasoning});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "s-1");
  EXPECT_EQ(got[0].Role, "assistant");
  ASSERT_EQ(got[0].Content.size(), 1u);
  EXPECT_EQ(got[0].Content[0].Text, "partial");
  EXPECT_EQ(got[0].ReasoningContent, "thought");
  EXPECT_EQ(got[0].Timestamp, "t1");
  EXPECT_EQ(got[0].StartedAt, "s1");
  EXPECT_EQ(got[0].CompletedAt, "c1");
  ASSERT_TRUE(got[0].Usage);
  EXPECT_EQ(got[0].Usage->InputTokens, 7);
  EXPECT_TRUE(got[1].Content.empty());
  EXPECT_EQ(got[1].ReasoningContent, "pondering");
  EXPECT_FALSE(got[1].Usage);
}

TEST(StartRetryTest, StartUpErrorsAndGrowingDelays) {
  // Two different texts count as start-up errors, a missing aggregator and a missing model target;
  // a refusal by the lifecycle does not.
  EXPECT_TRUE(IsAggregatorStartupError(zb::Error("agent: no aggregator available (aimanager not ready)")));
  EXPECT_TRUE(IsAggregatorStartupError(zb::Error("agent: no model target available for slot")));
  EXPECT_FALSE(IsAggregatorStartupError(zb::Error("agent: start lifecycle rejected")));
  // The delay doubles from 200 ms until the cap: the fifth would be 3200 and becomes 3000. The
  // first four add up to 3000 and the other six to 18000, hence the total of 21000.
  const std::int64_t want[] = {200, 400, 800, 1600, 3000, 3000, 3000, 3000, 3000, 3000};
  std::int64_t total = 0;
  for (std::int64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(StartRetryDelay(i).count(), want[i]) << i;
    total += StartRetryDelay(i).count();
  }
  EXPECT_EQ(total, 21000);
  // Doubling 200 sixty-two times does not fit in 64 bits, so this checks that the cap holds for
  // large counts too.
  EXPECT_EQ(StartRetryDelay(62).count(), 3000);
}

}  // namespace
}  // namespace quillnest::agent::chat
