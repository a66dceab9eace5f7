#include "pkg/zarvobridge/bridge.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/app/testing/test_actors.h"
#include "zarvo/transport/json.h"

namespace quillnest::zarvobridge {
namespace {

namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

struct Probe {
  std::string Name;
};
ZARVO_RECORD(Probe, "bridgetest", ZARVO_FIELD(Name, "Name", R"(json:"Name")"));

// What a callee saw of a call: its id, the caller identity and the body.
struct Seen {
  std::string Call;
  std::string Role;
  std::string Subject;
  std::string Body;
};
ZARVO_RECORD(Seen, "bridgetest", ZARVO_FIELD(Call, "Call", R"(json:"call")"),
             ZARVO_FIELD(Role, "Role", R"(json:"role")"), ZARVO_FIELD(Subject, "Subject", R"(json:"subject")"),
             ZARVO_FIELD(Body, "Body", R"(json:"body")"));

Seen Saw(const wa::PureContextPtr& ctx, const zs::Bytes& body) {
  return Seen{ctx->CallID(), ctx->Identity().Role.Text(), ctx->Identity().Subject, body.str()};
}

// The owner as the bridge sees it: the root actor's lookups.
class RootSeams final : public ServiceHost {
 public:
  explicit RootSeams(wa::ContextPtr ctx) : ctx_(std::move(ctx)) {}
  wa::RefPtr LookupService(std::string_view name) const override { return ctx_->LookupService(name); }
  wa::RefPtr Self() const override { return ctx_->Self(); }

 private:
  wa::ContextPtr ctx_;
};

// A container whose root owns the bridge; beside it the services "svc"
// and "nodot". Every handler answers what it saw.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    auto root = wendrel::app::WithRootActor([ctx = ctx_] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [](const wa::ContextPtr& c) -> zb::Status {
        for (std::string service : {"svc", "nodot"}) {
          wa::Props props = wt::Scripted(service, std::make_shared<wt::Journal>(), [service](wt::ScriptedActor& a) {
            a.on_start = [service](const wa::ContextPtr& s) -> zb::Status {
              wt::MustRegister(s, service == "svc" ? "svc.echo" : "nodot", Saw,
                               {wa::WithVisibility(wa::kVisibilityPublic)});
              wt::MustRegister(s, "svc.silent",
                               [](const wa::PureContextPtr&, const zs::Bytes&) -> zb::Status { return {}; },
                               {wa::WithVisibility(wa::kVisibilityPublic)});
              wt::MustRegister(
                  s, "svc.list",
                  [](const wa::PureContextPtr&, const zs::Bytes&) { return std::vector<std::string>{"a"}; },
                  {wa::WithVisibility(wa::kVisibilityPublic)});
              wt::MustRegister(s, "svc.hidden",
                               [](const wa::PureContextPtr& c, const zs::Bytes& b) { return Saw(c, b); },
                               {wa::WithVisibility(wa::kVisibilityInternal)});
              return s->RegisterDomain(service).Expose();
            };
          });
          if (auto spawned = c->Spawn(props, service); !spawned) return zb::Fail(spawned.error());
        }
        return {};
      };
      r->on_start = [ctx](const wa::ContextPtr& c) -> zb::Status {
        wt::MustRegister(c, "ghost.ping", Saw, {wa::WithVisibility(wa::kVisibilityPublic)});
        std::lock_guard lk(ctx->mu);
        ctx->ctx = c;
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    std::lock_guard lk(ctx_->mu);
    seams_ = std::make_shared<RootSeams>(ctx_->ctx);
  }

  Bridge Speaking(std::string role, std::string subject = "agent-7") const {
    wendrel::id::Identity who;
    who.Kind = wendrel::id::IdentityKind::kToken;
    who.Role = wendrel::id::Role(std::move(role));
    who.Subject = std::move(subject);
    return NewHost(seams_, who);
  }

  struct Root {
    std::mutex mu;
    wa::ContextPtr ctx;
  };
  std::shared_ptr<Root> ctx_ = std::make_shared<Root>();
  std::unique_ptr<wt::Booted> booted_;
  std::shared_ptr<RootSeams> seams_;
};

std::string Text(const Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return "<absent>";
  const std::string* s = it->second.Get<std::string>();
  return s ? *s : "<not text>";
}

TEST(ServiceFromCallIDTest, Cases) {
  const struct {
    std::string_view call_id, want;
  } cases[] = {
      {"svc.echo", "svc"}, {"svc.a.b", "svc"}, {"nodot", "nodot"}, {".lead", ".lead"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceFromCallID(c.call_id), c.want) << c.call_id;
}

TEST_F(BridgeTest, CallsReachTheirTargetWithTheCallersIdentity) {
  const Bridge bridge = Speaking("agent");
  const Map payload{{"Name", zs::Any(std::string("x"))}};
  const struct {
    std::string call_id;
    std::string want_call;
  } cases[] = {
      {"svc.echo", "svc.echo"},
      // No point: the whole id names the service.
      {"nodot", "nodot"},
      // An unknown service: the owner itself, with the full id.
      {"ghost.ping", "ghost.ping"},
  };
  for (const auto& c : cases) {
    zb::Result<std::optional<Map>> got = bridge.InvokeCtx(nullptr, c.call_id, &payload);
    ASSERT_TRUE(got) << c.call_id << ": " << got.error().Text();
    ASSERT_TRUE(got->has_value()) << c.call_id;
    EXPECT_EQ(Text(**got, "call"), c.want_call);
    EXPECT_EQ(Text(**got, "role"), "agent") << c.call_id;
    EXPECT_EQ(Text(**got, "subject"), "agent-7") << c.call_id;
    EXPECT_EQ(Text(**got, "body"), R"({"Name":"x"})") << c.call_id;
  }
}

TEST_F(BridgeTest, PayloadsAndReplies) {
  const Bridge bridge = Speaking("agent");
  const Map empty;
  // An empty or missing map sends no bytes.
  for (const Map* p : {&empty, static_cast<const Map*>(nullptr)}) {
    zb::Result<std::optional<Map>> got = bridge.InvokeCtx(nullptr, "svc.echo", p);
    ASSERT_TRUE(got && got->has_value()) << (got ? "no map" : got.error().Text());
    EXPECT_EQ(Text(**got, "body"), "");
  }
  // No reply bytes: no map and no error.
  zb::Result<std::optional<Map>> silent = bridge.InvokeCtx(nullptr, "svc.silent", &empty);
  ASSERT_TRUE(silent) << silent.error().Text();
  EXPECT_FALSE(silent->has_value());
  // A list is not a reply object.
  zb::Result<std::optional<Map>> list = bridge.InvokeCtx(nullptr, "svc.list", &empty);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Text().starts_with("unmarshal response: ")) << list.error().Text();
}

TEST_F(BridgeTest, TheCallerReachesOnlyWhatItCouldReachItself) {
  // The owner's own standing does not travel: an internal callable stays
  // out of reach of an agent's call, and of an administrator's too.
  for (std::string role : {"agent", "admin"}) {
    zb::Result<std::optional<Map>> got = Speaking(role).InvokeCtx(nullptr, "svc.hidden", nullptr);
    ASSERT_FALSE(got) << role;
    EXPECT_TRUE(got.error().Text().starts_with("recv raw: ")) << got.error().Text();
  }
  // A bridge without an owner finds nothing.
  const Bridge orphan(nullptr, wendrel::id::Identity{});
  zb::Result<std::optional<Map>> none = orphan.InvokeCtx(nullptr, "svc.echo", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(callable "svc.echo" not found)");
}

}  // namespace
}  // namespace quillnest::zarvobridge
