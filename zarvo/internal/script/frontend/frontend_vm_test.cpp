// A front end whose lowering hook is the system's VM evaluator (the real
// compiler and interpreter): a root that imports through a chain of
// re-exporting modules and from a host capability is linked, compiled,
// registered with the real binding and run through it.
#include "zarvo/internal/script/frontend/frontend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarvo/binding/script_binding.h"
#include "zarvo/internal/script/evaluator/evaluator.h"
#include "zarvo/internal/script/frontend/binding_surface.h"
#include "zarvo/internal/script/frontend/testing/linking.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::Any;

// lib/far uses the struct of lib/core, which it reaches through lib/relay:
// it compiles only after lib/core.
const std::map<std::string, std::string, std::less<>> kModules = {
    {"lib/core",
     "export fun greet(n: string): string { return \"hello \" + n }\n"
     "export fun twice(n: int): int { return n * 2 }\nexport struct Point { x: int }\n"},
    {"lib/relay", "export greet from \"lib/core\"\nexport twice from \"lib/core\"\n"},
    {"lib/far",
     "export * from \"lib/relay\"\nexport fun far(): int { return twice(20) }\n"
     "export fun px(): int { var p: Point = Point{x: 5}\n return p.x }\n"},
};

// A result as text: strings as they are, integers in decimal.
std::string Text(const Any& v) {
  if (const auto* s = v.Get<std::string>()) return *s;
  if (const auto* i = v.Get<std::int32_t>()) return std::to_string(*i);
  if (const auto* i = v.Get<schema::Int>()) return std::to_string(static_cast<std::int64_t>(*i));
  return "(other)";
}

TEST(FrontendVm, RunsARootLinkedThroughReExports) {
  auto b = std::make_shared<binding::ScriptBinding>();
  binding::CapabilityBuilder text("text", "host");
  ASSERT_TRUE(text.AddFreeFunction("shout", [](std::string s) { return s + "!"; }).has_value());
  ASSERT_TRUE(b->RegisterCapability(*text.Build()).has_value());
  ASSERT_TRUE(b->ExposeCapabilityCallables("text").has_value());
  auto f = Frontend::New(std::make_shared<BindingSurface>(b));
  ASSERT_TRUE(f.has_value());
  auto hook = std::make_shared<evaluator::VMEvaluator>(0, 0);
  hook->SetNativeBinding(b);
  f->SetVMCompileHook(hook);
  f->SetModuleResolver(std::make_shared<testing::MapResolver>(kModules));
  auto loaded = f->LoadSource(
      "import { greet, twice, far, px } from \"lib/far\"\n"
      "import { shout } from \"text\"\n"
      "export fun welcome(n: string): string { return shout(greet(n)) }\n"
      "export fun answer(): int { return twice(far()) + 2 }\n"
      "export stream fun ticks(n: int): int { yield 1\n yield 2\n return n }\n"
      "export fun ratio(n: int): int { return 10 / n }\nexport fun pp(): int { return px() }\n"
      "export fun spin(): int { var i: int = 0\n while (i < 100000) { i = i + 1 }\n return i }\n");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();

  struct Case {
    std::string callable;
    std::string stage;
    std::vector<Any> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"welcome", "unary", {Any(std::string("ada"))}, "hello ada!"},
      {"answer", "unary", {}, "82"},
      {"pp", "unary", {}, "5"},
      {"ticks", "next", {Any(std::int32_t{9})}, "1"},
      {"ticks", "next", {Any(std::int32_t{9})}, "2"},  // the evaluator keeps the stream between stages
      {"ticks", "final", {Any(std::int32_t{9})}, "9"},
  };
  for (const Case& c : cases) {
    auto out = f->InvokeStage(c.callable, c.stage, c.args);
    ASSERT_TRUE(out.has_value()) << c.callable << ": " << out.error().Text();
    ASSERT_FALSE(out->result.error.has_value()) << c.callable << ": " << out->result.error->message;
    ASSERT_TRUE(out->payload.has_value()) << c.callable;
    EXPECT_EQ(Text(out->payload->value), c.want) << c.callable << " " << c.stage;
  }

  // A failure inside the script is an error outcome with its diagnostic,
  // not a refused call; a bad argument is refused before the VM runs.
  auto failed = f->Invoke("ratio", {Any(std::int32_t{0})});
  ASSERT_TRUE(failed.has_value()) << failed.error().Text();
  ASSERT_TRUE(failed->result.error.has_value());
  EXPECT_EQ(failed->result.kind, "error");
  EXPECT_EQ(failed->result.error->message, R"(callable "ratio": division by zero)");
  EXPECT_EQ(failed->result.error->diagnostic_code, "division_by_zero");
  EXPECT_FALSE(failed->result.error->stack.empty());
  EXPECT_FALSE(f->Invoke("welcome", {Any(std::int32_t{1})}).has_value());

  // The caller's budget and context reach the VM.
  auto limited = f->InvokeStageContext({}, invoke::ExecutionBudget{.max_instructions = 50}, "spin", "unary", {});
  ASSERT_TRUE(limited.has_value()) << limited.error().Text();
  ASSERT_TRUE(limited->result.error.has_value());
  EXPECT_NE(limited->result.error->message.find("instruction budget exceeded"), std::string::npos)
      << limited->result.error->message;
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  auto stopped = f->InvokeStageContext(invoke::RunContext{cancelled, std::nullopt}, {}, "spin", "unary", {});
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  ASSERT_TRUE(stopped->result.error.has_value());
  EXPECT_NE(stopped->result.error->message.find("context canceled"), std::string::npos)
      << stopped->result.error->message;
  auto whole = f->Invoke("spin", {});
  ASSERT_TRUE(whole.has_value() && whole->payload.has_value());
  EXPECT_EQ(Text(whole->payload->value), "100000");
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
