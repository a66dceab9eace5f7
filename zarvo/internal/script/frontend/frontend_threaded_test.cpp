// Invocations through one loaded front end from several threads at once:
// they read only the binding and the adapters, which guard themselves.
#include "zarvo/internal/script/frontend/frontend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarvo/binding/script_binding.h"
#include "zarvo/internal/script/frontend/binding_surface.h"

namespace zarvo::internal::script::frontend {
namespace {

using schema::Any;

// Lowers nothing and answers the sum of two int arguments; counts calls.
class SummingRuntime : public VMLoweringBackend, public ScriptRuntimeBackend {
 public:
  base::Status CompileProgram(const Program&) override { return {}; }
  base::Result<Any> Evaluate(std::string_view, std::string_view, const std::vector<Any>& args) override {
    calls.fetch_add(1, std::memory_order_relaxed);
    return Any(std::int32_t(*args[0].Get<std::int32_t>() + *args[1].Get<std::int32_t>()));
  }
  void Reset(std::string_view, const std::vector<Any>&) override {}
  std::atomic<int> calls{0};
};

TEST(FrontendThreaded, ConcurrentInvocationsOfOneLoad) {
  auto b = std::make_shared<binding::ScriptBinding>();
  ASSERT_TRUE(b->BindFunction("host.neg", [](std::int64_t v) { return -v; }).has_value());
  auto f = Frontend::New(std::make_shared<BindingSurface>(b));
  ASSERT_TRUE(f.has_value());
  auto runtime = std::make_shared<SummingRuntime>();
  f->SetVMCompileHook(runtime);
  ASSERT_TRUE(f->LoadSource("export fun add(a: int, b: int): int { return a + b }\n").has_value());

  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCalls; ++i) {
        // Every thread's first call races to describe the stage's result.
        auto out = f->Invoke("add", {Any(std::int32_t{t}), Any(std::int32_t{i})});
        const std::int32_t* v = out && out->payload ? out->payload->value.Get<std::int32_t>() : nullptr;
        if (v == nullptr || *v != t + i) wrong.fetch_add(1);
        auto host = f->Invoke("host.neg", {Any(std::int64_t{i})});
        if (!host || !host->payload) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(runtime->calls.load(), kThreads * kCalls);
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
