// Tests of slash command parsing and dispatch.
#include "pkg/slashcmd/slashcmd.h"

#include <gtest/gtest.h>

namespace quillnest::slashcmd {
namespace {

// A row whose text is no command needs only its command flag, as the name and args columns are
// compared just for texts that parse. Raw has to equal the input byte for byte, blanks included,
// even where the name and the arguments come out trimmed.
TEST(Parse, RecognisesCommandsAndSplitsAtTheFirstBlank) {
  struct Case {
    std::string text;
    bool command;
    std::string name;
    std::string args;
  };
  // A tab counts as white space when nothing else follows the slash, yet it does not end a name.
  // So "/help\tme now" is cut at the blank into "help\tme" and "now", and "/dream\tdeep", having
  // no blank, is a name as a whole.
  const Case cases[] = {
      {"", false, "", ""},
      {"hello /help", false, "", ""},
      {" /help", false, "", ""},
      {"//help", false, "", ""},
      {"/", false, "", ""},
      {"/   \t ", false, "", ""},
      {"/help", true, "help", ""},
      {"/  help  ", true, "help", ""},
      {"/compact    keep the plan  ", true, "compact", "keep the plan"},
      {"/Help", true, "Help", ""},
      {"/help\tme now", true, "help\tme", "now"},
      {"/dream\tdeep", true, "dream\tdeep", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.command);
    if (!parsed) continue;
    EXPECT_EQ(parsed->Name, c.name);
    EXPECT_EQ(parsed->Args, c.args);
    EXPECT_EQ(parsed->Raw, c.text);
  }
}

// Each help text starts 16 characters into its line: two blanks, then the slash and name padded to
// 14. "/recompact" takes 10 of those and gets four blanks, "/help" takes 5 and gets nine.
TEST(Dispatch, HelpListsEveryCommandByteForByte) {
  const std::string want =
      "Available commands:\n"
      "\n"
      "  /clear        Clear the agent conversation history\n"
      "  /compact      Manually compress context to free up context window space\n"
      "  /dream        Trigger memory consolidation (merge and promote memory nodes)\n"
      "  /help         Show available slash commands\n"
      "  /recompact    Discard previous summaries and re-compact from scratch\n";
  for (const char* text : {"/help", "/help with ignored args"}) {
    Dispatched d = Dispatch({}, std::nullopt, std::nullopt, "m", text);
    EXPECT_TRUE(d.handled);
    EXPECT_EQ(d.result.Text, want);
    EXPECT_FALSE(d.result.NotFound);
  }
}

TEST(Dispatch, AnswersFromTheRawSession) {
  struct Case {
    std::string text;
    std::optional<RawSessionSnapshot> raw;
    std::string answer;
  };
  // The message count is looked at before the summaries: with 0 messages and 3 summaries
  // "/compact" still has nothing to do, and "/recompact" complains of missing summaries only once
  // there are messages. An empty answer means the caller has to act.
  const Case cases[] = {
      {"/compact", std::nullopt, "No messages to compact."},
      {"/compact", RawSessionSnapshot{0, 0, 3}, "No messages to compact."},
      {"/compact", RawSessionSnapshot{4, 100, 0}, ""},
      {"/recompact", std::nullopt, "No messages to recompact."},
      {"/recompact", RawSessionSnapshot{0, 0, 0}, "No messages to recompact."},
      {"/recompact", RawSessionSnapshot{5, 100, 0}, "No existing summaries to recompact."},
      {"/recompact", RawSessionSnapshot{5, 100, 2}, ""},
      {"/clear", std::nullopt, ""},
      {"/dream", RawSessionSnapshot{5, 100, 2}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " -> " + c.answer);
    Dispatched d = Dispatch({}, SessionSnapshot{}, c.raw, "m", c.text);
    EXPECT_TRUE(d.handled);
    EXPECT_EQ(d.result.Text, c.answer);
    // Continue must stay false beside an empty Text, or the command would also go on as chat
    // input.
    EXPECT_FALSE(d.result.Continue);
    EXPECT_FALSE(d.result.Err);
    EXPECT_FALSE(d.result.NotFound);
  }
}

TEST(Dispatch, UnknownNamesAreHandledAndOrdinaryTextIsNot) {
  // Names are matched with their case, so "Help" does not find "help".
  Dispatched d = Dispatch({}, std::nullopt, std::nullopt, "m", "/Help");
  EXPECT_TRUE(d.handled);
  EXPECT_TRUE(d.result.NotFound);
  EXPECT_EQ(d.result.Text, "Unknown command: /Help. Type /help for available commands.");

  Dispatched tab = Dispatch({}, std::nullopt, std::nullopt, "m", "/help\tplease");
  EXPECT_EQ(tab.result.Text, "Unknown command: /help\tplease. Type /help for available commands.");

  for (const char* text : {"hello there", "//not a command", ""}) {
    Dispatched plain = Dispatch({}, std::nullopt, std::nullopt, "m", text);
    EXPECT_FALSE(plain.handled) << text;
    EXPECT_TRUE(plain.result.Text.empty());
  }
}

// Returns the model and the arguments it was given, which shows that Dispatch puts the model into
// the state and trims the arguments.
class Echo final : public Command {
 public:
  Result Execute(const Env&, const AgentState& state, std::string_view args) const override {
    Result r;
    r.Text = state.Model + ":" + std::string(args);
    return r;
  }
  std::string_view Name() const override { return "echo"; }
  std::string_view ShortHelp() const override { return "Say it back"; }
};

TEST(Registry, RegisteredCommandsAreFoundListedAndRun) {
  // Nothing takes a command out again, so "echo" stays for the rest of the process. This test
  // therefore comes after those that expect the built-in list.
  Register(std::make_unique<Echo>());
  ASSERT_NE(Lookup("echo"), nullptr);
  EXPECT_EQ(Lookup("missing"), nullptr);
  std::vector<std::string> names;
  for (const Command* c : All()) names.emplace_back(c->Name());
  // "echo" was added last but sorts between "dream" and "help".
  EXPECT_EQ(names, (std::vector<std::string>{"clear", "compact", "dream", "echo", "help", "recompact"}));
  EXPECT_EQ(Dispatch({}, std::nullopt, std::nullopt, "gpt", "/echo  hi ").result.Text, "gpt:hi");
  // The death test runs its statement in a child process, so the stop does not end this one.
  EXPECT_DEATH(Register(std::make_unique<Echo>()), "slashcmd: duplicate command \"echo\"");
}

}  // namespace
}  // namespace quillnest::slashcmd
