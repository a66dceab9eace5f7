// The gateway's "/logs" route answered by the real ring.
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/logging/ring.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/gateway/server.h"
#include "wendrel/gateway/testing/http_client.h"

namespace quillnest::logging {
namespace {

namespace gw = wendrel::gateway;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;

// "a" signs in as an admin; anything else is anonymous.
gw::URLAuth AdminToken() {
  return [](const wc::ContextPtr&, const gw::QueryValues& q, gw::AppHost&) -> zb::Result<gw::CallerIdentity> {
    auto it = q.find("token");
    // A parameter may come with several values; only the first token counts, and the empty check
    // has to come before front().
    if (it != q.end() && !it->second.empty() && it->second.front() == "a") return gw::CallerIdentity{"admin", "root"};
    return gw::CallerIdentity{"anonymous", ""};
  };
}

TEST(LogsRoute, AnswersFromTheRing) {
  wendrel::app::testing::Booted booted{{}};
  auto ring = std::make_shared<Ring>(kRingSize);
  for (int i = 1; i <= 300; ++i) {
    LogEntry e;
    e.Timestamp = "2024-05-01T10:00:00Z";
    // Entries 100, 200 and 300 become errors, the three the level query must find.
    e.Level = i % 100 == 0 ? "error" : "info";
    e.Caller = "pkg/agent/turn.cpp:" + std::to_string(i);
    e.Message = "m" + std::to_string(i);
    // The ring receives the raw value; the route's answer must show it redacted.
    if (i == 300) e.Fields["apiKey"] = std::string("sk-123");
    ring->Append(std::move(e));
  }
  auto server = gw::Server::New(gw::NewAppHost(*booted.app));
  server->WithURLAuth(AdminToken());
  server->SetLogProvider(ring);
  // Port 0 lets the system choose a free port, which is read back once the server is ready.
  server->SetAddr("127.0.0.1:0");
  auto [ctx, cancel] = wc::WithCancel(nullptr);
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return server->Run(ctx); });
  ASSERT_TRUE(server->ReadyChan().WaitFor(std::chrono::seconds(10)));
  const int port = gw::testing::PortOf(server->Addr());

  // The level is asked for in capitals to show that case is ignored.
  auto errors = gw::testing::Request(port, "GET", "/logs?token=a&level=ERROR");
  EXPECT_EQ(errors.status, 200);
  EXPECT_EQ(
      errors.body,
      "[{\"ts\":\"2024-05-01T10:00:00Z\",\"level\":\"error\",\"caller\":\"pkg/agent/turn.cpp:100\",\"msg\":\"m100\"},"
      "{\"ts\":\"2024-05-01T10:00:00Z\",\"level\":\"error\",\"caller\":\"pkg/agent/turn.cpp:200\",\"msg\":\"m200\"},"
      "{\"ts\":\"2024-05-01T10:00:00Z\",\"level\":\"error\",\"caller\":\"pkg/agent/turn.cpp:300\",\"msg\":\"m300\","
      "\"fields\":{\"apiKey\":\"[REDACTED]\"}}]\n");
  // The caller filter matches 29 and 290 to 299; the limit keeps the newest two, 298 and 299. The
  // characters checked after each message prove their order and that the list ends there.
  auto newest = gw::testing::Request(port, "GET", "/logs?token=a&caller=turn.cpp:29&limit=2");
  EXPECT_EQ(newest.status, 200);
  EXPECT_NE(newest.body.find("\"msg\":\"m298\"},{"), std::string::npos) << newest.body;
  EXPECT_NE(newest.body.find("\"msg\":\"m299\"}]"), std::string::npos) << newest.body;
  // With no match QueryLogs returns nullopt, which the route answers as null and not as an empty
  // list.
  EXPECT_EQ(gw::testing::Request(port, "GET", "/logs?token=a&level=debug").body, "null\n");
  EXPECT_EQ(gw::testing::Request(port, "GET", "/logs").status, 403);
  // The server's thread uses locals of this test by reference, so it is stopped and waited for
  // before they go away.
  cancel();
  run.wait();
}

}  // namespace
}  // namespace quillnest::logging
