#include "pkg/actor/glassinteract/glassinteract.h"

#include <atomic>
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
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/glass_debug.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/user.h"
#include "pkg/domain/gen/voice.h"
#include "pkg/persist/document/testing/unreadable.h"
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
  // The workspace's agent list, the coordinator's run state and the inbox
  // events it was handed.
  std::vector<domain::AgentListItem> agents;
  std::string coordinator_state = "idle";
  int statuses = 0;  // status answers given
  std::vector<domain::GlassEventDeliverReq> delivered;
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
  if (zb::Status st = spawn("voice", std::nullopt,
                            [fakes, pub](const wa::ContextPtr& c) -> zb::Status {
                              if (zb::Status st = c->Register(
                                      "voice.recognize",
                                      [fakes](const wa::PureContextPtr&,
                                              domain::VoiceRecognizeReq req) -> zb::Result<domain::VoiceRecognizeResp> {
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
  if (zb::Status st = spawn(
          "workspace", std::nullopt,
          [fakes, pub](const wa::ContextPtr& c) -> zb::Status {
            auto answer = [fakes](const wa::PureContextPtr&) -> zb::Result<domain::WorkspaceCoordinatorLookupResp> {
              std::lock_guard lk(fakes->mu);
              return domain::WorkspaceCoordinatorLookupResp{true, fakes->nickname, std::string(kCoordinatorID)};
            };
            for (std::string_view call : {"workspace.coordinator_peek", "workspace.coordinator_lookup"}) {
              if (zb::Status st = c->Register(call, answer, pub); !st) return st;
            }
            if (zb::Status st = c->Register(
                    "workspace.agent_list_state",
                    [fakes](const wa::PureContextPtr&) -> zb::Result<domain::WorkspaceAgentListState> {
                      std::lock_guard lk(fakes->mu);
                      domain::WorkspaceAgentListState out;
                      out.Version = 1;
                      out.Full = true;
                      out.Items = fakes->agents;
                      return out;
                    },
                    pub);
                !st) {
              return st;
            }
            return c->RegisterDomain("workspace").Expose();
          });
      !st) {
    return st;
  }
  return spawn("coordinator", kCoordinatorID, [fakes, pub](const wa::ContextPtr& c) -> zb::Status {
    if (zb::Status st = c->Register(
            "agent_status",
            [fakes](const wa::PureContextPtr&) -> zb::Result<domain::AgentStatusResp> {
              std::lock_guard lk(fakes->mu);
              domain::AgentStatusResp out;
              out.State = fakes->coordinator_state;
              out.DisplayName = "Coord";
              ++fakes->statuses;
              return out;
            },
            pub);
        !st) {
      return st;
    }
    if (zb::Status st = c->Register(
            "coordinator_ingest_glass_event",
            [fakes](const wa::PureContextPtr&,
                    domain::GlassEventDeliverReq req) -> zb::Result<domain::GlassEventDeliverResp> {
              std::lock_guard lk(fakes->mu);
              fakes->delivered.push_back(req);
              return domain::GlassEventDeliverResp{req.EventID, true};
            },
            pub);
        !st) {
      return st;
    }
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

// The file store of `dir`, whose saves fail while `failing` is set. The
// actor does not see a file store in it, so it keeps no journal and writes
// the whole document every time.
class FailingStore final : public persist::Persist {
 public:
  explicit FailingStore(const std::string& dir)
      : inner_(persist::NewFSPersist((fs::path(dir) / std::string(kStorePrefix)).string())) {}
  using Persist::Load;
  using Persist::Save;
  zb::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  zb::Status Load(std::string_view name, zarvo::transport::ValueRef target) override {
    return inner_->Load(name, target);
  }
  zb::Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    if (failing) return zb::Fail(std::string("write: no space left on device"));
    return inner_->Save(name, value);
  }
  std::atomic<bool> failing{false};

 private:
  std::shared_ptr<persist::Persist> inner_;
};

// A container whose root spawns the glasses link on the test's store (the
// file store of `dir` unless `store` is given) and can subscribe to its
// events; the runtime runs on `clock`.
class Harness {
 public:
  Harness(const std::string& dir, std::shared_ptr<FakeClock> clock, std::string key = "",
          std::shared_ptr<persist::Persist> store = nullptr) {
    Options o;
    o.opened = store ? std::move(store) : persist::NewFSPersist((fs::path(dir) / std::string(kStorePrefix)).string());
    o.key = std::move(key);
    o.journal_flushes = flushes_;
    o.jwt = jwt_ = std::make_shared<const auth::Manager>(
        auth::JWTConfig{
            .Secret = std::string(32, 's'), .Issuer = "quillnest", .ExpiryTime = 3600s, .RefreshExpiry = 3600s},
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
  // One updater pass through its call: the error text, empty on success.
  std::string UpdaterTick() {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), "system"}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, glass_, kCallUpdaterTick, zs::Any(), headers)
                                ->Final(wendrel::concurrency::Background());
    // A call without a result ends with the end of its stream.
    if (v || v.error().Is(zb::kEOF)) return "";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  std::pair<domain::GlassSessionClaimResp, std::string> Claim(const std::string& id,
                                                              const std::string& device = "dev") {
    domain::GlassSessionClaimReq req;
    req.SessionID = id;
    req.DeviceID = device;
    return Call<domain::GlassSessionClaimResp>(kCallSessionClaim, req, "glass", id);
  }
  domain::GlassDebugState Debug() {
    auto [resp, err] = Call<domain::GlassDebugResp>(kCallDebugState, domain::GlassDebugReq{}, "admin");
    EXPECT_EQ(err, "");
    return resp.State;
  }
  bool HasTimeline(std::string_view kind, std::string_view detail) {
    for (const auto& e : Debug().Timeline) {
      if (e.Kind == kind && e.Detail == detail) return true;
    }
    return false;
  }
  domain::GlassGetStateResp State() {
    return Call<domain::GlassGetStateResp>(kCallSessionGetState, domain::GlassGetStateReq{}, "admin").first;
  }
  void Stop() { booted_.reset(); }
  Fakes& fakes() { return *fakes_; }
  wendrel::app::App& app() { return *booted_->app; }
  const auth::Manager& jwt() const { return *jwt_; }
  Seen& seen() { return *seen_; }
  // The inbox journal's flushes to stable storage so far.
  std::uint64_t Flushes() const { return *flushes_; }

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
  inbox::FlushCounter flushes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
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
      {"admin", "gs_a", "glass_interact.session_claim: requires a glass-authenticated /ws session (role=glass)"},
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
      {"", Boot("", "", ""),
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
      {"admin", "gs_a", 2, 0, "glass_interact.speech_start: requires a glass-authenticated /ws session (role=glass)"},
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

// Agents, inbox, outputs, diagnostics and the simulator ------------------------

domain::AgentListItem ListedAgent(std::string id, std::string state, std::string name) {
  domain::AgentListItem it;
  it.ActorID = std::move(id);
  it.DisplayName = std::move(name);
  it.AgentKind = "worker";
  it.Runtime.emplace();
  it.Runtime->State = std::move(state);
  return it;
}

// The text of the frame's left column, or "" without one.
std::string LeftText(const domain::GlassRenderFrame& f) {
  return f.Scene && !f.Scene->Elements.empty() ? f.Scene->Elements[0].Text : std::string();
}

domain::GlassDebugSimulateResp Simulate(Harness& h, domain::GlassDebugSimulateReq req, std::string* err = nullptr) {
  auto [resp, e] = h.Call<domain::GlassDebugSimulateResp>(kCallDebugSimulate, req, "admin");
  if (err) *err = e;
  return resp;
}

std::pair<domain::GlassEventEnqueueResp, std::string> Enqueue(Harness& h, std::string priority, std::string key = "") {
  domain::GlassEventEnqueueReq req;
  req.Source = "agent";
  req.Kind = "agent.completed";
  req.Priority = std::move(priority);
  req.Payload = R"({"title":"t"})";
  req.DedupeKey = std::move(key);
  return h.Call<domain::GlassEventEnqueueResp>(kCallEventEnqueue, req, "system");
}

std::size_t Delivered(Harness& h) {
  std::lock_guard lk(h.fakes().mu);
  return h.fakes().delivered.size();
}

TEST_F(GlassInteractTest, ThePollRedrawsTheIdleFrameUntilAnExplicitRender) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventRender);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().agents = {ListedAgent("a1", "running", "builder")};
  }
  clock_->Advance(5s);
  ASSERT_TRUE(wt::Eventually([&] {
    return LeftText(h.Debug().CurrentFrame.value_or(domain::GlassRenderFrame{})).find("· builder") != std::string::npos;
  }));
  ASSERT_TRUE(wt::Eventually([&] { return !h.seen().Of(kEventRender).empty(); }));
  const auto idle = As<domain::GlassRenderEvent>(h.seen().Of(kEventRender).back().Payload);
  EXPECT_EQ(idle.SessionID, "");
  EXPECT_EQ(idle.Generation, 0);

  ASSERT_EQ(h.Claim("gs_a").second, "");
  domain::GlassRenderReq render;
  render.Frame.Text = "hello";
  auto [resp, err] = h.Call<domain::GlassRenderResp>(kCallRender, render, "agent");
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.SessionID, "gs_a");
  EXPECT_EQ(resp.Generation, 1);
  EXPECT_TRUE(resp.Applied);
  // Events arrive on their own: count from the explicit render's.
  ASSERT_TRUE(wt::Eventually([&] {
    const auto evs = h.seen().Of(kEventRender);
    return !evs.empty() && As<domain::GlassRenderEvent>(evs.back().Payload).SessionID == "gs_a";
  }));
  const std::size_t renders = h.seen().Of(kEventRender).size();
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().agents = {ListedAgent("a1", "idle", "builder")};
  }
  clock_->Advance(5s);
  ASSERT_TRUE(h.Claim("gs_a").second.empty());
  // The apply happened (the finished agent is in the idle frame drawn on
  // request) but published nothing and left the display alone.
  ASSERT_TRUE(wt::Eventually([&] {
    std::string e;
    domain::GlassDebugSimulateReq idle_req;
    idle_req.Command = "render_idle";
    Simulate(h, idle_req, &e);
    const domain::GlassRenderFrame f = h.Debug().CurrentFrame.value_or(domain::GlassRenderFrame{});
    return f.Scene && f.Scene->Elements.size() == 2 && f.Scene->Elements[1].Text.starts_with("[完成] builder");
  }));
  // Nothing was published between the explicit render and the first
  // simulated one (which makes the display idle again). The simulated
  // render's event arrives on its own, after the frame it drew.
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventRender).size() > renders; }));
  const auto evs = h.seen().Of(kEventRender);
  EXPECT_EQ(As<domain::GlassRenderEvent>(evs[renders].Payload).SessionID, "debug");
}

TEST_F(GlassInteractTest, AnEnqueuedEventReachesTheIdleCoordinatorAndIsCompleted) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventEnqueued);
  h.Subscribe(kEventDelivered);
  h.Subscribe(kEventCompleted);
  auto [offline, err0] = Enqueue(h, "high");
  ASSERT_EQ(err0, "");
  EXPECT_FALSE(offline.Accepted);
  EXPECT_EQ(offline.Reason, "glass is offline; event not queued");

  ASSERT_EQ(h.Claim("gs_a").second, "");
  auto [queued, err] = Enqueue(h, " high ", "a1:agent.completed");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(queued.Accepted);
  EXPECT_EQ(queued.EventID, "ge_1");
  // The enqueue's own pass delivers it to the idle coordinator.
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  {
    std::lock_guard lk(h.fakes().mu);
    EXPECT_EQ(h.fakes().delivered[0].Priority, "high");
    EXPECT_EQ(h.fakes().delivered[0].Deliveries, 1);
  }
  ASSERT_TRUE(wt::Eventually([&] {
    return h.Call<domain::GlassInboxResp>(kCallInboxState, domain::GlassInboxReq{}, "system").first.Snapshot.InFlight ==
           1;
  }));
  // The same key while it is live answers the same id.
  EXPECT_EQ(Enqueue(h, "low", "a1:agent.completed").first.EventID, "ge_1");

  domain::GlassEventCompleteReq done;
  done.EventID = "ge_1";
  done.Outcome = "handled";
  auto [completed, err3] = h.Call<domain::GlassEventCompleteResp>(kCallEventComplete, done, "agent");
  ASSERT_EQ(err3, "");
  EXPECT_EQ(completed.State, "completed");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventCompleted).size() == 1; }));
  // Each kind comes through a subscription of its own, so the completion
  // may be seen before the delivery that came first; the debug state below
  // shows there was only one.
  EXPECT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventDelivered).size() == 1; }));
  EXPECT_EQ(As<domain::GlassEventCompletedEvent>(h.seen().Of(kEventCompleted)[0].Payload).Event.State, "completed");
  const domain::GlassDebugState d = h.Debug();
  ASSERT_EQ(d.Deliveries.size(), 1u);
  EXPECT_TRUE(d.Deliveries[0].Success);
  ASSERT_TRUE(d.Hud);
  EXPECT_EQ(d.Hud->AgentName, "Coord");
  EXPECT_EQ(Enqueue(h, "high", "a1:agent.completed").first.EventID, "ge_2");
}

TEST_F(GlassInteractTest, NothingIsDeliveredWhileTheCoordinatorRunsAndLowEventsExpire) {
  Harness h(dir_.path(), clock_);
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().coordinator_state = "running";
  }
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(Enqueue(h, "low").first.Accepted);
  // Keep the glasses online through the updater's ticks for two minutes.
  for (int i = 0; i < 25; ++i) {
    clock_->Advance(5s);
    ASSERT_EQ(h.Claim("gs_a").second, "");
  }
  auto [inbox, err] = h.Call<domain::GlassInboxResp>(kCallInboxState, domain::GlassInboxReq{}, "system");
  ASSERT_EQ(err, "");
  ASSERT_EQ(inbox.Snapshot.Events.size(), 1u);
  EXPECT_EQ(inbox.Snapshot.Events[0].State, "expired");
  EXPECT_EQ(Delivered(h), 0u);
}

TEST_F(GlassInteractTest, AnEventInFlightAtAStopIsDeliveredAgainAfterTheRestart) {
  {
    Harness h(dir_.path(), clock_);
    ASSERT_EQ(h.Claim("gs_a").second, "");
    ASSERT_TRUE(Enqueue(h, "high").first.Accepted);
    ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
    h.Stop();
  }
  clock_->Advance(120s);
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().delivered[0].EventID, "ge_1");
  EXPECT_EQ(h.fakes().delivered[0].Deliveries, 2);
}

domain::GlassInboxSnapshot Inbox(Harness& h) {
  auto [inbox, err] = h.Call<domain::GlassInboxResp>(kCallInboxState, domain::GlassInboxReq{}, "system");
  EXPECT_EQ(err, "");
  return inbox.Snapshot;
}

// Claims `id` while the coordinator runs, waits until the claim's own pass
// has asked it (that pass then delivers nothing) and lets it be idle: the
// pass of a later enqueue is the only one to hand its event over, with a
// save of its own.
void ClaimWhileTheCoordinatorRuns(Harness& h, const std::string& id) {
  int asked = 0;
  {
    std::lock_guard lk(h.fakes().mu);
    h.fakes().coordinator_state = "running";
    asked = h.fakes().statuses;
  }
  ASSERT_EQ(h.Claim(id).second, "");
  ASSERT_TRUE(wt::Eventually([&] {
    std::lock_guard lk(h.fakes().mu);
    return h.fakes().statuses > asked;
  }));
  std::lock_guard lk(h.fakes().mu);
  h.fakes().coordinator_state = "idle";
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The claim writes the whole document; the enqueue and the delivery after
// it are only in the journal, the delivery's mark not even flushed yet. A
// copy of the folder taken then is what a crash of the program leaves, and
// a start from it still has the event in flight.
TEST_F(GlassInteractTest, InboxChangesInTheJournalSurviveACrash) {
  TempDir crashed;
  {
    Harness h(dir_.path(), clock_);
    ClaimWhileTheCoordinatorRuns(h, "gs_a");
    ASSERT_TRUE(Enqueue(h, "high").first.Accepted);
    const std::uint64_t answered = h.Flushes();
    ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
    ASSERT_TRUE(wt::Eventually([&] { return Inbox(h).InFlight == 1; }));
    EXPECT_EQ(h.Flushes(), answered);
    EXPECT_EQ(ReadDoc().find("ge_1"), std::string::npos) << ReadDoc();
    CopyTree(dir_.path(), crashed.path());
  }
  clock_->Advance(120s);
  Harness h(crashed.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().delivered[0].EventID, "ge_1");
  EXPECT_EQ(h.fakes().delivered[0].Deliveries, 2);
}

// An enqueue and a completion are flushed before they are answered. The
// start of a delivery is flushed by the next of those (one flush for both
// records) or by the timer a second later, whichever comes first.
TEST_F(GlassInteractTest, AnswersAreFlushedFirstAndADeliveryMarkWithinASecond) {
  Harness h(dir_.path(), clock_);
  ClaimWhileTheCoordinatorRuns(h, "gs_a");
  const std::uint64_t start = h.Flushes();
  // Handed over: its mark is written (the inbox shows it in flight a
  // moment before that).
  auto handed_over = [&](std::size_t n) { return wt::Eventually([&] { return Delivered(h) == n; }); };
  auto complete = [&](std::string id) {
    domain::GlassEventCompleteReq done;
    done.EventID = std::move(id);
    done.Outcome = "handled";
    return h.Call<domain::GlassEventCompleteResp>(kCallEventComplete, done, "agent").second;
  };

  ASSERT_EQ(Enqueue(h, "high", "a").first.EventID, "ge_1");
  EXPECT_EQ(h.Flushes(), start + 1);
  ASSERT_TRUE(handed_over(1));
  EXPECT_EQ(h.Flushes(), start + 1);
  clock_->Advance(1s);
  ASSERT_TRUE(wt::Eventually([&] { return h.Flushes() == start + 2; }));

  ASSERT_EQ(Enqueue(h, "high", "b").first.EventID, "ge_2");
  EXPECT_EQ(h.Flushes(), start + 3);
  ASSERT_EQ(complete("ge_1"), "");
  EXPECT_EQ(h.Flushes(), start + 4);
  // The completion's pass hands the second event over, unflushed; the
  // next completion's one flush holds both, and the timer finds nothing.
  ASSERT_TRUE(handed_over(2));
  EXPECT_EQ(h.Flushes(), start + 4);
  ASSERT_EQ(complete("ge_2"), "");
  EXPECT_EQ(h.Flushes(), start + 5);
  clock_->Advance(1s);
  EXPECT_EQ(Inbox(h).Completed, 2);
  EXPECT_EQ(h.Flushes(), start + 5);
}

// A pass whose save fails hands nothing over, puts the event back as it
// was and fails; a restart finds the last successful save, and the event
// is delivered as a first delivery.
TEST_F(GlassInteractTest, APassWhoseSaveFailsDeliversNothingAndLeavesTheEventAsItWas) {
  {
    auto store = std::make_shared<FailingStore>(dir_.path());
    Harness h(dir_.path(), clock_, "", store);
    {
      std::lock_guard lk(h.fakes().mu);
      h.fakes().coordinator_state = "running";
    }
    ASSERT_EQ(h.Claim("gs_a").second, "");
    ASSERT_TRUE(Enqueue(h, "high").first.Accepted);
    // The claim's and the enqueue's passes found the coordinator busy.
    ASSERT_TRUE(wt::Eventually([&] {
      std::lock_guard lk(h.fakes().mu);
      return h.fakes().statuses >= 2;
    }));
    const domain::GlassEvent before = Inbox(h).Events.at(0);
    store->failing = true;
    {
      std::lock_guard lk(h.fakes().mu);
      h.fakes().coordinator_state = "idle";
    }
    const std::string err = h.UpdaterTick();
    EXPECT_NE(err.find("glassinteract: persist event delivery: write: no space left on device"), std::string::npos)
        << err;
    EXPECT_EQ(Delivered(h), 0u);
    const domain::GlassInboxSnapshot after = Inbox(h);
    ASSERT_EQ(after.Events.size(), 1u);
    EXPECT_EQ(after.Events[0].State, "pending");
    EXPECT_EQ(after.Events[0].InFlightAt, before.InFlightAt);
    EXPECT_EQ(after.Events[0].Retries, 0);
    EXPECT_TRUE(h.Debug().Deliveries.empty());
    h.Stop();  // its save fails too
  }
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(Inbox(h).Events.at(0).State, "pending");
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  std::lock_guard lk(h.fakes().mu);
  EXPECT_EQ(h.fakes().delivered[0].Deliveries, 1);
}

// An enqueue or a completion the store refuses fails its call and leaves
// the inbox as the last successful save has it: a new event is not held,
// a refreshed one and a completed one are as they were.
TEST_F(GlassInteractTest, AnEnqueueOrCompletionThatCannotBeSavedFailsAndChangesNothing) {
  auto store = std::make_shared<FailingStore>(dir_.path());
  Harness h(dir_.path(), clock_, "", store);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  ASSERT_EQ(Enqueue(h, "high", "k").first.EventID, "ge_1");
  ASSERT_TRUE(wt::Eventually([&] { return Delivered(h) == 1; }));
  ASSERT_TRUE(wt::Eventually([&] { return Inbox(h).Events.at(0).State == "in_flight"; }));
  const domain::GlassEvent kept = Inbox(h).Events.at(0);

  store->failing = true;
  const std::string refused = "the change could not be saved: write: no space left on device";
  auto [fresh, fresh_err] = Enqueue(h, "low");
  EXPECT_EQ(fresh_err, "glass_interact.event_enqueue: " + refused);
  EXPECT_FALSE(fresh.Accepted);
  auto [again, again_err] = Enqueue(h, "low", "k");
  EXPECT_EQ(again_err, "glass_interact.event_enqueue: " + refused);
  domain::GlassEventCompleteReq done;
  done.EventID = "ge_1";
  done.Outcome = "handled";
  EXPECT_EQ(h.Call<domain::GlassEventCompleteResp>(kCallEventComplete, done, "agent").second,
            "glass_interact.event_complete: " + refused);
  const domain::GlassInboxSnapshot after = Inbox(h);
  ASSERT_EQ(after.Events.size(), 1u);
  EXPECT_EQ(after.Events[0].EventID, kept.EventID);
  EXPECT_EQ(after.Events[0].State, kept.State);
  EXPECT_EQ(after.Events[0].CreatedAt, kept.CreatedAt);
  EXPECT_EQ(after.Events[0].Payload, kept.Payload);
  EXPECT_EQ(after.Events[0].Priority, kept.Priority);
  EXPECT_EQ(after.Events[0].TTLAt, kept.TTLAt) << "the refresh as a low event is taken back";
  EXPECT_EQ(after.Events[0].InFlightAt, kept.InFlightAt);

  store->failing = false;
  EXPECT_EQ(Enqueue(h, "low").first.EventID, "ge_3") << "ids are not reused";
  h.Stop();
}

TEST_F(GlassInteractTest, RenderAndSpeakGoToTheActiveSessionAtMostOncePerMessage) {
  Harness h(dir_.path(), clock_);
  domain::GlassSpeakReq speak;
  speak.MessageID = "m1";
  auto [r0, offline_err] = h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent");
  EXPECT_EQ(offline_err, "glass_interact.speak: no active online glass session");
  auto [caps0, e0] =
      h.Call<domain::GlassCapabilitiesResp>(kCallCapabilitiesGet, domain::GlassCapabilitiesReq{}, "agent");
  ASSERT_EQ(e0, "");
  EXPECT_FALSE(caps0.State.Active);

  ASSERT_EQ(h.Claim("gs_a").second, "");
  speak.Text = "你好";
  speak.SessionID = "gs_other";
  EXPECT_NE(h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent").second.find("does not match active session"),
            std::string::npos);
  speak.SessionID = "";
  const struct {
    std::chrono::seconds wait;
    bool duplicate;
  } steps[] = {{0s, false}, {60s, true}, {250s, false}};
  for (const auto& step : steps) {
    clock_->Advance(step.wait);
    ASSERT_EQ(h.Claim("gs_a").second, "");
    auto [resp, err] = h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent");
    ASSERT_EQ(err, "");
    EXPECT_EQ(resp.Duplicate, step.duplicate) << step.wait.count();
    EXPECT_EQ(resp.SessionID, "gs_a");
  }
  // The first of 257 ids is forgotten.
  for (int i = 0; i < 257; ++i) {
    speak.MessageID = "n" + std::to_string(i);
    ASSERT_FALSE(h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent").first.Duplicate);
  }
  speak.MessageID = "n0";
  EXPECT_FALSE(h.Call<domain::GlassSpeakResp>(kCallSpeak, speak, "agent").first.Duplicate);
  const domain::GlassDebugStats stats = h.Debug().Stats;
  EXPECT_EQ(stats.Speaks, 260);
  EXPECT_EQ(stats.SpeakDeduped, 1);
  EXPECT_EQ(stats.Errors, 2);

  clock_->Advance(30s);  // offline now
  ASSERT_TRUE(wt::Eventually([&] { return !h.State().Session->Online; }));
  auto [caps, e1] =
      h.Call<domain::GlassCapabilitiesResp>(kCallCapabilitiesGet, domain::GlassCapabilitiesReq{}, "agent");
  ASSERT_EQ(e1, "");
  EXPECT_TRUE(caps.State.Active);
  EXPECT_EQ(caps.State.SessionID, "gs_a");
}

// Reports come from the glasses' own session; the diagnostics and the
// simulator are for administrators.
TEST_F(GlassInteractTest, ReportsNeedTheGlassesAndTheDebugSurfaceAnAdministrator) {
  Harness h(dir_.path(), clock_);
  ASSERT_EQ(h.Claim("gs_a").second, "");
  domain::GlassInteractionReportReq tap;
  tap.ElementID = "ask-right";
  tap.Action = "tap";
  // An empty id and generation 0 would pass the target check.
  EXPECT_NE(h.Call<domain::GlassInteractionReportResp>(kCallInteractionReport, tap, "viewer", "").second, "");
  tap.SessionID = "gs_a";
  tap.Generation = 1;
  EXPECT_NE(h.Call<domain::GlassInteractionReportResp>(kCallInteractionReport, tap, "admin", "gs_a").second, "");
  auto [ack, err] = h.Call<domain::GlassInteractionReportResp>(kCallInteractionReport, tap, "glass", "gs_a");
  ASSERT_EQ(err, "");
  EXPECT_TRUE(ack.Acknowledged);
  domain::GlassTelemetryReq battery;
  battery.SessionID = "gs_a";
  battery.BatteryLevel = 55;
  EXPECT_NE(h.Call<domain::GlassTelemetryResp>(kCallTelemetryReport, battery, "glass", "gs_a").second, "");
  battery.Generation = 1;
  EXPECT_TRUE(h.Call<domain::GlassTelemetryResp>(kCallTelemetryReport, battery, "glass", "gs_a").first.Accepted);

  const domain::GlassDebugState d = h.Debug();
  EXPECT_EQ(d.Stats.Renders, 1);
  ASSERT_TRUE(d.Hud);
  EXPECT_EQ(d.Hud->BatteryLevel, 55);
  for (std::string_view role : {"viewer", "glass", "agent"}) {
    EXPECT_EQ(h.Call<domain::GlassDebugResp>(kCallDebugState, domain::GlassDebugReq{}, role, "gs_a").second,
              fmt::format("glass_interact.debug_state: forbidden: requires admin role, got \"{}\"", role));
    domain::GlassDebugSimulateReq speak;
    speak.Command = "speak";
    speak.Body = "hi";
    EXPECT_NE(h.Call<domain::GlassDebugSimulateResp>(kCallDebugSimulate, speak, role, "gs_a").second, "");
  }
}

TEST_F(GlassInteractTest, TheTimelineKeepsTheLast32WhileTheCountersGoOn) {
  Harness h(dir_.path(), clock_);
  domain::GlassDebugSimulateReq clear;
  clear.Command = "clear";
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(Simulate(h, clear).Applied);
  const domain::GlassDebugState d = h.Debug();
  EXPECT_EQ(d.Timeline.size(), 32u);
  EXPECT_EQ(d.Stats.Renders, 40);
}

TEST_F(GlassInteractTest, TheSimulatorRunsEachCommand) {
  Harness h(dir_.path(), clock_);
  auto req = [](std::string command) {
    domain::GlassDebugSimulateReq r;
    r.Command = std::move(command);
    return r;
  };
  domain::GlassDebugSimulateReq ask = req("render_askuser");
  ask.Title = "Deploy?";
  ask.Options = {"yes", "no", "later"};
  domain::GlassDebugSimulateReq battery = req("battery");
  battery.BatteryLevel = 40;
  domain::GlassDebugSimulateReq bad_priority = req("enqueue");
  bad_priority.Priority = "urgent";
  domain::GlassDebugSimulateReq note = req("render_notification");
  note.Body = "built";
  domain::GlassDebugSimulateReq running = req("agent_running");
  running.Source = "Coord";
  const struct {
    const char* name;
    domain::GlassDebugSimulateReq request;
    std::string detail;  // a prefix; empty: fails with `error`
    std::string error;
    std::string mode;  // the display mode afterwards, when it draws
  } cases[] = {
      {"idle with blanks and capitals", req(" Render_IDLE "), "idle frame rendered", "", "idle"},
      {"render alone", req("render"), "", R"(unknown simulate command "render")", ""},
      {"ask-user", ask, "askuser rendered: 3 options", "", "askuser"},
      {"notification", note, "notification rendered: built", "", "notification"},
      {"transcript", req("render_transcript"), "transcript frame rendered", "", "transcript"},
      {"clear", req("clear"), "display cleared", "", "idle"},
      {"speak without a title",
       [&] {
         auto r = req("speak");
         r.Body = " hi ";
         return r;
       }(),
       "speak debug-", "", ""},
      {"speak blank",
       [&] {
         auto r = req("speak");
         r.Body = "  ";
         return r;
       }(),
       "", "simulate speak: text is required", ""},
      {"battery", battery, "battery simulated level=40", "", ""},
      {"agent running", running, "agent running: Coord", "", ""},
      {"agent idle", req("agent_idle"), "agent idle: debug", "", ""},
      {"enqueue", req("enqueue"), "enqueue accepted=true id=ge_1 reason=", "", ""},
      {"enqueue bad priority", bad_priority, "", R"(simulate enqueue: priority "urgent" is not one of high|normal|low)",
       ""},
      {"swipe", req("swipe_down"), "swipe down emitted", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    const domain::GlassDebugSimulateResp resp = Simulate(h, c.request, &err);
    if (c.detail.empty()) {
      EXPECT_EQ(err, c.error);
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_TRUE(resp.Applied);
    EXPECT_TRUE(resp.Detail.starts_with(c.detail)) << resp.Detail;
  }
  const domain::GlassDebugState d = h.Debug();
  ASSERT_TRUE(d.Hud);
  EXPECT_EQ(d.Hud->AgentOutcome, "completed");
  ASSERT_TRUE(d.Inbox);
  ASSERT_EQ(d.Inbox->Events.size(), 1u);
  EXPECT_EQ(d.Inbox->Events[0].Priority, "normal");
  EXPECT_EQ(d.Inbox->Events[0].Payload, "debug event");
  EXPECT_EQ(LeftText(*d.CurrentFrame), "");  // cleared
}

TEST_F(GlassInteractTest, ASimulatedTapIsPublishedAsTheDebugSessionAndRecordsNothing) {
  Harness h(dir_.path(), clock_);
  h.Subscribe(kEventInteraction);
  const std::size_t before = h.Debug().Timeline.size();
  domain::GlassDebugSimulateReq tap;
  tap.Command = "button_tap";
  tap.Title = "ask-right";
  ASSERT_EQ(Simulate(h, tap).Detail, "button tap emitted");
  ASSERT_TRUE(wt::Eventually([&] { return h.seen().Of(kEventInteraction).size() == 1; }));
  const auto ev = As<domain::GlassInteractionEvent>(h.seen().Of(kEventInteraction)[0].Payload);
  EXPECT_EQ(ev.SessionID, "debug");
  EXPECT_EQ(ev.Generation, 0);
  EXPECT_EQ(ev.Tick, 0);
  EXPECT_EQ(ev.ElementID, "ask-right");
  EXPECT_EQ(ev.Action, "tap");
  EXPECT_EQ(h.Debug().Timeline.size(), before);
}

}  // namespace
}  // namespace quillnest::glassinteract
