// Tests of the in-process transport on a real plug-in library built beside
// the tests: opening, configuration, the load callback, invocations, log
// drains, reverse calls and closing.
#include "pkg/actor/pluginhost/transport/inprocess.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "pkg/pluginhost/envelope.h"
#include "pkg/pluginhost/validate.h"
#include "pkg/pluginloader/library.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::pluginhost::transport {
namespace {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

// One call of LogPluginEntry, with the message copied because it arrives as a view.
struct Logged {
  std::string plugin_id;
  std::int64_t generation;
  int level;
  std::string message;
};

// Records log entries in the order they arrive. The lock covers the recording only; the tests read
// entries directly, after the calls that fill it have returned.
class InProcessSink final : public observe::PluginLogSink {
 public:
  void LogPluginEntry(const std::string& plugin_id, std::int64_t generation, int level,
                      std::string_view message) override {
    std::lock_guard lk(mu);
    entries.push_back({plugin_id, generation, level, std::string(message)});
  }
  // Needed by the interface alone: the in-process transport starts no process, calls neither this
  // nor ReportProcessState, and logs with generation 0.
  std::int64_t NextProcessGeneration(const std::string&) override { return 0; }
  void ReportProcessState(const std::string&, std::string_view, std::string_view, std::string_view,
                          std::int64_t) override {}
  std::mutex mu;
  std::vector<Logged> entries;
};

// The test library's hooks, bound from a second handle of the same file.
struct Hooks {
  const char* (*loaded_config)() = nullptr;
  const char* (*loaded_id)() = nullptr;
  void (*set_logs)(const char*, std::int32_t) = nullptr;
  // Takes the callable, the request, the reply buffer and its size, and returns the reply's
  // length.
  std::int32_t (*call_host)(const char*, const char*, char*, std::int32_t) = nullptr;
};

// The same path yields the mapping that the transport uses, so the hooks see the state its load
// callback and invocations leave behind. The pointers outlive the local handle and hold good only
// while the library stays mapped.
Hooks BindHooks() {
  zb::Result<pluginloader::Library> lib = pluginloader::Library::Open(QN_TEST_INPROC_PLUGIN);
  EXPECT_TRUE(lib);
  Hooks h;
  EXPECT_TRUE(lib->Symbol("TestLoadedConfig", h.loaded_config));
  EXPECT_TRUE(lib->Symbol("TestLoadedID", h.loaded_id));
  EXPECT_TRUE(lib->Symbol("TestSetLogs", h.set_logs));
  EXPECT_TRUE(lib->Symbol("TestCallHost", h.call_host));
  return h;
}

InvokeMeta MetaOf(std::string request_id, std::string session_id) {
  InvokeMeta m;
  m.RequestID = std::move(request_id);
  m.SessionID = std::move(session_id);
  return m;
}

// Leaves services and logger null, so a test using this gets log entries but no working reverse
// calls.
InProcessOptions WithSink(std::shared_ptr<observe::PluginLogSink> sink) {
  InProcessOptions o;
  o.sink = std::move(sink);
  return o;
}

// Open does not read this argument; the values only describe a plausible first-party plug-in.
domain::PluginAbi Abi() {
  domain::PluginAbi abi;
  abi.Name = "notes";
  abi.TrustClass = "first_party";
  abi.Isolation = "inprocess";
  return abi;
}

TEST(InProcessTransportTest, PassesOnlyTheFoldersOfTheConfiguration) {
  struct Case {
    std::string config;
    // "<null>" is how the test library reports that its callback was given a null pointer, which
    // keeps that case apart from an empty string.
    std::string want;  // what the plug-in's load callback saw
  };
  // The first case loses the address and the secret. Blank text goes through as it is. "not json"
  // and "" both end as an empty configuration and so as a null pointer, while an object with only
  // foreign members becomes "{}".
  const std::vector<Case> cases = {
      {R"({"httpAddr":"127.0.0.1:1","sessionSecret":"s3cret","staticDir":"/s","dataDir":"/d"})",
       R"({"staticDir":"/s","dataDir":"/d"})"},
      {"  \n", "  \n"},
      {"not json", "<null>"},
      {R"({"projectId":"p"})", "{}"},
      {"", "<null>"},
  };
  Hooks h = BindHooks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    InProcessTransport t(InProcessOptions{});
    zb::Result<OpenedArtifact> opened = t.Open(Abi(), QN_TEST_INPROC_PLUGIN, "", "notes", {}, c.config);
    ASSERT_TRUE(opened) << opened.error().Text();
    // Compares text, not addresses, since the right side is a std::string. Each open runs the load
    // callback again, so the value belongs to this case.
    EXPECT_EQ(h.loaded_config(), c.want);
    EXPECT_STREQ(h.loaded_id(), "notes");
  }
}

TEST(InProcessTransportTest, AFailedLoadCallbackReleasesTheLibrary) {
  // Works on a copy because other tests keep the original library mapped, and the check below
  // would then find it whatever this open did. The process id keeps parallel runs from sharing the
  // file.
  const fs::path copy = fs::temp_directory_path() / ("qn-onload-" + std::to_string(::getpid()) + ".so");
  fs::copy_file(QN_TEST_INPROC_PLUGIN, copy, fs::copy_options::overwrite_existing);
  InProcessTransport t(InProcessOptions{});
  // The folder name doubles as a switch: it is a member that survives the filtering, and the test
  // library answers it with status 3.
  zb::Result<OpenedArtifact> opened = t.Open(Abi(), copy.string(), "", "notes", {}, R"({"staticDir":"fail-onload"})");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "pluginhost: OnLoad: plugin OnLoad returned status 3");
  // RTLD_NOLOAD loads nothing and gives a handle only for a library already mapped, so null shows
  // that the failed open let go of it.
  EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  // Removed after the check, so that the null above cannot come from a missing file.
  fs::remove(copy);
}

TEST(InProcessTransportTest, InvokesTheEntrySymbolWithTheFramedEnvelope) {
  InProcessTransport t(InProcessOptions{});
  zb::Result<OpenedArtifact> opened = t.Open(Abi(), QN_TEST_INPROC_PLUGIN, "", "notes", {}, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  // Open fills in only the invoke function and the closer; these two members keep their empty
  // state.
  EXPECT_FALSE(opened->stream);
  EXPECT_TRUE(opened->http_addr.empty());
  // The request and session ids travel in the context; the invoke function takes them out again
  // with InvokeMetaFrom, as the expected text below does.
  auto ctx = WithInvokeMeta(wendrel::concurrency::Background(), MetaOf("r1", "s1"));
  // The test library answers with the request: the envelope comes back.
  zb::Result<std::string> out = opened->invoke(ctx, "echo", R"({"a":1})");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, InvokeEnvelopeJSON("echo", R"({"a":1})", InvokeMetaFrom(ctx)));

  // A missing invoke export opens and fails each call.
  zb::Result<OpenedArtifact> missing = t.Open(Abi(), QN_TEST_INPROC_MINIMAL, "NoSuchExport", "bare", {}, "");
  ASSERT_TRUE(missing) << missing.error().Text();
  // Called twice to show that the first failure does not change the artifact: the lookup fails the
  // same way again.
  for (int i = 0; i < 2; ++i) {
    zb::Result<std::string> r = missing->invoke(ctx, "echo", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("lookup symbol NoSuchExport: ")) << r.error().Text();
  }
}

TEST(InProcessTransportTest, AMinimalLibraryServesWithoutALogDrain) {
  // A sink is given on purpose: with one present, an empty list can only come from the library
  // having no log export.
  auto sink = std::make_shared<InProcessSink>();
  InProcessTransport t(WithSink(sink));
  zb::Result<OpenedArtifact> opened = t.Open(Abi(), QN_TEST_INPROC_MINIMAL, "", "bare", {}, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  zb::Result<std::string> out = opened->invoke(wendrel::concurrency::Background(), "echo", "{}");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(sink->entries.empty());
}

TEST(InProcessTransportTest, DrainsLogsAfterEachInvocation) {
  struct Case {
    // Raw bytes with their length, so that a case can contain a NUL.
    std::string drain;
    std::vector<std::pair<int, std::string>> want;
  };
  // The lower-case member names of the first case must match as well. The length of 5 in the
  // second keeps the NUL inside the string, where the drain has to strip it, and its empty object
  // yields the defaults. The last two, an object in place of an array and a level that is text,
  // must log nothing.
  const std::vector<Case> cases = {
      {R"([{"Level":2,"Message":"careful"},{"level":1,"message":"hi"}])", {{2, "careful"}, {1, "hi"}}},
      {std::string("[{}]\0", 5), {{0, ""}}},
      {R"({"Level":1})", {}},
      {R"([{"Level":"x"}])", {}},
  };
  Hooks h = BindHooks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drain);
    // A new sink for each case, so the count below starts from zero.
    auto sink = std::make_shared<InProcessSink>();
    InProcessTransport t(WithSink(sink));
    zb::Result<OpenedArtifact> opened = t.Open(Abi(), QN_TEST_INPROC_PLUGIN, "", "notes", {}, "");
    ASSERT_TRUE(opened) << opened.error().Text();
    // Set after opening and before the call: opening drains nothing, so these bytes are what the
    // first invocation finds.
    h.set_logs(c.drain.data(), static_cast<std::int32_t>(c.drain.size()));
    ASSERT_TRUE(opened->invoke(wendrel::concurrency::Background(), "x", "{}"));
    // Stops the test on a wrong count, before the loop indexes into entries.
    ASSERT_EQ(sink->entries.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(sink->entries[i].plugin_id, "notes");
      EXPECT_EQ(sink->entries[i].generation, 0);
      EXPECT_EQ(sink->entries[i].level, c.want[i].first);
      EXPECT_EQ(sink->entries[i].message, c.want[i].second);
    }
  }
}

// The host's services: records the request of a local call and answers
// that it found the key; no service call is expected.
class StateServices final : public bridge::ServiceHost {
 public:
  // Failing here and in ServiceStream turns a call sent down the wrong path into a visible error
  // instead of a plausible answer.
  zb::Result<std::string> ServiceCall(std::string_view, std::string_view) override {
    return zb::Fail(std::string("no service call expected"));
  }
  zb::Result<std::string> ServiceStream(const bridge::DispatchContext&, std::string_view, std::string_view,
                                        const bridge::ChunkSink&) override {
    return zb::Fail(std::string("no service call expected"));
  }
  zb::Result<std::string> LocalCall(std::string_view, std::string_view req) override {
    // Copied, since the view is only promised for the length of the call.
    seen = std::string(req);
    return std::string(R"({"Found":true})");
  }
  std::string seen;
};

TEST(InProcessTransportTest, ReverseCallsCarryThePluginsOwnIdentity) {
  auto services = std::make_shared<StateServices>();
  // Bound before any call is made; it follows later changes, and the local services pointer keeps
  // the string alive.
  const std::string& seen = services->seen;
  InProcessOptions o;
  o.services = services;
  InProcessTransport t(o);
  // The one capability granted covers state.get but not llm.complete, which gives one accepted and
  // one refused call below.
  zb::Result<OpenedArtifact> opened = t.Open(Abi(), QN_TEST_INPROC_PLUGIN, "", "notes", {"app.state"}, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  Hooks h = BindHooks();
  char buf[128];
  // The request claims to come from "other". The bridge must replace that with the id given to
  // Open, so the services see "notes".
  const std::int32_t n = h.call_host("state.get", R"({"Plugin":"other","Key":"a"})", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), R"({"Found":true})");
  EXPECT_EQ(seen, R"({"Key":"a","Plugin":"notes"})");
  const std::int32_t refused = h.call_host("llm.complete", "{}", buf, sizeof buf);
  // A refusal is also a reply with a positive length: the reason is in the text, not in the
  // returned number.
  ASSERT_GT(refused, 0);
  EXPECT_NE(std::string(buf).find("capability not granted"), std::string::npos) << buf;
}

TEST(InProcessTransportTest, ClosingLogsThatTheLibraryStaysAndKeepsItMapped) {
  auto sink = std::make_shared<InProcessSink>();
  InProcessTransport t(WithSink(sink));
  zb::Result<OpenedArtifact> opened = t.Open(Abi(), QN_TEST_INPROC_MINIMAL, "", "bare", {}, "");
  ASSERT_TRUE(opened) << opened.error().Text();
  ASSERT_TRUE(opened->closer());
  // Closing twice is allowed and logs twice, as the closer does not remember that it ran.
  ASSERT_TRUE(opened->closer());
  ASSERT_EQ(sink->entries.size(), 2u);
  EXPECT_EQ(sink->entries[0].level, observe::kLevelWarn);
  EXPECT_EQ(sink->entries[0].message,
            fmt::format("pluginhost: skipping library close on {} (library unload crash hazard); handle leaked until "
                        "process exit",
                        kHostOS));
  // The reverse of the failed-load test: a handle here means that the library is still mapped
  // after both closes.
  EXPECT_NE(dlopen(QN_TEST_INPROC_MINIMAL, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // The artifact itself does not refuse calls after closing; keeping them apart is the loader's
  // part.
  EXPECT_TRUE(opened->invoke(wendrel::concurrency::Background(), "echo", "{}"));
}

}  // namespace
}  // namespace quillnest::pluginhost::transport
