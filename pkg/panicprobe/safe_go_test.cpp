/*
 * Checks what a guarded task leaves behind when its function returns or throws. The table test
 * starts tasks through SafeGo and SafeGoBackground on a runner local to each case, lets the
 * runner's destructor wait for them, and then reads the shared Record. A second test pins the JSON
 * text of a report built by TaskReport alone. The last one boots a container with an oracle and a
 * worker actor, so that the report passes through a real service lookup and call; there the steps
 * run concurrently and are awaited through journals.
 */
#include "pkg/panicprobe/safe_go.h"
#include "pkg/panicprobe/testing/recording.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "wendrel/actor/forwarding_context.h"
#include "wendrel/actor/logger.h"
#include "wendrel/actor/ref.h"
#include "wendrel/actor/testing/nice_context.h"
#include "wendrel/app/app.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/transport/json.h"

namespace quillnest::panicprobe {
namespace {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using testing::Arg;
using testing::Record;
using testing::StartsWith;
using testing::TestContext;

TEST(SafeGoTest, WhatAFailureLeavesBehind) {
  enum class Start { kWithContext, kWithoutContext, kBackground };
  struct Case {
    std::string name;
    Start start;
    // Matters for kWithContext alone: the other two starts build no TestContext, so nothing looks
    // the service up.
    bool with_oracle;
    bool fails;
    std::size_t printed, logged, invoked;
  };
  // The last three numbers count printed blocks, error log lines and oracle calls. "fails with an
  // oracle" expects 0, 1, 1: SafeGo logs through the context, then SendReport finds the service
  // and invokes it once. Without an oracle the log line stays and the call goes, giving 0, 1, 0.
  // With no context there is nothing to log or report through, so one block is printed: 1, 0, 0.
  const std::vector<Case> cases = {
      {"returns normally", Start::kWithContext, true, false, 0, 0, 0},
      {"returns normally in the background", Start::kBackground, false, false, 0, 0, 0},
      {"fails with an oracle", Start::kWithContext, true, true, 0, 1, 1},
      {"fails without an oracle", Start::kWithContext, false, true, 0, 1, 0},
      {"fails without a context", Start::kWithoutContext, false, true, 1, 0, 0},
      {"fails in the background", Start::kBackground, false, true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh record for each case keeps the counts from adding up across the table.
    auto r = std::make_shared<Record>();
    bool returned = false;
    {
      // The runner's destructor waits for the task and its report task.
      wendrel::concurrency::Runner runner({.name = "qn-safego"});
      Options options{&runner, [r](std::string_view text) {
                        // The printer runs on the guarded task, not on the test's thread, hence
                        // the lock.
                        std::lock_guard lock(r->mu);
                        r->printed.emplace_back(text);
                      }};
      auto fn = [fails = c.fails] {
        if (fails) throw std::runtime_error("kaboom");
      };
      switch (c.start) {
        case Start::kWithContext: SafeGo(std::make_shared<TestContext>(r, c.with_oracle), "boom", fn, options); break;
        case Start::kWithoutContext: SafeGo(nullptr, "boom", fn, options); break;
        case Start::kBackground: SafeGoBackground("boom", fn, options); break;
      }
      // Shows only that the guard came back to its caller; the task may still be running until the
      // runner's scope closes.
      returned = true;
    }
    EXPECT_TRUE(returned) << c.name;
    // Read without the mutex because the runner is gone by now, and with it the tasks that write
    // to the record.
    ASSERT_EQ(r->printed.size(), c.printed) << c.name;
    ASSERT_EQ(r->logged.size(), c.logged) << c.name;
    ASSERT_EQ(r->invoked.size(), c.invoked) << c.name;
    for (const std::string& p : r->printed) {
      // Only the beginning is compared, as the stack text that follows differs between builds.
      EXPECT_TRUE(StartsWith(p, "panicprobe: goroutine panic in boom: kaboom\n")) << c.name << ": " << p;
    }
    for (const auto& [message, args] : r->logged) {
      EXPECT_EQ(message, "panicprobe: goroutine panic") << c.name;
      EXPECT_EQ(Arg(args, "name"), "boom") << c.name;
      EXPECT_EQ(Arg(args, "panic"), "kaboom") << c.name;
      // Arg answers "?" for a missing key or a value that is not a string, so this proves a stack
      // was logged as text without fixing its content.
      EXPECT_NE(Arg(args, "stack"), "?") << c.name;
    }
    for (const auto& [call_id, json] : r->invoked) {
      EXPECT_EQ(call_id, "oracle.report_diagnostic") << c.name;
      domain::OracleReportDiagnosticReq report;
      // RecordingRef stores "?" when the payload is not Bytes; that is not JSON, so a report sent
      // in another form stops here.
      ASSERT_TRUE(zarvo::transport::UnmarshalJSON(json, report)) << json;
      EXPECT_EQ(report.Severity, "error");
      EXPECT_EQ(report.Source, "goroutine.boom");
      EXPECT_EQ(report.CallableID, "goroutine.boom");
      EXPECT_EQ(report.Message, "goroutine boom panicked: kaboom");
      EXPECT_TRUE(StartsWith(report.RawData, "goroutine panic: boom\n\n--- panic ---\nkaboom\n\n--- stack ---\n"))
          << report.RawData;
      // TaskReport leaves these fields alone, so they must arrive with their default values.
      EXPECT_TRUE(report.AgentID.empty() && report.Input.empty() && !report.Unit && report.HttpStatus == 0);
    }
  }
}

TEST(SafeGoTest, ReportKeysAndSections) {
  const domain::OracleReportDiagnosticReq report = TaskReport("memory_weave", "boom", "0# f\n1# g");
  // Comparing the whole text pins the key order, the spelling "CallableId" for the CallableID
  // field, and the absence of unset fields. In the raw strings \n is a backslash and an n, just as
  // JSON escapes a line break.
  EXPECT_EQ(
      *zarvo::transport::MarshalJSON(report),
      R"({"Severity":"error","Source":"goroutine.memory_weave","Message":"goroutine memory_weave panicked: boom",)"
      R"("CallableId":"goroutine.memory_weave",)"
      R"("RawData":"goroutine panic: memory_weave\n\n--- panic ---\nboom\n\n--- stack ---\n0# f\n1# g\n"})");
}

// In a running container: an actor's guarded task fails, and the
// diagnostics service receives the report while the actor carries on.
TEST(SafeGoTest, ReportReachesTheDiagnosticsServiceOfAContainer) {
  using wendrel::app::testing::Journal;
  using wendrel::app::testing::MustRegister;
  using wendrel::app::testing::Scripted;
  using wendrel::app::testing::ScriptedActor;
  // One journal takes what the actors do, the other the log lines caught by the hook.
  auto journal = std::make_shared<Journal>();
  auto logged = std::make_shared<Journal>();
  // The task and the report it sends run here: the runner goes after the
  // container and waits for them, so the report's last steps never run
  // while the process exits.
  wendrel::concurrency::Runner runner;
  wendrel::concurrency::Runner* const tasks = &runner;
  auto root = wendrel::app::WithRootActor([journal, tasks] {
    auto r = std::make_shared<ScriptedActor>("root", journal);
    r->on_init = [journal, tasks](const wa::ContextPtr& ctx) -> zb::Status {
      auto oracle = Scripted("oracle", journal, [journal](ScriptedActor& a) {
        a.on_start = [journal](const wa::ContextPtr& c) -> zb::Status {
          MustRegister(c, "oracle.report_diagnostic",
                       [journal](wa::PureContextPtr, domain::OracleReportDiagnosticReq req) -> zb::Result<std::string> {
                         // SendReport passes JSON bytes, yet this handler gets a decoded record,
                         // so the line also proves that the service can decode the payload.
                         journal->Add("report " + req.Source + ": " + req.Message);
                         return std::string("ok");
                       });
          return c->RegisterDomain("oracle").Expose();
        };
      });
      auto worker = Scripted("worker", journal, [journal, tasks](ScriptedActor& a) {
        a.on_start = [journal, tasks](const wa::ContextPtr& c) -> zb::Status {
          MustRegister(c, "worker.kick", [journal, tasks](wa::PureContextPtr pc) -> zb::Result<std::string> {
            // With `print` null, Print falls back to standard output; the failure itself is logged
            // and reported, since the handler passes its own context.
            SafeGo(pc, "title_inference", [] { throw std::runtime_error("no title"); },
                   {.runner = tasks, .print = nullptr});
            journal->Add("kicked");
            return std::string("ok");
          });
          return c->RegisterDomain("worker").Expose();
        };
      });
      if (auto made = ctx->Spawn(oracle.WithRole("system"), "oracle"); !made) return zb::Fail(made.error());
      if (auto made = ctx->Spawn(worker.WithRole("system"), "worker"); !made) return zb::Fail(made.error());
      return {};
    };
    return r;
  });
  auto hook = wendrel::app::WithLogHook(
      [logged](std::string_view level, std::string_view message, std::string_view, const wa::LogFields& fields) {
        // Keeps only lines with a text field "name", which SafeGo adds to its error line.
        auto name = fields.find("name");
        if (name != fields.end() && name->second.Get<std::string>()) {
          logged->Add(fmt::format("{} {} {}", level, message, *name->second.Get<std::string>()));
        }
      });
  wendrel::app::testing::Booted b({root, hook});
  // The calls and domains are registered in on_start, so both actors must have started before the
  // worker is looked up.
  ASSERT_TRUE(b.app->WaitForAllCellsStart(std::chrono::seconds(5)));
  wa::RefPtr session = *b.app->SpawnGatewaySession("session");
  wa::CallPtr kick = b.app->InvokeAsCaller(session, b.app->LookupService("worker"), "worker.kick", {});
  // The kick succeeds although its task throws: the exception stays inside the guard.
  auto kicked = kick->Final(wendrel::concurrency::Background());
  EXPECT_TRUE(kicked) << kicked.error().Text();
  EXPECT_TRUE(journal->Await("kicked"));
  // The report travels on a task of its own and may arrive after the kick was answered, so it is
  // awaited.
  EXPECT_TRUE(journal->Await("report goroutine.title_inference: goroutine title_inference panicked: no title"))
      << ::testing::PrintToString(journal->Lines());
  EXPECT_TRUE(logged->Await("error panicprobe: goroutine panic title_inference"));
}

}  // namespace
}  // namespace quillnest::panicprobe
