// The coordinator and the real glasses link together: its wearable notices
// reach the link's render and speak, each message spoken once, and an
// inbox event reaches the idle coordinator, which completes it and speaks
// its notice on the glasses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/actor/agent/coordinator/wearable.h"
#include "pkg/actor/agent/testing/agent_fixture.h"
#include "pkg/actor/glassinteract/glassinteract.h"
#include "pkg/auth/jwt.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/persist/fs_persist.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent {
namespace {

using namespace std::chrono_literals;
namespace wa = wendrel::actor;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace gi = glassinteract;
using context::testing::AgentContainer;

// The tests run a coordinator and a glasses link in one app and drive both through calls whose
// replies are decoded into typed results. A fake workspace lookup lets the link find the
// coordinator, so the fixture spawns the link, then the coordinator, and publishes the
// coordinator's id last. A test claims a glasses session first, then sends a notice or enqueues an
// event, and checks the effect in the link's debug state.
template <class T>
zb::Result<T> Read(const zb::Result<zs::Any>& v) {
  if (!v) {
    // A call that ends without a value reads as a default T, not as a failure.
    if (v.error().Is(zb::kEOF)) return T{};
    return zb::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
  }
  // A reply may hold raw JSON bytes or a typed value; the typed one is marshalled first, so both
  // decode by the same route.
  const zs::Bytes* bytes = v->Get<zs::Bytes>();
  const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
  T out{};
  if (zb::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zb::Fail("decode " + json);
  return out;
}

// A coordinator beside the real glasses link; the fake workspace names the
// coordinator when the link looks it up.
class GlassSeam {
 public:
  // The lookup handler shares ownership of the id holder, which must be built before box_ because
  // the lambda copies its pointer while box_ is being initialised.
  GlassSeam()
      : box_(false, false, [id = coordinator_id_](const wa::ContextPtr& ctx) {
          wendrel::app::testing::MustRegister(
              ctx, "workspace.coordinator_lookup",
              [id](wa::PureContextPtr) -> zb::Result<domain::WorkspaceCoordinatorLookupResp> {
                std::lock_guard lk(id->mu);
                // Until the id is published the text is empty and the lookup answers "not found".
                return domain::WorkspaceCoordinatorLookupResp{!id->text.empty(), "Coord", id->text};
              });
        }) {
    domain::AgentKindConfig cfg;
    cfg.Kind = "coordinator";
    box_.SetKindConfig(cfg);
    gi::Options o;
    o.opened = persist::NewFSPersist((std::filesystem::path(dir_.path()) / "glassinteract").string());
    o.key = "";
    o.jwt = std::make_shared<const auth::Manager>(auth::JWTConfig{
        .Secret = std::string(32, 's'), .Issuer = "quillnest", .ExpiryTime = 3600s, .RefreshExpiry = 3600s});
    glass_ =
        *box_.App()->Spawn(wa::Props([o] { return std::make_shared<gi::Actor>(o); }).WithPlanner(), "glassinteract");
    box_.Spawn("coordinator");
    // The lock is needed because the lookup handler may read the id while this constructor writes
    // it.
    std::lock_guard lk(coordinator_id_->mu);
    coordinator_id_->text = box_.AgentRef()->ID().String();
  }

  // The role and subject travel as message headers, which lets one fixture speak as "admin",
  // "glass" or "system".
  template <class T>
  zb::Result<T> ToGlass(std::string_view call_id, const zs::Any& payload, std::string role, std::string subject = "") {
    const std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), role},
         {std::string(wendrel::message::kHeaderCallerSubject), subject}}};
    return Read<T>(box_.App()
                       ->InvokeAsCaller(nullptr, glass_, call_id, payload, headers)
                       ->Final(wendrel::concurrency::Background()));
  }
  template <class T>
  zb::Result<T> ToCoordinator(std::string_view call_id, const zs::Any& payload) {
    return Read<T>(box_.App()
                       ->InvokeAsCaller(nullptr, box_.AgentRef(), call_id, payload)
                       ->Final(wendrel::concurrency::Background()));
  }
  domain::GlassDebugState Debug() {
    zb::Result<domain::GlassDebugResp> r =
        ToGlass<domain::GlassDebugResp>(gi::kCallDebugState, domain::GlassDebugReq{}, "admin");
    // EXPECT is used because a fatal ASSERT needs a void function; after a failure the caller gets
    // an empty state.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->State : domain::GlassDebugState{};
  }
  void Claim() {
    domain::GlassSessionClaimReq req;
    req.SessionID = "gs_a";
    req.DeviceID = "dev";
    zb::Result<domain::GlassSessionClaimResp> r =
        ToGlass<domain::GlassSessionClaimResp>(gi::kCallSessionClaim, req, "glass", "gs_a");
    // A failed ASSERT leaves only Claim, so the test body would still go on.
    ASSERT_TRUE(r) << r.error().Text();
  }

 private:
  struct Id {
    std::mutex mu;
    std::string text;
  };
  // Members are destroyed in reverse order, so the directory outlives the app whose store writes
  // into it.
  persist::testing::TempDir dir_;
  std::shared_ptr<Id> coordinator_id_ = std::make_shared<Id>();
  AgentContainer box_;
  wa::RefPtr glass_;
};

// The same notice is sent twice under the id "wm_1". The second reply is marked as a duplicate,
// and the counters show one speak and one deduplicated speak.
TEST(CoordinatorGlassSeamTest, ANoticeIsRenderedAndSpokenOnceOnTheGlasses) {
  GlassSeam s;
  s.Claim();
  domain::CoordinatorWearableNotifyReq notice;
  notice.Text = "Build finished";
  notice.MessageID = "wm_1";
  // The frame is optional and must be given a value before its text is set through the arrow.
  notice.Frame = domain::GlassRenderFrame{};
  notice.Frame->Text = "Build finished";
  zb::Result<domain::CoordinatorWearableNotifyResp> first =
      s.ToCoordinator<domain::CoordinatorWearableNotifyResp>(kCallCoordinatorWearableNotify, notice);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Spoken);
  EXPECT_TRUE(first->Displayed);
  EXPECT_FALSE(first->Duplicate);
  EXPECT_EQ(first->SessionID, "gs_a");
  EXPECT_EQ(first->Generation, 1);
  zb::Result<domain::CoordinatorWearableNotifyResp> again =
      s.ToCoordinator<domain::CoordinatorWearableNotifyResp>(kCallCoordinatorWearableNotify, notice);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Duplicate);
  const domain::GlassDebugState d = s.Debug();
  EXPECT_EQ(d.Stats.Speaks, 1);
  EXPECT_EQ(d.Stats.SpeakDeduped, 1);
  ASSERT_TRUE(d.CurrentFrame);
  EXPECT_EQ(d.CurrentFrame->Text, "Build finished");
}

// The title "builder" makes the policy produce a notice, so this one event must lead to both a
// completion and a speak.
TEST(CoordinatorGlassSeamTest, AFailedAgentEventIsDeliveredCompletedAndSpoken) {
  GlassSeam s;
  s.Claim();
  domain::GlassEventEnqueueReq req;
  req.Source = "agent";
  req.Kind = "agent.failed";
  req.Priority = "high";
  req.Payload = R"({"title":"builder","Title":"builder"})";
  req.DedupeKey = "a1:agent.failed";
  zb::Result<domain::GlassEventEnqueueResp> queued =
      s.ToGlass<domain::GlassEventEnqueueResp>(gi::kCallEventEnqueue, req, "system");
  ASSERT_TRUE(queued) << queued.error().Text();
  ASSERT_TRUE(queued->Accepted);
  // Enqueueing returns before the delivery is done, so the state is polled until all the effects
  // show; checking at once would race with the actors.
  ASSERT_TRUE(wendrel::app::testing::Eventually([&] {
    const domain::GlassDebugState d = s.Debug();
    // The delivery's record is written after the event completes and is spoken.
    return d.Inbox && d.Inbox->Completed == 1 && d.Stats.Speaks == 1 && !d.Deliveries.empty();
  }));
  // A new snapshot is taken because the polled one was local to the lambda.
  const domain::GlassDebugState d = s.Debug();
  ASSERT_EQ(d.Deliveries.size(), 1u);
  EXPECT_TRUE(d.Deliveries[0].Success);
  // The outcome tells how the coordinator dealt with the event, so it is "handled" even though the
  // event reports a failed agent.
  EXPECT_EQ(d.Inbox->Events[0].Outcome, "handled");
}

}  // namespace
}  // namespace quillnest::agent
