// The host-service tables against services that answer from a table: which
// service gets a call and under which id, the settings and provider
// answers, and the streaming path's chunks, aggregate, abort and budget.
#include "pkg/actor/pluginhost/services/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/actor/pluginhost/services/media.h"
#include "pkg/appbinding/routes.h"
#include "pkg/appbinding/sdk_records.h"
#include "pkg/topology/provider.h"
#include "pkg/config/config.h"
#include "zarvo/base/text.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/invoke/call.h"
#include "wendrel/invoke/stream.h"
#include "zarvo/transport/json.h"

namespace quillnest::pluginhost::services {
namespace {

namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;

// Answers its values in order, then the end.
class ListStream final : public wendrel::invoke::Stream {
 public:
  // Takes the whole script up front. Recv pops from the front, so the deque's order is the order
  // in which a consumer sees the values.
  explicit ListStream(std::deque<zs::Any> values) : values_(std::move(values)) {}
  zb::Status Close() override { return {}; }
  zb::Result<zs::Any> Recv() override {
    std::lock_guard lk(mu_);
    // An exhausted stream keeps answering kEOF however often it is read. A stream built with no
    // values ends on the first Recv, which is how TableService shows a call it has no reply for.
    if (values_.empty()) return zb::Fail(zb::kEOF);
    zs::Any v = std::move(values_.front());
    values_.pop_front();
    return v;
  }
  // The raw side ends at once and leaves values_ untouched, so a consumer has to read through Recv
  // to see anything.
  zb::Result<std::string> RecvRaw() override { return zb::Fail(zb::kEOF); }

 private:
  std::mutex mu_;
  std::deque<zs::Any> values_;
};

// A service answering each call id from a table (raw JSON for unary
// calls, a list of chunks for streaming ones) and recording what it got.
class TableService final : public wa::Ref {
 public:
  // Keyed by the full call id, such as "workspace.list_project". std::less<> lets Invoke look up
  // its string_view without building a string. The table has no lock, so a test changes it between
  // calls and not during one.
  std::map<std::string, std::string, std::less<>> replies;
  // An id listed here is answered as a stream even if replies holds it too, because Invoke looks
  // here first.
  std::map<std::string, std::vector<std::string>, std::less<>> chunks;

  wendrel::id::ActorID ID() const override { return {}; }
  std::optional<std::string> Service() const override { return std::nullopt; }
  // The method is const, which is why the mutex and both records are mutable. The call is recorded
  // before its answer is chosen, so an id without a reply still shows up in Calls() and Callers().
  zb::Result<wa::CallPtr> Invoke(const wc::ContextPtr&, std::string_view call_id, const zs::Any& payload,
                                 const std::vector<wendrel::message::Headers>& headers) const override {
    const zs::RawJSON* raw = payload.Get<zs::RawJSON>();
    const zs::Bytes* bytes = payload.Get<zs::Bytes>();
    {
      std::lock_guard lk(mu_);
      std::string who;
      // Flattens all headers into one string, with a space before every pair but the first: two
      // pairs become "k1=v1 k2=v2". A call without headers records an empty string.
      for (const wendrel::message::Headers& h : headers) {
        for (const auto& [k, v] : h) who += (who.empty() ? "" : " ") + k + "=" + v;
      }
      // Pushed under the same lock as calls_, so entry i of both lists describes the same call
      // even when calls overlap.
      callers_.push_back(who);
      // A record is written as the JSON it would travel as.
      std::string shown = raw ? raw->text() : bytes ? bytes->str() : std::string(payload.TypeName());
      // Raw JSON and bytes are already text and are shown as they came. A nil payload skips the
      // marshalling and keeps its type name, which is the "<nil>" that the provider.get cases
      // expect. If marshalling fails, the type name stands in.
      if (!raw && !bytes && !payload.IsNil()) shown = zarvo::transport::MarshalJSON(payload).value_or(shown);
      calls_.push_back(std::string(call_id) + " " + shown);
    }
    // The choice of mode depends on the table alone: an id found here gets a stream of plain
    // strings, one per listed chunk, and any other id falls through to the unary answer below.
    if (auto it = chunks.find(call_id); it != chunks.end()) {
      std::deque<zs::Any> values;
      for (const std::string& c : it->second) values.emplace_back(c);
      return wendrel::invoke::NewCall(std::string(wendrel::invoke::kModeStream),
                                      std::make_shared<ListStream>(std::move(values)));
    }
    std::deque<zs::Any> values;
    // An id with no reply still yields a valid call, but its stream is empty, so the caller meets
    // the end of the stream in place of a value and not a failed Invoke.
    if (auto it = replies.find(call_id); it != replies.end()) values.emplace_back(zs::RawJSON(it->second));
    return wendrel::invoke::NewCall(std::string(wendrel::invoke::kModeUnary),
                                    std::make_shared<ListStream>(std::move(values)));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The headers each call came with, "key=value" joined by spaces.
  std::vector<std::string> Callers() const {
    std::lock_guard lk(mu_);
    return callers_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;    // guarded by mu_
  mutable std::vector<std::string> callers_;  // guarded by mu_
};

// A request as plug-in "p1"'s bridge hands it to the host-service dispatch.
std::string AsP1(std::string_view req) { return bridge::StampPluginCaller(req, "p1"); }

// The services that run, by name; counts the lookups.
struct Services {
  // Guards running, which the cache's resolver reads and Start writes.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TableService>, std::less<>> running;
  std::atomic<int> lookups{0};

  // Starting a name a second time replaces the table entry. The returned pointer shares ownership
  // with the table, so a test can go on filling replies and reading Calls() after the service is
  // registered.
  std::shared_ptr<TableService> Start(const std::string& name) {
    auto s = std::make_shared<TableService>();
    std::lock_guard lk(mu);
    running[name] = s;
    return s;
  }
  // The resolver captures this, so the Services object must outlive every dispatch built from
  // these deps. Each call makes a fresh ServiceCache: two sets of deps share the running table,
  // but what one has cached is not known to the other.
  DispatchDeps Deps(wc::Clock* clock = nullptr) {
    DispatchDeps d;
    d.cache = std::make_shared<ServiceCache>([this](std::string_view name) -> wa::RefPtr {
      // Counted before the table is searched, so a lookup that finds nothing counts as well. Calls
      // answered from the cache do not get here, which is what makes the counter a measure of
      // cache misses.
      ++lookups;
      std::lock_guard lk(mu);
      auto it = running.find(name);
      return it == running.end() ? nullptr : it->second;
    });
    d.clock = clock;
    return d;
  }
};

// The entries leave out Endpoint and Models on purpose for the cases below: provider.list passes
// this text through unchanged, while provider.get decodes one entry and writes it again with those
// fields as "" and [].
constexpr std::string_view kProviders =
    R"({"Items":[{"Name":"plain","Kind":"openai"},{"Name":"keyed","Kind":"openai","AuthToken":"********","HasAuthToken":true}]})";

TEST(HostDispatch, ForwardsUnderTheServiceCallIdAndAnswersTheHostsOwnCalls) {
  Services svc;
  auto ai = svc.Start("aimanager");
  ai->replies["aimanager.provider_list"] = std::string(kProviders);
  auto ws = svc.Start("workspace");
  ws->replies["workspace.list_project"] = R"({"Items":[]})";
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());

  struct Case {
    std::string call_id;
    std::string req;
    std::string want;  // the reply, or the error text after "!"
  };
  // One dispatch serves all cases. An unknown provider id is an answer, null, and not an error.
  // config.set, an unknown service and a file call each fail with their own text, and the last
  // names the file service's id, "filesystem.read", not the "project.read_file" that was asked
  // for.
  const std::vector<Case> cases = {
      {"provider.list", "{}", std::string(kProviders)},
      {"workspace.list_projects", "{}", R"({"Items":[]})"},
      {"provider.get", R"({"id":"nobody"})", "null"},
      {"provider.get", R"({"id":"keyed"})",
       R"({"Name":"keyed","Kind":"openai","Endpoint":"","Models":[],"AuthToken":"********","HasAuthToken":true})"},
      {"config.set", R"({"scope":"host","key":"data_dir","value":"/"})",
       "!pluginhost: config.set is read-only via host bridge"},
      {"nosuch.call", "{}", "!pluginhost: host service \"nosuch\" not available for \"nosuch.call\""},
      {"project.read_file", R"({"Path":"/etc/passwd"})",
       "!pluginhost: \"filesystem.read\" refused: file calls are served only under the calling plug-in's identity"},
  };
  // Every request is stamped as plug-in p1, so a refusal in this table comes from the call itself
  // and not from a missing caller.
  for (const Case& c : cases) {
    zb::Result<std::string> got = dispatch(c.call_id, AsP1(c.req));
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.call_id;
      EXPECT_EQ(got.error().Text(), c.want.substr(1)) << c.call_id;
    } else {
      ASSERT_TRUE(got) << c.call_id << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.call_id;
    }
  }
  // provider.list forwards the request body as it came, while each of the two provider.get cases
  // fetches the whole list with a nil payload and picks the entry out itself. That makes three
  // calls in all; the refused cases add none.
  EXPECT_EQ(ai->Calls(), (std::vector<std::string>{"aimanager.provider_list {}", "aimanager.provider_list <nil>",
                                                   "aimanager.provider_list <nil>"}));
  // The plug-in's "workspace.list_projects" arrives under the service's own id,
  // "workspace.list_project". The stamp that AsP1 added is gone from the body.
  EXPECT_EQ(ws->Calls(), (std::vector<std::string>{"workspace.list_project {}"}));
}

// A plug-in's folders: its bound project's, found by actor id before name,
// with the project's mounts, then its app folder.
TEST(PluginFiles, FoldersAreTheBoundProjectsThenTheAppFolder) {
  Services svc;
  using Folders = std::vector<std::string>;
  // A missing workspace service is not an error here: the answer shrinks to the app folder.
  EXPECT_EQ(PluginFolders(svc.Deps(), "a1", "/app"), Folders{"/app"});  // no workspace
  auto ws = svc.Start("workspace");
  // The first item is a decoy: its name is "a1" but its actor id is "zz". Asking for "a1" must
  // skip it and take the second item, whose ActorID is "a1", giving /w/alpha and its mount /m/x.
  ws->replies["workspace.list_project"] =
      R"({"Items":[{"Name":"a1","Path":"/w/named-a1","ActorID":"zz"},)"
      R"({"Name":"Alpha","Path":"/w/alpha","ActorID":"a1","Mounts":[{"Name":"m","Path":"/m/x"}]}]})";
  struct Case {
    std::string project, app;
    Folders want;
  };
  // "ALPHA" matches no actor id and is then found by name, ignoring case. An unknown or empty
  // project leaves the app folder alone, and an empty app folder adds no entry, so the list holds
  // no empty path.
  const std::vector<Case> cases = {
      {"a1", "/app", {"/w/alpha", "/m/x", "/app"}},
      {"ALPHA", "", {"/w/alpha", "/m/x"}},
      {"nope", "/app", {"/app"}},
      {"", "/app", {"/app"}},
  };
  for (const Case& c : cases) EXPECT_EQ(PluginFolders(svc.Deps(), c.project, c.app), c.want) << c.project;
}

// A file call goes to the file service under the plug-in's own id, with
// neither its stamp nor any Confirm.
TEST(PluginFiles, AFileCallLeavesItsStampAndConfirmBehind) {
  Services svc;
  auto files = svc.Start("filesystem");
  files->replies["filesystem.read"] = R"({"Content":"x"})";
  // No LocalHost is passed: file calls take the plug-in's id from the request's Plugin field and
  // do not need one.
  bridge::HostDispatchFunc local = BuildStoreDispatch(svc.Deps(), nullptr);
  // Confirm is given in two spellings because both must be dropped. The recorded call below
  // carries just {"Path":"a.md"}, so neither spelling nor the Plugin field got through.
  EXPECT_EQ(
      local("project.read_file", R"({"Path":"a.md","confirm":true,"CONFIRM":true,"Plugin":"notes"})").value_or("?"),
      R"({"Content":"x"})");
  // Without a Plugin field there is no identity to act under. The call is refused before the file
  // service is reached, which the single recorded call below confirms.
  zb::Result<std::string> anonymous = local("project.write_file", R"({"Path":"a.md"})");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Text(), "pluginhost: project.write_file: calling plugin unknown");
  EXPECT_EQ(files->Calls(), std::vector<std::string>{R"(filesystem.read {"Path":"a.md"})"});
  // Plug-in "notes" becomes a role header and a subject header. The same two keys appear in the
  // callers that the identity test further down compares.
  EXPECT_EQ(PluginCallHeaders("notes"), (std::vector<wendrel::message::Headers>{
                                            {{"wendrel.caller_role", "plugin"}, {"wendrel.caller_subject", "notes"}}}));
}

TEST(HostDispatch, FindsAServiceStartedLaterAndCachesIt) {
  Services svc;
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  // The miss must not be remembered. If the cache kept "not found", the dispatches after Start
  // would fail as well.
  ASSERT_FALSE(dispatch("latecomer.ping", AsP1("{}")));
  auto late = svc.Start("latecomer");
  late->replies["latecomer.ping"] = R"("pong")";
  // Read after the failed dispatch, so the lookup that the miss cost is left out of the comparison
  // below.
  const int before = svc.lookups.load();
  ASSERT_EQ(dispatch("latecomer.ping", AsP1("{}")).value_or("?"), R"("pong")");
  ASSERT_EQ(dispatch("latecomer.ping", AsP1("{}")).value_or("?"), R"("pong")");
  EXPECT_EQ(svc.lookups.load(), before + 1);  // the second call hit the cache
}

TEST(HostDispatch, ProviderGetWithoutTheAIManagerSaysSo) {
  Services svc;
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  // The request carries no stamp, yet the error is about the missing service and not about the
  // caller: provider.get is answered by the host itself and is not forwarded under the plug-in's
  // identity.
  zb::Result<std::string> got = dispatch("provider.get", R"({"id":"x"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pluginhost: aimanager service not available for provider.get");
}

TEST(DesktopCalls, AnswerAsAHeadlessRunDoesUntilTheWindowInstallsItsSeams) {
  Services svc;
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  // The seams belong to the process, not to a dispatch, so they are cleared first to keep this
  // test independent of what ran before it.
  SetDesktopSeams({});
  struct Case {
    std::string call_id;
    std::string req;
    std::string want_error;
  };
  // An empty request is accepted where a call has no required fields. For clipboard.write the
  // content check comes first: "{}" is told that it gives neither pngB64 nor text, while a request
  // with text gets as far as the missing clipboard.
  const std::vector<Case> headless = {
      {"clipboard.read", "", "pluginhost: clipboard.read: 当前运行环境没有原生剪贴板（仅桌面端可用）"},
      {"clipboard.write", "{}", "pluginhost: clipboard.write: pngB64 与 text 至少要提供一个"},
      {"clipboard.write", R"({"text":"x"})", "pluginhost: clipboard.write: 当前运行环境没有原生剪贴板（仅桌面端可用）"},
      {"dialog.openFile", "", "pluginhost: dialog.openFile: 当前运行环境没有原生文件选择器（仅桌面端可用）"},
      {"dialog.openFolder", "{}", "pluginhost: dialog.openFolder: 当前运行环境没有原生文件夹选择器（仅桌面端可用）"},
      {"dialog.saveFile", "{}", "pluginhost: dialog.saveFile: 当前运行环境没有原生保存文件对话框（仅桌面端可用）"},
  };
  for (const Case& c : headless) {
    zb::Result<std::string> got = dispatch(c.call_id, c.req);
    ASSERT_FALSE(got) << c.call_id;
    EXPECT_EQ(got.error().Text(), c.want_error) << c.call_id;
  }

  std::string written;
  DesktopSeams seams;
  // Captures written by reference, so the seams must be taken out again before this test returns.
  seams.clipboard_writer = [&](const std::string&, const std::string& text) -> zb::Status {
    written = text;
    return {};
  };
  seams.file_picker = [](bool, const std::string&,
                         const std::vector<DialogFileFilter>&) -> zb::Result<std::vector<std::string>> {
    return std::vector<std::string>{};
  };  // cancelled
  // Offers two folders although the call answers one: dialog.openFolder below keeps "/a" and drops
  // "/b".
  seams.folder_picker = [](const std::string&) -> zb::Result<std::vector<std::string>> {
    return std::vector<std::string>{"/a", "/b"};
  };
  // The dispatch was built before this line and still sees the new seams, so they are looked up
  // when a call is made and not when the dispatch is built.
  SetDesktopSeams(std::move(seams));
  EXPECT_EQ(dispatch("clipboard.write", R"({"text":"hello"})").value_or("?"), "{}");
  EXPECT_EQ(written, "hello");
  // A cancelled picker is a success with an empty array, so a plug-in can tell it from the error
  // that a headless run gives.
  EXPECT_EQ(dispatch("dialog.openFile", R"({"multiple":true})").value_or("?"), R"({"paths":[]})");
  EXPECT_EQ(dispatch("dialog.openFolder", "{}").value_or("?"), R"({"paths":["/a"]})");
  // Removes the writer that refers to the local string. Left installed, a later clipboard.write in
  // this process would write through a dangling reference.
  SetDesktopSeams({});
}

// Gives each test a settings folder of its own. The loaded settings and the environment are shared
// by the whole process, so the fixture clears the gateway address variable both before and after
// each test.
class ConfigGet : public ::testing::Test {
 protected:
  // The process id and the test's name together make the folder unique, so test binaries running
  // side by side do not overwrite each other's quillnest.yaml. The variable is unset because an
  // address inherited from the shell would win over the one in the file.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("qn-config-get-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::unsetenv(std::string(config::kGatewayAddrEnv).c_str());
  }
  void TearDown() override {
    ::unsetenv(std::string(config::kGatewayAddrEnv).c_str());
    std::filesystem::remove_all(dir_);
  }
  // Can be called again within a test: opening the file truncates the former text. A failed
  // assertion here returns from Load alone, so the test body still runs on and may report
  // follow-up failures.
  void Load(std::string_view yaml) {
    // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
    // and the file closed before LoadFrom reads it. A named stream would still be open at that
    // point.
    std::ofstream(dir_ / "quillnest.yaml") << yaml;
    ASSERT_TRUE(config::LoadFrom(dir_.string()));
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigGet, AnswersTheHostsSettingsAndNullForEverythingElse) {
  Load("gateway_addr: 127.0.0.1:1234\ndata_dir: data\n");
  struct Case {
    std::string req;
    std::string want;
  };
  // The relative data_dir is answered as a path under the loaded folder, and exe_dir is that
  // folder itself. Scope is compared exactly, so "Host" and a missing scope both give null, as
  // does an unknown key such as "secret". A null request is accepted too.
  const std::vector<Case> cases = {
      {R"({"scope":"host","key":"data_dir"})", "\"" + (dir_ / "data").string() + "\""},
      {R"({"scope":"host","key":"exe_dir"})", "\"" + dir_.string() + "\""},
      {R"({"scope":"host","key":"gateway_addr"})", R"("127.0.0.1:1234")"},
      {R"({"scope":"host","key":"gateway_bind_addrs"})", "null"},  // never given
      {R"({"scope":"Host","key":"data_dir"})", "null"},
      {R"({"key":"data_dir"})", "null"},
      {R"({"scope":"host","key":"secret"})", "null"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    zb::Result<std::string> got = HandleConfigGet(c.req);
    ASSERT_TRUE(got) << c.req;
    EXPECT_EQ(*got, c.want) << c.req;
  }
  // Asking for something unknown gives null, but a field of the wrong type is a decode error. Just
  // the prefix is compared, so the JSON reader's own wording may change.
  zb::Result<std::string> bad = HandleConfigGet(R"({"scope":7})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("pluginhost: config.get decode: ")) << bad.error().Text();
}

TEST_F(ConfigGet, TheEnvironmentAddressWinsAndGivenBindAddressesAreListed) {
  // The file sets the address to port 1234 and the variable is set after loading. The answer is
  // still 9999, so the environment is consulted when the setting is asked for and not while the
  // file is read.
  Load("gateway_addr: 127.0.0.1:1234\ngateway_bind_addrs: [\"10.0.0.2:1\", \"10.0.0.3:1\"]\n");
  ::setenv(std::string(config::kGatewayAddrEnv).c_str(), "127.0.0.1:9999", 1);
  EXPECT_EQ(HandleConfigGet(R"({"scope":"host","key":"gateway_addr"})").value_or("?"), R"("127.0.0.1:9999")");
  EXPECT_EQ(HandleConfigGet(R"({"scope":"host","key":"gateway_bind_addrs"})").value_or("?"),
            R"(["10.0.0.2:1","10.0.0.3:1"])");
  // An empty list that was given answers [], while the test above gets null for a key that was not
  // given. The two must stay distinct. The gateway variable is still set here but has no part in
  // the bind addresses.
  Load("gateway_bind_addrs: []\n");
  EXPECT_EQ(HandleConfigGet(R"({"scope":"host","key":"gateway_bind_addrs"})").value_or("?"), "[]");
}

// A route whose chunks are texts, sent as {"kind":"text","data":...} and
// joined into one answer.
class JoinAggregator final : public appbinding::StreamAggregator {
 public:
  // A chunk that is not a string is skipped without an error, so it would be missing from the
  // joined answer and not end the stream.
  zb::Status Push(const zs::Any& chunk) override {
    if (const auto* s = chunk.Get<std::string>()) joined_ += *s;
    return {};
  }
  // Returns a copy of what was joined so far. With no chunks pushed the answer is the empty
  // string, not nil.
  zs::Any Terminal() override { return zs::Any(joined_); }

 private:
  std::string joined_;
};

// Registration takes no registry object and nothing here undoes it, so each test picks a call id
// of its own: test.join, test.abort and test.who. All of them lead to the same service and
// callable, which tests script through chunks["streamer.run"].
void RegisterJoinRoute(std::string call_id, std::chrono::milliseconds budget) {
  appbinding::StreamRoute r;
  r.Service = "streamer";
  r.Callable = "streamer.run";
  r.Budget = budget;
  // Puts the chunk's value under the kind "text". For the chunk "a" the sink receives
  // {"kind":"text","data":"a"}.
  r.Encode = [](const zs::Any& v) -> zb::Result<appbinding::StreamChunkEnvelope> {
    return appbinding::StreamChunkEnvelope{"text", v};
  };
  // Makes a new aggregator for each call. One shared between calls would carry text over, and the
  // second test.who call would answer "aa" where "a" is expected.
  r.Aggregate = [] { return std::make_unique<JoinAggregator>(); };
  appbinding::RegisterStreamRoute(std::move(call_id), std::move(r));
}

TEST(StreamDispatch, StreamsChunksAndAnswersTheAggregate) {
  RegisterJoinRoute("test.join", std::chrono::seconds(300));
  Services svc;
  bridge::HostDispatchFunc unary = BuildHostBridgeDispatch(svc.Deps());
  // The streaming dispatch is given the unary one as well: ids with a registered route are
  // streamed, and the rest are handed to it.
  bridge::HostDispatchStreamFunc stream = BuildHostBridgeDispatchStream(svc.Deps(), unary);

  // Without the service the route names, the call says so.
  zb::Result<std::string> missing = unary("test.join", AsP1("{}"));
  ASSERT_FALSE(missing);
  // The message names the service from the route, "streamer", and not the "test" prefix of the
  // call id.
  EXPECT_EQ(missing.error().Text(), "pluginhost: test.join service \"streamer\" not available");

  auto streamer = svc.Start("streamer");
  streamer->chunks["streamer.run"] = {"a", "b", "c"};
  std::vector<std::string> sent;
  // The view is copied into sent because the comparison happens after the stream is over, and the
  // chunk's own text need not last beyond this call.
  bridge::ChunkSink sink = [&](std::string_view chunk) -> zb::Status {
    sent.emplace_back(chunk);
    return {};
  };
  // The aggregate comes back as JSON, so the joined text abc is answered with its quotes. The sink
  // sees three envelopes, the caller sees one value.
  EXPECT_EQ(stream(bridge::DispatchContext{}, "test.join", AsP1(R"({"q":1})"), sink).value_or("?"), R"("abc")");
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"kind":"text","data":"a"})", R"({"kind":"text","data":"b"})",
                                            R"({"kind":"text","data":"c"})"}));
  // A unary reverse call of a routed id sends no chunk and answers the
  // same aggregate.
  sent.clear();
  EXPECT_EQ(unary("test.join", AsP1("{}")).value_or("?"), R"("abc")");
  EXPECT_TRUE(sent.empty());
  // A call without a route is served unary, whatever the sink.
  streamer->replies["streamer.plain"] = R"({"ok":true})";
  EXPECT_EQ(stream(bridge::DispatchContext{}, "streamer.plain", AsP1("{}"), sink).value_or("?"), R"({"ok":true})");
  EXPECT_TRUE(sent.empty());
}

TEST(StreamDispatch, AConsumerThatRefusesEndsTheCallOnce) {
  RegisterJoinRoute("test.abort", std::chrono::seconds(300));
  Services svc;
  auto streamer = svc.Start("streamer");
  streamer->chunks["streamer.run"] = {"a", "b", "c"};
  bridge::HostDispatchStreamFunc stream =
      BuildHostBridgeDispatchStream(svc.Deps(), BuildHostBridgeDispatch(svc.Deps()));
  int offered = 0;
  // Counts before refusing, so offered tells how many chunks the dispatch tried to hand over and
  // not how many were accepted.
  bridge::ChunkSink refuse = [&](std::string_view) -> zb::Status {
    ++offered;
    return zb::Fail(std::string("pipe closed"));
  };
  zb::Result<std::string> got = stream(bridge::DispatchContext{}, "test.abort", AsP1("{}"), refuse);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pluginhost: test.abort stream aborted by consumer: pipe closed");
  // Three chunks are scripted and one is offered: the first refusal stops the loop. The single
  // recorded call shows as well that the abort does not fall back to the unary dispatch, which
  // would have run the callable again.
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(streamer->Calls().size(), 1u);
}

// A forwarded call goes out as the plug-in its bridge names, never with the
// host's own reach: without that name it is not made at all.
TEST(HostDispatch, AForwardedCallCarriesTheCallingPluginsIdentity) {
  RegisterJoinRoute("test.who", std::chrono::seconds(300));
  Services svc;
  auto web = svc.Start("websearch");
  web->replies["websearch.fetch"] = R"({"Text":"page"})";
  auto streamer = svc.Start("streamer");
  streamer->chunks["streamer.run"] = {"a"};
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  bridge::HostDispatchStreamFunc stream = BuildHostBridgeDispatchStream(svc.Deps(), dispatch);
  const bridge::ChunkSink sink = [](std::string_view) -> zb::Status { return {}; };
  // Written the way TableService records headers: "key=value" pairs joined by one space.
  const std::string as_p1 = "wendrel.caller_role=plugin wendrel.caller_subject=p1";

  ASSERT_EQ(dispatch("websearch.fetch", AsP1(R"({"URL":"http://127.0.0.1/"})")).value_or("?"), R"({"Text":"page"})");
  // The identity travels in the headers and not in the body: the service receives the plug-in's
  // own fields without the stamp.
  EXPECT_EQ(web->Calls(), std::vector<std::string>{R"(websearch.fetch {"URL":"http://127.0.0.1/"})"});
  EXPECT_EQ(web->Callers(), std::vector<std::string>{as_p1});
  ASSERT_EQ(stream(bridge::DispatchContext{}, "test.who", AsP1("{}"), sink).value_or("?"), R"("a")");
  ASSERT_EQ(dispatch("test.who", AsP1("{}")).value_or("?"), R"("a")");
  // The routed id reaches the service twice, once streamed and once unary, and both paths must
  // attach the same identity.
  EXPECT_EQ(streamer->Callers(), (std::vector<std::string>{as_p1, as_p1}));

  // Two ways to lack a name: an object without the stamp, and an array, which has no field to hold
  // one. Both get the same refusal and not a decode error.
  for (const std::string& unnamed : {std::string(R"({"URL":"http://127.0.0.1/"})"), std::string("[1]")}) {
    zb::Result<std::string> got = dispatch("websearch.fetch", unnamed);
    ASSERT_FALSE(got) << unnamed;
    EXPECT_EQ(got.error().Text(), R"(pluginhost: "websearch.fetch" refused: the calling plug-in is unknown)");
  }
  zb::Result<std::string> unnamed_stream = stream(bridge::DispatchContext{}, "test.who", "{}", sink);
  ASSERT_FALSE(unnamed_stream);
  EXPECT_EQ(unnamed_stream.error().Text(), R"(pluginhost: "test.who" refused: the calling plug-in is unknown)");
  // Still one web call and two streamer calls, the ones made before the refusals: an unnamed
  // request is turned away before the service is invoked.
  EXPECT_EQ(web->Calls().size(), 1u);
  EXPECT_EQ(streamer->Calls().size(), 2u);
}

TEST(StreamBudget, TheCallersDeadlineOnlyShortensTheBudget) {
  // The fake clock stands still unless it is moved, so the remaining time can be compared exactly
  // and not within a tolerance.
  wc::testing::FakeClock clock;
  Services svc;
  const DispatchDeps deps = svc.Deps(&clock);
  // Requests give their deadline in wall-clock milliseconds, while the context's deadline is on
  // the monotonic clock. Both are read from the same fake clock, so the differences agree.
  const std::int64_t now = clock.Now().UnixMilli();
  struct Case {
    std::string req;
    std::chrono::milliseconds want;
  };
  // A deadline 10,000 ms ahead leaves 9,750 ms, so 250 ms are held back for the reply; a number
  // and a numeric string count alike. At 900,000 ms the 300 s budget is the smaller and wins. A
  // deadline already past, one that is not a number, and a request that is not an object are
  // ignored and do not end the call at once.
  const std::vector<Case> cases = {
      {"{}", std::chrono::seconds(300)},
      {R"({"__DeadlineAt":)" + std::to_string(now + 10'000) + "}", std::chrono::milliseconds(9'750)},
      {R"({"__DeadlineAt":")" + std::to_string(now + 10'000) + "\"}", std::chrono::milliseconds(9'750)},
      // A deadline past the budget does not lift it.
      {R"({"__DeadlineAt":)" + std::to_string(now + 900'000) + "}", std::chrono::seconds(300)},
      {R"({"__DeadlineAt":)" + std::to_string(now - 1) + "}", std::chrono::seconds(300)},
      {R"({"__DeadlineAt":"soon"})", std::chrono::seconds(300)},
      {"[1]", std::chrono::seconds(300)},
  };
  for (const Case& c : cases) {
    auto [ctx, cancel] = StreamBudgetContext(deps, nullptr, c.req, std::chrono::seconds(300));
    // Asserted because the next line dereferences the optional; an absent deadline would otherwise
    // be undefined behaviour.
    ASSERT_TRUE(ctx->Deadline()) << c.req;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->Deadline() - clock.MonotonicNow()), c.want)
        << c.req;
    // Each case gets a context of its own and cancels it before the next, so none stays pending on
    // the shared clock.
    cancel();
  }
}

}  // namespace
}  // namespace quillnest::pluginhost::services

namespace quillnest::pluginhost::services {
namespace {

// Three instances as the browser registry lists them: the shared profile,
// an app panel's and one independent instance.
constexpr std::string_view kBrowsers =
    R"({"Items":[{"Config":{"Id":"global","Name":"shared"},"Status":{"Title":"Home"}},)"
    R"({"Config":{"Id":"app-notes","Name":"notes panel"},"Status":{"Title":"Notes"}},)"
    R"({"Config":{"Id":"b1","Name":"work","Url":"https://example.com/"},"Status":{"Title":"Example"}}]})";
// The cookies carry just Name and Domain, so the expected export shows the remaining fields with
// their defaults. k1 mixes a matching and a foreign domain, k2 differs in case and a leading dot,
// and k3 is a subdomain.
constexpr std::string_view kCookies =
    R"({"Cookies":{"k1":[{"Name":"a","Domain":"example.com"},{"Name":"b","Domain":"other.org"}],)"
    R"("k2":[{"Name":"c","Domain":".EXAMPLE.com"}],"k3":[{"Name":"d","Domain":"sub.example.com"}]}})";

// Folds success and failure into one string, so a table can hold either; "!" marks an error text.
std::string Answer(const zb::Result<std::string>& r) { return r ? *r : "!" + r.error().Text(); }

TEST(BrowserRows, CookieExportKeepsIndependentInstancesAndFiltersByDomain) {
  Services svc;
  auto browsers = svc.Start("browsermanager");
  browsers->replies["browsermanager.list"] = std::string(kBrowsers);
  browsers->replies["browsermanager.export_cookies"] = std::string(kCookies);
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  const std::string shared =
      R"(!pluginhost: browser.cookies_export: "global" is the shared host browser profile; only independent instances are readable via browser.cookies.read)";
  const std::string panel =
      R"(!pluginhost: browser.cookies_export: "app-notes" is an app panel profile; only independent instances are readable via browser.cookies.read)";
  struct Case {
    std::string req, want;
  };
  // The Id may be an instance's id or its name, and the reserved check applies to both: "shared"
  // is refused with the text for "global". The filter " .Example.COM " is trimmed, lowercased and
  // loses its dot, becoming example.com. It keeps a and c, drops other.org and sub.example.com,
  // and k3 disappears because no cookie of it is left.
  const Case cases[] = {
      {R"({"Id":""})", "!pluginhost: browser.cookies_export: instance id is required"},
      {R"({"Id":"global"})", shared},
      {R"({"Id":"app-notes"})", panel},
      {R"({"Id":"shared"})", shared},
      {R"({"Id":"notes panel"})", panel},
      {R"({"Id":"nobody"})",
       R"(!pluginhost: browser.cookies_export: instance "nobody" not found; only managed independent instances are readable via browser.cookies.read)"},
      {R"({"Id":"work","Domain":" .Example.COM "})",
       R"({"Cookies":{"k1":[{"Name":"a","Value":"","Domain":"example.com","Path":"","Expires":0,"HttpOnly":false,"Secure":false,"SameSite":""}],)"
       R"("k2":[{"Name":"c","Value":"","Domain":".EXAMPLE.com","Path":"","Expires":0,"HttpOnly":false,"Secure":false,"SameSite":""}]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Answer(dispatch("browser.cookies_export", c.req)), c.want) << c.req;
  // Reserved profiles never reach the export, and a name is exported under
  // its instance's id.
  const std::vector<std::string> calls = browsers->Calls();
  // Must stop the test if the list is empty, since back() on an empty vector is undefined.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), R"(browsermanager.export_cookies {"Id":"b1"})");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("browsermanager.export_cookies"); }),
            1);

  // With no Domain the whole export comes back, including the k3 group that the filtered case left
  // out.
  zb::Result<std::string> whole = dispatch("browser.cookies_export", R"({"Id":"b1"})");
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_NE(whole->find(R"("k3")"), std::string::npos) << *whole;
}

TEST(BrowserRows, InstanceListLeavesOutTheReservedProfiles) {
  Services svc;
  auto browsers = svc.Start("browsermanager");
  browsers->replies["browsermanager.list"] = std::string(kBrowsers);
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  // Of three instances just b1 remains. Its fields are gathered from two places: Id, Name and Url
  // come from Config and Title from Status.
  EXPECT_EQ(Answer(dispatch("browser_instances_list", "{}")),
            R"({"Items":[{"Id":"b1","Name":"work","Url":"https://example.com/","Title":"Example"}]})");
  // The new reply shows up at once, so the list is asked of the service on each call. No instances
  // gives an empty array, unlike registry.query further down, which answers null when nothing
  // matches.
  browsers->replies["browsermanager.list"] = R"({"Items":[]})";
  EXPECT_EQ(Answer(dispatch("browser_instances_list", "{}")), R"({"Items":[]})");
}

TEST(BrowserRows, WithoutTheRegistrySayWhichCallMissedIt) {
  Services svc;
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  EXPECT_EQ(Answer(dispatch("browser.cookies_export", R"({"Id":"b1"})")),
            "!pluginhost: browsermanager service not available for browser.cookies_export");
  // Called with underscores but reported with dots, so the message shows the canonical id and not
  // the spelling the plug-in used. The empty request is not an error of its own.
  EXPECT_EQ(Answer(dispatch("browser_instances_list", "")),
            "!pluginhost: browsermanager service not available for browser.instances.list");
}

}  // namespace
}  // namespace quillnest::pluginhost::services

namespace quillnest::pluginhost::services {
namespace {

// A topology whose actor list is fixed.
class FixedTopology final : public topology::TopologyProvider {
 public:
  explicit FixedTopology(std::vector<topology::ActorNode> nodes) : nodes_(std::move(nodes)) {}
  std::int32_t CurrentEpoch() const override { return 0; }
  void EnablePush() override {}
  std::vector<domain::TopologyHistoryEntry> HistoryEntries() const override { return {}; }
  void OnChange(std::function<void()>) override {}
  void OnEpochChange(topology::EpochListener) override {}
  // Hands out a copy, so a caller may sort or filter the nodes without changing what the next
  // query sees.
  std::vector<topology::ActorNode> Snapshot() override { return nodes_; }
  domain::TopologySyncResp Sync(std::int32_t) override { return {}; }
  domain::UnifiedGraph UnifiedGraph() override { return {}; }

 private:
  std::vector<topology::ActorNode> nodes_;
};

// Fills in the fields the query reads and leaves the rest at their defaults; a test sets schema
// ids and params itself where it checks them.
domain::CallableInterface Callable(std::string name, std::string service, std::string description = "") {
  domain::CallableInterface c;
  c.Name = std::move(name);
  c.ServiceName = std::move(service);
  c.Description = std::move(description);
  c.Kind = "unary";
  return c;
}

TEST(RegistryQuery, SortsFiltersAndPagesTheActorsCallables) {
  topology::ActorNode a;
  // The callables are listed out of order and spread over two actors, so the sorted answers below
  // prove that the nodes are merged before sorting.
  a.Callables = {Callable("workspace.list_projects", "workspace", "Lists the PROJECTS"),
                 Callable("aimanager.provider_list", "aimanager")};
  a.Callables[0].ReqSchemaID = 7;
  a.Callables[0].FinalSchemaID = 8;
  a.Callables[0].Params = {domain::CallableParam{"Filter", "string", "", false}};
  topology::ActorNode b;
  b.Callables = {Callable("crawl.start", "crawl"), Callable("workspace.get_project", "Workspace")};
  auto topo = std::make_shared<FixedTopology>(std::vector<topology::ActorNode>{a, b});
  Services svc;
  DispatchDeps deps = svc.Deps();
  // The query finds the topology through these resources, under ResourceKey. Without the entry it
  // would find nothing, as the next test shows.
  deps.resources = wendrel::resource::New();
  ASSERT_TRUE(wendrel::resource::Set(*deps.resources, topology::ResourceKey(),
                                     std::shared_ptr<topology::TopologyProvider>(topo)));
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(deps);
  // Reduces a reply to its ids, each followed by a space, then "|" and the next cursor; an empty
  // part after the bar means there is no further page. It uses EXPECT because ASSERT returns void
  // and cannot stand in a lambda that returns a string.
  const auto ids = [](const std::string& reply) {
    appbinding::RegistryQueryResp r;
    EXPECT_TRUE(zarvo::transport::UnmarshalJSON(reply, r)) << reply;
    std::string out;
    for (const auto& m : r.Items) out += m.CallID + " ";
    return out + "|" + r.NextCursor;
  };
  struct Case {
    std::string req, want;
  };
  // Both filters match a part of the name; the service filter ignores case, so "WORK" finds
  // "workspace" and "Workspace". The cursor is an offset into the sorted matches: a limit of 2 out
  // of four gives cursor 2, and starting there fills the last page and gives none. A cursor that
  // is not a number, or is negative, starts from the beginning.
  const Case cases[] = {
      {"", "aimanager.provider_list crawl.start workspace.get_project workspace.list_projects |"},
      {R"({"service":"WORK"})", "workspace.get_project workspace.list_projects |"},
      {R"({"callable":"projects"})", "workspace.list_projects |"},
      {R"({"limit":2})", "aimanager.provider_list crawl.start |2"},
      {R"({"limit":2,"cursor":"2"})", "workspace.get_project workspace.list_projects |"},
      {R"({"limit":1,"cursor":"abc"})", "aimanager.provider_list |1"},
      {R"({"cursor":"-3"})", "aimanager.provider_list crawl.start workspace.get_project workspace.list_projects |"},
  };
  for (const Case& c : cases) {
    zb::Result<std::string> got = dispatch("registry.query", c.req);
    ASSERT_TRUE(got) << c.req << ": " << got.error().Text();
    EXPECT_EQ(ids(*got), c.want) << c.req;
  }
  // With four callables the offsets are 0 to 3, so cursor 4 is the first one past the end. A
  // cursor beyond the list and a filter without matches look the same to the caller: Items is null
  // and there is no cursor.
  for (const std::string req : {R"({"cursor":"4"})", R"({"cursor":"99"})", R"({"service":"nobody"})"}) {
    EXPECT_EQ(dispatch("registry.query", req).value_or("?"), R"({"Items":null})") << req;
  }
  zb::Result<std::string> one = dispatch("registry.query", R"({"callable":"list_projects"})");
  ASSERT_TRUE(one);
  // Checks the exact JSON: FinalSchemaID 8 is reported as RespSchemaId, and empty or false
  // members, such as the param's description and the cursor, are left out.
  EXPECT_EQ(
      *one,
      R"({"Items":[{"CallID":"workspace.list_projects","Service":"workspace","Kind":"unary",)"
      R"("Params":[{"Name":"Filter","Type":"string"}],"Description":"Lists the PROJECTS","ReqSchemaId":7,"RespSchemaId":8}]})");
  // Malformed cursors are tolerated above, but a limit of the wrong type fails the whole query.
  zb::Result<std::string> bad = dispatch("registry.query", R"({"limit":"ten"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("pluginhost: registry.query decode: ")) << bad.error().Text();
}

TEST(RegistryQuery, WithoutATopologyFindsNothing) {
  Services svc;
  bridge::HostDispatchFunc dispatch = BuildHostBridgeDispatch(svc.Deps());
  EXPECT_EQ(dispatch("registry.query", "{}").value_or("?"), R"({"Items":null})");
}

}  // namespace
}  // namespace quillnest::pluginhost::services

namespace quillnest::pluginhost::services {
namespace {

// The host as the local dispatch asks it: one plug-in bound to a project,
// default media places, and state calls recorded and answered {}.
class FakeLocalHost final : public LocalHost {
 public:
  FakeLocalHost(std::string plugin, std::string project) : plugin_(std::move(plugin)), project_(std::move(project)) {}
  // An empty string means that the plug-in has no project, and the wiki calls turn that into their
  // "not bound" error.
  std::string ProjectOf(std::string_view plugin_id) const override {
    return plugin_id == plugin_ ? project_ : std::string();
  }
  MediaPlacement MediaPlacementOf(std::string_view) const override { return {}; }
  // Notes just the call id and drops the request, so tests can check that a state call was routed
  // here but not what it carried.
  zb::Result<std::string> StateCall(std::string_view call_id, std::string_view) override {
    state_calls.emplace_back(call_id);
    return std::string("{}");
  }
  std::vector<std::string> state_calls;

 private:
  const std::string plugin_;
  const std::string project_;
};

TEST(WikiForward, ReadsOnlyTheBoundProjectsWiki) {
  Services svc;
  auto ws = svc.Start("workspace");
  // The workspace wraps the wiki's answer in Result. The dispatch unwraps it, so the plug-in
  // receives {"Items":["card"]}.
  ws->replies["workspace.project_wiki_forward"] = R"({"Result":{"Items":["card"]}})";
  FakeLocalHost local("bound", "proj-1");
  const std::vector<std::string>& state_calls = local.state_calls;
  // Takes a plain pointer, so the host must outlive the dispatch. Declared earlier, local is
  // destroyed later.
  bridge::HostDispatchFunc dispatch = BuildStoreDispatch(svc.Deps(), &local);
  struct Case {
    std::string call_id, req, want;
  };
  // The first request claims another project and is still served, from the bound one. A stamped
  // plug-in without a binding and a request without a stamp are told apart by their errors, and
  // neither reaches the workspace.
  const Case cases[] = {
      {"project.wiki_list_cards", R"({"Plugin":"bound","projectId":"someone-else"})", R"({"Items":["card"]})"},
      {"project.wiki_list_cards", R"({"Plugin":"loose"})",
       R"(!pluginhost: project.wiki_list_cards: plugin "loose" is not bound to a project (project-registered apps only))"},
      {"project.wiki_get_card", R"({"Id":"c"})", "!pluginhost: project.wiki_get_card: calling plugin unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(Answer(dispatch(c.call_id, c.req)), c.want) << c.call_id << " " << c.req;
  // The project is the plug-in's binding, whatever its request says; the
  // request goes on whole.
  EXPECT_EQ(
      ws->Calls(),
      (std::vector<std::string>{
          R"(workspace.project_wiki_forward {"ProjectId":"proj-1","Callable":"project.wiki_list_cards","Payload":{"Plugin":"bound","projectId":"someone-else"}})"}));
  // State calls go to the local host and not to a service; its fixed {} comes back unchanged.
  EXPECT_EQ(Answer(dispatch("state.get", R"({"Plugin":"bound"})")), "{}");
  EXPECT_EQ(state_calls, (std::vector<std::string>{"state.get"}));

  // A reply without Result is answered as an empty object and not as an error.
  ws->replies["workspace.project_wiki_forward"] = "{}";
  EXPECT_EQ(Answer(dispatch("project.wiki_get_concept_tree", R"({"Plugin":"bound"})")), "{}");
}

TEST(WikiForward, WithoutTheWorkspaceSaysSo) {
  Services svc;
  FakeLocalHost local("p", "proj-1");
  bridge::HostDispatchFunc dispatch = BuildStoreDispatch(svc.Deps(), &local);
  EXPECT_EQ(Answer(dispatch("project.wiki_search_card_content", R"({"Plugin":"p"})")),
            "!pluginhost: project.wiki_search_card_content: workspace service not available");
  // Without a host to hand them to, state calls are unknown.
  bridge::HostDispatchFunc alone = BuildStoreDispatch(svc.Deps(), nullptr);
  EXPECT_EQ(Answer(alone("state.nosuch", R"({"Plugin":"p"})")), R"(!pluginhost: unknown state callID "state.nosuch")");
}

TEST(WikiForward, OnLoadProjectIDIsReadIgnoringCase) {
  // The key's case is ignored and the value trimmed, so "  p1 " becomes "p1". Whatever cannot give
  // a project id, be it a number, broken JSON, an empty text, an array or an object without the
  // key, yields an empty string and no failure.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"PROJECTID":"  p1 "})", "p1"}, {R"({"projectId":5})", ""}, {"not json", ""}, {"", ""}, {"[1]", ""},
      {R"({"dataDir":"/d"})", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseOnLoadProjectID(in), want) << in;
}

}  // namespace
}  // namespace quillnest::pluginhost::services

namespace quillnest::pluginhost::services {
namespace {

TEST(AppEmit, HandsTheStampedPluginsEventToTheAppManager) {
  Services svc;
  auto apps = svc.Start("appmanager");
  apps->replies["appmanager.plugin_emit"] = R"({"Accepted":true})";
  bridge::HostDispatchFunc dispatch = BuildStoreDispatch(svc.Deps(), nullptr);
  struct Case {
    std::string req, want;
  };
  // A blank event counts as missing, a request without a stamp is refused for its identity, and an
  // event that is a number fails while decoding. The payload is optional: the last case leaves it
  // out and is accepted.
  const Case cases[] = {
      {R"({"Plugin":"demo","event":"  "})", "!pluginhost: app.emit: event is required"},
      {R"({"event":"tick"})", "!pluginhost: app.emit: plugin identity missing"},
      {R"({"Plugin":"demo","event":5})",
       "!pluginhost: app.emit decode: json: cannot unmarshal into field event of type string"},
      {R"({"Plugin":"demo","event":"tick","payload":{"n":1}})", R"({"Accepted":true})"},
      {R"({"Plugin":"demo","event":"tock"})", R"({"Accepted":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Answer(dispatch("app.emit", c.req)), c.want) << c.req;
  // Refused requests never reach the app manager; the payload travels as
  // the bytes of its JSON text.
  EXPECT_EQ(apps->Calls(), (std::vector<std::string>{
                               R"(appmanager.plugin_emit {"PluginId":"demo","Event":"tick","Payload":"eyJuIjoxfQ=="})",
                               R"(appmanager.plugin_emit {"PluginId":"demo","Event":"tock","Payload":""})"}));
}

TEST(AppEmit, WithoutTheAppManagerSaysSo) {
  Services svc;
  bridge::HostDispatchFunc dispatch = BuildStoreDispatch(svc.Deps(), nullptr);
  EXPECT_EQ(Answer(dispatch("app.emit", R"({"Plugin":"demo","event":"tick"})")),
            "!pluginhost: appmanager service not available for app.emit");
}

}  // namespace
}  // namespace quillnest::pluginhost::services

// Media generation ------------------------------------------------------------

namespace quillnest::pluginhost::services {
namespace {

namespace fs = std::filesystem;

// Records what the generator got and answers fixed bytes.
struct Generated {
  std::mutex mu;
  std::vector<std::pair<MediaRoute, MediaGenParams>> calls;  // guarded by mu
  // Overwritten by each call, so it tells the time limit of the latest one.
  std::optional<wc::MonoTime> deadline;                      // guarded by mu
  std::string mime = "image/png";
};

// Replaces the process-wide media generator with a recording one and places files under a folder
// of its own. Tests go through Generate, which passes the fixture's services, clock and a
// placement to HandleMediaGenerate.
class MediaTest : public ::testing::Test {
 protected:
  // The body may use gen_ because the default member initializers have already run. Process id and
  // counter together keep the folders of parallel processes and of successive tests apart.
  MediaTest() {
    static int counter = 0;
    dir_ = fs::temp_directory_path() / fmt::format("qn-media-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir_ / "app" / ".vadaduvaz" / "build");
    // The generator holds its own share of the record, so it does not depend on the fixture
    // staying alive.
    SetMediaGenerator(
        [g = gen_](const wc::ContextPtr& ctx, MediaRoute route, const MediaGenParams& p) -> zb::Result<GeneratedMedia> {
          std::lock_guard lk(g->mu);
          g->calls.emplace_back(route, p);
          g->deadline = ctx->Deadline();
          // The text is 11 bytes long, the size that a reply must report as SizeBytes. The mime
          // type is read anew each time, so a test can change it between calls.
          return GeneratedMedia{"media-bytes", g->mime};
        });
  }
  // Takes the generator out before the folder goes. The error_code form of remove_all is used
  // because an exception leaving a destructor would end the process.
  ~MediaTest() override {
    SetMediaGenerator(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The path of the plug-in's binary inside the app's build folder. Just the folder exists, not
  // the file: the placement is worked out from the path, and media lands in app/media.
  MediaPlacement InApp() const {
    MediaPlacement p;
    p.artifact_path = (dir_ / "app" / ".vadaduvaz" / "build" / "plugin").string();
    return p;
  }
  // Builds new deps, and with them an empty service cache, for every call, so services started or
  // removed between two calls take effect at once.
  zb::Result<std::string> Generate(std::string_view call, std::string_view req, const MediaPlacement& placement) {
    DispatchDeps d = svc_.Deps(&clock_);
    return HandleMediaGenerate(d, call, "notes", placement, req);
  }
  // For cases that must fail. An unexpected success is returned with a marker in front, so the
  // comparison fails and shows the reply.
  std::string Err(std::string_view call, std::string_view req) {
    zb::Result<std::string> got = Generate(call, req, InApp());
    return got ? "<no error>: " + *got : got.error().Text();
  }

  Services svc_;
  // A fixed wall time: its milliseconds appear in the generated file names, so these can be
  // compared literally.
  wc::testing::FakeClock clock_{zb::Time::UnixMilli(1700000000123)};
  std::shared_ptr<Generated> gen_ = std::make_shared<Generated>();
  fs::path dir_;
};

TEST_F(MediaTest, RefusesBadRequestsBeforeAnyGeneration) {
  auto agg = svc_.Start("aiaggregator");
  // The aggregator answers, but with an empty Model, which means that it has no unit to offer.
  // This is what leads to the "no image-generation unit available" case.
  agg->replies["aiaggregator.image_resolve"] =
      R"({"Model":"","Endpoint":"","ProviderName":"","Protocol":"","AuthToken":""})";
  // The path has 23 + 60 + 4 = 87 characters, long enough to be cut: the error quotes the first 64
  // followed by an ellipsis. The short "./cat.png" is quoted whole.
  const std::string long_path = "/home/someone/pictures/" + std::string(60, 'p') + ".png";
  const std::string refused_text =
      " is neither an http(s) URL, data URI, nor base64 — local file paths are not accepted (send base64 or a URL)";
  struct Case {
    std::string call, req, want;
  };
  // Roughly in the order of the checks: prompt, inputs, the Provider and Model pair, then the
  // search for a unit. Base64 is accepted for images but refused for reference videos, which must
  // be http(s) URLs.
  const std::vector<Case> cases = {
      {"image.generate", R"({"Prompt":"  \t "})", "pluginhost: image.generate: Prompt is required"},
      {"video.generate", R"({})", "pluginhost: video.generate: Prompt is required"},
      {"image.generate", R"({"Prompt":"p","InputImage":")" + long_path + R"("})",
       "pluginhost: image.generate: InputImage: " + zb::Quote(long_path.substr(0, 64) + "…") + refused_text},
      {"image.generate", R"({"Prompt":"p","ReferenceImages":["./cat.png"]})",
       "pluginhost: image.generate: ReferenceImages: \"./cat.png\"" + refused_text},
      {"video.generate", R"({"Prompt":"p","ReferenceVideos":["aGVsbG8="]})",
       "pluginhost: video.generate: ReferenceVideos: \"aGVsbG8=\" must be an http(s) URL"},
      {"video.generate", R"({"Prompt":"p","ReferenceAudios":["file:///a.mp3"]})",
       "pluginhost: video.generate: ReferenceAudios: \"file:///a.mp3\" must be an http(s) URL"},
      {"image.generate", R"({"Prompt":"p","Model":"m"})",
       "pluginhost: image.generate: model-only selection is not a unit — specify both Provider and Model, or neither "
       "(active account / auto-pick)"},
      {"image.generate", R"({"Prompt":"p"})",
       "pluginhost: image.generate: no active image media account configured and no image-generation unit available "
       "— add a media account or a provider unit"},
      {"video.generate", R"({"Prompt":"p"})",
       "pluginhost: video.generate: no active video media account and unit resolve failed: aggregator service "
       "unavailable"},
      {"audio.generate", R"({"Prompt":"p"})", "pluginhost: unknown media callID \"audio.generate\""},
      {"image.generate", R"({"Prompt":7})",
       "pluginhost: image.generate decode: json: cannot unmarshal into field Prompt of type string"},
  };
  svc_.running.erase("media");
  for (const Case& c : cases) {
    // Video cases run without the aggregator and the others with it, so both endings are reached:
    // no unit found, and no service to ask.
    if (c.call == "video.generate") svc_.running.erase("aiaggregator");
    if (c.call != "video.generate") svc_.running["aiaggregator"] = agg;
    EXPECT_EQ(Err(c.call, c.req), c.want) << c.req;
  }
  std::lock_guard lk(gen_->mu);
  EXPECT_TRUE(gen_->calls.empty());
}

TEST_F(MediaTest, TheUnitsFamilyChoosesTheGeneratorAndWhatItGets) {
  auto media = svc_.Start("media");
  auto agg = svc_.Start("aiaggregator");
  // An image account of a provider in capital letters; no video account.
  media->replies["media.active_account"] =
      R"({"Account":{"ID":"a","Kind":"image","Name":"n","Provider":"BAILIAN","APIKey":"k1","Model":"wan-img",)"
      R"("BaseURL":"http://127.0.0.1:1/img"}})";
  agg->replies["aiaggregator.video_resolve"] =
      R"({"Model":"veo","Endpoint":"http://127.0.0.1:1/v","ProviderName":"g","Protocol":"gemini","AuthToken":"k2"})";
  // Used once the image account is gone: the protocol "openai" leads to the generic image route.
  agg->replies["aiaggregator.image_resolve"] =
      R"({"Model":"gen","Endpoint":"http://127.0.0.1:1/i","ProviderName":"acme","Protocol":"openai","AuthToken":"k3"})";
  ASSERT_TRUE(Generate("image.generate",
                       R"({"Prompt":"a cat","Size":"512x512","Quality":"hd","ReferenceImages":["aGVsbG8="]})",
                       InApp()));
  // An empty account object means that none is active, so the calls from here on take their unit
  // from the aggregator.
  media->replies["media.active_account"] = R"({"Account":{}})";
  // Expected as 10, 0, 7 and 0 seconds below: a trailing "s" is allowed, with or without a space,
  // and text without a number becomes 0 and does not fail the call.
  for (const char* d : {"10s", "0", "7 s", "x"}) {
    // Doubled braces are fmt's way of writing a literal brace.
    const std::string req = fmt::format(R"({{"Prompt":"waves","Duration":"{}","AspectRatio":"16:9"}})", d);
    ASSERT_TRUE(Generate("video.generate", req, InApp()));
  }
  // Gives a size and an aspect ratio that disagree. The ratio wins: 16:9 becomes 1536x1024 and
  // "9x9" is dropped.
  const zb::Result<std::string> pinned = Generate(
      "image.generate", R"({"Prompt":"p","Provider":"acme","Model":"gen","AspectRatio":"16:9","Size":"9x9"})", InApp());
  ASSERT_TRUE(pinned);
  // Taken after the last Generate on purpose, since the generator locks the same mutex and a call
  // made while holding it would deadlock.
  std::lock_guard lk(gen_->mu);
  // One image, four videos and the pinned image, found at index 0, 1 to 4 and 5. Asserted because
  // the lines below index into the list.
  ASSERT_EQ(gen_->calls.size(), 6u);
  const auto& [qwen_route, qwen] = gen_->calls[0];
  // The account's provider is written "BAILIAN" and still selects the Qwen route, so the family is
  // matched without regard to case.
  EXPECT_EQ(qwen_route, MediaRoute::kImageQwen);
  EXPECT_EQ(qwen.Endpoint, "http://127.0.0.1:1/img");
  EXPECT_EQ(qwen.APIKey, "k1");
  EXPECT_EQ(qwen.Model, "wan-img");
  EXPECT_EQ(qwen.Size, "512x512");
  EXPECT_EQ(qwen.Quality, "");  // Quality reaches only Gemini
  EXPECT_EQ(qwen.ReferenceImages, std::vector<std::string>{"aGVsbG8="});
  const std::vector<std::int32_t> durations = {10, 0, 7, 0};
  for (std::size_t i = 0; i < durations.size(); ++i) {
    EXPECT_EQ(gen_->calls[1 + i].first, MediaRoute::kVideoGemini);
    EXPECT_EQ(gen_->calls[1 + i].second.DurationSeconds, durations[i]) << i;
    EXPECT_EQ(gen_->calls[1 + i].second.Model, "veo");
  }
  const auto& [generic_route, generic] = gen_->calls[5];
  EXPECT_EQ(generic_route, MediaRoute::kImageGeneric);
  EXPECT_EQ(generic.Size, "1536x1024");
  EXPECT_EQ(generic.Kind, "image");
  const boost::json::value reply = boost::json::parse(*pinned);
  EXPECT_EQ(reply.at("Provider"), "acme");
  EXPECT_EQ(reply.at("Model"), "gen");
  EXPECT_EQ(reply.at("MimeType"), "image/png");
  EXPECT_EQ(reply.at("SizeBytes"), 11);
  // The pinned unit was asked of the aggregator by provider and model.
  EXPECT_EQ(agg->Calls().back(), R"(aiaggregator.image_resolve {"Provider":"acme","Model":"gen"})");
}

TEST_F(MediaTest, FilesGoToTheAppsMediaFolderNeverOverATakenName) {
  auto agg = svc_.Start("aiaggregator");
  agg->replies["aiaggregator.image_resolve"] =
      R"({"Model":"gen","Endpoint":"http://127.0.0.1:1/i","ProviderName":"acme","Protocol":"openai","AuthToken":"k"})";
  agg->replies["aiaggregator.video_resolve"] =
      R"({"Model":"v","Endpoint":"http://127.0.0.1:1/v","ProviderName":"acme","Protocol":"openai","AuthToken":"k"})";
  // Turns a failure into text as well, so a failed generation shows its reason in the comparison
  // instead of a parse exception.
  const auto path_of = [](const zb::Result<std::string>& r) -> std::string {
    if (!r) return "error: " + r.error().Text();
    return std::string(boost::json::parse(*r).at("Path").as_string());
  };
  // Two images in one millisecond: the second moves to the next one.
  EXPECT_EQ(path_of(Generate("image.generate", R"({"Prompt":"p"})", InApp())), "media/image-1700000000123.png");
  // The fake clock has not moved, so both images ask for the name ending in 123. It is taken, and
  // the second gets 124, leaving the first file in place.
  EXPECT_EQ(path_of(Generate("image.generate", R"({"Prompt":"p"})", InApp())), "media/image-1700000000124.png");
  EXPECT_TRUE(fs::exists(dir_ / "app" / "media" / "image-1700000000123.png"));
  gen_->mime = "video/x-unknown-kind";
  // An unknown mime type falls back to the kind's usual extension, .mp4 here and .png for images
  // below. The number is 123 again because no video file holds that name yet.
  EXPECT_EQ(path_of(Generate("video.generate", R"({"Prompt":"p"})", InApp())), "media/video-1700000000123.mp4");
  MediaPlacement static_dir = InApp();
  static_dir.static_dir = (dir_ / "site").string();
  gen_->mime = "image/x-unknown-kind";
  // With a static folder the file goes to site/media, where 123 is still free. The reported path
  // stays relative, so it reads the same as for the app's own folder.
  EXPECT_EQ(path_of(Generate("image.generate", R"({"Prompt":"p"})", static_dir)), "media/image-1700000000123.png");
  std::ifstream in(dir_ / "site" / "media" / "image-1700000000123.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "media-bytes");
  // This artifact path lies outside the app's build folder and there is no static folder either,
  // so there is nowhere to put the file and the call fails.
  MediaPlacement loose = InApp();
  loose.artifact_path = (dir_ / "plugin.bin").string();
  EXPECT_EQ(path_of(Generate("image.generate", R"({"Prompt":"p"})", loose)),
            "error: pluginhost: image.generate: cannot place generated media: artifact path " +
                zb::Quote(loose.artifact_path) + " is not anchored to an app dir");
  EXPECT_EQ(ParseOnLoadStaticDir(R"({"STATICDIR":"  /srv/site "})"), "/srv/site");
  EXPECT_EQ(ParseOnLoadStaticDir("not json"), "");
}

TEST_F(MediaTest, EachCallRunsUnderItsOwnBudget) {
  EXPECT_EQ(MediaBudget("image.generate"), std::chrono::seconds(120));
  EXPECT_EQ(MediaBudget("video.generate"), std::chrono::seconds(720));
  // An id that is neither of the two still gets a finite budget.
  EXPECT_EQ(MediaBudget("other.call"), std::chrono::seconds(30));
  auto agg = svc_.Start("aiaggregator");
  agg->replies["aiaggregator.video_resolve"] =
      R"({"Model":"v","Endpoint":"http://127.0.0.1:1/v","ProviderName":"acme","Protocol":"openai","AuthToken":"k"})";
  ASSERT_TRUE(Generate("video.generate", R"({"Prompt":"p"})", InApp()));
  std::lock_guard lk(gen_->mu);
  ASSERT_TRUE(gen_->deadline);
  // The difference is exact because the fake clock stood still between the call and this line. It
  // shows that the 720 s really reach the generator through its context.
  EXPECT_EQ(*gen_->deadline - clock_.MonotonicNow(), std::chrono::seconds(720));
}

}  // namespace
}  // namespace quillnest::pluginhost::services
