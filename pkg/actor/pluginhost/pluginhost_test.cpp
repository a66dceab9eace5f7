// The plug-in host in the whole default actor set behind the real gateway:
// its stored document, the administrators' hold on its calls and the
// watch of its descriptors. Each wing's calls are tested beside the wing.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"
#include "wendrel/app/app.h"
#include "wendrel/app/runtime_callables.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::PluginHostTest;

TEST(PluginHostDocumentTest, AlwaysWritesTheLoadsAndLeavesOutEmptyMaps) {
  EXPECT_EQ(zarvo::transport::MarshalJSON(PluginHostDocument{}).value(), R"({"artifactLoads":{}})");
  PluginHostDocument doc;
  doc.AppDataGrants["notes"] = "/data/notes";
  doc.AssetStores["notes"]["index.html"] = zs::Bytes("<p>");
  EXPECT_EQ(
      zarvo::transport::MarshalJSON(doc).value(),
      R"({"artifactLoads":{},"assetStores":{"notes":{"index.html":"PHA+"}},"appDataGrants":{"notes":"/data/notes"}})");
}

TEST_F(PluginHostTest, InvocationsAndRegistrationAreTheAdministrators) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  CreateAccount(admin_, "dev", "developer");
  const std::string dev = SignIn("dev", "password-dev");
  for (std::string_view call :
       {kCallInvoke, kCallRegisterActor, kCallUnregisterActor, kCallStateGet, kCallStateSet, kCallStatePurge,
        kCallAppDataUsage, kCallArtifactLoad, kCallArtifactUnload, kCallArtifactReloadAbort}) {
    runtime::testing::gwt::RawResponse r =
        Call(call, R"({"Id":"notes","Callable":"echo","Payload":"","PluginID":"notes"})", dev);
    EXPECT_NE(r.status, 200) << call << ": " << r.body;
  }
  EXPECT_EQ(Listed().at("notes"), "active");
  // Even a caller that reaches the actor directly with another role.
  domain::PluginInvokeReq req;
  req.ID = "notes";
  req.Callable = "echo";
  const std::vector<wendrel::message::Headers> developer{
      {{std::string(wendrel::message::kHeaderCallerRole), "developer"}}};
  wendrel::actor::CallPtr call = handle_->App()->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName),
                                                                kCallInvoke, zs::Any(req), developer);
  zb::Result<zs::Any> answer = call->Recv();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Text().find("admin"), std::string::npos) << answer.error().Text();
  domain::PluginStateSetReq set;
  set.Plugin = "notes";
  set.Key = "a";
  wendrel::actor::CallPtr write = handle_->App()->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName),
                                                                 kCallStateSet, zs::Any(set), developer);
  zb::Result<zs::Any> refused = write->Recv();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("admin"), std::string::npos) << refused.error().Text();
}

TEST_F(PluginHostTest, WatchersSeeTheDescriptorsChange) {
  Start();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wendrel::actor::CallPtr watch = handle_->App()->InvokeAsCaller(
      nullptr, handle_->App()->Self(), wendrel::app::kCallProjectionWatch,
      zs::Any(wendrel::app::ProjectionWatchReq{std::string(kServiceName), std::string(kComponentPlugins), 0}), admin);
  const auto next = [&]() -> std::string {
    auto [limit, release] = wc::WithTimeout(wc::Background(), 30s);
    zb::Result<zs::Any> v = watch->Next(limit);
    release();
    if (!v) return "error: " + v.error().Text();
    if (const zs::Bytes* b = v->Get<zs::Bytes>()) return b->str();
    return zarvo::transport::MarshalJSON(*v).value_or("undecodable");
  };
  // A watch brings changes, not the value it starts on, and it is opened
  // asynchronously: a change made before it is in place is part of that
  // starting value and never arrives. A primer plug-in registered again and
  // again until the watch reports something shows the watch is in place.
  {
    std::atomic<bool> primed{false};
    std::thread primer([&] {
      for (int i = 0; i < 300 && !primed.load(); ++i) {
        Ask(kCallRegisterActor, {{"PluginID", "primer-" + std::to_string(i)}}, admin_);
        std::this_thread::sleep_for(100ms);
      }
    });
    const std::string first = next();
    primed.store(true);
    primer.join();
    ASSERT_NE(first.find("primer-"), std::string::npos) << first;
  }
  Ask(kCallRegisterActor, {{"PluginID", "watched"}}, admin_);
  std::string seen = next();
  for (int i = 0; i < 5 && seen.find(R"("watched")") == std::string::npos; ++i) seen = next();
  EXPECT_NE(seen.find(R"("ID":"watched")"), std::string::npos) << seen;
  Ask(kCallUnregisterActor, {{"PluginID", "watched"}}, admin_);
  seen = next();
  for (int i = 0; i < 5 && seen.find(R"("Status":"unloaded")") == std::string::npos; ++i) seen = next();
  EXPECT_NE(seen.find(R"("Status":"unloaded")"), std::string::npos) << seen;
  watch->Cancel();
}

}  // namespace
}  // namespace quillnest::pluginhost
