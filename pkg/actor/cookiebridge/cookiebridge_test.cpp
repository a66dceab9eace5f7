// The cookie bridge in a real container beside the browser registry, driven
// as its clients drive it: HTTP for "/pending" and "/push" as a browser
// extension sends them, and the npm SDK's client under node for the tools.
#include "pkg/actor/cookiebridge/cookiebridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/actor/browserinstance/browserinstance.h"
#include "pkg/actor/browserinstance/operator/operator.h"
#include "pkg/actor/browsermanager/browsermanager.h"
#include "pkg/mcp/testing/servers.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::cookiebridge {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace bi = browserinstance;

// Each instance an instance actor.
class BrowserInstances final : public browsermanager::InstanceMaker {
 public:
  std::shared_ptr<wa::Actor> NewInstance(const domain::BrowserInstanceConfig& cfg) override {
    return bi::NewActor(cfg);
  }
};

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  EXPECT_TRUE(zarvo::transport::UnmarshalJSON(json, out)) << json;
  return out;
}

// Keeps the cookies each instance was given; windows are not needed.
class CookieOperator final : public bi::WindowOperator {
 public:
  zb::Status Close(const std::string&) override { return {}; }
  zb::Status Create(const std::string&, const domain::BrowserInstanceConfig&) override { return {}; }
  zb::Status DeleteProfile(const std::string&) override { return {}; }
  zb::Result<bi::CookieMap> ExportCookies(const std::string&) override { return bi::CookieMap{}; }
  zb::Result<std::int64_t> ImportCookies(const std::string& id, const bi::CookieMap& m) override {
    std::lock_guard lk(mu);
    std::int64_t n = 0;
    for (const auto& [d, l] : m) {
      for (const auto& c : l) imported[id].push_back(c);
      n += static_cast<std::int64_t>(l.size());
    }
    return n;
  }
  zb::Status Navigate(const std::string&, const std::string&) override { return {}; }
  zb::Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string&) override {
    return std::optional<domain::BrowserPageObservation>{};
  }
  zb::Status RegisterExternal(const std::string&, std::shared_ptr<bi::ExternalWindow>) override { return {}; }
  zb::Status UpdateConfig(const std::string&, const domain::BrowserInstanceConfig&) override { return {}; }
  zb::Result<std::optional<domain::BrowserUseResp>> Use(const std::string&, const domain::BrowserUseReq&) override {
    return std::optional<domain::BrowserUseResp>{};
  }
  std::vector<domain::BrowserCookieEntry> Of(const std::string& id) {
    std::lock_guard lk(mu);
    return imported[id];
  }

 private:
  std::mutex mu;
  std::map<std::string, std::vector<domain::BrowserCookieEntry>> imported;  // guarded by mu
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request on a fresh connection; the bridge closes it after
// its answer.
HttpReply Http(int port, std::string method, std::string target, std::string body = {},
               std::vector<std::string> headers = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  std::string req =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n", method, target, body.size());
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpReply out;
  if (resp.size() > 12) out.status = std::stoi(resp.substr(9, 3));
  if (auto at = resp.find("\r\n\r\n"); at != std::string::npos) out.body = resp.substr(at + 4);
  return out;
}

// A tool client on the npm SDK: lists the tools, calls one, prints both.
constexpr const char* kClientScript = R"(
const [sdk, url, token, tool, args] = process.argv.slice(2);
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/dist/esm/client/streamableHttp.js`);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "bridge-test", version: "1.0.0" });
await client.connect(transport);
const server = client.getServerVersion();
const listed = await client.listTools();
const result = await client.callTool({ name: tool, arguments: JSON.parse(args) });
console.log(JSON.stringify({ server, tools: listed.tools.map((t) => t.name), result }));
await client.close();
)";

// A tool client that cancels its waiting "import_site" once the extension
// can see it, keeps its connection open, and prints whether the request is
// still waiting a while later.
constexpr const char* kCancelScript = R"(
const [sdk, url, token, base] = process.argv.slice(2);
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StreamableHTTPClientTransport } = await import(`${sdk}/dist/esm/client/streamableHttp.js`);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "bridge-test", version: "1.0.0" });
await client.connect(transport);
const pending = async () => (await (await fetch(`${base}/pending?token=${token}`)).json()).requests.length;
const abort = new AbortController();
const call = client.callTool({ name: "import_site", arguments: { domain: "example.com", waitSeconds: 600 } },
                             undefined, { signal: abort.signal }).then(() => "answered", (e) => "rejected");
while ((await pending()) === 0) await new Promise((r) => setTimeout(r, 50));
abort.abort();
let left = -1;
for (let i = 0; i < 200 && left !== 0; i++) {
  left = await pending();
  if (left !== 0) await new Promise((r) => setTimeout(r, 50));
}
console.log(JSON.stringify({ call: await call, left }));
process.exit(0);
)";

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    dir_ = std::filesystem::temp_directory_path() / ("qn-cookiebridge-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    script_ = (dir_ / "client.mjs").string();
    std::ofstream(script_) << kClientScript;
    bi::SetWindowOperator(op_);
    Boot();
  }
  ~BridgeTest() override {
    booted_.reset();
    bi::SetWindowOperator(nullptr);
    std::filesystem::remove_all(dir_);
  }

  void Boot() {
    browsermanager::Options bm;
    bm.store.DataDir = dir_.string();
    bm.store.Prefix = std::string(browsermanager::kStorePrefix);
    bm.instances = std::make_shared<BrowserInstances>();
    Options options;
    options.store.DataDir = dir_.string();
    options.store.Prefix = std::string(kStorePrefix);
    options.key_file = (dir_ / "cookiebridge.key").string();
    options.addr = ":0";
    auto root = wendrel::app::WithRootActor([bm, options] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [bm, options](const wa::ContextPtr& ctx) -> zb::Status {
        auto m = ctx->Spawn(wa::Props([bm] {
                              return std::make_shared<browsermanager::Actor>(bm);
                            }).WithID(*wendrel::id::Parse("0123456789abcdef0123456789abcde1")),
                            "browsermanager");
        if (!m) return zb::Fail(m.error());
        auto c = ctx->Spawn(wa::Props([options] { return std::make_shared<Actor>(options); }), "cookiebridge");
        if (!c) return zb::Fail(c.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    bridge_ = booted_->app->LookupService(kServiceName);
    registry_ = booted_->app->LookupService(browsermanager::kServiceName);
    ASSERT_TRUE(bridge_ && registry_);
  }

  template <class T>
  std::pair<T, std::string> Call(const wa::RefPtr& to, std::string_view call_id, const zs::Any& payload,
                                 std::string_view role = "admin") {
    std::vector<wendrel::message::Headers> headers{
        {{std::string(wendrel::message::kHeaderCallerRole), std::string(role)},
         {std::string(wendrel::message::kHeaderCallerSubject), "tester"}}};
    zb::Result<zs::Any> v =
        booted_->app->InvokeAsCaller(nullptr, to, call_id, payload, headers)->Final(wendrel::concurrency::Background());
    if (!v) return {T{}, wt::WithoutHandlerErrorPrefix(v.error().Text())};
    return {As<T>(*v), ""};
  }
  domain::CookieBridgePairingInfoResp Info() {
    auto [info, err] = Call<domain::CookieBridgePairingInfoResp>(bridge_, kCallPairingInfo, zs::Any());
    EXPECT_EQ(err, "");
    return info;
  }
  void CreateInstance(const std::string& name) {
    domain::BrowserManagerCreateReq req;
    req.Name = name;
    req.URL = "http://127.0.0.1/" + name;
    ASSERT_EQ((Call<domain::BrowserManagerAsyncResult>(registry_, browsermanager::kCallCreate, req).second), "");
  }
  // Runs the SDK client in the background; its printed line.
  std::future<std::string> Tool(const std::string& tool, const std::string& args) {
    const domain::CookieBridgePairingInfoResp info = Info();
    const std::string cmd = fmt::format("node '{}' '{}' '{}' '{}' '{}' '{}' 2>&1", script_,
                                        mcp::testing::NpmDir() + "/node_modules/@modelcontextprotocol/sdk", info.McpURL,
                                        info.PairingToken, tool, args);
    return std::async(std::launch::async, [cmd] {
      std::string out;
      if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
      }
      return out;
    });
  }
  // The id of the first waiting request, once there is one.
  std::string AwaitPending(int port, const std::string& token) {
    std::string id;
    EXPECT_TRUE(wt::Eventually(
        [&] {
          HttpReply r = Http(port, "GET", "/pending?token=" + token);
          const auto at = r.body.find("\"id\":\"");
          if (at == std::string::npos) return false;
          id = r.body.substr(at + 6, r.body.find('"', at + 6) - at - 6);
          return true;
        },
        std::chrono::seconds(30)));
    return id;
  }

  std::filesystem::path dir_;
  std::string script_;
  std::shared_ptr<CookieOperator> op_ = std::make_shared<CookieOperator>();
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr bridge_;
  wa::RefPtr registry_;
};

TEST(ListenAddrTest, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    const char* setting;
    const char* want;  // the address, or the error
  };
  const Case cases[] = {
      {"", "127.0.0.1:47613"},
      {":0", "127.0.0.1:0"},
      {"localhost:9000", "localhost:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"127.1.2.3:1", "127.1.2.3:1"},
      {"0.0.0.0:1", R"(cookiebridge: cookie_bridge_addr "0.0.0.0:1" must bind loopback)"},
      {"192.168.1.5:1", R"(cookiebridge: cookie_bridge_addr "192.168.1.5:1" must bind loopback)"},
      {"example.test:1", R"(cookiebridge: cookie_bridge_addr "example.test:1" must bind loopback)"},
  };
  for (const auto& c : cases) {
    zb::Result<std::string> got = ResolveListenAddr(c.setting);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.setting;
  }
  zb::Result<std::string> bare = ResolveListenAddr("127.0.0.1");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Text().starts_with(R"(cookiebridge: invalid cookie_bridge_addr "127.0.0.1": )"));
}

TEST_F(BridgeTest, TheTokenGuardsEveryEndpointSurvivesRestartsAndIsNeverStoredInTheClear) {
  domain::CookieBridgePairingInfoResp info = Info();
  ASSERT_EQ(info.PairingToken.size(), 64u);
  EXPECT_EQ(info.PairingToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_GT(info.Port, 0);
  const int port = static_cast<int>(info.Port);
  EXPECT_EQ(info.McpURL, fmt::format("http://127.0.0.1:{}/mcp", port));
  EXPECT_EQ(info.PushURL, fmt::format("http://127.0.0.1:{}/push", port));
  EXPECT_EQ(info.PendingURL, fmt::format("http://127.0.0.1:{}/pending", port));

  HttpReply pending = Http(port, "GET", "/pending?token=" + info.PairingToken);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "{\"requests\":[],\"pollAfterSeconds\":3}\n");
  for (const std::string path : {"/pending", "/push", "/mcp", "/elsewhere"}) {
    HttpReply refused = Http(port, "POST", path, "{}", {"Authorization: bearer " + info.PairingToken});
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.body, "unauthorized\n") << path;
  }
  EXPECT_EQ(Http(port, "GET", "/elsewhere", "", {"X-Pairing-Token: " + info.PairingToken}).status, 404);

  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(info.PairingToken), std::string::npos) << entry.path();
  }

  EXPECT_EQ((Call<domain::CookieBridgePairingInfoResp>(bridge_, kCallPairingInfo, zs::Any(), "developer").second),
            R"(forbidden: requires admin role, got "developer")");
  EXPECT_EQ((Call<domain::CookieBridgeRegenTokenResp>(bridge_, kCallRegenToken, zs::Any(), "developer").second),
            R"(forbidden: requires admin role, got "developer")");

  booted_.reset();
  Boot();
  domain::CookieBridgePairingInfoResp again = Info();
  EXPECT_EQ(again.PairingToken, info.PairingToken);

  auto [fresh, err] = Call<domain::CookieBridgeRegenTokenResp>(bridge_, kCallRegenToken, zs::Any());
  ASSERT_EQ(err, "");
  EXPECT_NE(fresh.PairingToken, info.PairingToken);
  const int now_port = static_cast<int>(again.Port);
  HttpReply old = Http(now_port, "GET", "/pending", "", {"Authorization: Bearer " + info.PairingToken});
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, "unauthorized\n");
  EXPECT_EQ(Http(now_port, "GET", "/pending", "", {"Authorization: " + fresh.PairingToken}).status, 200);
}

// A stored state that cannot be read (it does not parse, its token does
// not open under the key) keeps the bridge up failed and without a listener
// (before, the file store moved it aside and the next start minted a fresh
// token over it): its calls, a renewal included, answer the cause naming
// the file, and neither they nor the stop write over it.
TEST_F(BridgeTest, AnUnreadableStateFailsTheBridgeAndIsNeverWrittenOver) {
  booted_.reset();
  const std::string file = (dir_ / kStorePrefix / "cookiebridge.json").string();
  persist::document::testing::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
    Boot();
    auto [info, info_err] = Call<domain::CookieBridgePairingInfoResp>(bridge_, kCallPairingInfo, zs::Any());
    persist::document::testing::ExpectCause(info_err, cause, "pairing_info");
    auto [fresh, regen_err] = Call<domain::CookieBridgeRegenTokenResp>(bridge_, kCallRegenToken, zs::Any());
    persist::document::testing::ExpectCause(regen_err, cause, "regen_token");
    booted_.reset();
  });
  // A token sealed under another key.
  const std::string sealed = R"({"pairingToken":"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  std::ofstream(file, std::ios::trunc) << sealed;
  Boot();
  persist::document::testing::ExpectCause(
      Call<domain::CookieBridgePairingInfoResp>(bridge_, kCallPairingInfo, zs::Any()).second,
      persist::document::testing::CauseStart(kServiceName, file), "sealed");
  booted_.reset();
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), sealed);
}

TEST_F(BridgeTest, ATakenPortLeavesTheBridgeRunningWithoutAListener) {
  const domain::CookieBridgePairingInfoResp info = Info();
  Options options;
  options.store.DataDir = (dir_ / "second").string();
  options.store.Prefix = std::string(kStorePrefix);
  options.key_file = (dir_ / "second.key").string();
  options.addr = fmt::format("127.0.0.1:{}", info.Port);
  auto root = wendrel::app::WithRootActor([options] {
    auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
    r->on_init = [options](const wa::ContextPtr& ctx) -> zb::Status {
      auto c = ctx->Spawn(wa::Props([options] { return std::make_shared<Actor>(options); }), "cookiebridge");
      if (!c) return zb::Fail(c.error());
      return {};
    };
    return r;
  });
  wt::Booted second(std::vector<wendrel::app::Option>{root});
  wa::RefPtr other = second.app->LookupService(kServiceName);
  ASSERT_TRUE(other);
  std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  zb::Result<zs::Any> v = second.app->InvokeAsCaller(nullptr, other, kCallPairingInfo, zs::Any(), headers)
                              ->Final(wendrel::concurrency::Background());
  ASSERT_TRUE(v) << v.error().Text();
  const auto got = As<domain::CookieBridgePairingInfoResp>(*v);
  EXPECT_EQ(got.Port, 0);
  EXPECT_EQ(got.McpURL, "");
  EXPECT_EQ(got.PairingToken.size(), 64u);
}

TEST_F(BridgeTest, ImportSiteWaitsForThePushAndReturnsCountsButNoValues) {
  CreateInstance("work");
  ASSERT_TRUE(wt::Eventually([&] {
    return !Call<domain::BrowserManagerListResp>(registry_, browsermanager::kCallList, zs::Any()).first.Items.empty();
  }));
  const domain::CookieBridgePairingInfoResp info = Info();
  const int port = static_cast<int>(info.Port);
  std::future<std::string> tool = Tool("import_site", R"({"domain":"Example.com"})");
  const std::string id = AwaitPending(port, info.PairingToken);
  ASSERT_FALSE(id.empty());

  const std::string push = fmt::format(
      R"({{"pendingId":"{}","cookies":[{{"domain":".example.com","name":"sid","value":"s3cret-value","path":"",)"
      R"("secure":true,"httpOnly":true,"sameSite":"lax","expirationDate":1700000000.9,"extra":1}},)"
      R"({{"domain":"ads.example.com","name":"t","value":"x"}}]}})",
      id);
  HttpReply pushed = Http(port, "POST", "/push", push, {"X-Pairing-Token: " + info.PairingToken});
  EXPECT_EQ(pushed.status, 200);
  EXPECT_EQ(pushed.body, "{\"status\":\"ok\",\"imported\":1,\"skipped\":1}\n");

  const std::string out = tool.get();
  EXPECT_NE(out.find(R"("name":"cookiebridge","version":"1.0.0")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("tools":["import_site","status"])"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("structuredContent":{"status":"imported","imported":1,"skipped":1,"domains":["example.com"]})"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;

  std::vector<domain::BrowserCookieEntry> landed = op_->Of("inst-0");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].Value, "s3cret-value");
  EXPECT_EQ(landed[0].Expires, 1700000000);
  EXPECT_EQ(landed[0].SameSite, "Lax");
  EXPECT_EQ(landed[0].Path, "/");
  // The request ended with its call.
  EXPECT_EQ(Http(port, "POST", "/push", push, {"X-Pairing-Token: " + info.PairingToken}).status, 404);
}

TEST_F(BridgeTest, APushOfOtherDomainsEndsTheWaitingCallAtOnce) {
  CreateInstance("work");
  ASSERT_TRUE(wt::Eventually([&] {
    return !Call<domain::BrowserManagerListResp>(registry_, browsermanager::kCallList, zs::Any()).first.Items.empty();
  }));
  const domain::CookieBridgePairingInfoResp info = Info();
  const int port = static_cast<int>(info.Port);
  std::future<std::string> tool =
      Tool("import_site", R"({"domain":"example.com","instanceId":"work","waitSeconds":900})");
  const std::string id = AwaitPending(port, info.PairingToken);
  HttpReply pushed =
      Http(port, "POST", "/push",
           fmt::format(R"({{"pendingId":"{}","cookies":[{{"domain":"other.test","name":"a","value":"b"}}]}})", id),
           {"Authorization: Bearer " + info.PairingToken});
  EXPECT_EQ(pushed.status, 400);
  EXPECT_EQ(pushed.body,
            "{\"status\":\"error\",\"error\":\"no cookies for domain \\\"example.com\\\" were pushed\"}\n");
  const std::string out = tool.get();
  EXPECT_NE(
      out.find(
          R"("structuredContent":{"status":"error","detail":"no cookies for domain \"example.com\" were pushed"})"),
      std::string::npos)
      << out;

  HttpReply big =
      Http(port, "POST", "/push", std::string((32u << 20) + 10, ' '), {"X-Pairing-Token: " + info.PairingToken});
  EXPECT_EQ(big.status, 400);
  EXPECT_NE(big.body.find("\"error\":\"invalid payload: "), std::string::npos) << big.body.substr(0, 200);
}

// A waiting "import_site" ends when its client goes: by closing the
// connection, or by cancelling the call while keeping the connection.
TEST_F(BridgeTest, AClientThatLeavesOrCancelsEndsItsWaitingImport) {
  CreateInstance("work");
  ASSERT_TRUE(wt::Eventually([&] {
    return !Call<domain::BrowserManagerListResp>(registry_, browsermanager::kCallList, zs::Any()).first.Items.empty();
  }));
  const domain::CookieBridgePairingInfoResp info = Info();
  const int port = static_cast<int>(info.Port);
  auto waiting = [&] { return Http(port, "GET", "/pending?token=" + info.PairingToken).body; };
  const std::string none = R"({"requests":[],"pollAfterSeconds":3})";

  {
    SCOPED_TRACE("closed connection");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"import_site","arguments":{"domain":"example.com","waitSeconds":600}}})";
    const std::string req = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
        info.PairingToken, body.size(), body);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    AwaitPending(port, info.PairingToken);
    ::close(fd);
    EXPECT_TRUE(wt::Eventually([&] { return waiting().starts_with(none); })) << waiting();
  }
  {
    SCOPED_TRACE("cancelled call");
    const std::string script = (dir_ / "cancel.mjs").string();
    std::ofstream(script) << kCancelScript;
    const std::string cmd = fmt::format("node '{}' '{}' '{}' '{}' 'http://127.0.0.1:{}' 2>&1", script,
                                        mcp::testing::NpmDir() + "/node_modules/@modelcontextprotocol/sdk", info.McpURL,
                                        info.PairingToken, port);
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    EXPECT_NE(out.find(R"({"call":"rejected","left":0})"), std::string::npos) << out;
  }
}

TEST_F(BridgeTest, WithSeveralInstancesImportSiteNeedsAnInstanceId) {
  CreateInstance("one");
  CreateInstance("two");
  ASSERT_TRUE(wt::Eventually([&] {
    return Call<domain::BrowserManagerListResp>(registry_, browsermanager::kCallList, zs::Any()).first.Items.size() ==
           2;
  }));
  const std::string out = Tool("import_site", R"({"domain":"example.com"})").get();
  EXPECT_NE(
      out.find(
          R"x("structuredContent":{"status":"error","detail":"cookiebridge: instanceId is required (2 independent instances exist)"})x"),
      std::string::npos)
      << out;
  const std::string status = Tool("status", "{}").get();
  EXPECT_NE(status.find(R"("structuredContent":{"listening":true,"addr":"127.0.0.1:)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("pending":[])"), std::string::npos) << status;
}

}  // namespace
}  // namespace quillnest::cookiebridge
