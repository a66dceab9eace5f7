#include "pkg/actor/glassinteract/glassinteract.h"

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/bootstrap_http.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/user.h"
#include "pkg/domain/gen/voice.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"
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
namespace gw = wendrel::gateway;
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

// The services the speech road calls: recognition answers `text` (or fails
// with `voice_error`), the workspace names the coordinator, and the
// coordinator records what it was handed (refusing an empty text).
struct Fakes {
  std::mutex mu;
  std::string text = "你好";
  std::string voice_error;
  std::string nickname = " 小蓝 ";
  std::vector<domain::VoiceRecognizeReq> recognized;
  std::vector<domain::GlassTranscript> ingested;
};

constexpr std::string_view kCoordinatorID = "fedcba9876543210fedcba9876543210";

zb::Status SpawnSpeechServices(const wa::ContextPtr& ctx, std::shared_ptr<Fakes> fakes) {
  auto spawn = [&](std::string name, std::optional<std::string_view> id,
                   std::function<zb::Status(const wa::ContextPtr&)> start) -> zb::Status {
    wa::Props props([name, start] {
      auto a = std::make_shared<wt::ScriptedActor>(name, std::make_shared<wt::Journal>());
      a->on_start = start;
      return a;
    });
    if (id) props = props.WithID(*wendrel::id::Parse(*id));
    if (auto made = ctx->Spawn(props, name); !made) return zb::Fail(made.error());
    return {};
  };
  const wa::RegisterOptions pub{wa::WithVisibility(wa::kVisibilityPublic)};
  if (zb::Status st = spawn("voice", std::nullopt, [fakes, pub](const wa::ContextPtr& c) -> zb::Status {
        if (zb::Status st = c->Register(
                "voice.recognize",
                [fakes](const wa::PureContextPtr&, domain::VoiceRecognizeReq req) -> zb::Result<domain::VoiceRecognizeResp> {
                  std::lock_guard lk(fakes->mu);
                  fakes->recognized.push_back(req);
                  if (!fakes->voice_error.empty()) return zb::Fail(fakes->voice_error);
                  return domain::VoiceRecognizeResp{fakes->text};
                },
                pub);
            !st) {
          return st;
        }
        return c->RegisterDomain("voice").Expose();
      });
      !st) {
    return st;
  }
  if (zb::Status st = spawn("workspace", std::nullopt, [fakes, pub](const wa::ContextPtr& c) -> zb::Status {
        auto answer = [fakes](const wa::PureContextPtr&) -> zb::Result<domain::WorkspaceCoordinatorLookupResp> {
          std::lock_guard lk(fakes->mu);
          return domain::WorkspaceCoordinatorLookupResp{true, fakes->nickname, std::string(kCoordinatorID)};
        };
        for (std::string_view call : {"workspace.coordinator_peek", "workspace.coordinator_lookup"}) {
          if (zb::Status st = c->Register(call, answer, pub); !st) return st;
        }
        return c->RegisterDomain("workspace").Expose();
      });
      !st) {
    return st;
  }
  return spawn("coordinator", kCoordinatorID, [fakes, pub](const wa::ContextPtr& c) -> zb::Status {
    return c->Register(
        "coordinator_ingest_glass_transcript",
        [fakes](const wa::PureContextPtr&, domain::GlassTranscript t) -> zb::Status {
          std::lock_guard lk(fakes->mu);
          fakes->ingested.push_back(t);
          if (t.Text.empty()) return zb::Fail(std::string("coordinator: empty transcript"));
          return {};
        },
        pub);
  });
}

// A container whose root spawns the glasses link on the test's store and
// can subscribe to its events; the runtime runs on `clock`.
class Harness {
 public:
  Harness(const std::string& dir, std::shared_ptr<FakeClock> clock, std::string key = "") {
    Options o;
    o.opened = persist::NewFSPersist((fs::path(dir) / std::string(kStorePrefix)).string());
    o.key = std::move(key);
    o.jwt = jwt_ = std::make_shared<const auth::Manager>(
        auth::JWTConfig{.Secret = std::string(32, 's'), .Issuer = "quillnest", .ExpiryTime = 3600s,
                        .RefreshExpiry = 3600s},
        [clock] { return clock->Now(); });
    auto root = wendrel::app::WithRootActor([o, root_ctx = root_ctx_, fakes = fakes_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o, fakes](const wa::ContextPtr& ctx) -> zb::Status {
        if (zb::Status st = SpawnSpeechServices(ctx, fakes); !st) return st;
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kGlassID)).WithPlanner(), "glassinteract"); !made) {
          return zb::Fail(made.error());
        }
        return SpawnUsers(ctx);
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
  Fakes& fakes() { return *fakes_; }
  wendrel::app::App& app() { return *booted_->app; }
  const auth::Manager& jwt() const { return *jwt_; }
  Seen& seen() { return *seen_; }

 private:
  struct RootCtx {
    std::mutex mu;
    wa::ContextPtr ctx;
  };
  std::shared_ptr<RootCtx> root_ctx_ = std::make_shared<RootCtx>();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // The accounts service's sign-in: "root" is an administrator, "alice" a
  // user, both with the password "pw".
  static zb::Status SpawnUsers(const wa::ContextPtr& ctx) {
    wa::Props props([] {
      auto u = std::make_shared<wt::ScriptedActor>("user", std::make_shared<wt::Journal>());
      u->on_start = [](const wa::ContextPtr& c) -> zb::Status {
        if (zb::Status st = c->Register(
                "user.auth_login",
                [](const wa::PureContextPtr&, domain::AuthLoginReq req) -> zb::Result<domain::AuthLoginResp> {
                  if (req.Password != "pw" || (req.Username != "root" && req.Username != "alice")) {
                    return zb::Fail(std::string("user: invalid credentials"));
                  }
                  domain::AuthLoginResp out;
                  out.Token = "t";
                  out.Account.Username = req.Username;
                  out.Account.Roles = {req.Username == "root" ? "admin" : "user"};
                  return out;
                },
                {wa::WithVisibility(wa::kVisibilityPublic)});
            !st) {
          return st;
        }
        return c->RegisterDomain("user").Expose();
      };
      return u;
    });
    if (auto made = ctx->Spawn(props, "user"); !made) return zb::Fail(made.error());
    return {};
  }

  std::shared_ptr<const auth::Manager> jwt_;
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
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

// Only a session that can go offline arms the connection check: none
// without a document or for a stored offline session, one for a stored
// online session. The runtime arms no timer of its own on this clock.
TEST_F(GlassInteractTest, OnlyASessionThatCanGoOfflineArmsTheConnectionCheck) {
  const struct {
    const char* name;
    std::string doc;  // empty: no document
    bool active;
    std::size_t timers;
  } cases[] = {
      {"no document", "", false, 0},
      {"stored offline", StoredSession("offline", 3), false, 0},
      {"stored online", StoredSession("online", 5), true, 1},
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


domain::GlassBootstrapReq Boot(std::string key, std::string user = "", std::string password = "",
                               std::string device = "") {
  domain::GlassBootstrapReq req;
  req.Key = std::move(key);
  req.Username = std::move(user);
  req.Password = std::move(password);
  req.DeviceID = std::move(device);
  return req;
}

TEST_F(GlassInteractTest, TheRightKeyGivesASessionIdAndA300sGlassesToken) {
  Harness h(dir_.path(), clock_, "k3y");
  auto [resp, err] = h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("k3y"), "anonymous");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(std::regex_match(resp.SessionID, std::regex("gs_[0-9a-f]{16}"))) << resp.SessionID;
  EXPECT_EQ(resp.DeviceID, "unknown");
  EXPECT_EQ(resp.Kind, "glass");
  EXPECT_EQ(resp.Scope, "glass");
  EXPECT_EQ(resp.ExpiresAt, "2027-01-15T08:05:00Z");
  zb::Result<auth::GlassClaims> claims = h.jwt().VerifyGlass(resp.Token);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->SessionID, resp.SessionID);
  EXPECT_EQ(claims->Registered.Subject, resp.SessionID);
  EXPECT_EQ(claims->DeviceID, "unknown");
  clock_->Advance(301s);
  EXPECT_FALSE(h.jwt().VerifyGlass(resp.Token));  // past its 300 s
}

TEST_F(GlassInteractTest, CredentialsAreDecidedByTheAdministratorCheckAndTheKeyOtherwise) {
  const struct {
    std::string configured;
    domain::GlassBootstrapReq req;
    std::string want;  // the error, or "" for success
  } cases[] = {
      {"k3y", Boot("wrong"), "glass_interact.bootstrap: invalid key"},
      {"k3y", Boot(""), "glass_interact.bootstrap: invalid key"},
      {"k3y", Boot("k3", "", ""), "glass_interact.bootstrap: invalid key"},
      {"k3y", Boot("wrong", "root", "pw"), ""},  // the key is not looked at
      {"k3y", Boot("k3y", "alice", "pw"), "glass_interact.bootstrap: admin role required"},
      {"", Boot("", "root", "pw"), ""},
      {"", Boot("", "",
                ""),
       "glass_interact.bootstrap: no credentials provided and no bootstrap key configured (set QUILLNEST_GLASS_KEY "
       "or supply Username/Password)"},
  };
  for (const auto& c : cases) {
    Harness h(dir_.path(), clock_, c.configured);
    EXPECT_EQ((h.Call<domain::GlassBootstrapResp>(kCallBootstrap, c.req, "anonymous").second), c.want)
        << c.req.Key << " " << c.req.Username;
  }
  Harness h(dir_.path(), clock_, "");
  const std::string wrong =
      h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("", "root", "nope"), "anonymous").second;
  EXPECT_TRUE(wrong.starts_with("glass_interact.bootstrap: auth failed: ")) << wrong;
  EXPECT_NE(wrong.find("invalid credentials"), std::string::npos) << wrong;
}

TEST_F(GlassInteractTest, TwoBootstrapsGiveTwoIdsAndLeaveTheActiveSessionAlone) {
  Harness h(dir_.path(), clock_, "k3y");
  ASSERT_EQ(h.Claim("gs_a").second, "");
  const auto a = h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("k3y", "", "", "dev"), "anonymous").first;
  const auto b = h.Call<domain::GlassBootstrapResp>(kCallBootstrap, Boot("k3y", "", "", "dev"), "anonymous").first;
  EXPECT_NE(a.SessionID, b.SessionID);
  EXPECT_EQ(a.DeviceID, "dev");
  const domain::GlassGetStateResp st = h.State();
  EXPECT_EQ(st.Session->SessionID, "gs_a");
  EXPECT_EQ(st.Session->Generation, 1);
}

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


// The glasses' session "gs_a" claimed, then an utterance of `chunks`
// chunks of 1280 bytes (40 ms each) sent and ended.
struct Spoken {
  std::string start_err, end_err;
  domain::GlassSpeechAck ack;
};
Spoken Speak(Harness& h, std::int64_t generation, int chunks, std::string_view utterance = "u1") {
  Spoken out;
  domain::GlassSpeechStartReq start;
  start.SessionID = "gs_a";
  start.Generation = generation;
  start.UtteranceID = std::string(utterance);
  out.start_err = h.Call<domain::GlassSpeechStartResp>(kCallSpeechStart, start, "glass", "gs_a").second;
  for (int i = 0; i < chunks; ++i) {
    domain::GlassSpeechChunkReq c;
    c.SessionID = "gs_a";
    c.Generation = generation;
    c.UtteranceID = std::string(utterance);
    c.Sequence = i;
    c.Pcm = zs::Bytes(std::string(1280, static_cast<char>('a' + i)));
    EXPECT_EQ((h.Call<domain::GlassSpeechAck>(kCallSpeechChunk, c, "glass", "gs_a").second), "");
  }
  domain::GlassSpeechEndReq end;
  end.SessionID = "gs_a";
  end.Generation = generation;
  end.UtteranceID = std::string(utterance);
  auto [resp, err] = h.Call<domain::GlassSpeechEndResp>(kCallSpeechEnd, end, "glass", "gs_a");
  out.end_err = err;
  out.ack = resp.Ack;
  return out;
}

TEST_F(GlassInteractTest, AnUtteranceIsRecognisedPublishedAndHandedToTheCoordinator) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventTranscript);
  ASSERT_EQ(h.Claim("gs_a", "frame-1").second, "");
  const Spoken s = Speak(h, 1, 3);
  ASSERT_EQ(s.start_err, "");
  ASSERT_EQ(s.end_err, "");
  EXPECT_TRUE(s.ack.Accepted);
  EXPECT_EQ(s.ack.HighestContiguousSeq, 2);
  {
    std::lock_guard lk(h.fakes().mu);
    ASSERT_EQ(h.fakes().recognized.size(), 1u);
    const domain::VoiceRecognizeReq& r = h.fakes().recognized[0];
    EXPECT_EQ(r.Audio.AudioType, 2);
    EXPECT_EQ(r.Audio.Data.str(), std::string(1280, 'a') + std::string(1280, 'b') + std::string(1280, 'c'));
    EXPECT_EQ(r.Hotwords, (std::vector<std::string>{"小蓝", "@小蓝", "小蓝助手"}));
    ASSERT_EQ(h.fakes().ingested.size(), 1u);
    EXPECT_EQ(h.fakes().ingested[0].Text, "你好");
    EXPECT_EQ(h.fakes().ingested[0].DeviceID, "frame-1");
  }
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventTranscript).size() == 1; }));
  const auto ev = As<domain::GlassTranscriptEvent>(h.seen().Of(kEventTranscript)[0].Payload);
  EXPECT_EQ(ev.Transcript.Text, "你好");
  EXPECT_EQ(ev.Transcript.DeviceID, "frame-1");
  EXPECT_EQ(ev.Transcript.UtteranceID, "u1");
  const auto latest =
      h.Call<domain::GlassTranscriptLatestResp>(kCallTranscriptLatest, domain::GlassTranscriptLatestReq{}, "admin");
  ASSERT_TRUE(latest.first.Transcript) << latest.second;
  EXPECT_EQ(latest.first.Transcript->Text, "你好");
  // A second end recognises nothing again.
  domain::GlassSpeechEndReq end{"gs_a", 1, "u1"};
  EXPECT_TRUE((h.Call<domain::GlassSpeechEndResp>(kCallSpeechEnd, end, "glass", "gs_a").first.Ack.Accepted));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().recognized.size(), 1u);
}

TEST_F(GlassInteractTest, AFailedRecognitionIsPublishedButNotHandedOver) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventTranscript);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().voice_error = "voice: provider down";
  }
  ASSERT_EQ(h.Claim("gs_a").second, "");
  const Spoken s = Speak(h, 1, 2);
  ASSERT_EQ(s.end_err, "");
  EXPECT_TRUE(s.ack.Accepted);
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventTranscript).size() == 1; }));
  const auto ev = As<domain::GlassTranscriptEvent>(h.seen().Of(kEventTranscript)[0].Payload);
  EXPECT_TRUE(ev.Transcript.Error.starts_with("voice.recognize: ")) << ev.Transcript.Error;
  EXPECT_TRUE(ev.Transcript.Text.empty());
  std::lock_guard lk(h.fakes().mu);
  EXPECT_TRUE(h.fakes().ingested.empty());
}

TEST_F(GlassInteractTest, AnEmptyRecognitionStillGivesATranscriptAndTheRefusalIsOnlyLogged) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventTranscript);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().text = "";
  }
  ASSERT_EQ(h.Claim("gs_a").second, "");
  const Spoken s = Speak(h, 1, 1);
  ASSERT_EQ(s.end_err, "");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventTranscript).size() == 1; }));
  EXPECT_TRUE(As<domain::GlassTranscriptEvent>(h.seen().Of(kEventTranscript)[0].Payload).Transcript.Error.empty());
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().ingested.size(), 1u);  // tried, and refused by the coordinator
}

TEST_F(GlassInteractTest, SpeechMustComeFromTheLiveSessionAndGeneration) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  clock_->Advance(30s);  // offline; the next claim starts generation 2
  ASSERT_TRUE(wt::Eventually([&] { return !h.State().Session->Online; }));
  ASSERT_EQ(h.Claim("gs_a").second, "");
  domain::GlassSpeechStartReq start;
  start.SessionID = "gs_a";
  start.Generation = 1;
  start.UtteranceID = "u1";
  const struct {
    std::string role, subject;
    std::int64_t gen;
    std::int32_t rate;
    std::string want;
  } cases[] = {
      {"admin", "gs_a", 2, 0,
       "glass_interact.speech_start: requires a glass-authenticated /ws session (role=glass)"},
      {"glass", "gs_b", 2, 0, "glass_interact.speech_start: token subject does not match session id"},
      {"glass", "gs_a", 1, 0,
       "glass_interact.speech_start: stale frame: active session/generation mismatch (session=gs_a gen=2)"},
      {"glass", "gs_a", 2, 8000, "glass_interact.speech_start: sample rate 8000 is not supported (fixed MVP: 16000)"},
      {"glass", "gs_a", 2, 0, ""},
  };
  for (const auto& c : cases) {
    start.Generation = c.gen;
    start.SampleRate = c.rate;
    EXPECT_EQ((h.Call<domain::GlassSpeechStartResp>(kCallSpeechStart, start, c.role, c.subject).second), c.want);
  }
}

}  // namespace
}  // namespace quillnest::glassinteract
