// Tests of ask-user question normalisation and filtering.
#include "pkg/actor/agent/interact/ask_user_input.h"

#include <gtest/gtest.h>

#include "zarvo/transport/json.h"

namespace quillnest::agent::interact {
namespace {

std::string Encoded(std::string text, int times) {
  for (int i = 0; i < times; ++i) text = *zarvo::transport::MarshalJSON(text);
  return text;
}

const std::string kQuestion =
    R"({"header":"Database","question":"Which engine?","options":[{"label":"Postgres","description":"fast"}],"multiSelect":false})";
const std::string kObject = R"({"questions":[)" + kQuestion + R"(],"extra":1})";
const std::string kNormal = R"({"questions":[)" + kQuestion + "]}";

TEST(AskUserInputTest, UnwrapsUpToThreeEncodings) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"plain", kObject, kNormal, ""},
      {"whole input encoded", Encoded(kObject, 1), kNormal, ""},
      {"questions encoded", R"({"questions":)" + Encoded(kObject, 1) + "}", kNormal, ""},
      {"three encodings", Encoded(kObject, 3), kNormal, ""},
      {"four encodings", Encoded(kObject, 4), "", "ask_user input too deeply nested (encoding loop)"},
      {"empty", "", "", "empty ask_user input"},
      {"missing", R"({"q":[]})", "", "missing 'questions' field"},
      {"not an array", R"({"questions":{"a":1}})", "", ""},
      {"number element", R"({"questions":[7]})", "", ""},
      {"no texts", R"({"questions":[{"options":[]}]})", "", "question[0] has neither 'header' nor 'question'"},
      {"garbage", "nope", "", ""},
  };
  for (const Case& c : cases) {
    auto got = NormalizeAskUserInput(c.input);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(
      NormalizeAskUserInput(R"({"questions":{"a":1}})").error().Text().starts_with("'questions' must be an array: "));
  EXPECT_TRUE(
      NormalizeAskUserInput(R"({"questions":[7]})").error().Text().starts_with("question[0] is not a valid object: "));
  EXPECT_TRUE(NormalizeAskUserInput("nope").error().Text().starts_with("cannot parse ask_user input: "));
  EXPECT_EQ(*NormalizeAskUserInput(R"({"questions":[]})"), R"({"questions":[]})");
}

TEST(AskUserInputTest, DropsMeaninglessQuestions) {
  auto q = [](std::string header, std::string question, std::string options) {
    return R"({"header":")" + header + R"(","question":")" + question + R"(","options":)" + options + "}";
  };
  const std::string opts = R"([{"label":"Yes","description":"go"}])";
  struct Case {
    std::string name;
    std::string question;
    bool dropped;
  };
  const Case cases[] = {
      {"short header and question", q("ab", "Proceed?", opts), true},
      {"longer header", q("abcde", "Proceed?", opts), false},
      {"no options", q("A long header", "A long question text?", "[]"), true},
      {"four in a row", q("Header", "Which one?", R"([{"label":"Go!!!!","description":""}])"), true},
      {"three in a row", q("Header", "Which one?", R"([{"label":"Go!!!","description":""}])"), false},
      {"repeated letters in unicode", q("Überschrift", "Welche ääää?", opts), true},
  };
  for (const Case& c : cases) {
    const std::string input = R"({"questions":[)" + c.question + "]}";
    auto got = FilterShortAskUserQuestions(input);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->all_dropped, c.dropped) << c.name;
    if (!c.dropped) {
      EXPECT_EQ(got->text, input) << c.name;
    }
  }
  const std::string keep = q("Database", "Which engine?", opts);
  auto some = FilterShortAskUserQuestions(R"({"questions":[)" + q("ab", "x", opts) + "," + keep + "]}");
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->all_dropped);
  EXPECT_EQ(some->text, R"({"questions":[)" + keep + "]}");
  EXPECT_TRUE(FilterShortAskUserQuestions(R"({"questions":[]})")->all_dropped);
  EXPECT_FALSE(FilterShortAskUserQuestions("{"));
}

}  // namespace
}  // namespace quillnest::agent::interact
