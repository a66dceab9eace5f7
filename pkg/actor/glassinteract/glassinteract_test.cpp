// The glasses link in a real container beside stand-ins of the services it
// calls: the first start and its stop, the timers a start arms, a stored
// document that cannot be read, the status line's publication and the
// bootstrap over plain HTTP. Each wing's calls are tested beside the wing.
#include "pkg/actor/glassinteract/testing/glass_fixture.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/bootstrap_http.h"
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/persist/document/testing/unreadable.h"

namespace quillnest::glassinteract {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;
using testing::As;
using testing::GlassInteractTest;
using testing::Harness;

TEST_F(GlassInteractTest, AFirstStartHasNoSessionAndStopWritesTheEmptyState) {
  {
    Harness h(dir_.path(), clock_);
    const domain::GlassGetStateResp st = h.State();
    EXPECT_FALSE(st.Active);
    ASSERT_TRUE(st.Session);
    EXPECT_TRUE(st.Session->SessionID.empty());
    EXPECT_EQ(st.Session->Generation, 0);
    EXPECT_FALSE(st.Session->Online);
    h.Stop();
  }
  const std::string doc = ReadDoc();
  EXPECT_NE(doc.find(R"("GenCounter":0)"), std::string::npos) << doc;
  EXPECT_EQ(doc.find(R"("Active")"), std::string::npos) << doc;
}

// Only a session that can go offline arms the connection check: none
// without a document or for a stored offline session, one for a stored
// online session. The updater, the idle refresh and the agent poll are
// armed at every start. The runtime arms no timer of its own on this clock.
TEST_F(GlassInteractTest, OnlyASessionThatCanGoOfflineArmsTheConnectionCheck) {
  const struct {
    const char* name;
    std::string doc;  // empty: no document
    bool active;
    std::size_t timers;
  } cases[] = {
      {"no document", "", false, 3},
      {"stored offline", StoredSession("offline", 3), false, 3},
      {"stored online", StoredSession("online", 5), true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DocPath().parent_path());
    if (!c.doc.empty()) WriteDoc(c.doc);
    Harness h(dir_.path(), clock_);
    EXPECT_EQ(h.State().Active, c.active);
    EXPECT_EQ(clock_->PendingTimers(), c.timers);
  }
}

// Durable state that cannot be read keeps the service up failed: its calls
// (a claim included) answer the cause naming the file, and neither the
// claim nor the stop writes over it.
TEST_F(GlassInteractTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  persist::document::testing::ForEachUnreadable("glassinteract", DocPath().string(), [&](const std::string& cause) {
    Harness h(dir_.path(), clock_);
    persist::document::testing::ExpectCause(h.Claim("gs_a").second, cause, "claim");
    h.Stop();
  });
}

TEST_F(GlassInteractTest, TheHudIsPublishedOnlyToPresentSubscribers) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");  // online, with nobody listening
  // The claim's inbox pass has read the coordinator's status.
  ASSERT_TRUE(wt::Eventually([&] { return h.Debug().Hud->AgentName == "Coord"; }));
  clock_->Advance(30s);  // offline, with nobody listening
  // Clearing the inbox comes after the offline status was published.
  ASSERT_TRUE(wt::Eventually([&] { return h.HasTimeline("event_inbox_cleared", "session offline"); }));
  h.Subscribe(kEventHudUpdate);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventHudUpdate).size() == 1; }));
  const auto hud = As<domain::GlassHudStatus>(h.seen().Of(kEventHudUpdate)[0].Payload);
  EXPECT_EQ(hud.Connection, "online");
  EXPECT_EQ(hud.Timestamp, "2027-01-15T08:00:30Z");
  ASSERT_EQ(h.Claim("gs_a").second, "");  // still online: no change, no event
  EXPECT_EQ(h.seen().Of(kEventHudUpdate).size(), 1u);
}

namespace gw = wendrel::gateway;

// One request through the HTTP route, answered when the call ends.
gw::HttpResponse Post(Harness& h, std::string method, std::string body) {
  gw::HttpRequest req;
  req.method = std::move(method);
  req.path = std::string(kRouteBootstrap);
  req.body = std::move(body);
  req.ctx = wendrel::concurrency::Background();
  auto got = std::make_shared<std::optional<gw::HttpResponse>>();
  auto mu = std::make_shared<std::mutex>();
  BootstrapHandler(h.app())(req, [got, mu](gw::HttpResponse r) {
    std::lock_guard lk(*mu);
    *got = std::move(r);
  });
  EXPECT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(*mu);
    return got->has_value();
  }));
  std::lock_guard lk(*mu);
  return got->value_or(gw::HttpResponse{});
}

TEST_F(GlassInteractTest, TheHttpRouteAnswersWithFixedStatusesAndMessages) {
  Harness keyed(dir_.path(), clock_, "k3y");
  const std::string big = R"({"Key":")" + std::string(kBootstrapBodyLimit - 9, 'x') + R"("})";
  ASSERT_EQ(big.size(), kBootstrapBodyLimit + 1);
  const struct {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 405, "method not allowed"},
      {"POST", big, 413, "request body too large"},
      {"POST", "not json", 400, "invalid request body"},
      {"POST", R"({"Key":"wrong"})", 401, "invalid bootstrap key"},
      {"POST", R"({"Username":"alice","Password":"pw"})", 502, "bootstrap failed"},
  };
  for (const auto& c : cases) {
    const gw::HttpResponse r = Post(keyed, c.method, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n");
    if (c.status == 405) {
      EXPECT_EQ(r.headers.Get("Allow"), "POST");
    }
  }
  const gw::HttpResponse ok = Post(keyed, "POST", R"({"Key":"k3y","DeviceId":"g1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  domain::GlassBootstrapResp resp;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(ok.body, resp)) << ok.body;
  EXPECT_EQ(resp.DeviceID, "g1");
  EXPECT_TRUE(keyed.jwt().VerifyGlass(resp.Token));
  keyed.Stop();
  Harness unkeyed(dir_.path(), clock_, "");
  const gw::HttpResponse off = Post(unkeyed, "POST", "{}");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.body, "{\"error\":\"bootstrap not configured\"}\n");
}

}  // namespace
}  // namespace quillnest::glassinteract
