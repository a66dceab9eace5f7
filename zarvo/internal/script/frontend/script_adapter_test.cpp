// The script callable adapter on its own, and the lowering step.
#include "zarvo/internal/script/frontend/script_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zarvo/internal/script/frontend/diagnostics.h"
#include "zarvo/internal/script/frontend/testing/backends.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::Any;
using testing::ContextRuntime;
using testing::LoweringWithDeclarations;
using testing::RecordingLowering;
using testing::ScriptedRuntime;
using testing::Texts;

// Runs the adapter and the lowering step against fake back ends that record their calls, so the
// tests can check both what comes back and what reached the back end. The adapter tests start from
// the descriptor built here, a unary callable without parameters or returns, and send it hand-made
// requests. They keep two kinds of failure apart: a rejected request is a returned error, while a
// failed evaluation is a successful result with an error inside.
schema::CallableDesc UnaryDesc(std::string name) {
  schema::CallableDesc d;
  d.name = std::move(name);
  d.mode = "unary";
  return d;
}

TEST(ScriptCallableAdapter, ChecksTheRequestBeforeEvaluating) {
  auto runtime = std::make_shared<ScriptedRuntime>();
  auto adapter = NewScriptCallableAdapter(runtime, UnaryDesc("sum"));
  ASSERT_TRUE(adapter.has_value());
  struct Case {
    std::string callable;
    std::string stage;
    std::vector<Any> args;
    std::string want;
  };
  // Each row passes the checks before the one it aims at: the last has the right name and stage,
  // and fails because one argument meets a descriptor with none.
  const std::vector<Case> cases = {
      {"other", "unary", {}, R"(adapter for "sum" cannot handle "other")"},
      {"sum", "next", {}, R"(unary callable "sum" does not support "next" stage)"},
      {"sum", "unary", {Any(std::int32_t{1})}, R"(callable "sum" expects 0 args, got 1)"},
  };
  for (const Case& c : cases) {
    invoke::InvocationRequest req;
    req.callable = c.callable;
    req.stage = c.stage;
    req.args = c.args;
    auto out = (*adapter)->Invoke(req);
    ASSERT_FALSE(out.has_value()) << c.want;
    EXPECT_EQ(out.error().Text(), c.want);
  }
  // One runtime serves all the rows, so an empty record shows that no rejected request got as far
  // as an evaluation.
  EXPECT_TRUE(runtime->calls.empty());

  // A default descriptor has no name or mode set; the factory must refuse it instead of building
  // an adapter.
  schema::CallableDesc bad;
  EXPECT_FALSE(NewScriptCallableAdapter(runtime, bad).has_value());
}

// The adapter sits in the binding's registry, which the runtime's own
// evaluator holds: it must not keep its runtime alive, and once the runtime
// is gone it answers as an adapter without one.
TEST(ScriptCallableAdapter, DoesNotKeepItsRuntimeAlive) {
  auto runtime = std::make_shared<ScriptedRuntime>();
  const std::weak_ptr<ScriptedRuntime> watch = runtime;
  auto adapter = NewScriptCallableAdapter(runtime, UnaryDesc("sum"));
  ASSERT_TRUE(adapter.has_value());
  // This drops the test's only strong reference. The factory's own copy ended with its call, so
  // the watch expires only if the adapter kept none.
  runtime.reset();
  EXPECT_TRUE(watch.expired());
  invoke::InvocationRequest req;
  req.callable = "sum";
  req.stage = "unary";
  auto out = (*adapter)->Invoke(req);
  // A missing runtime is still a successful result; the no-evaluator code sits in the outcome's
  // error.
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  ASSERT_TRUE(out->result.error.has_value());
  EXPECT_EQ(out->result.error->diagnostic_code, kCodeNoEvaluator);
}

TEST(ScriptCallableAdapter, EvaluationFailuresBecomeOutcomes) {
  struct Case {
    std::string name;
    base::Error error;
    std::string code;
    std::string category;
    std::vector<diagnostics::Frame> stack;
  };
  // Carries a code and two frames, so the test can tell whether the record attached by ToError
  // survives the trip through Invoke.
  const base::Error with_stack = SourceEvalError({.code = "boom",
                                                  .category = "runtime",
                                                  .callable = "sum",
                                                  .stage = "unary",
                                                  .stack = {{"inner", "unary", {}}, {"sum", "unary", {}}},
                                                  .base_message = "went wrong"})
                                     .ToError();
  // The plain error has no record: its code stays empty, while the category "runtime" and the
  // single frame sum/unary come from Invoke. The second row must keep exactly its two frames,
  // since a frame added by Invoke would make three.
  const std::vector<Case> cases = {
      {"plain error", base::Error("broke"), "", "runtime", {{"sum", "unary", {}}}},
      {"own stack kept", with_stack, "boom", "runtime", {{"inner", "unary", {}}, {"sum", "unary", {}}}},
  };
  for (const Case& c : cases) {
    // A fresh runtime for each row keeps one row's error from reaching the next.
    auto runtime = std::make_shared<ScriptedRuntime>();
    runtime->error = c.error;
    auto adapter = NewScriptCallableAdapter(runtime, UnaryDesc("sum"));
    invoke::InvocationRequest req;
    req.callable = "sum";
    req.stage = "unary";
    auto out = (*adapter)->Invoke(req);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().Text();
    ASSERT_TRUE(out->result.error.has_value()) << c.name;
    EXPECT_EQ(out->result.error->diagnostic_code, c.code) << c.name;
    EXPECT_EQ(out->result.error->category, c.category) << c.name;
    EXPECT_EQ(out->result.error->stack, c.stack) << c.name;
    // The failure path passes an empty Any as payload, so no value accompanies the error.
    EXPECT_FALSE(out->payload.has_value()) << c.name;
  }
}

TEST(ScriptCallableAdapter, OnlyAContextBackendSeesTheDeadlineAndBudget) {
  // Both back ends get this same request, so any difference in their records comes from the branch
  // Invoke takes.
  invoke::InvocationRequest req;
  req.callable = "sum";
  req.stage = "unary";
  req.context = invoke::RunContext().WithTimeout(std::chrono::seconds(30));
  req.budget.max_instructions = 9;

  auto plain = std::make_shared<ScriptedRuntime>();
  auto with_context = std::make_shared<ContextRuntime>();
  plain->answer = Any(std::int32_t{3});
  with_context->answer = Any(std::int32_t{3});
  schema::CallableDesc desc = UnaryDesc("sum");
  schema::TypeDesc int_type;
  int_type.kind = "scalar";
  int_type.name = "int";
  // The int return goes with the int32 answer of 3, and the outcome is expected to be of kind
  // "value".
  desc.returns.push_back(int_type);
  // The list holds base pointers, so the adapter has to find out for itself which kind of back end
  // it was given.
  for (const std::shared_ptr<ScriptRuntimeBackend>& r :
       std::vector<std::shared_ptr<ScriptRuntimeBackend>>{plain, with_context}) {
    auto adapter = NewScriptCallableAdapter(r, desc);
    ASSERT_TRUE(adapter.has_value()) << adapter.error().Text();
    for (int i = 0; i < 2; ++i) {  // the second call reuses the stage's result description
      auto out = (*adapter)->Invoke(req);
      ASSERT_TRUE(out.has_value()) << out.error().Text();
      EXPECT_EQ(out->result.kind, "value");
      ASSERT_TRUE(out->payload.has_value());
    }
  }
  // Two entries for two calls: only the result description is reused, and the callable is
  // evaluated every time.
  EXPECT_EQ(plain->calls, (Texts{"sum/unary", "sum/unary"}));
  // The record notes that a deadline is present, not how much time is left, so the expected text
  // does not depend on how fast the test runs.
  EXPECT_EQ(with_context->calls,
            (Texts{"context:sum/unary deadline=yes instructions=9", "context:sum/unary deadline=yes instructions=9"}));
}

TEST(CompileProgramForVM, PicksTheBackendsForm) {
  Program program{""};
  CompiledDeclarations none;
  // With both pointers null the missing program decides, and the call succeeds; the next line adds
  // a program, and the missing back end becomes an error.
  EXPECT_TRUE(CompileProgramForVM(nullptr, nullptr, none).has_value());
  EXPECT_EQ(CompileProgramForVM(&program, nullptr, none).error().Text(), "vm lowering backend is not configured");
  RecordingLowering plain;
  LoweringWithDeclarations lowered;
  ASSERT_TRUE(CompileProgramForVM(&program, &plain, none).has_value());
  ASSERT_TRUE(CompileProgramForVM(&program, &lowered, none).has_value());
  // Each fake records a single call in its own form. The empty declarations are handed only to the
  // second, which notes them as "declarations:0".
  EXPECT_EQ(plain.calls, (Texts{"program"}));
  EXPECT_EQ(lowered.calls, (Texts{"declarations:0"}));
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
