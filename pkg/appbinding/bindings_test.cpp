#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/appbinding/bindings.h"

namespace quillnest::appbinding {
namespace {

namespace wc = wendrel::concurrency;

TEST(FreeAgentPolicyTest, Authorize) {
  struct Case {
    FreeAgentPolicy policy;
    std::string action;
    std::string kind;
    std::string want;  // empty: allowed
  };
  const FreeAgentPolicy all{true, true, true, {}};
  const FreeAgentPolicy coder{true, true, true, {"coder"}};
  const std::vector<Case> cases{
      {FreeAgentPolicy{false, true, true, {"coder"}}, "create", "coder",
       "appbinding.denied.free_agent: create action not allowed"},
      {FreeAgentPolicy{true, false, true, {}}, "switch", "", "appbinding.denied.free_agent: switch action not allowed"},
      {FreeAgentPolicy{true, true, false, {}}, "message", "",
       "appbinding.denied.free_agent: message action not allowed"},
      {all, "Create", "", "appbinding.denied.free_agent: unknown action Create"},
      {all, "create", "", ""},
      {all, "message", "anything", ""},
      {coder, "create", "coder", ""},
      {coder, "create", "", "appbinding.denied.free_agent: agent kind not allowed: "},
      {coder, "switch", "writer", "appbinding.denied.free_agent: agent kind not allowed: writer"},
  };
  for (const Case& c : cases) {
    zarvo::base::Status st = c.policy.Authorize(c.action, c.kind);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.want) << c.action << "/" << c.kind;
    EXPECT_EQ(c.policy.Allows(c.action, c.kind), c.want.empty());
    if (!st) {
      const DeniedError* d = st.error().As<DeniedError>();
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->Code, "appbinding.denied.free_agent");
    }
  }
  EXPECT_EQ(Deny("appbinding.denied.permission", "").Text(), "appbinding.denied.permission");
}

TEST(AppDispatcherTest, AuditsEveryCallAndCodesFailures) {
  std::vector<AuditRecord> audit;
  zarvo::base::Error cause("boom");
  Dispatcher d{[&](const wc::ContextPtr&, std::string_view id, const zarvo::schema::Any&) {
                 if (id == "ok") return ForwardResult{zarvo::schema::Any(std::string("v")), std::nullopt};
                 if (id == "late") return ForwardResult{zarvo::schema::Any(std::string("part")), wc::kDeadlineExceeded};
                 return ForwardResult{{}, cause};
               },
               [&](const AuditRecord& r) { audit.push_back(r); }};
  const CallerInfo caller{"app1", "agent1", "admin", "p1", "r1", "s1", 7, "zarvo"};
  ForwardResult ok = d.Invoke(wc::Background(), "ok", {}, caller);
  EXPECT_FALSE(ok.Err);
  ForwardResult late = d.Invoke(wc::Background(), "late", {}, caller);
  ASSERT_TRUE(late.Err);
  EXPECT_EQ(late.Err->Text(), "invoke_timeout: context deadline exceeded");
  EXPECT_TRUE(late.Err->Is(wc::kDeadlineExceeded));
  EXPECT_EQ(*late.Value.Get<std::string>(), "part");
  ForwardResult bad = d.Invoke(wc::Background(), "bad", {}, caller);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Text(), "internal_error: boom");
  EXPECT_TRUE(bad.Err->Is(cause));
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_TRUE(audit[0].Allowed);
  EXPECT_EQ(audit[0].Reason, "");
  EXPECT_EQ(audit[2].Reason, "boom");
  EXPECT_EQ(audit[2].Callable, "bad");
  EXPECT_EQ(audit[2].CallSeq, 7);
  EXPECT_EQ(audit[2].SessionID, "s1");
  EXPECT_EQ(audit[2].Runtime, "zarvo");
}

TEST(SurfaceBindingTest, BindReplaceAndUnbind) {
  Registry r;
  EXPECT_EQ(r.BindSurface({"app", "", "view", {}, {}}).error().Text(), "agent surface binding is incomplete");
  EXPECT_FALSE(r.HasBinding("app", ""));
  ASSERT_TRUE(r.BindSurface({"app", "a1", "first", {}, {}}));
  ASSERT_TRUE(r.BindSurface({"app", "a1", "second", {}, {"ev"}}));
  EXPECT_EQ(r.Surface("app", "a1")->Entrypoint, "second");
  EXPECT_FALSE(r.HasBinding("app", "a2"));
  r.Unbind("app", "a2");
  r.Unbind("app", "a1");
  EXPECT_FALSE(r.HasBinding("app", "a1"));
  EXPECT_FALSE(r.Surface("app", "a1"));
}

TEST(AppDirTest, FromArtifactPath) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases{
      {"/home/u/apps/notes/.vadaduvaz/build/notes.exe", "/home/u/apps/notes"},
      {"/home/u/apps/notes/.vadaduvaz/build/x/notes.exe", ""},
      {"/home/u/apps/notes/.Vadaduvaz/build/notes.exe", ""},
      {"/home/u/apps/notes/.vadaduvaz/Build/notes.exe", ""},
      {"build/notes.exe", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppDirFromArtifactPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quillnest::appbinding
