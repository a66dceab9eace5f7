// What the glasses link's tests share: a container whose root spawns the
// real actor on the test's store and a fake clock, beside stand-ins of the
// services it calls (recognition, the workspace, the coordinator, the
// accounts' sign-in) that record what they were handed; the calls as the
// glasses or another role; and the fixture over a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/glass_debug.h"
#include "pkg/domain/gen/glass_hud.h"
#include "pkg/domain/gen/glass_scene.h"
#include "pkg/domain/gen/workspace_part1.h"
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

namespace quillnest::glassinteract::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
using persist::testing::TempDir;
using wendrel::concurrency::testing::FakeClock;

// Both the actor's id and the name of its stored document: Harness spawns the actor with it and
// GlassInteractTest::DocPath builds the file name from it, so the two must stay the same.
inline constexpr std::string_view kGlassID = "0123456789abcdef0123456789abcdef";

// Reads an answer or event payload as `T` in whichever form it arrives: the record itself is
// copied, JSON bytes are decoded, and another type is first turned into JSON. A payload that does
// not decode fails the test but still returns `out`, so the checks after it run on a default or
// partly filled record.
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
  // Guards `events`, which the subscription's callback appends to while the test reads.
  std::mutex mu;
  std::vector<wa::EventEnvelope> events;
  // Returns copies, so a caller can index the result without holding the lock. Each call takes a
  // fresh look, which is what lets a test poll it until the expected count is there.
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
  // Guards all the fields below. The handlers take it too, so a test that holds it while waiting
  // for a call into these services would block that call.
  std::mutex mu;
  std::string text = "你好";
  std::string voice_error;
  // The spaces around the name are deliberate: they show whether the hotwords are trimmed.
  std::string nickname = " 小蓝 ";
  // Filled before the handler decides whether to fail, so refused requests are counted as well.
  // The same holds for `ingested`.
  std::vector<domain::VoiceRecognizeReq> recognized;
  std::vector<domain::GlassTranscript> ingested;
  // The workspace's agent list, the coordinator's run state and the inbox
  // events it was handed.
  std::vector<domain::AgentListItem> agents;
  std::string coordinator_state = "idle";
  int statuses = 0;  // status answers given
  std::vector<domain::GlassEventDeliverReq> delivered;
};

// Used twice, and the two must agree: the workspace answers it as the coordinator's id, and the
// coordinator is spawned under it.
inline constexpr std::string_view kCoordinatorID = "fedcba9876543210fedcba9876543210";

// Spawns the voice service, the workspace and the coordinator under `ctx`, stopping at the first
// failure. The handlers hold `fakes` by shared pointer, so a test can change an answer between
// calls and the record stays valid for as long as a handler may run.
inline zb::Status SpawnSpeechServices(const wa::ContextPtr& ctx, std::shared_ptr<Fakes> fakes) {
  auto spawn = [&](std::string name, std::optional<std::string_view> id,
                   std::function<zb::Status(const wa::ContextPtr&)> start) -> zb::Status {
    // The factory captures `name` and `start` by value, because the props keep it beyond this call
    // of `spawn`.
    wa::Props props([name, start] {
      auto a = std::make_shared<wt::ScriptedActor>(name, std::make_shared<wt::Journal>());
      a->on_start = start;
      return a;
    });
    // Only the coordinator is given a fixed id. The other two are reached through the domain that
    // each exposes in its start.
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
                                        // Recorded ahead of the error check, so a test can see
                                        // what a failed recognition was asked for.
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
            // Both calls share one handler, so peek and lookup cannot disagree about the
            // coordinator or its nickname.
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
  // The last spawn, so its status is the result of the whole function.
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
          // Recorded first and refused afterwards: an empty transcript leaves one entry in
          // `ingested` although the caller gets an error.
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
  // The same folder that Harness uses by default, so a document saved through this store is the
  // one GlassInteractTest::ReadDoc reads.
  explicit FailingStore(const std::string& dir)
      : inner_(persist::NewFSPersist((fs::path(dir) / std::string(kStorePrefix)).string())) {}
  using Persist::Load;
  using Persist::Save;
  // Deletes and loads are passed on even while `failing` is set; only saves are refused.
  zb::Status Delete(std::string_view name) override { return inner_->Delete(name); }
  zb::Status Load(std::string_view name, zarvo::transport::ValueRef target) override {
    return inner_->Load(name, target);
  }
  zb::Status Save(std::string_view name, zarvo::transport::ConstValueRef value) override {
    // Checked before the inner store is touched, so a refused save leaves the earlier document as
    // it was.
    if (failing) return zb::Fail(std::string("write: no space left on device"));
    return inner_->Save(name, value);
  }
  // Atomic because the test flips it while the actor may be saving on another thread.
  std::atomic<bool> failing{false};

 private:
  std::shared_ptr<persist::Persist> inner_;
};

// A container whose root spawns the glasses link on the test's store (the
// file store of `dir` unless `store` is given) and can subscribe to its
// events; the runtime runs on `clock`.
class Harness {
 public:
  // Fills the actor's options, describes the root and boots the container, then looks the glasses
  // link up by its service name. The members with default initialisers, such as `flushes_` and
  // `fakes_`, are ready before this body runs, although they are declared further down.
  Harness(const std::string& dir, std::shared_ptr<FakeClock> clock, std::string key = "",
          std::shared_ptr<persist::Persist> store = nullptr) {
    Options o;
    o.opened = store ? std::move(store) : persist::NewFSPersist((fs::path(dir) / std::string(kStorePrefix)).string());
    o.key = std::move(key);
    o.journal_flushes = flushes_;
    // The manager is kept in `jwt_` as well as in the options, so tokens made by a test are
    // checked by the actor with the same key. It reads the time from the fake clock, so the 3600 s
    // lifetimes pass by advancing that clock.
    o.jwt = jwt_ = std::make_shared<const auth::Manager>(
        auth::JWTConfig{
            .Secret = std::string(32, 's'), .Issuer = "quillnest", .ExpiryTime = 3600s, .RefreshExpiry = 3600s},
        [clock] { return clock->Now(); });
    // The lambdas capture copies and shared pointers, not the Harness itself, so nothing the root
    // runs depends on this object's address or lifetime.
    auto root = wendrel::app::WithRootActor([o, root_ctx = root_ctx_, fakes = fakes_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o, fakes](const wa::ContextPtr& ctx) -> zb::Status {
        // The services come first, so they are there when the glasses link is spawned.
        if (zb::Status st = SpawnSpeechServices(ctx, fakes); !st) return st;
        wa::Props props([o] { return std::make_shared<Actor>(o); });
        if (auto made = ctx->Spawn(props.WithID(*wendrel::id::Parse(kGlassID)).WithPlanner(), "glassinteract"); !made) {
          return zb::Fail(made.error());
        }
        return SpawnUsers(ctx);
      };
      r->on_start = [root_ctx](const wa::ContextPtr& ctx) -> zb::Status {
        // Hands the root's own context to the test side. Subscribe dereferences it, so it works
        // only once the root's start has run.
        std::lock_guard lk(root_ctx->mu);
        root_ctx->ctx = ctx;
        return {};
      };
      return r;
    });
    // The root and the clock go in together, so the runtime's timers follow `clock` and move when
    // a test advances it.
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root, wendrel::app::WithClock(clock)});
    glass_ = booted_->app->LookupService(kServiceName);
    EXPECT_TRUE(glass_ != nullptr);
  }

  // Subscribes the root to `kind`; its events land in `seen`.
  void Subscribe(std::string_view kind) {
    // The callback holds `seen_` by shared pointer, so an event that arrives late still has a
    // place to land. Subscribe before the action that publishes: earlier events are not in `seen`.
    std::lock_guard lk(root_ctx_->mu);
    auto sub = root_ctx_->ctx->SubscribeEventKind(kind, [seen = seen_](const wa::EventEnvelope& e) {
      std::lock_guard l(seen->mu);
      seen->events.push_back(e);
    });
    // An ASSERT in a helper leaves only the helper, so a failed subscription marks the test as
    // failed but does not stop it.
    ASSERT_TRUE(sub) << sub.error().Text();
  }

  // A call as the glasses' gateway session for `subject` (or another role).
  template <class T>
  std::pair<T, std::string> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "glass",
                                 std::string_view subject = "") {
    // One set of headers with two entries. Role and subject are how the actor knows its caller, so
    // a test plays another caller by changing them.
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), std::string(subject)}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, glass_, call_id, payload, headers)
                                ->Final(wendrel::concurrency::Background());
    // A failed call gives a default `T` and the error's text without the runtime's prefix, so that
    // tests can compare whole messages. On success the text is empty.
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  // One updater pass through its call: the error text, empty on success.
  std::string UpdaterTick() {
    // Carries the system role and no subject, as no glasses session stands behind this call.
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), "system"}}};
    zb::Result<zs::Any> v = booted_->app->InvokeAsCaller(nullptr, glass_, kCallUpdaterTick, zs::Any(), headers)
                                ->Final(wendrel::concurrency::Background());
    // A call without a result ends with the end of its stream.
    if (v || v.error().Is(zb::kEOF)) return "";
    return wt::WithoutHandlerErrorPrefix(v.error().Text());
  }
  // The subject is the session id itself, so that the caller and the session it claims match.
  std::pair<domain::GlassSessionClaimResp, std::string> Claim(const std::string& id,
                                                              const std::string& device = "dev") {
    domain::GlassSessionClaimReq req;
    req.SessionID = id;
    req.DeviceID = device;
    return Call<domain::GlassSessionClaimResp>(kCallSessionClaim, req, "glass", id);
  }
  // A failed call is reported as a test failure here, and the default state is returned.
  domain::GlassDebugState Debug() {
    auto [resp, err] = Call<domain::GlassDebugResp>(kCallDebugState, domain::GlassDebugReq{}, "admin");
    EXPECT_EQ(err, "");
    return resp.State;
  }
  bool HasTimeline(std::string_view kind, std::string_view detail) {
    // The loop runs over a member of the returned temporary, which keeps the whole state alive
    // until the loop ends. Each call asks the actor again, so this can be polled.
    for (const auto& e : Debug().Timeline) {
      if (e.Kind == kind && e.Detail == detail) return true;
    }
    return false;
  }
  // The error is dropped: when the call fails, the result is a default record. Callers that read
  // `Session` rely on the call having worked.
  domain::GlassGetStateResp State() {
    return Call<domain::GlassGetStateResp>(kCallSessionGetState, domain::GlassGetStateReq{}, "admin").first;
  }
  // Destroys the container and all its actors. Calls and `app()` dereference `booted_`, so they
  // must not be used afterwards; the records in `fakes()` and `seen()` stay readable.
  void Stop() { booted_.reset(); }
  Fakes& fakes() { return *fakes_; }
  wendrel::app::App& app() { return *booted_->app; }
  const auth::Manager& jwt() const { return *jwt_; }
  Seen& seen() { return *seen_; }
  // The inbox journal's flushes to stable storage so far.
  std::uint64_t Flushes() const { return *flushes_; }

 private:
  // Shared between the Harness and the root's start hook, which fills it in; the mutex covers that
  // hand-over between threads.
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
                  // A wrong password and an unknown name give the same error.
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
  // Declared after the shared records and before `glass_`, so destruction releases the reference
  // first, then the container, and only then the Harness's hold on the records.
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr glass_;
};

class GlassInteractTest : public ::testing::Test {
 protected:
  // The file store's layout: the temporary folder, the store prefix, then the actor's id with
  // ".json".
  fs::path DocPath() const {
    return fs::path(dir_.path()) / std::string(kStorePrefix) / (std::string(kGlassID) + ".json");
  }
  void WriteDoc(const std::string& text) {
    // No store may have made the folder yet, and an output stream does not create folders. The
    // stream is a temporary, so the file is closed when the statement below ends.
    fs::create_directories(DocPath().parent_path());
    std::ofstream(DocPath()) << text;
  }
  std::string ReadDoc() const {
    // A missing file gives an empty string rather than an error.
    std::ifstream in(DocPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes a stored document with one session. `generation` fills both the session's Generation
  // and GenCounter: with 3, both are 3, so the counter agrees with the session. Doubled braces are
  // literal braces to fmt. LastSeen lies about seven years before the fixture clock's start.
  static std::string StoredSession(std::string_view status, int generation) {
    return fmt::format(
        R"({{"Active":{{"SessionId":"gs_stored","DeviceId":"dev","Generation":{},"Status":"{}",)"
        R"("LastSeen":"2020-01-01T00:00:00Z","OfflineAt":"0001-01-01T00:00:00Z","LastFrame":{{}},"HasLastFrame":false}},)"
        R"("GenCounter":{},"Inbox":{{"Events":[],"Counter":4}}}})",
        generation, status, generation);
  }
  TempDir dir_;
  // A fixed start, so times in the tests do not depend on when they run.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(zb::Time::Unix(1'800'000'000));
};

// The text of the frame's left column, or "" without one.
inline std::string LeftText(const domain::GlassRenderFrame& f) {
  // Takes the first element as the left column. A frame without a scene and a scene without
  // elements both give "".
  return f.Scene && !f.Scene->Elements.empty() ? f.Scene->Elements[0].Text : std::string();
}

// One run of the debug simulator as an administrator; its error lands in
// `err` when given.
inline domain::GlassDebugSimulateResp Simulate(Harness& h, domain::GlassDebugSimulateReq req,
                                               std::string* err = nullptr) {
  // With `err` given it is overwritten on success too, with an empty text. Without it a failure
  // shows only as a default answer.
  auto [resp, e] = h.Call<domain::GlassDebugSimulateResp>(kCallDebugSimulate, req, "admin");
  if (err) *err = e;
  return resp;
}

}  // namespace quillnest::glassinteract::testing
