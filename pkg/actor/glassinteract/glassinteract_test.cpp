#include "pkg/actor/glassinteract/glassinteract.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::glassinteract {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;
using wendrel::concurrency::testing::FakeClock;

constexpr std::string_view kGlassID = "0123456789abcdef0123456789abcdef";

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// The events of one kind the root has seen, in order.
struct Seen {
  std::mutex mu;
  std::vector<wa::EventEnvelope> events;
  std::vector<wa::EventEnvelope> Of(std::string_view kind) {
    std::lock_guard lk(mu);
    std::vector<wa::EventEnvelope> out;
    for (const auto& e : events) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
};

// A container whose root spawns the glasses link on the test's store and
// can subscribe to its events; the runtime runs on `clock`.
class Harness {
 public:
  Harness(const std::string& dir, std::shared_ptr<FakeClock> clock) {
    Options o;
    o.opened = persist::NewFSPersist((fs::path(dir) / std::string(kStorePrefix)).string());
    o.key = "";
    auto root = wendrel::app::WithRootActor([o, root_ctx = root_ctx_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kGlassID)), "glassinteract"); !made) {
          return zb::Fail(made.error());
        }
        return {};
      };
      r->on_start = [root_ctx](const wa::ContextPtr& ctx) -> zb::Status {
        std::lock_guard lk(root_ctx->mu);
        root_ctx->ctx = ctx;
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, wendrel::app::WithClock(clock)});
    glass_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(glass_ != nullptr);
  }

  // Subscribes the root to `kind`; its events land in `seen`.
  void Subscribe(std::string_view kind) {
    std::lock_guard lk(root_ctx_->mu);
    auto sub = root_ctx_->ctx->SubscribeEventKind(kind, [seen = seen_](const wa::EventEnvelope& e) {
      std::lock_guard l(seen->mu);
      seen->events.push_back(e);
    });
    ASSERT_TRUE(sub) << sub.error().Text();
  }

  // A call as the glasses' gateway session for `subject` (or another role).
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "glass",
                                 std::string_view subject = "") {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), std::string(subject)}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, glass_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  std::pair<domain::GlassSessionClaimResp, std::string> Claim(const std::string& id, const std::string& device = "dev") {
    domain::GlassSessionClaimReq req;
    req.SessionID = id;
    req.DeviceID = device;
    return Call<domain::GlassSessionClaimResp>(kCallSessionClaim, req, "glass", id);
  }
  domain::GlassGetStateResp State() {
    return Call<domain::GlassGetStateResp>(kCallSessionGetState, domain::GlassGetStateReq{}, "admin").first;
  }
  void Stop() { booted_.reset(); }
  Seen& seen() { return *seen_; }

 private:
  struct RootCtx {
    std::mutex mu;
    wa::ContextPtr ctx;
  };
  std::shared_ptr<RootCtx> root_ctx_ = std::make_shared<RootCtx>();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr glass_;
};

class GlassInteractTest : public ::testing::Test {
 protected:
  fs::path DocPath() const {
    return fs::path(dir_.path()) / std::string(kStorePrefix) / (std::string(kGlassID) + ".json");
  }
  void WriteDoc(const std::string& text) {
    fs::create_directories(DocPath().parent_path());
    std::ofstream(DocPath()) << text;
  }
  std::string ReadDoc() const {
    std::ifstream in(DocPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string StoredSession(std::string_view status, int generation) {
    return fmt::format(
        R"({{"Active":{{"SessionId":"gs_stored","DeviceId":"dev","Generation":{},"Status":"{}",)"
        R"("LastSeen":"2020-01-01T00:00:00Z","OfflineAt":"0001-01-01T00:00:00Z","LastFrame":{{}},"HasLastFrame":false}},)"
        R"("GenCounter":{},"Inbox":{{"Events":[],"Counter":4}}}})",
        generation, status, generation);
  }
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(zb::Time::Unix(1'800'000'000));
};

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

TEST_F(GlassInteractTest, AClaimGoesOnlineThenReconnectsWithTheSameGeneration) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventOnline);
  h.Subscribe(kEventReconnected);
  auto [first, err] = h.Claim("gs_a", "dev1");
  ASSERT_EQ(err, "");
  EXPECT_EQ(first.Generation, 1);
  EXPECT_TRUE(first.Online);
  EXPECT_TRUE(first.LastFrame.has_value());
  clock_->Advance(20s);
  auto [again, err2] = h.Claim("gs_a", "dev2");
  ASSERT_EQ(err2, "");
  EXPECT_TRUE(again.Reconnected);
  EXPECT_EQ(again.Generation, 1);
  EXPECT_EQ(again.DeviceID, "dev2");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventReconnected).size() == 1; }));
  const auto ev = As<domain::GlassLifecycleEvent>(h.seen().Of(kEventReconnected)[0].Payload);
  EXPECT_EQ(ev.Kind, "reconnected");
  EXPECT_EQ(ev.Generation, 1);
  EXPECT_EQ(ev.Timestamp, "2027-01-15T08:00:20Z");
  EXPECT_EQ(h.seen().Of(kEventOnline).size(), 1u);
  const domain::GlassGetStateResp st = h.State();
  EXPECT_TRUE(st.Active);
  EXPECT_EQ(st.Session->DeviceID, "dev2");
}

TEST_F(GlassInteractTest, AClaimNeedsTheGlassRoleAndItsOwnSessionAsSubject) {
  Harness h(dir_.path(), clock_);
  domain::GlassSessionClaimReq req;
  req.SessionID = "gs_a";
  const struct {
    std::string role, subject, want;
  } cases[] = {
      {"admin", "gs_a",
       "glass_interact.session_claim: requires a glass-authenticated /ws session (role=glass)"},
      {"glass", "gs_b", "glass_interact.session_claim: token subject does not match session id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((h.Call<domain::GlassSessionClaimResp>(kCallSessionClaim, req, c.role, c.subject).second), c.want);
  }
  EXPECT_FALSE(h.State().Active);
}

TEST_F(GlassInteractTest, AnUnclaimedSessionGoesOffline30sLater) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventOffline);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  clock_->Advance(29s);
  EXPECT_TRUE(h.State().Session->Online);
  clock_->Advance(1s);
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventOffline).size() == 1; }));
  const auto ev = As<domain::GlassLifecycleEvent>(h.seen().Of(kEventOffline)[0].Payload);
  EXPECT_EQ(ev.Reason, "reconnect grace elapsed");
  EXPECT_EQ(ev.Generation, 1);
  EXPECT_FALSE(h.State().Session->Online);
  EXPECT_EQ(h.Claim("gs_a").first.Generation, 2);
}

TEST_F(GlassInteractTest, AStoredOnlineSessionIsActiveAgainAndGoesOfflineUnlessClaimed) {
  WriteDoc(StoredSession("online", 5));
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventOffline);
  domain::GlassGetStateResp st = h.State();
  EXPECT_TRUE(st.Active);
  EXPECT_TRUE(st.Session->Online);
  EXPECT_EQ(st.Session->Generation, 5);
  EXPECT_EQ(st.Session->LastSeen, "2027-01-15T08:00:00Z");  // the moment of loading
  clock_->Advance(30s);
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventOffline).size() == 1; }));
  EXPECT_FALSE(h.State().Session->Online);
}

TEST_F(GlassInteractTest, AStoredOfflineSessionIsDroppedButItsCounterContinues) {
  WriteDoc(StoredSession("offline", 9));
  Harness h(dir_.path(), clock_);
  EXPECT_FALSE(h.State().Active);
  EXPECT_EQ(h.Claim("gs_new").first.Generation, 10);
  const std::string doc = ReadDoc();
  EXPECT_NE(doc.find(R"("Counter":4)"), std::string::npos) << doc;  // the stored inbox is kept
}

TEST_F(GlassInteractTest, AnUnreadableDocumentIsKeptAsideBeforeTheFirstClaimWrites) {
  WriteDoc("{not json");
  {
    Harness h(dir_.path(), clock_);
    EXPECT_FALSE(h.State().Active);
    h.Stop();  // stopping writes nothing
  }
  EXPECT_EQ(ReadDoc().find("GenCounter"), std::string::npos);  // stopping wrote no fresh state
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  EXPECT_NE(ReadDoc().find("gs_a"), std::string::npos);
  int kept = 0;  // the unreadable bytes are still beside the new document
  for (const auto& e : fs::directory_iterator(DocPath().parent_path())) {
    if (e.path() == DocPath()) continue;
    std::ifstream in(e.path());
    if (std::string(std::istreambuf_iterator<char>(in), {}) == "{not json") ++kept;
  }
  EXPECT_GE(kept, 1);
}

TEST_F(GlassInteractTest, TheHudIsPublishedOnlyToPresentSubscribers) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");  // online, with nobody listening
  clock_->Advance(30s);                   // offline, with nobody listening
  ASSERT_TRUE(wt::Eventually([&] { return !h.State().Session->Online; }));
  h.Subscribe(kEventHudUpdate);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventHudUpdate).size() == 1; }));
  const auto hud = As<domain::GlassHudStatus>(h.seen().Of(kEventHudUpdate)[0].Payload);
  EXPECT_EQ(hud.Connection, "online");
  EXPECT_EQ(hud.Timestamp, "2027-01-15T08:00:30Z");
  ASSERT_EQ(h.Claim("gs_a").second, "");  // still online: no change, no event
  EXPECT_EQ(h.seen().Of(kEventHudUpdate).size(), 1u);
}

}  // namespace
}  // namespace quillnest::glassinteract
