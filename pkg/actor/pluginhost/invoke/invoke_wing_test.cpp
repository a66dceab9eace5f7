// The invocation wing's calls through the plug-in host in the whole actor
// set: descriptors registered by hand, invocations under their time-out and
// their callers' metadata, failures, the output budget, streams and the
// stream handlers an unregistration removes.
#include "pkg/actor/pluginhost/testing/pluginhost_fixture.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pkg/actor/pluginhost/pluginhost.h"

namespace quillnest::pluginhost {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using namespace std::chrono_literals;
using testing::PluginHostTest;

TEST_F(PluginHostTest, StartsWithoutADocumentAndRegistersDescriptorsByHand) {
  Start();
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(ErrorText(Ask(kCallRegisterActor, {{"Name", "x"}}, admin_, 500)), "plugin_id is required");
  json::value r =
      Ask(kCallRegisterActor,
          {{"PluginID", "ext"}, {"Name", "External"}, {"Version", "2"}, {"CallIDs", {"plugin.ext.a", "plugin.ext.b"}}},
          admin_);
  EXPECT_EQ(r.at("Registered").as_int64(), 2);
  json::value list = Ask(kCallListPlugins, {}, admin_);
  ASSERT_EQ(list.at("Plugins").as_array().size(), 1u);
  const json::value& d = list.at("Plugins").at(0);
  EXPECT_EQ(d.at("Status").as_string(), "active");
  EXPECT_EQ(d.at("Encoding").as_string(), "binarycodec-v1");
  EXPECT_EQ(d.at("Runtime").as_string(), "native");
  EXPECT_NE(d.at("LoadedAt").as_string(), "0001-01-01T00:00:00Z");
  // A descriptor is no handler.
  EXPECT_EQ(ErrorText(Invoke("ext", "a", "", 500)), R"(plugin callable "plugin.ext.a" not found)");

  // Manifest and ABI together are checked first.
  domain::PluginArtifactLoadReq bad = Stored("ext");
  bad.Abi.ContractVersion = "01";
  json::object body{{"PluginID", "ext"},
                    {"Manifest", json::parse(zarvo::transport::MarshalJSON(bad.Manifest).value())},
                    {"Abi", json::parse(zarvo::transport::MarshalJSON(bad.Abi).value())}};
  EXPECT_EQ(ErrorText(Ask(kCallRegisterActor, body, admin_, 500)),
            R"(plugin "ext" ABI contract version "01" does not match expected 1)");
  bad.Abi.ContractVersion = "1";
  body["Abi"] = json::parse(zarvo::transport::MarshalJSON(bad.Abi).value());
  body["CallIDs"] = json::array{"plugin.ext.x"};
  ASSERT_EQ(Ask(kCallRegisterActor, body, admin_).at("Registered").as_int64(), 1);
  const json::value relisted = Ask(kCallListPlugins, {}, admin_);
  const json::value& described = relisted.at("Plugins").at(0);
  EXPECT_EQ(described.at("Name").as_string(), "Plugin ext");
  EXPECT_EQ(described.at("TrustClass").as_string(), "first_party");
  EXPECT_TRUE(described.at("Trusted").as_bool());
  EXPECT_EQ(described.at("Callables").as_array().size(), 9u);
  EXPECT_EQ(described.at("Callables").at(1).as_string(), "plugin.ext.echo");

  ASSERT_EQ(Ask(kCallUnregisterActor, {{"PluginID", "ext"}}, admin_).at("Removed").as_int64(), 0);
  EXPECT_EQ(Listed().at("ext"), "unloaded");
}

TEST_F(PluginHostTest, InvokeRunsUnderItsTimeOutWithTheCallersMetadata) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  const auto left_ms = [&](std::int64_t timeout) {
    return std::stoll(Reply(Invoke("notes", "deadline", "", 200, {{"TimeoutMs", timeout}})));
  };
  EXPECT_GT(left_ms(0), 25'000);
  EXPECT_LE(left_ms(0), 30'000);
  EXPECT_GT(left_ms(-5), 25'000);
  EXPECT_LE(left_ms(1500), 1'500);
  EXPECT_GT(left_ms(1500), 0);
  EXPECT_EQ(Reply(Invoke("notes", "meta", "", 200,
                         {{"RequestId", "r1"}, {"SessionId", "s1"}, {"CallSeq", 7}, {"AgentId", "agent-1"}})),
            "r1/s1/7/agent-1");
}

TEST_F(PluginHostTest, TheCallersCancelDoesNotEndAnInvocation) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  domain::PluginInvokeReq req;
  req.ID = "notes";
  req.Callable = "wait";
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wendrel::actor::CallPtr call = handle_->App()->InvokeAsCaller(nullptr, handle_->App()->LookupService(kServiceName),
                                                                kCallInvoke, zs::Any(req), admin);
  opener_->entered.get_future().wait();
  call->Cancel();
  EXPECT_FALSE(call->Recv());
  // The caller has its answer; the plug-in still runs, on the actor's
  // lifecycle, and finishes.
  opener_->release.set_value();
  ASSERT_TRUE(wc::testing::Eventually([&] {
    std::lock_guard lk(opener_->mu);
    return !opener_->waited.empty();
  }));
  EXPECT_EQ(opener_->waited, "running");
  EXPECT_EQ(Reply(Invoke("notes", "echo", "after")), "after");
}

TEST_F(PluginHostTest, FailuresShowAsErrorsUntilACallableSucceeds) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  EXPECT_EQ(ErrorText(Invoke("notes", "boom", "", 500)), "plugin crashed: boom");
  EXPECT_EQ(Listed().at("notes"), "error: plugin crashed: boom");
  EXPECT_EQ(ErrorText(Invoke("notes", "fail", "", 500)), "refused by plugin");
  EXPECT_EQ(Listed().at("notes"), "error: refused by plugin");
  EXPECT_EQ(Reply(Invoke("notes", "echo", "ok")), "ok");
  EXPECT_EQ(Listed().at("notes"), "active");
  EXPECT_EQ(ErrorText(Invoke("notes", "nope", "", 500)), R"(plugin callable "plugin.notes.nope" is not declared)");
  EXPECT_EQ(ErrorText(Invoke("ghost", "echo", "", 500)), R"(plugin callable "plugin.ghost.echo" not found)");
}

TEST_F(PluginHostTest, RepliesKeepTheOutputBudget) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes", {}, 8);
  StartWith(doc);
  EXPECT_EQ(Reply(Invoke("notes", "big", "8")), "xxxxxxxx");
  EXPECT_EQ(ErrorText(Invoke("notes", "big", "9", 500)), "pluginhost: output budget exceeded: 9 > 8 bytes");
  // A budget refusal is no plug-in failure.
  EXPECT_EQ(Listed().at("notes"), "active");
}

TEST_F(PluginHostTest, StreamsFallBackToTheUnaryHandlerAndKeepTheBudget) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes", {}, 10);
  StartWith(doc);
  // A fresh load has no stream handler: one terminal chunk.
  std::vector<std::string> unary = Stream("notes", "echo", "hi");
  ASSERT_EQ(unary.size(), 2u);
  EXPECT_EQ(unary[0], R"({"Payload":"aGk=","Terminal":true})");
  EXPECT_EQ(unary[1], "EOF");

  // A reload gives the streaming callable its stream handler.
  std::shared_ptr<Actor> actor = actor_.lock();
  ASSERT_TRUE(actor);
  domain::PluginArtifactLoadReq stored = actor->ArtifactLoads().at("notes");
  domain::PluginArtifactReloadPrepareReq prep;
  prep.Manifest = stored.Manifest;
  prep.Abi = stored.Abi;
  prep.ArtifactPath = stored.ArtifactPath;
  auto token = actor->Loader()->PrepareReload(wc::Background(), prep);
  ASSERT_TRUE(token) << token.error().Text();
  ASSERT_TRUE(actor->Loader()->CommitReload(wc::Background(), token->Token));

  // The final piece counts too.
  std::vector<std::string> two = Stream("notes", "chunks", "2");
  EXPECT_EQ(two, (std::vector<std::string>{R"({"Payload":"YWJjZA==","Terminal":false})",
                                           R"({"Payload":"YWJjZA==","Terminal":false})",
                                           "pluginhost: output budget exceeded: 11 > 10 bytes"}));
  std::vector<std::string> one = Stream("notes", "chunks", "1");
  EXPECT_EQ(one, (std::vector<std::string>{R"({"Payload":"YWJjZA==","Terminal":false})",
                                           R"({"Payload":"ZW5k","Terminal":true})", "EOF"}));
  std::vector<std::string> three = Stream("notes", "chunks", "3");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back(), "pluginhost: output budget exceeded: 12 > 10 bytes");
}

TEST_F(PluginHostTest, UnregisteringRemovesTheStreamHandlersToo) {
  PluginHostDocument doc;
  doc.ArtifactLoads["notes"] = Stored("notes");
  StartWith(doc);
  std::shared_ptr<Actor> actor = actor_.lock();
  ASSERT_TRUE(actor);
  domain::PluginArtifactLoadReq stored = actor->ArtifactLoads().at("notes");
  domain::PluginArtifactReloadPrepareReq prep;
  prep.Manifest = stored.Manifest;
  prep.Abi = stored.Abi;
  prep.ArtifactPath = stored.ArtifactPath;
  auto token = actor->Loader()->PrepareReload(wc::Background(), prep);
  ASSERT_TRUE(token);
  ASSERT_TRUE(actor->Loader()->CommitReload(wc::Background(), token->Token));
  ASSERT_EQ(Stream("notes", "chunks", "1").size(), 3u);
  ASSERT_EQ(opener_->StreamCalls(), 1);

  json::value removed = Ask(kCallUnregisterActor, {{"PluginID", "notes"}}, admin_);
  EXPECT_EQ(removed.at("Removed").as_int64(), 8);
  EXPECT_EQ(Listed().at("notes"), "unloaded");
  std::vector<std::string> after = Stream("notes", "chunks", "1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], R"(plugin callable "plugin.notes.chunks" not found)");
  EXPECT_EQ(opener_->StreamCalls(), 1);
}

}  // namespace
}  // namespace quillnest::pluginhost
