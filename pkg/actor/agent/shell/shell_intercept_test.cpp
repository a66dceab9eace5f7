// Tests of the shell calls answered by the project's file calls.
#include "pkg/actor/agent/shell/shell_intercept.h"

#include <gtest/gtest.h>

#include "pkg/actor/agent/shell/shell_words.h"
#include "pkg/actor/agent/testing/tool_fixture.h"
#include "pkg/converter/renderers.h"

namespace quillnest::agent::shell {
namespace {

using testing::FakeActors;
using testing::NamedRef;

tools::PendingToolCall ShellCall(std::string callable, std::string input) {
  tools::PendingToolCall c;
  c.ID = "tu1";
  c.CallableID = std::move(callable);
  c.Input = std::move(input);
  return c;
}

TEST(ShellInterceptTest, PlansTheProjectCallForSimpleCommands) {
  struct Case {
    std::string callable;
    std::string input;
    std::string call_id;
    std::string payload;
  };
  const Case cases[] = {
      {"shell.exec", R"({"Command":"ls","Args":["-la","src"]})", "project.list", R"({"Path":"src","All":true})"},
      {"shell.bash", R"({"Command":"rm -rf build"})", "project.rm",
       R"({"Path":"build","Recursive":true,"Confirm":false,"Force":true})"},
      {"shell.bash", R"({"Command":"find ."})", "project.glob", R"({"Pattern":"**/*","Path":"."})"},
      {"shell.exec", R"({"Command":"find src -name \"*.go\""})", "project.glob",
       R"({"Pattern":"**/*.go","Path":"src"})"},
      {"shell.bash", R"({"Command":"find src -iname a/b.c"})", "project.glob", R"({"Pattern":"a/b.c","Path":"src"})"},
      {"shell.bash", R"({"Command":"grep -rn TODO src"})", "project.grep",
       R"({"Pattern":"TODO","Path":"src","Depth":0,"Ignore_case":false,"Invert_match":false,"Word_regexp":false,)"
       R"("Context":0,"Before_context":0,"After_context":0,"Glob":"","Head_limit":0,"Output_mode":"","Multiline":false})"},
      // Paths are seen from the call's folder.
      {"shell.bash", R"({"Command":"ls","Dir":"/w/tree"})", "project.list", R"({"Path":"/w/tree","All":false})"},
      {"shell.exec", R"({"Command":"/bin/rm","Args":["a/../b.txt"],"Dir":"/w/tree"})", "project.rm",
       R"({"Path":"/w/tree/b.txt","Recursive":false,"Confirm":false,"Force":true})"},
  };
  for (const Case& c : cases) {
    auto plan = PlanShellIntercept(ShellCall(c.callable, c.input));
    ASSERT_TRUE(plan) << c.input;
    EXPECT_FALSE(plan->ready) << c.input;
    EXPECT_EQ(plan->callable_id, c.call_id) << c.input;
    EXPECT_EQ(plan->payload, c.payload) << c.input;
  }
}

// grep's options through the flag parser: clusters, values in the cluster,
// "=" or the next word, the later value winning, "--" ending the options.
TEST(ShellInterceptTest, ReadsGrepOptions) {
  auto p = BuildGrepPayload("grep -ixC2 pat --include=*.go dir --context 4 -- -i");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, R"({"Pattern":"pat","Path":"dir","Depth":0,"Ignore_case":true,"Invert_match":false,)"
                R"("Word_regexp":false,"Context":4,"Before_context":0,"After_context":0,"Glob":"*.go","Head_limit":0,)"
                R"("Output_mode":"","Multiline":false})");

  struct Bad {
    std::string line;
    std::string error;
  };
  const Bad bad[] = {
      {"grep -C", "flag -C requires a value"},
      {"grep --context", "flag --context requires a value"},
      {"grep -C x", R"(flag -C: cannot parse "x" as int: strconv.ParseInt: parsing "x": invalid syntax)"},
      {"grep 'x", std::string(kErrUnbalancedQuotes)},
  };
  for (const Bad& b : bad) EXPECT_EQ(BuildGrepPayload(b.line).error().Text(), b.error) << b.line;
}

TEST(ShellInterceptTest, LeavesEverythingElseToTheShell) {
  const std::pair<std::string, std::string> cases[] = {
      {"project.shell_exec", R"({"Command":"ls"})"},
      {"shell.exec", R"({"Command":"find ."})"},  // no -name through shell.exec
      {"shell.bash", R"({"Command":"ls src | wc -l"})"},
      {"shell.bash", R"({"Command":"rm a && rm b"})"},
      {"shell.bash", R"({"Command":"rm a b"})"},
      {"shell.bash", R"({"Command":"grep x a b"})"},
      // rm's own reading and the parser's differ: rm itself runs them.
      {"shell.bash", R"({"Command":"rm --rec dir"})"},
      {"shell.bash", R"({"Command":"rm --recursive=false dir"})"},
      {"shell.exec", R"({"Command":"rm","Args":["'dir'"]})"},
      {"shell.bash", R"({"Command":"ls *.txt"})"},
      {"shell.bash", R"({"Command":"grep x \"$HOME\""})"},
      {"shell.bash", R"({"Command":"find . -type f -name x"})"},
      {"shell.bash", R"({"Command":"find . -name x -delete"})"},
      {"shell.bash", R"({"Command":"cat a"})"},
      {"shell.bash", R"({"Command":""})"},
      {"shell.exec", R"({"Command":"ls","Args":["a",">","b"]})"},
      {"shell.exec", R"({"Command":7})"},
  };
  for (const auto& [callable, input] : cases) EXPECT_FALSE(PlanShellIntercept(ShellCall(callable, input))) << input;
}

TEST(ShellInterceptTest, RefusalsAndParseFailuresAreShellShapedErrors) {
  struct Case {
    std::string callable;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"shell.exec", R"({"Command":"sudo","Args":["ls"]})",
       R"({"Stdout":"","Stderr":"shell: command \"sudo\" is not allowed","ExitCode":126})"},
      {"shell.exec", R"({"Command":"rm","Args":["-rf","/"]})",
       R"({"Stdout":"","Stderr":"shell: dangerous rm invocation blocked","ExitCode":126})"},
      {"shell.bash", R"({"Command":"ls 'dir"})",
       R"({"Stdout":"","Stderr":"intercept: unbalanced quotes in command","ExitCode":1})"},
      {"shell.bash", R"({"Command":"grep -C x pat"})",
       R"({"Stdout":"","Stderr":"intercept: flag -C: cannot parse \"x\" as int: strconv.ParseInt: parsing \"x\": )"
       R"(invalid syntax","ExitCode":1})"},
      {"shell.bash", R"({"Command":"rm --force=maybe x"})",
       R"({"Stdout":"","Stderr":"intercept: flag --force: cannot parse \"maybe\" as bool","ExitCode":1})"},
      // A value beyond the option's range is refused, not cut to its low bits.
      {"shell.bash", R"({"Command":"grep --head-limit 4294967297 pat"})",
       R"({"Stdout":"","Stderr":"intercept: flag --head-limit: cannot parse \"4294967297\" as int: )"
       R"(strconv.ParseInt: parsing \"4294967297\": value out of range","ExitCode":1})"},
  };
  for (const Case& c : cases) {
    auto plan = PlanShellIntercept(ShellCall(c.callable, c.input));
    ASSERT_TRUE(plan && plan->ready) << c.input;
    EXPECT_TRUE(plan->ready->is_error);
    EXPECT_EQ(plan->ready->text, c.text);
  }
  // A refused shell.exec command is refused whether or not it is taken over.
  EXPECT_TRUE(PlanShellIntercept(ShellCall("shell.exec", R"({"Command":"ssh host"})"))->ready);
}

// Both shell roads, each in its two forms (a line for the shell, or a
// program with its arguments), refuse a recursive removal of a protected
// folder however it is spelled, whether or not the command is taken over.
TEST(ShellInterceptTest, BothRoadsRefuseDangerousRemovals) {
  const std::string refused = R"({"Stdout":"","Stderr":"shell: dangerous rm invocation blocked","ExitCode":126})";
  const std::string inputs[] = {
      R"({"Command":"rm -r /"})",
      R"({"Command":"rm -R /"})",
      R"({"Command":"rm -rf /"})",
      R"({"Command":"rm -rf ~"})",
      R"({"Command":"rm","Args":["-r","/"]})",
      R"({"Command":"rm","Args":["-R","/"]})",
      R"({"Command":"rm","Args":["-rf","/"]})",
      R"({"Command":"rm","Args":["-rf","~"]})",
      R"({"Command":"/bin/rm","Args":["-f","-R","--","/"]})",
      R"({"Command":"cd /tmp && rm -fr /*"})",
      R"({"Command":"\\rm -r \\/"})",
      R"({"Command":"rm -r ..","Dir":"/w"})",
      R"({"Command":"rm","Args":["-r","../.."],"Dir":"/w/t"})",
  };
  for (const char* callable : {"shell.exec", "shell.bash"}) {
    for (const std::string& input : inputs) {
      auto plan = PlanShellIntercept(ShellCall(callable, input));
      ASSERT_TRUE(plan && plan->ready) << callable << " " << input;
      EXPECT_TRUE(plan->ready->is_error);
      EXPECT_EQ(plan->ready->text, refused) << callable << " " << input;
    }
  }
}

// An argument that a careless quoting would let split into other words is
// served as itself, and a call whose line does not read back into its
// words is left to the shell.
TEST(ShellInterceptTest, TakesOverOnlyTheWordsThatWereChecked) {
  const std::vector<std::string> hostile = {"x\\\" / \"y", "a\rb", "c\nd", "\\", "it's", "$HOME", "`id`"};
  auto back = SplitArgs(ShellCommandString("grep", hostile));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::string>(back->begin() + 1, back->end()), hostile);

  auto plan = PlanShellIntercept(ShellCall("shell.exec", R"({"Command":"grep","Args":["x\\\" / \"y","src"]})"));
  ASSERT_TRUE(plan && !plan->ready);
  EXPECT_TRUE(plan->payload.starts_with(R"({"Pattern":"x\\\" / \"y","Path":"src",)")) << plan->payload;

  for (const char* input : {R"({"Command":"rm","Args":["","a"]})", R"({"Command":"my rm","Args":["a"]})",
                            R"({"Command":"rm","Args":["-r\r/"]})"}) {
    EXPECT_FALSE(PlanShellIntercept(ShellCall("shell.exec", input))) << input;
  }
}

TEST(ShellInterceptTest, CapitalRRemovesRecursively) {
  const std::string recursive = R"({"Path":"/w/dir","Recursive":true,"Confirm":false,"Force":true})";
  const std::pair<std::string, std::string> cases[] = {
      {"shell.bash", R"({"Command":"rm -R dir","Dir":"/w"})"},
      {"shell.bash", R"({"Command":"rm dir -fR","Dir":"/w"})"},
      {"shell.exec", R"({"Command":"rm -R dir","Dir":"/w"})"},
      {"shell.exec", R"({"Command":"rm","Args":["--recursive","dir"],"Dir":"/w"})"},
      {"shell.exec", R"({"Command":"rm","Args":["-r","-f","dir"],"Dir":"/w"})"},
  };
  for (const auto& [callable, input] : cases) {
    auto plan = PlanShellIntercept(ShellCall(callable, input));
    ASSERT_TRUE(plan && !plan->ready) << input;
    EXPECT_EQ(plan->callable_id, "project.rm");
    EXPECT_EQ(plan->payload, recursive) << input;
  }
}

TEST(ShellInterceptTest, RunsTheCallAndWrapsTheAnswer) {
  auto actors = std::make_shared<FakeActors>([](const testing::SeenCall& c) -> zarvo::base::Result<zarvo::schema::Any> {
    if (c.payload.find("missing") != std::string::npos) return zarvo::base::Fail(zarvo::base::Error("no such dir"));
    return zarvo::schema::Any(std::string("a.txt\nb/\n"));
  });
  auto project = std::make_shared<NamedRef>("project");

  auto plan = PlanShellIntercept(ShellCall("shell.exec", R"({"Command":"ls","Args":["-la","src"]})"));
  ToolOutcome ok = RunShellIntercept(nullptr, actors, project, *plan);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text, R"({"Stdout":"a.txt\nb/\n","Stderr":"","ExitCode":0})");
  ASSERT_EQ(actors->Calls().size(), 1u);
  EXPECT_EQ(actors->Calls()[0].service, "project");
  EXPECT_EQ(actors->Calls()[0].call_id, "project.list");

  auto failing = PlanShellIntercept(ShellCall("shell.bash", R"({"Command":"ls missing"})"));
  ToolOutcome err = RunShellIntercept(nullptr, actors, project, *failing);
  EXPECT_TRUE(err.is_error);
  EXPECT_EQ(err.text, R"({"Stdout":"","Stderr":"project.list: no such dir","ExitCode":1})");

  ToolOutcome none = RunShellIntercept(nullptr, actors, nullptr, *plan);
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text, R"({"Stdout":"","Stderr":"service \"project\" not available","ExitCode":1})");
}

// A taken-over rm answers with the removal's text rendering, also when
// the project sends its reply as JSON bytes.
TEST(ShellInterceptTest, RendersTheAnswerAsText) {
  converter::RegisterRenderers();
  auto actors = std::make_shared<FakeActors>([](const testing::SeenCall&) -> zarvo::base::Result<zarvo::schema::Any> {
    return zarvo::schema::Any(zarvo::schema::Bytes(R"({"Removed":["build/a.o","build/b.o"],"Count":2})"));
  });
  auto project = std::make_shared<NamedRef>("project");
  auto plan = PlanShellIntercept(ShellCall("shell.bash", R"({"Command":"rm -rf build"})"));
  ASSERT_TRUE(plan && !plan->ready);
  ToolOutcome ok = RunShellIntercept(nullptr, actors, project, *plan);
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text, R"x({"Stdout":"removed 'build/a.o' (2 files)","Stderr":"","ExitCode":0})x");
}

TEST(ShellInterceptTest, CommandStringsAndNames) {
  EXPECT_EQ(ShellCommandString("grep", {"a b", "say \"hi\"", "plain"}), R"(grep "a b" "say \"hi\"" plain)");
  EXPECT_EQ(ShellCommandString("ls", {}), "ls");
  EXPECT_EQ(ExtractCommandName("/usr/bin/grep", {"x"}), "grep");
  EXPECT_EQ(ExtractCommandName("/bin/ls -la", {}), "ls");
  EXPECT_EQ(ExtractCommandName("'ls", {}), "");
  EXPECT_EQ(ShellArgs("ls -la dir", {}), (std::vector<std::string>{"-la", "dir"}));
}

}  // namespace
}  // namespace quillnest::agent::shell
