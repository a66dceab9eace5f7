#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/appbinding/catalogue.h"
#include "pkg/appbinding/registry.h"
#include "pkg/appbinding/routes.h"
#include "pkg/appbinding/sdk_records.h"
#include "zarvo/transport/json.h"

namespace quillnest::appbinding {
namespace {

using namespace std::chrono_literals;

TEST(AppCatalogueTest, HoldsEveryCapabilityHostCallAndDerivedTable) {
  const CatalogueTables& t = Tables();
  EXPECT_EQ(t.CapabilityCatalog.size(), 37u);
  EXPECT_EQ(t.capabilityDefs.size(), 37u);
  EXPECT_EQ(t.capabilityCallPrefixes.size(), 8u);
  EXPECT_EQ(t.hostCallDefs.size(), 55u);
  EXPECT_EQ(t.hostCallTargets.size(), 12u);
  EXPECT_EQ(t.hostCallBudgets.size(), 5u);
  EXPECT_EQ(t.sdkCalls.size(), 20u);
  EXPECT_FALSE(t.sdkCalls.contains("agent.read_messages"));
  EXPECT_TRUE(t.sdkCalls.contains("db.profile_list"));
  EXPECT_FALSE(t.hostCallTargets.contains("state.get"));

  const std::vector<std::string> local = LocalHostCallIDs();
  ASSERT_EQ(local.size(), 18u);
  EXPECT_EQ(local.front(), "app.emit");
  EXPECT_EQ(local.back(), "video.generate");
}

TEST(AppCatalogueTest, CapabilitiesCarryBothLocalesAndDefaultToChinese) {
  for (const auto& [id, cap] : Tables().CapabilityCatalog) {
    ASSERT_TRUE(cap.Locales) << id;
    ASSERT_EQ(cap.Locales->size(), 2u) << id;
    const CapabilityLocale& zh = cap.Locales->at("zh-CN");
    const CapabilityLocale& en = cap.Locales->at("en-US");
    EXPECT_EQ(cap.Title, zh.Title) << id;
    EXPECT_EQ(cap.Description, zh.Description) << id;
    EXPECT_FALSE(en.Title.empty()) << id;
    EXPECT_FALSE(en.Description.empty()) << id;
    EXPECT_EQ(cap.I18nTitleKey, "capability." + id + ".title");
    EXPECT_EQ(cap.I18nDescriptionKey, "capability." + id + ".description");
  }
  EXPECT_EQ(LookupCapability("zarvo.invoke")->I18nTitleKey, "capability.zarvo.invoke.title");
  EXPECT_EQ(LookupCapability("dialog.openFile")->I18nTitleKey, "capability.dialog.openFile.title");
  EXPECT_EQ(LookupCapability("fs.read")->Locales->at("en-US").Title, "Read file system");
  EXPECT_EQ(LookupCapability("fs.read")->Title, "读取文件系统");
}

// Reading any agent's conversation gives as much as observing it does.
TEST(AppCatalogueTest, RiskLevelsMarkTheSevenHighRiskCapabilities) {
  std::vector<std::string> high;
  for (const auto& [id, cap] : Tables().CapabilityCatalog) {
    if (cap.RiskLevel == kRiskHigh) high.push_back(id);
    EXPECT_TRUE(cap.RiskLevel == kRiskLow || cap.RiskLevel == kRiskMedium || cap.RiskLevel == kRiskHigh) << id;
  }
  std::sort(high.begin(), high.end());
  const std::vector<std::string> want{"agent.observe", "agent.read", "browser.cookies.read", "db.dial", "fs.write",
                                      "shell.exec",    "ssh.invoke"};
  EXPECT_EQ(high, want);
}

TEST(AppCatalogueTest, KnownCapabilitiesAndCallGates) {
  struct Case {
    std::string id;
    bool known;
    bool gated;
  };
  const std::vector<Case> cases{
      {"plugin.", true, true},        {"plugin.notes.save", true, false}, {"plugin", false, false},
      {"llm.complete", false, false}, {"config.read", true, true},        {"bundle.invoke", true, true},
      {"app.data", true, false},      {"zarvo.invoke", true, false},      {"agent.observe", true, false},
      {"nothing.here", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsKnownHostCapability(c.id), c.known) << c.id;
    if (c.id.starts_with("plugin")) continue;
    EXPECT_EQ(CapabilityHasCallGate(c.id), c.gated) << c.id;
  }
}

TEST(AppCatalogueTest, EventKindsAreSortedAndCarryTheirCapability) {
  const std::vector<std::string> want{"agent_message_received", "app_event", "app_lifecycle", "step"};
  EXPECT_EQ(SubscribableEventKinds(), want);
  HostEvent e;
  ASSERT_TRUE(LookupHostEvent("app_event", e));
  EXPECT_EQ(e.RequiresCapability, "");
  ASSERT_TRUE(LookupHostEvent("step", e));
  EXPECT_EQ(e.RequiresCapability, "agent.observe");
  EXPECT_NE(e.PayloadType, nullptr);
  EXPECT_FALSE(LookupHostEvent("turn", e));
}

TEST(HostCallRegistryTest, HostCallCapabilityByRegistrationThenLongestPrefix) {
  struct Case {
    std::string id;
    std::string want;
  };
  const std::vector<Case> cases{
      {"llm.complete", "llm.invoke"},
      {"llm.anything", "llm.invoke"},
      {"config.set", "config.read"},
      {"state.delete", "app.state"},
      {"state.list", "app.state"},
      {"plugin.notes.save", "bundle.invoke"},
      {"workspace.list_project", ""},
      {"", ""},
      // Command prefixes admit only the commands.
      {"shell.exec", "shell.exec"},
      {"shell.bash", "shell.exec"},
      {"shell.terminal_open", ""},
      {"shell.kill", ""},
      {"sshmanager.host_list", "ssh.invoke"},
      {"sshmanager.upload", "ssh.invoke"},
      {"sshmanager.shell_run", "ssh.invoke"},
      {"sshmanager.host_create", ""},
      {"sshmanager.credential_get", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostCallCapability(c.id), c.want) << c.id;
}

TEST(HostCallRegistryTest, DerivedCapabilities) {
  EXPECT_EQ(DerivedCapabilities({"llm.complete", "llm.chat", "state.get", "config.get"}),
            (std::vector<std::string>{"app.state", "config.read", "llm.invoke"}));
  EXPECT_EQ(DerivedCapabilities({"plugin.other.x", "app.data", "app.data", "fs.read"}),
            (std::vector<std::string>{"app.data", "fs.read", "plugin.other.x"}));
  EXPECT_TRUE(DerivedCapabilities({}).empty());
}

TEST(HostCallRegistryTest, TargetsBudgetsAndSDKCalls) {
  EXPECT_EQ(ResolveHostCall("workspace.list_projects"), "workspace.list_project");
  EXPECT_EQ(ResolveHostCall("state.get"), "state.get");
  EXPECT_TRUE(IsSDKHostCallAlias("llm.chat"));
  EXPECT_FALSE(IsSDKHostCallAlias("state.get"));
  EXPECT_EQ(HostCallBudget("video.generate"), 720s);
  EXPECT_EQ(HostCallBudget("image.generate"), 120s);
  EXPECT_EQ(HostCallBudget("dialog.openFile"), 600s);
  EXPECT_EQ(HostCallBudget("llm.complete"), 0s);
  SDKCall sdk;
  ASSERT_TRUE(LookupSDKCall("state.set", sdk));
  EXPECT_EQ(sdk.ReqType, zarvo::schema::TypeOf<StateSetReq>());
  EXPECT_EQ(sdk.RespType, nullptr);
  ASSERT_TRUE(LookupSDKCall("llm.complete", sdk));
  EXPECT_EQ(sdk.StreamChunkKind, "LLMChunk");
  EXPECT_FALSE(LookupSDKCall("aistats.query", sdk));
  EXPECT_TRUE(IsStreamingCallable("llm.complete"));
  EXPECT_TRUE(IsSDKCallStreaming("llm.chat"));
  EXPECT_FALSE(IsStreamingCallable("state.get"));
}

TEST(StreamRoutesTest, ModelRoutesAndLookupsOfMissingRoutes) {
  StreamRoute r;
  ASSERT_TRUE(LookupStreamRoute("llm.complete", r));
  EXPECT_EQ(r.Service, "aiaggregator");
  EXPECT_EQ(r.Callable, "aiaggregator.dispatch");
  EXPECT_TRUE(r.InjectCallerContext);
  EXPECT_EQ(StreamRouteBudget("llm.chat"), 300s);
  EXPECT_TRUE(StreamRouteInjectsCallerContext("llm.chat"));
  EXPECT_FALSE(LookupStreamRoute("state.get", r));
  EXPECT_EQ(StreamRouteBudget("state.get"), 0s);
  EXPECT_FALSE(StreamRouteInjectsCallerContext("state.get"));
}

class CountChars final : public TypedStreamAggregator<LLMToolCall, LLMResp> {
 public:
  zarvo::base::Status Push(const LLMToolCall& c) override {
    text_ += c.Name;
    return {};
  }
  LLMResp Terminal() override { return LLMResp{text_, "", {}, {}}; }

 private:
  std::string text_;
};

TEST(StreamRoutesTest, TypedRoutesRefuseOtherChunkTypesAndAggregatePerCall) {
  RegisterTypedStreamRoute<LLMToolCall, LLMResp>(
      "test.typed",
      [](const LLMToolCall& c) -> zarvo::base::Result<StreamChunkEnvelope> {
        return StreamChunkEnvelope{"call", zarvo::schema::Any(c.Name)};
      },
      [] { return std::make_unique<CountChars>(); }, {"svc", "svc.call", nullptr, false, 1s});
  RegisterTypedStreamRoute<LLMToolCall, LLMResp>("test.typed", nullptr, nullptr,
                                                 {"second", "second.call", nullptr, true, 2s});
  StreamRoute r;
  ASSERT_TRUE(LookupStreamRoute("test.typed", r));
  EXPECT_EQ(r.Service, "second");
  EXPECT_FALSE(r.Aggregate);

  RegisterTypedStreamRoute<LLMToolCall, LLMResp>(
      "test.typed",
      [](const LLMToolCall& c) -> zarvo::base::Result<StreamChunkEnvelope> {
        return StreamChunkEnvelope{"call", zarvo::schema::Any(c.Name)};
      },
      [] { return std::make_unique<CountChars>(); }, {"svc", "svc.call", nullptr, false, 1s});
  ASSERT_TRUE(LookupStreamRoute("test.typed", r));
  auto bad = r.Encode(zarvo::schema::Any(std::string("x")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "stream test.typed: unexpected chunk type string (want appbinding.LLMToolCall)");
  auto good = r.Encode(zarvo::schema::Any(LLMToolCall{"", "n", {}}));
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(zarvo::transport::MarshalJSON(*good).value(), R"({"kind":"call","data":"n"})");

  std::unique_ptr<StreamAggregator> a = r.Aggregate();
  std::unique_ptr<StreamAggregator> b = r.Aggregate();
  EXPECT_NE(a.get(), b.get());
  ASSERT_TRUE(a->Push(zarvo::schema::Any(LLMToolCall{"", "ab", {}})));
  zarvo::base::Status wrong = a->Push(zarvo::schema::Any(std::string("x")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "stream aggregate: unexpected chunk type string (want appbinding.LLMToolCall)");
  EXPECT_EQ(a->Terminal().Get<LLMResp>()->Text, "ab");
  EXPECT_EQ(b->Terminal().Get<LLMResp>()->Text, "");
}

TEST(SDKRecordTest, KeysAndOmittedMembers) {
  EXPECT_EQ(zarvo::transport::MarshalJSON(StateGetResp{zarvo::schema::Bytes("hi"), false}).value(),
            R"({"Value":"aGk="})");
  EXPECT_EQ(zarvo::transport::MarshalJSON(LLMReq{}).value(), "{}");
  EXPECT_EQ(zarvo::transport::MarshalJSON(DbProfileDialReq{"p1"}).value(), R"({"id":"p1"})");
}

}  // namespace
}  // namespace quillnest::appbinding
