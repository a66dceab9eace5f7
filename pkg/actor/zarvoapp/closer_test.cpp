/*
 * Hands loaded runtimes to a closer and then asks the runtimes themselves whether they are closed.
 * The tests keep their own shared pointers to what they hand over, so that a runtime can still be
 * probed after its close and its remaining owners can be counted. The waiting is done once by Wait
 * and once by the destructor, with the checks placed right after it.
 */
#include "pkg/actor/zarvoapp/closer.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo/script/runtime.h"

namespace quillnest::zarvoapp {
namespace {

namespace script = zarvo::script;

// A loaded runtime with enough functions that its close takes a while, so
// that a Wait that does not wait is seen.
std::shared_ptr<script::Runtime> Loaded() {
  script::Package pkg;
  pkg.app_id = "closer.test";
  pkg.version = "1.0";
  pkg.entry_module = "main";
  std::string src = "export fun total(): int { return 1 }\n";
  for (int k = 0; k < 2000; ++k) src += fmt::format("fun pad{}(x: int): int {{ return x + {} }}\n", k, k);
  pkg.modules["main"] = std::move(src);
  std::shared_ptr<script::Runtime> rt = script::Runtime::NewRuntime();
  EXPECT_TRUE(rt->LoadPackage(pkg));
  return rt;
}

// The probe is a read that an open runtime answers. A failure with another text than
// kRuntimeClosed counts as not closed.
bool Closed(const script::Runtime& rt) {
  auto vars = rt.ExportedVariables("main");
  return !vars && vars.error().Text() == script::kRuntimeClosed;
}

TEST(RuntimeCloserTest, EveryRuntimeHandedOverIsClosedByTheTimeWaitReturns) {
  struct Case {
    const char* name;
    int threads;
    int per_thread;
  };
  for (const Case& c : {Case{"one", 1, 1}, Case{"several in a row", 1, 4}, Case{"from several threads", 4, 2}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<script::Runtime>> held;
    for (int i = 0; i < c.threads * c.per_thread; ++i) held.push_back(Loaded());
    for (const auto& rt : held) ASSERT_FALSE(Closed(*rt));
    RuntimeCloser closer;
    std::vector<std::thread> senders;
    for (int t = 0; t < c.threads; ++t) {
      senders.emplace_back([&, t] {
        // Thread t has its own slice of held: with two per thread, thread 3 sends held[6] and
        // held[7]. The index t is captured by value because the loop changes it while threads
        // start.
        for (int i = 0; i < c.per_thread; ++i) closer.CloseLater(held[t * c.per_thread + i]);
      });
    }
    // Joining comes first, since Wait covers just the closes handed over before it.
    for (std::thread& s : senders) s.join();
    closer.Wait();
    for (const auto& rt : held) EXPECT_TRUE(Closed(*rt));
    // The closer let go of every runtime: the test's pointers are the last.
    for (const auto& rt : held) EXPECT_EQ(rt.use_count(), 1);
  }
}

TEST(RuntimeCloserTest, TheDestructorWaitsForClosesInFlight) {
  std::shared_ptr<script::Runtime> rt = Loaded();
  {
    // The inner scope ends the closer before the checks, so its destructor is the one thing that
    // waits here.
    RuntimeCloser closer;
    closer.CloseLater(rt);
  }
  EXPECT_TRUE(Closed(*rt));
  EXPECT_EQ(rt.use_count(), 1);
}

TEST(RuntimeCloserTest, NothingHandedOverOrANullRuntimeIsNoWait) {
  RuntimeCloser closer;
  closer.Wait();
  closer.CloseLater(nullptr);
  closer.Wait();
}

}  // namespace
}  // namespace quillnest::zarvoapp
