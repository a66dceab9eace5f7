// A conversation lowered turn by turn through its memo writes the very body
// that lowering it from scratch writes, through growth, compaction, undo,
// edits of earlier messages and switches of model and thinking mode.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/llmclient/anthropic.h"
#include "pkg/llmclient/internal/body.h"
#include "pkg/llmclient/openai.h"
#include "pkg/llmclient/responses.h"

namespace quillnest::llmclient {
namespace memo_test {

Block TextBlock(std::string t) { return Block{.type = "text", .text = std::move(t)}; }
Block ToolUse(std::string id, std::string input) {
  return Block{
      .type = "tool_use", .tool_use_id = std::move(id), .tool_name = "project-write", .input = std::move(input)};
}
Block ToolResult(std::string id, std::string text) {
  return Block{.type = "tool_result", .text = std::move(text), .tool_use_id = std::move(id)};
}
Message Msg(std::string role, std::vector<Block> blocks, std::string reasoning = "") {
  return Message{std::move(role), std::move(blocks), std::move(reasoning)};
}

// One turn of an agent: the user's message, a call, its result, the answer;
// every fifth turn also an image, every seventh an answer with reasoning,
// every eleventh a call left unanswered and an empty assistant message.
void AppendTurn(std::vector<Message>& h, int t) {
  std::vector<Block> user{TextBlock(fmt::format("Please write file {} \"quoted\" \u00e9\n", t))};
  if (t % 5 == 0) user.push_back(Block{.type = "image", .image_url = fmt::format("data:image/png;base64,AA{}", t)});
  h.push_back(Msg("user", std::move(user)));
  const std::string id = fmt::format("call_{}", t);
  h.push_back(Msg("assistant", {ToolUse(id, fmt::format(R"({{"path":"f{}.txt"}})", t))}));
  h.push_back(Msg("tool", {ToolResult(id, fmt::format("wrote {} bytes", 100 * t))}));
  if (t % 11 == 0) {
    h.push_back(Msg("assistant", {TextBlock("and more"), ToolUse(fmt::format("lost_{}", t), "{}")}));
    h.push_back(Msg("assistant", {}));
  }
  h.push_back(Msg("assistant", {TextBlock(fmt::format("Written {}.", t))}, t % 7 == 0 ? "thought" : ""));
}

std::string Lower(const Request& r) {
  auto body = LowerOpenAIChat(r);
  EXPECT_TRUE(body) << body.error().Text();
  return body ? *body : std::string();
}

// A conversation kept as an agent keeps it: one object for each message,
// the same from one request to the next while the message is unchanged.
// Counts the client forms asked of it.
class Kept final : public KeptMessages {
 public:
  // The messages of `h`, each the object `before` held at its place when
  // it is unchanged there.
  Kept(const std::vector<Message>& h, const Kept* before) {
    for (std::size_t i = 0; i < h.size(); ++i) {
      const bool same = before != nullptr && i < before->messages_.size() && *before->messages_[i] == h[i];
      messages_.push_back(same ? before->messages_[i] : std::make_shared<const Message>(h[i]));
    }
  }
  std::size_t size() const override { return messages_.size(); }
  std::shared_ptr<const void> Key(std::size_t i) const override { return messages_[i]; }
  std::string_view Outline(std::size_t i, std::vector<BlockOutline>& blocks) const override {
    for (const Block& b : messages_[i]->content) blocks.push_back({b.type, b.tool_use_id});
    return messages_[i]->role;
  }
  Message Make(std::size_t i) const override {
    ++made;
    return *messages_[i];
  }
  mutable int made = 0;

 private:
  std::vector<SharedMessage> messages_;
};

// `r` with its messages handed as kept by `kept`, through `memo`.
Request AsKept(const Request& r, std::shared_ptr<const Kept> kept, std::shared_ptr<LoweringMemo> memo) {
  Request out = r;
  out.messages.clear();
  out.kept = std::move(kept);
  out.memo = std::move(memo);
  return out;
}

TEST(LoweringMemo, TurnByTurnBodiesMatchTheBodiesWrittenFromScratch) {
  auto memo = std::make_shared<LoweringMemo>();
  // The same conversation handed as kept messages, through a memo of its own.
  auto kept_memo = std::make_shared<LoweringMemo>();
  std::shared_ptr<const Kept> kept;
  Request r;
  r.model = "gpt-4o";
  r.system = "You write files.";
  // A schema the Kimi family's rule rewrites, and one with null values.
  const std::vector<ToolSpec> tools = {
      ToolSpec{.name = "project-write",
               .description = "Writes a file.",
               .input_schema = R"({"type":"object","properties":{"p":{"$ref":"#/d/P","description":"x"},)"
                               R"("l":{"type":"array","items":[{"type":"string"},{"type":"number"}]}}})"},
      ToolSpec{.name = "project-read", .input_schema = R"({"type":"object","default":null})"}};
  r.tools = tools;
  std::vector<Message>& h = r.messages;
  int turn = 0;
  // Each change of the conversation, then a request of it.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"the history grows", [&] { AppendTurn(h, ++turn); }},
      {"a compaction replaces the oldest messages by a summary",
       [&] {
         std::vector<Message> kept(h.end() - std::min<std::ptrdiff_t>(8, std::ssize(h)), h.end());
         h = {Msg("user", {TextBlock("Summary of earlier turns.")}), Msg("assistant", {TextBlock("Understood.")})};
         h.insert(h.end(), kept.begin(), kept.end());
       }},
      {"an undo drops the last turn and another is run",
       [&] {
         h.resize(h.size() - 4);
         AppendTurn(h, 1000 + turn);
       }},
      {"an earlier result's text is changed", [&] { h[2].content[0].text += " (recognized)"; }},
      {"an earlier call's id changes whether its result is answered",
       [&] { h[h.size() > 9 ? 9 : 1].content[0].tool_use_id += "x"; }},
      {"thinking mode is switched on", [&] { r.reasoning_effort = "high"; }},
      {"thinking mode is switched off", [&] { r.reasoning_effort.clear(); }},
      {"a model without vision takes the images as text", [&] { r.model = "deepseek-chat"; }},
      {"a model family with its own defaults", [&] { r.model = "kimi-k2.5"; }},
      {"back to the first model", [&] { r.model = "gpt-4o"; }},
      {"the system prompt changes", [&] { r.system = "You write files carefully."; }},
      {"a tool's schema changes",
       [&] {
         if (!r.tools.empty()) r.tools.back().input_schema = fmt::format(R"({{"type":"object","title":"v{}"}})", turn);
       }},
      {"a tool is added", [&] { r.tools.push_back(ToolSpec{.name = "project-list", .description = "Lists."}); }},
      {"the tools are withdrawn, or offered again",
       [&] { r.tools = r.tools.empty() ? tools : std::vector<ToolSpec>{}; }},
  };
  // Turns, with every other change among them.
  std::vector<std::size_t> plan;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 15; ++i) plan.push_back(0);
    for (std::size_t s = 1; s < steps.size(); ++s) {
      if ((s + static_cast<std::size_t>(round)) % 3 == 0) plan.push_back(s);
      plan.push_back(0);
    }
  }
  std::size_t checked = 0;
  for (const std::size_t s : plan) {
    steps[s].change();
    Request scratch = r;
    Request cached = r;
    cached.memo = memo;
    const std::string want = Lower(scratch);
    ASSERT_EQ(Lower(cached), want) << "after: " << steps[s].name << ", request " << checked;
    // Lowering the same request again through the memo reuses every message.
    ASSERT_EQ(Lower(cached), want) << "again after: " << steps[s].name;
    kept = std::make_shared<const Kept>(h, kept.get());
    ASSERT_EQ(Lower(AsKept(r, kept, kept_memo)), want) << "kept, after: " << steps[s].name;
    ASSERT_EQ(Lower(AsKept(r, kept, kept_memo)), want) << "kept, again after: " << steps[s].name;
    ++checked;
  }
  EXPECT_EQ(memo->Size(), SanitizeOpenAIMessages(h).size());
  EXPECT_GT(checked, 150u);
}

// A memo shared by two conversations (or reused after a switch of
// provider) is compared message by message, so it can never hand one
// conversation's text to the other.
TEST(LoweringMemo, ConversationsThatShareAMemoStayApart) {
  auto memo = std::make_shared<LoweringMemo>();
  Request a;
  a.model = "gpt-4o";
  Request b = a;
  for (int t = 1; t <= 30; ++t) {
    AppendTurn(a.messages, t);
    AppendTurn(b.messages, t + 500);
    for (Request* r : {&a, &b}) {
      Request scratch = *r;
      r->memo = memo;
      ASSERT_EQ(Lower(*r), Lower(scratch)) << "turn " << t;
      r->memo.reset();
    }
  }
}

// A conversation handed as shared messages writes the body its values
// write, and its memo holds the request's own messages, not copies.
TEST(LoweringMemo, SharedMessagesAreHeldNotCopied) {
  auto memo = std::make_shared<LoweringMemo>();
  Request values;
  values.model = "gpt-4o";
  for (int t = 1; t <= 12; ++t) AppendTurn(values.messages, t);
  Request shared = values;
  shared.messages.clear();
  for (const Message& m : values.messages) shared.shared_messages.push_back(std::make_shared<const Message>(m));
  shared.memo = memo;
  const std::string want = Lower(values);
  ASSERT_EQ(Lower(shared), want);
  ASSERT_EQ(Lower(shared), want);  // from the memo
  EXPECT_GT(memo->Size(), 0u);
  EXPECT_EQ(shared.shared_messages[0].use_count(), 2);  // the request's and the memo's

  // The same conversation made anew (equal messages, new objects): the memo
  // takes the new ones, and lets the old ones go.
  Request again = shared;
  for (SharedMessage& m : again.shared_messages) m = std::make_shared<const Message>(*m);
  const std::weak_ptr<const Message> old = shared.shared_messages[0];
  shared.shared_messages.clear();
  ASSERT_EQ(Lower(again), want);
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(again.shared_messages[0].use_count(), 2);
}

// Kept messages are made into client messages only where the memo lacks
// what they became: each new message once, all of them again when the
// thinking mode changes, and one whose calls are cut at every request (it
// is sent changed). The list is repaired as it is from values.
TEST(LoweringMemo, KeptMessagesAreMadeOnlyWhereTheMemoLacksThem) {
  auto memo = std::make_shared<LoweringMemo>();
  Request r;
  r.model = "gpt-4o";
  std::shared_ptr<const Kept> kept;
  for (int t = 1; t <= 10; ++t) {
    const std::size_t before = r.messages.size();
    AppendTurn(r.messages, t);
    kept = std::make_shared<const Kept>(r.messages, kept.get());
    ASSERT_EQ(Lower(AsKept(r, kept, memo)), Lower(r)) << "turn " << t;
    EXPECT_EQ(kept->made, static_cast<int>(r.messages.size() - before)) << "turn " << t;
  }
  const int sent = static_cast<int>(SanitizeOpenAIMessages(r.messages).size());
  kept = std::make_shared<const Kept>(r.messages, kept.get());
  r.reasoning_effort = "high";
  ASSERT_EQ(Lower(AsKept(r, kept, memo)), Lower(r));
  EXPECT_EQ(kept->made, sent);

  // The same messages made anew (new objects, as a history compiled again
  // holds) are each made to be compared, and what they write is not kept
  // a second time; a changed one is.
  const std::size_t written = memo->WrittenBytes();
  kept = std::make_shared<const Kept>(r.messages, nullptr);
  ASSERT_EQ(Lower(AsKept(r, kept, memo)), Lower(r));
  EXPECT_EQ(kept->made, sent);
  EXPECT_EQ(memo->WrittenBytes(), written);
  r.messages[0].content[0].text += "!";
  kept = std::make_shared<const Kept>(r.messages, kept.get());
  ASSERT_EQ(Lower(AsKept(r, kept, memo)), Lower(r));
  EXPECT_EQ(kept->made, 1);
  EXPECT_GT(memo->WrittenBytes(), written);

  // Turn 11 leaves a call unanswered beside a text: that message is sent
  // cut, so it is made at each request; the others are not.
  AppendTurn(r.messages, 11);
  kept = std::make_shared<const Kept>(r.messages, kept.get());
  ASSERT_EQ(Lower(AsKept(r, kept, memo)), Lower(r));
  kept = std::make_shared<const Kept>(r.messages, kept.get());
  ASSERT_EQ(Lower(AsKept(r, kept, memo)), Lower(r));
  EXPECT_EQ(kept->made, 1);

  struct Case {
    const char* name;
    std::vector<Message> in;
    const char* model = "gpt-4o";
  } repairs[] = {
      {"a trailing call", {Msg("user", {TextBlock("q")}), Msg("assistant", {ToolUse("a", "{}")})}},
      {"a displaced result",
       {Msg("assistant", {ToolUse("a", "{}")}), Msg("user", {TextBlock("q")}), Msg("tool", {ToolResult("a", "r")})}},
      {"orphaned results",
       {Msg("tool", {ToolResult("x", "r")}), Msg("tool", {TextBlock("no result")}), Msg("user", {TextBlock("q")})}},
      {"one call of two answered",
       {Msg("assistant", {ToolUse("a", "{}"), ToolUse("b", "{}")}), Msg("tool", {ToolResult("a", "r")}),
        Msg("user", {TextBlock("q")})}},
      {"an unanswered run",
       {Msg("user", {TextBlock("q")}), Msg("assistant", {ToolUse("a", "{}")}), Msg("user", {TextBlock("r")})}},
      {"images for a model without vision",
       {Msg("user", {TextBlock("look"), Block{.type = "image", .image_url = "data:image/png;base64,AA"}})},
       "deepseek-chat"},
  };
  for (const Case& c : repairs) {
    Request values{.model = c.model, .messages = c.in};
    const auto repaired = std::make_shared<const Kept>(c.in, nullptr);
    EXPECT_EQ(Lower(AsKept(values, repaired, nullptr)), Lower(values)) << c.name;
    EXPECT_EQ(Lower(AsKept(values, repaired, std::make_shared<LoweringMemo>())), Lower(values)) << c.name;
    // The other protocols take kept messages made into client messages.
    for (const auto build : {&BuildAnthropicPayload, &BuildResponsesPayload}) {
      const Result<std::string> want = build(values);
      const Result<std::string> got = build(AsKept(values, repaired, nullptr));
      ASSERT_TRUE(want && got) << c.name;
      EXPECT_EQ(*got, *want) << c.name;
    }
  }
}

// The memo writes each new message's text after the last in its blocks
// while bodies written earlier still share the bytes before it: those
// bodies stay byte for byte what they were, through texts that fill a
// block and texts larger than one.
TEST(LoweringMemo, BodiesKeptFromEarlierRequestsStayAsTheyWereWritten) {
  auto memo = std::make_shared<LoweringMemo>();
  Request r;
  r.model = "gpt-4o";
  std::vector<std::pair<internal::Body, std::string>> kept;
  for (int t = 1; t <= 90; ++t) {
    AppendTurn(r.messages, t);
    r.messages.push_back(Msg("user", {TextBlock(std::string(1000, static_cast<char>('a' + t % 26)))}));
    if (t % 30 == 0) r.messages.push_back(Msg("user", {TextBlock(std::string(LoweringMemo::kBlockBytes + 7, 'z'))}));
    Request cached = r;
    cached.memo = memo;
    Result<internal::Body> body = internal::LowerOpenAIChatBody(cached);
    ASSERT_TRUE(body) << body.error().Text();
    kept.emplace_back(std::move(*body), Lower(r));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i].first.Join(), kept[i].second) << "request " << i;
}

}  // namespace memo_test
}  // namespace quillnest::llmclient
