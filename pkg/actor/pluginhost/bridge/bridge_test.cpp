/*
 * Checks which calls a HostBridge admits, how it rewrites their requests, and whether they end on
 * the service, stream or local path. Most dispatch tests hand the bridge a RecordingServices, make
 * a call, then read back what was recorded; a record left empty shows that a refused call stopped
 * inside the bridge. Rewritten requests are mostly compared as parsed JSON, where the order of
 * object members does not count. Tests that need the stream route of llm.complete register the LLM
 * routes before their first call, and the last tests cover a bridge without services and the free
 * helper functions.
 */
#include "pkg/actor/pluginhost/bridge/bridge.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/appbinding/routes.h"

namespace quillnest::pluginhost::bridge {
namespace {

namespace zb = zarvo::base;
namespace json = boost::json;

// Records what reached a dispatch function.
struct Seen {
  // Owned copies, because the views passed to a dispatch function need not outlive the call, while
  // the tests read these afterwards.
  std::string call_id;
  std::string req;
};

// The returned function holds a reference to `seen`, so `seen` must outlive it; the reply is
// captured by value and is the same for every call.
HostDispatchFunc Recorder(Seen& seen, std::string reply = "") {
  return [&seen, reply](std::string_view id, std::string_view req) -> zb::Result<std::string> {
    seen.call_id = std::string(id);
    seen.req = std::string(req);
    return reply;
  };
}

// The host's services as a bridge reaches them: records what reached the
// service and the local calls and answers `reply`; a streamed call sends
// one chunk and answers {"done":true}.
class RecordingServices final : public ServiceHost {
 public:
  explicit RecordingServices(std::string reply = "") : reply_(std::move(reply)) {}
  // Overwrites the earlier record, so after several calls only the last one to arrive here is
  // visible.
  zb::Result<std::string> ServiceCall(std::string_view id, std::string_view req) override {
    service = {std::string(id), std::string(req)};
    return reply_;
  }
  zb::Result<std::string> ServiceStream(const DispatchContext&, std::string_view, std::string_view,
                                        const ChunkSink& sink) override {
    // Counted before the sink runs, so a stream whose sink fails still counts as started. The
    // sink's error then becomes the result, and no final reply is sent.
    ++streamed;
    if (auto st = sink("chunk"); !st) return zb::Fail(st.error());
    return std::string("{\"done\":true}");
  }
  // Kept apart from `service`, so that a test can tell by which of the two unary paths a call
  // arrived.
  zb::Result<std::string> LocalCall(std::string_view id, std::string_view req) override {
    local = {std::string(id), std::string(req)};
    return reply_;
  }

  Seen service;
  Seen local;
  int streamed = 0;

 private:
  const std::string reply_;
};

// A local call acts on the plug-in named by "Plugin", so whatever the request claims there must
// give way to the bridge's own id. Runs state.get, which app.state admits, through a table of
// requests.
TEST(HostBridgeTest, LocalCallsActOnlyOnTheCallersOwnPlugin) {
  struct Case {
    std::string req;
    std::string want;  // the request the local dispatch sees; empty: refused
  };
  // The second row holds two spellings, "plugin" and "PLUGIN", and must come out with the single
  // member "Plugin":"me". An array or a number has no place for the member, so those requests are
  // refused instead of being passed on without an owner.
  const std::vector<Case> cases = {
      {R"({"Key":"a","Plugin":"other"})", R"({"Key":"a","Plugin":"me"})"},
      {R"({"Key":"a","plugin":"other","PLUGIN":"x"})", R"({"Key":"a","Plugin":"me"})"},
      {"null", R"({"Plugin":"me"})"},
      {R"({"Key":"a","__agentid":"forged","__DeadlineAt":1})", R"({"Key":"a","Plugin":"me"})"},
      {"[1,2]", ""},
      {"7", ""},
      {"", ""},
  };
  // A fresh recorder and bridge per row: a record left by an earlier row would otherwise hide that
  // a refused call did arrive, or that an admitted one did not.
  for (const auto& c : cases) {
    auto services = std::make_shared<RecordingServices>();
    const Seen& seen = services->local;
    HostBridge b("me", {"app.state"}, services);
    auto got = b.Dispatch("state.get", c.req);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.req;
      // Only the prefix is compared, leaving the wording of the underlying cause free.
      EXPECT_TRUE(got.error().Text().starts_with("pluginhost: inject plugin ID into state.get request: "))
          << got.error().Text();
      EXPECT_TRUE(seen.call_id.empty());
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      ASSERT_TRUE(got) << c.req << ": " << got.error().Text();
      EXPECT_EQ(json::parse(seen.req), json::parse(c.want)) << c.req;
      // A local call must not reach the host-service path as well.
      EXPECT_TRUE(services->service.call_id.empty());
    }
  }
}

// Two separate rules admit a call: a host call id needs the capability it maps to, while an id
// starting with "plugin." must itself be in the grant list. The exact error texts show which rule
// refused.
TEST(HostBridgeTest, AdmissionByCapabilityAndExactBundleCall) {
  struct Case {
    std::vector<std::string> granted;
    std::string call_id;
    std::string error;  // empty: admitted
  };
  // In the first row llm.complete maps to llm.invoke, which app.state does not cover. In the
  // third, the exact grant lets plugin.other.run past admission, and it fails one step later
  // because no bundle dispatch was set; plugin.other.stop fails at admission itself.
  const std::vector<Case> cases = {
      {{"app.state"}, "llm.complete", R"(pluginhost: capability not granted ("llm.invoke") for callID "llm.complete")"},
      {{"app.state", "llm.invoke", "config.read"},
       "no.such.call",
       R"(pluginhost: no host-service mapping for callID "no.such.call")"},
      {{"plugin.other.run"},
       "plugin.other.run",
       R"(pluginhost: bundle dispatch not configured for "plugin.other.run")"},
      {{"plugin.other.run"},
       "plugin.other.stop",
       R"(pluginhost: bundle call not granted for callID "plugin.other.stop")"},
      // A bundle entry grants no capability, and a capability no bundle call.
      {{"plugin.config.read"},
       "config.get",
       R"(pluginhost: capability not granted ("config.read") for callID "config.get")"},
      {{"config.read"}, "plugin.config.read", R"(pluginhost: bundle call not granted for callID "plugin.config.read")"},
      {{"config.read"}, "config.get", ""},
  };
  for (const auto& c : cases) {
    auto services = std::make_shared<RecordingServices>("{\"ok\":true}");
    const Seen& seen = services->service;
    HostBridge b("me", c.granted, services);
    auto got = b.Dispatch(c.call_id, "{}");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "{\"ok\":true}");
      EXPECT_EQ(seen.call_id, c.call_id);
    } else {
      ASSERT_FALSE(got) << c.call_id;
      EXPECT_EQ(got.error().Text(), c.error);
      // The error alone would not prove that the service was left untouched.
      EXPECT_TRUE(seen.call_id.empty());
    }
  }
}

// Follows one forged request through three calls' worth of rules: with a caller, without one, and
// on a call that takes no caller context.
TEST(HostBridgeTest, CallerContextComesFromTheHostOnly) {
  // Done in each test that needs the routes, so that none depends on another having run before it.
  appbinding::RegisterLLMRoutes();
  auto services = std::make_shared<RecordingServices>();
  const Seen& seen = services->service;
  HostBridge b("me", {"llm.invoke", "config.read"}, services);
  // Mixes the exact spelling with other letter cases, so that removing only exact matches would
  // leave forged members behind and fail the comparisons.
  const std::string forged = R"({"Messages":[],"__AgentId":"a-forged","__WORKSPACEID":"w-forged","__deadlineat":5,)"
                             R"("__pluginid":"other"})";

  DispatchContext caller{"agent-1", "ws-1", 1700000000123, nullptr};
  ASSERT_TRUE(b.DispatchContext(caller, "llm.complete", forged));
  // Each forged value is replaced, not joined: "__WORKSPACEID":"w-forged" is gone and
  // "__WorkspaceId":"ws-1" stands in its place, with the deadline carried over as a plain number.
  EXPECT_EQ(json::parse(seen.req), json::parse(R"({"Messages":[],"__AgentId":"agent-1","__WorkspaceId":"ws-1",)"
                                               R"("__DeadlineAt":1700000000123,"__PluginId":"me"})"));

  // Without a caller (an in-process plug-in, no invocation in flight) the
  // forged members are dropped and only the plug-in's own id is added.
  ASSERT_TRUE(b.Dispatch("llm.complete", forged));
  EXPECT_EQ(json::parse(seen.req), json::parse(R"({"Messages":[],"__PluginId":"me"})"));

  // A call without a caller-context route is stripped too.
  ASSERT_TRUE(b.DispatchContext(caller, "config.get", R"({"Key":"k","__AgentId":"x","__PluginId":"other"})"));
  EXPECT_EQ(json::parse(seen.req), json::parse(R"({"Key":"k","__PluginId":"me"})"));
}

// StampPluginCaller and TakePluginCaller are two ends of one path, so the output of the first is
// fed straight into the second.
TEST(HostBridgeTest, TheCallingPluginIsStampedAndTakenBack) {
  struct Case {
    std::string req, stamped;
  };
  const std::vector<Case> cases = {
      {R"({"a":1})", R"({"a":1,"__PluginId":"me"})"},
      {R"({"a":1,"__PLUGINID":"x","__PluginId":"y"})", R"({"a":1,"__PluginId":"me"})"},
      {"", R"({"__PluginId":"me"})"},
      {"null", R"({"__PluginId":"me"})"},
      {"[1]", "[1]"},  // no room for it: a forward of it names no plug-in
  };
  for (const Case& c : cases) {
    const std::string stamped = StampPluginCaller(c.req, "me");
    EXPECT_EQ(json::parse(stamped), json::parse(c.stamped)) << c.req;
    // For {"a":1} the stamped request yields the id "me" and a request free of the member; the
    // array was not stamped, so its id comes back empty.
    const PluginCaller taken = TakePluginCaller(stamped);
    EXPECT_EQ(taken.plugin_id, c.req == "[1]" ? "" : "me") << c.req;
    EXPECT_EQ(taken.req.find("__PluginId"), std::string::npos) << c.req;
  }
  // A request that was never stamped must come back byte for byte, hence the string comparison
  // here instead of a JSON one.
  const PluginCaller plain = TakePluginCaller(R"({"a":1})");
  EXPECT_EQ(plain.plugin_id, "");
  EXPECT_EQ(plain.req, R"({"a":1})");
}

// With streaming enabled and a sink given, the route alone decides: config.get has none and is
// answered unary, llm.complete has one and streams.
TEST(HostBridgeTest, StreamedCallWithoutRouteIsAnsweredUnary) {
  appbinding::RegisterLLMRoutes();
  auto services = std::make_shared<RecordingServices>("{\"v\":1}");
  HostBridge b("me", {"config.read", "llm.invoke"}, services);
  b.EnableStreaming();
  int chunks = 0;
  ChunkSink sink = [&](std::string_view) -> zb::Status {
    ++chunks;
    return {};
  };
  auto got = b.DispatchContextStream({}, "config.get", "{}", sink);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"v\":1}");
  EXPECT_EQ(chunks, 0);
  // Zero chunks could also come from a stream that sent nothing; this count rules that out.
  EXPECT_EQ(services->streamed, 0);

  got = b.DispatchContextStream({}, "llm.complete", "{}", sink);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"done\":true}");
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(services->streamed, 1);
  EXPECT_EQ(services->service.call_id, "config.get");  // the streamed call reached no unary path

  // Shares the recorder but lacks llm.invoke: the capability check applies to the streaming entry
  // just as it does to Dispatch.
  HostBridge refused("me", {"config.read"}, services);
  refused.EnableStreaming();
  got = refused.DispatchContextStream({}, "llm.complete", "{}", sink);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), R"(pluginhost: capability not granted ("llm.invoke") for callID "llm.complete")");
}

// The counterpart of the test above: the route and the sink are both there, but EnableStreaming
// was not called, so the call must fall back to ServiceCall.
TEST(HostBridgeTest, ABridgeThatDoesNotStreamServesRoutedCallsUnary) {
  appbinding::RegisterLLMRoutes();
  auto services = std::make_shared<RecordingServices>("{\"v\":1}");
  HostBridge b("me", {"llm.invoke"}, services);
  int chunks = 0;
  auto got = b.DispatchContextStream({}, "llm.complete", "{}", [&](std::string_view) -> zb::Status {
    ++chunks;
    return {};
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "{\"v\":1}");
  EXPECT_EQ(chunks, 0);
  EXPECT_EQ(services->streamed, 0);
  EXPECT_EQ(services->service.call_id, "llm.complete");
}

// Both calls hold their capability, so the errors come from the missing services and not from
// admission. The local path names the call in its text, the service path does not.
TEST(HostBridgeTest, WithoutServicesAdmittedCallsAreNotConfigured) {
  HostBridge b("me", {"app.state", "config.read"}, nullptr);
  auto local = b.Dispatch("state.get", "{}");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), R"(pluginhost: local dispatch not configured for "state.get")");
  auto service = b.Dispatch("config.get", "{}");
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Text(), "pluginhost: host bridge dispatch not configured");
}

TEST(HostBridgeTest, ErrorEnvelopeAndTranslation) {
  // The quotes inside the text must be escaped, or the envelope would not be valid JSON.
  EXPECT_EQ(HostErrorEnvelope("boom \"x\""), R"({"__host_error__":"boom \"x\""})");
  Seen seen;
  auto d = NewTranslatedServiceDispatch({{"config.get", "config.get_settings"}}, Recorder(seen));
  ASSERT_TRUE(d("config.get", "{}"));
  EXPECT_EQ(seen.call_id, "config.get_settings");
  // An id without a translation is passed on under its own name, not refused.
  ASSERT_TRUE(d("other.call", "{}"));
  EXPECT_EQ(seen.call_id, "other.call");
}

}  // namespace
}  // namespace quillnest::pluginhost::bridge
