// Accounts, secrets and files as an outside client meets them: the whole
// default actor set behind the real gateway on loopback, reached over HTTP
// and WebSocket exactly as a browser or a script would reach it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/auth/jwt.h"
#include "pkg/config/config.h"
#include "pkg/i18n/i18n.h"
#include "pkg/logging/ring.h"
#include "pkg/policy/bridge.h"
#include "wendrel/app/app.h"
#include "wendrel/service/policy_store.h"
#include "zarvo/transport/json.h"
#include "pkg/runtime/runtime.h"
#include "wendrel/concurrency/select.h"
#include "wendrel/concurrency/testing/quiesce_test_env.h"
#include "wendrel/concurrency/testing/sync.h"
#include "wendrel/gateway/testing/http_client.h"
#include "wendrel/gateway/wire_frame.h"
#include "pkg/runtime/testing/booted_runtime.h"

namespace quillnest::runtime {
namespace {

namespace fs = std::filesystem;
namespace gw = wendrel::gateway;
namespace gwt = wendrel::gateway::testing;
namespace json = boost::json;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::kAdminPassword;

// A WebSocket client speaking the gateway's binary frames, just enough for
// unary calls: handshake, masked binary frames out, whole frames in.
class WsClient {
 public:
  // Opens "/ws?token=<token>"; false when the upgrade is refused.
  bool Open(int port, const std::string& token) {
    fd_ = gwt::Dial(port);
    if (fd_ < 0) return false;
    gwt::WriteAll(fd_, "GET /ws?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) head += c;
    return head.starts_with("HTTP/1.1 101");
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Invoke(std::uint64_t req_id, std::string_view call_id) {
    gw::WireFrame f;
    f.flags = gw::Flags::Of(gw::PayloadEncoding::kBinary, gw::PayloadCompression::kNone);
    f.type = gw::FrameType::kInvoke;
    f.cor_id = req_id;
    f.call_id = std::string(call_id);
    std::string bytes;
    gw::MarshalWireFrameTo(bytes, f);
    std::string out{static_cast<char>(0x82)};
    if (bytes.size() < 126) {
      out += static_cast<char>(0x80 | bytes.size());
    } else {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(bytes.size() >> 8);
      out += static_cast<char>(bytes.size() & 0xff);
    }
    const char mask[4] = {1, 2, 3, 4};
    out.append(mask, 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) out += static_cast<char>(bytes[i] ^ mask[i % 4]);
    gwt::WriteAll(fd_, out);
  }

  // The next gateway frame; nothing once the connection is closed.
  std::optional<gw::WireFrame> Next() {
    for (;;) {
      unsigned char h[2];
      if (!ReadN(h, 2)) return std::nullopt;
      std::uint64_t len = h[1] & 0x7f;
      if (len == 126 || len == 127) {
        unsigned char ext[8];
        const int n = len == 126 ? 2 : 8;
        if (!ReadN(ext, n)) return std::nullopt;
        len = 0;
        for (int i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      std::string payload(len, '\0');
      if (len > 0 && !ReadN(payload.data(), len)) return std::nullopt;
      const int opcode = h[0] & 0x0f;
      if (opcode == 8) return std::nullopt;
      if (opcode != 2) continue;
      zb::Result<gw::WireFrame> frame = gw::UnmarshalWireFrame(payload);
      if (!frame) return std::nullopt;
      return *frame;
    }
  }

 private:
  bool ReadN(void* into, std::size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
      ssize_t got = ::read(fd_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

class AccessTest : public testing::BootedRuntime {};

// Removing, disabling or demoting an account takes its old token's rights
// on the very next call, over HTTP and over an open WebSocket session.
TEST_F(AccessTest, AChangedAccountsOldTokenIsRefusedOnItsNextCall) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  ASSERT_FALSE(admin.empty());
  struct Case {
    std::string name;
    std::string change_call;  // made by the administrator
    std::string change_body;  // "{id}" stands for the account's id
  };
  const Case cases[] = {
      {"removed", "user.remove", R"({"Id":"{id}"})"},
      {"disabled", "user.update", R"({"Id":"{id}","Status":"disabled"})"},
      {"demoted", "user.update", R"({"Id":"{id}","Roles":["viewer"]})"},
      {"new password", "user.reset_password", R"({"Id":"{id}","Password":"another-password"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = fmt::format("bob{}", n++);
    const std::string id = CreateAccount(admin, user, "admin");
    const std::string token = SignIn(user, "password-" + user);
    ASSERT_FALSE(token.empty());
    WsClient ws;
    ASSERT_TRUE(ws.Open(port_, token));
    ws.Invoke(1, "user.auth_me");
    std::optional<gw::WireFrame> before = ws.Next();
    ASSERT_TRUE(before);
    EXPECT_EQ(before->type, gw::FrameType::kReply) << before->error_msg;
    EXPECT_EQ(Call("user.list", "", token).status, 200);
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    EXPECT_EQ(gwt::Request(port_, "GET", "/debug/topology", bearer).status, 200) << "an administrator's token";

    std::string body = c.change_body;
    body.replace(body.find("{id}"), 4, id);
    gwt::RawResponse changed = Call(c.change_call, body, admin);
    ASSERT_EQ(changed.status, 200) << changed.body;

    gwt::RawResponse after = Call("user.list", "", token);
    EXPECT_EQ(after.status, 401) << after.body;
    EXPECT_THAT(after.body, HasSubstr("token expired"));
    EXPECT_EQ(Call("user.create", R"({"Username":"mallory","Password":"password-m"})", token).status, 401);
    EXPECT_EQ(gwt::Request(port_, "GET", "/debug/topology", bearer).status, 401) << "nor the debug routes";
    ws.Invoke(2, "user.auth_me");
    std::optional<gw::WireFrame> refused = ws.Next();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->type, gw::FrameType::kError);
    EXPECT_THAT(refused->error_msg, HasSubstr("token expired"));
    EXPECT_FALSE(ws.Next()) << "the session is closed";
  }
  EXPECT_EQ(Call("user.list", "", admin).status, 200) << "other accounts keep their tokens";
}

// A wrong password is the client's fault (401), guessing on is slowed down
// per account and per address (429), and each failure is logged without
// the password.
TEST_F(AccessTest, FailedSignInsAnswer401ThenWaitAndAreLoggedWithoutThePassword) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const auto login = [&](std::string_view user, std::string_view password) {
    return Call("user.auth_login", fmt::format(R"({{"Username":"{}","Password":"{}"}})", user, password));
  };
  gwt::RawResponse wrong = login("admin", "guess-number-1");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_THAT(wrong.body, HasSubstr("invalid username or password"));
  gwt::RawResponse again = login("admin", kAdminPassword);
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_THAT(again.body, HasSubstr("too many failed sign-ins: try again in"));
  EXPECT_EQ(login("nobody", "guess-number-2").status, 429) << "the address waits too, whatever name it tries";

  const std::string logged = *zarvo::transport::MarshalJSON(ring_->All());
  EXPECT_THAT(logged, HasSubstr("sign-in failed"));
  EXPECT_THAT(logged, HasSubstr("admin"));
  EXPECT_THAT(logged, Not(HasSubstr("guess-number")));
}

// A first start without the variable leaves the administrator without a
// password and says, once, how to give it one; the next start with the
// variable does, and the notice is gone.
TEST_F(AccessTest, TheFirstSignInIsExplainedAndTheNextStartSetsThePassword) {
  ASSERT_NO_FATAL_FAILURE(Boot(false));
  const std::string addr = fmt::format("127.0.0.1:{}", port_);
  std::optional<std::string> notice = handle_->FirstSignInNotice(addr);
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice,
            "no administrator password yet: start once with QUILLNEST_ADMIN_PASSWORD=… to set it, then sign "
            "in as admin at http://" +
                addr + "/");
  EXPECT_EQ(Call("user.auth_login", fmt::format(R"({{"Username":"admin","Password":"{}"}})", kAdminPassword)).status,
            401);
  // The sign-in page learns it before anyone signs in, to show its hint.
  auto password_set = [&] {
    gwt::RawResponse r = Call("user.page_locale", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 && json::parse(r.body).at("AdminPasswordSet").as_bool();
  };
  EXPECT_FALSE(password_set());
  cancel_();
  ASSERT_TRUE(handle_->Done().WaitFor(seconds(20)));
  handle_.reset();

  ctx_pair_ = wc::WithCancel(wc::Background());
  ctx_ = ctx_pair_.first;
  cancel_ = ctx_pair_.second;
  ASSERT_NO_FATAL_FAILURE(Boot(true));
  EXPECT_FALSE(handle_->FirstSignInNotice(fmt::format("127.0.0.1:{}", port_)));
  EXPECT_TRUE(password_set());
  EXPECT_FALSE(SignIn("admin", kAdminPassword).empty());
}

// The JSON call route as a script meets it: every answer is JSON, request
// members match ignoring case, an unknown call is "not found", a request
// naming two hosts is refused.
TEST_F(AccessTest, TheCallRouteSpeaksJSONAndReadsMembersAsTheClassicRulesSay) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  gwt::RawResponse login =
      Call("user.auth_login", fmt::format(R"({{"username":"admin","PASSWORD":"{}"}})", kAdminPassword));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string admin(json::parse(login.body).at("Token").as_string());
  const std::string id = CreateAccount(admin, "carol", "viewer");

  for (std::string_view call : {"user.auth_me", "user.list", "user.group_list", "user.permission_get",
                                "aimanager.provider_list", "aimanager.model_list", "aimanager.aggregator_list",
                                "aimanager.unit_health_list", "aimanager.model_defaults_get", "aiaggregator.status"}) {
    gwt::RawResponse r = Call(call, "", admin);
    EXPECT_EQ(r.status, 200) << call << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << call;
    boost::system::error_code ec;
    json::parse(r.body, ec);
    EXPECT_FALSE(ec) << call << " answers no JSON: " << r.body.substr(0, 80);
  }

  gwt::RawResponse removed = Call("user.remove", fmt::format(R"({{"ID":"{}"}})", id), admin);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_THAT(Call("user.list", "", admin).body, Not(HasSubstr("carol")));
  gwt::RawResponse twins = Call("user.remove", fmt::format(R"({{"ID":"{}","id":"admin"}})", id), admin);
  EXPECT_EQ(twins.status, 400) << "members the callee would take for one are refused: " << twins.body;
  EXPECT_EQ(Call("user.remove", R"({"Id":"x","Id":"y"})", admin).status, 400);

  gwt::RawResponse unknown = Call("user.no_such_call", "", admin);
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_THAT(unknown.body, HasSubstr("call not found"));

  gwt::RawResponse two_hosts = gwt::Parse(gwt::Exchange(
      port_,
      fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
                  port_)));
  EXPECT_EQ(two_hosts.status, 400) << two_hosts.head;
}

// A gateway address already taken ends the start with the error, instead of
// a program that runs without its gateway.
TEST_F(AccessTest, ATakenGatewayAddressEndsTheStartWithTheError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Config c;
  c.GatewayAddr = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  c.Children = actorset::Default();
  zb::Result<std::shared_ptr<Handle>> h = Bootstrap(ctx_, std::move(c));
  ASSERT_TRUE(h) << h.error().Text();
  handle_ = *h;
  ASSERT_TRUE(handle_->Done().WaitFor(seconds(30))) << "the run ends by itself";
  zb::Status st = handle_->Wait();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("gateway: listen"));
  ::close(fd);
}

// Every file under `dir`, read whole, by path.
std::vector<std::pair<std::string, std::string>> FilesUnder(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.emplace_back(entry.path().string(), text.str());
  }
  return out;
}

std::string DebugBearer() {
  auth::Manager tokens(auth::DefaultJWTConfig());
  return "Authorization: Bearer " + tokens.Issue("debug", "debug", {"admin"})->AccessToken + "\r\n";
}

// A provider's key, its proxy's password and a key inside its endpoint are
// never answered to anyone outside the process, nor stored in the clear;
// the stores are the owner's alone.
TEST_F(AccessTest, ProviderSecretsLeaveNoReplyAndNoFileInTheClear) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  CreateAccount(admin, "vera", "viewer");
  const std::string viewer = SignIn("vera", "password-vera");
  const std::vector<std::string> secrets = {"sk-provider-key", "proxy-password", "url-api-key"};
  const std::string provider = R"({"Name":"acme","Kind":"openai",)"
                               R"("Endpoint":"http://127.0.0.1:1/v1?api-key=url-api-key",)"
                               R"("AuthToken":"sk-provider-key","Proxy":"http://me:proxy-password@127.0.0.1:2",)"
                               R"("Models":[{"Name":"m1"}]})";
  ASSERT_EQ(Call("aimanager.provider_configure", provider, admin).status, 200);
  ASSERT_EQ(
      Call(
          "aimanager.aggregator_configure",
          R"({"Id":"pool","Name":"Pool","Units":[{"ProviderName":"acme","Model":"m1",)"
          R"("Endpoint":"http://127.0.0.1:1/v1?api-key=url-api-key","Proxy":"http://me:proxy-password@127.0.0.1:2"}]})",
          admin)
          .status,
      200);

  struct Read {
    std::string call, body;
  };
  const Read reads[] = {
      {"aimanager.provider_list", ""},
      {"aimanager.list_units", "{}"},
      {"aimanager.aggregator_list", ""},
      {"aimanager.aggregator_get", R"({"Id":"pool"})"},
      {"aimanager.config_export", R"({"IncludeKeys":true})"},
      {"aimanager.model_list", ""},
      {"aimanager.unit_health_list", ""},
      {"aiaggregator.status", ""},
      {"aimanager.provider_full_list", ""},
      {"aimanager.provider_resolve_token", R"({"Name":"acme"})"},
      {"aimanager.provider_resolve_model", R"({"Name":"acme","Model":"m1"})"},
      {"aimanager.aggregator_resolve", R"({"Id":"pool"})"},
      {"wendrel.projection.get", R"({"actorPath":"aimanager","component":"Providers"})"},
  };
  int answered = 0;
  for (const Read& r : reads) {
    for (const std::string* token : {&admin, &viewer}) {
      gwt::RawResponse got = Call(r.call, r.body, *token);
      answered += got.status == 200;
      if (r.call == "wendrel.projection.get") {
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_THAT(got.body, HasSubstr("127.0.0.1:2")) << "the watchers' view holds the provider";
      }
      for (const std::string& secret : secrets) {
        EXPECT_THAT(got.body, Not(HasSubstr(secret))) << r.call << (token == &admin ? " as admin" : " as viewer");
      }
    }
    const std::string body = fmt::format(R"({{"callID":"{}","payload":{}}})", r.call, r.body.empty() ? "null" : r.body);
    gwt::RawResponse debug = gwt::Request(port_, "POST", "/debug/invoke", DebugBearer(), body);
    for (const std::string& secret : secrets) {
      EXPECT_THAT(debug.body, Not(HasSubstr(secret))) << "/debug/invoke " << r.call << ": " << debug.status;
    }
  }
  EXPECT_GE(answered, 12) << "the listings did answer";
  EXPECT_THAT(
      gwt::Request(port_, "POST", "/debug/invoke", DebugBearer(), R"({"callID":"aimanager.provider_full_list"})").body,
      HasSubstr("call is internal to the process"));

  // Nothing on disk in the clear, and the stores and their folders are the
  // owner's alone.
  cancel_();
  ASSERT_TRUE(handle_->Done().WaitFor(seconds(20)));
  handle_.reset();
  const fs::perms others = fs::perms::group_all | fs::perms::others_all;
  EXPECT_EQ(fs::status(dir_).permissions() & others, fs::perms::none);
  int stores = 0;
  for (const auto& [path, text] : FilesUnder(dir_)) {
    for (const std::string& secret : secrets) EXPECT_THAT(text, Not(HasSubstr(secret))) << path;
    if (path.find("/user/") != std::string::npos || path.find("/aimanager/") != std::string::npos) {
      ++stores;
      EXPECT_EQ(fs::status(path).permissions() & others, fs::perms::none) << path;
      EXPECT_EQ(fs::status(fs::path(path).parent_path()).permissions() & others, fs::perms::none) << path;
    }
  }
  EXPECT_GE(stores, 2) << "the account store and the manager's store were found";
}

// A viewer reads a project inside its roots and nowhere else: every call
// that looks refuses a path outside them with the path and the roots, and
// no call that changes the project answers a viewer.
TEST_F(AccessTest, AViewerReadsOnlyInsideTheProjectsRoots) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  CreateAccount(admin, "vic", "viewer");
  const std::string viewer = SignIn("vic", "password-vic");
  // Outside the data folder, where every project call refuses to look.
  const fs::path repo = dir_.string() + "-repo";
  const fs::path secret = dir_.string() + "-secret";
  struct Cleanup {
    std::vector<fs::path> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const fs::path& d : dirs) fs::remove_all(d, ec);
    }
  } cleanup{{repo, secret}};
  fs::create_directories(repo / "docs");
  fs::create_directories(secret);
  std::ofstream(repo / "docs/a.txt") << "inside\n";
  std::ofstream(secret / "key.txt") << "host key\n";
  const std::string project = Mount(repo, "repo", admin);
  ASSERT_FALSE(project.empty());

  struct Case {
    std::string call;
    std::string body;  // "{path}" stands for the path
    bool folder;
  };
  const Case cases[] = {
      {"project.read", R"({"Path":"{path}"})", false},
      {"project.read_base64", R"({"Path":"{path}"})", false},
      {"project.read_chunk", R"({"Path":"{path}","Offset":0,"Length":4})", false},
      {"project.list", R"({"Path":"{path}"})", true},
      {"project.glob", R"({"Pattern":"*","Path":"{path}"})", true},
      {"project.grep", R"({"Pattern":"key|inside","Path":"{path}"})", true},
      {"project.archive_export", R"({"Path":"{path}"})", false},
  };
  auto call = [&](const Case& c, const fs::path& path, bool confirm) {
    std::string body = c.body;
    body.replace(body.find("{path}"), 6, path.string());
    if (confirm) body.insert(body.size() - 1, R"(,"Confirm":true)");
    return Call(c.call + "?target=" + project, body, viewer);
  };
  for (const Case& c : cases) {
    const fs::path in = c.folder ? repo / "docs" : repo / "docs/a.txt";
    const fs::path out = c.folder ? secret : secret / "key.txt";
    EXPECT_EQ(call(c, in, false).status, 200) << c.call << ": " << call(c, in, false).body;
    for (bool confirm : {false, true}) {
      gwt::RawResponse refused = call(c, out, confirm);
      EXPECT_NE(refused.status, 200) << c.call;
      EXPECT_THAT(refused.body, HasSubstr(fmt::format("path \\\"{}\\\" is outside the caller's roots: \\\"{}\\\"",
                                                      out.string(), repo.string())))
          << c.call << ": " << refused.body;
      EXPECT_THAT(refused.body, Not(HasSubstr("host key"))) << c.call;
    }
  }
  for (const char* change :
       {"project.write", "project.archive_import", "project.git_config_set", "project.git_commit"}) {
    gwt::RawResponse r = Call(std::string(change) + "?target=" + project, R"({"Path":"x","Content":"y"})", viewer);
    EXPECT_NE(r.status, 200) << change;
    EXPECT_THAT(r.body, HasSubstr("viewer may not call " + std::string(change))) << change;
  }
  EXPECT_FALSE(fs::exists(repo / "x"));
}

// A one-page HTTP server on 127.0.0.1, answering every request with `body`,
// for as long as it lives.
class LoopbackPage {
 public:
  explicit LoopbackPage(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        const std::string reply = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            body_.size(), body_);
        gwt::WriteAll(c, reply);
        ::close(c);
      }
    });
  }
  ~LoopbackPage() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/page.txt", port_); }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What a viewer tried and must not reach: a command as the host user, a
// host file outside every root (read, written, removed, even with the
// confirmation it sends itself), a download from this machine into any
// path, a loopback page, a setting, a browser window, and the records other
// callers later read.
TEST_F(AccessTest, AViewerReachesNoCommandHostFileLoopbackAddressOrSetting) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  CreateAccount(admin, "vic", "viewer");
  const std::string viewer = SignIn("vic", "password-vic");
  ASSERT_FALSE(viewer.empty());
  const fs::path repo = dir_.string() + "-viewed";
  const fs::path host = dir_.string() + "-host";
  struct Cleanup {
    std::vector<fs::path> dirs;
    ~Cleanup() {
      std::error_code ec;
      for (const fs::path& d : dirs) fs::remove_all(d, ec);
    }
  } cleanup{{repo, host}};
  fs::create_directories(repo);
  fs::create_directories(host / ".ssh");
  std::ofstream(host / ".ssh/id_rsa") << "PRIVATE KEY\n";
  std::ofstream(host / ".bashrc") << "# untouched\n";
  ASSERT_FALSE(Mount(repo, "viewed", admin).empty());
  LoopbackPage page("loopback secret page");
  const std::string touched = (host / "touched").string();

  struct Case {
    std::string call, body;
    std::string must_have;  // in the refusal
  };
  const Case cases[] = {
      {"shell.exec", R"({"Command":"sh","Args":["-c","id"]})", "viewer may not call shell.exec"},
      {"shell.bash", json::serialize(json::object{{"Command", "touch " + touched}}), "viewer may not call shell.bash"},
      {"filesystem.read", json::serialize(json::object{{"Path", (host / ".ssh/id_rsa").string()}}), "outside"},
      {"filesystem.read", json::serialize(json::object{{"Path", (host / ".ssh/id_rsa").string()}, {"Confirm", true}}),
       "outside"},
      {"filesystem.write",
       json::serialize(json::object{{"Path", (host / ".bashrc").string()}, {"Content", "evil"}, {"Confirm", true}}),
       "viewer may not call filesystem.write"},
      {"filesystem.rm",
       json::serialize(json::object{{"Path", (host / ".ssh/id_rsa").string()}, {"Confirm", true}, {"Force", true}}),
       "viewer may not call filesystem.rm"},
      {"websearch.download",
       json::serialize(json::object{{"URL", page.URL()}, {"SavePath", (host / ".profile").string()}}),
       "viewer may not call websearch.download"},
      {"websearch.fetch", json::serialize(json::object{{"URL", page.URL()}}), ""},
      {"voice.set_notify_config", R"({"Enabled":true})", "viewer may not call voice.set_notify_config"},
      {"browsermanager.open_global", R"({"URL":"http://example.com/"})",
       "viewer may not call browsermanager.open_global"},
      {"pluginhost.plugin_dom_put", R"({"PluginID":"other","Html":"<p>x</p>"})",
       "viewer may not call pluginhost.plugin_dom_put"},
      {"pluginhost.plugin_log_put", R"({"PluginID":"other","Lines":["x"]})",
       "viewer may not call pluginhost.plugin_log_put"},
      {"interfacemanager.report_interaction", "{}", "viewer may not call interfacemanager.report_interaction"},
      {"oracle.report_diagnostic", "{}", "viewer may not call oracle.report_diagnostic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call + " " + c.body);
    gwt::RawResponse r = Call(c.call, c.body, viewer);
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.must_have));
    EXPECT_THAT(r.body, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_THAT(r.body, Not(HasSubstr("loopback secret page")));
    EXPECT_THAT(r.body, Not(HasSubstr("uid=")));
  }
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_TRUE(fs::exists(host / ".ssh/id_rsa"));
  EXPECT_FALSE(fs::exists(host / ".profile"));
  std::ifstream bashrc(host / ".bashrc");
  std::string line;
  std::getline(bashrc, line);
  EXPECT_EQ(line, "# untouched");
}

// A call to a model, a voice or a search provider spends the user's credit:
// a viewer is refused each one at the gateway, naming the call, while the
// roles that drive agents pass the gate (and meet only the call's own
// answer to an empty request).
TEST_F(AccessTest, AViewerSpendsNoModelCreditAndTheRolesThatDriveAgentsMay) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  CreateAccount(admin, "dev", "developer");
  CreateAccount(admin, "ops", "operator");
  CreateAccount(admin, "vic", "viewer");
  const std::map<std::string, std::string> token = {{"developer", SignIn("dev", "password-dev")},
                                                    {"operator", SignIn("ops", "password-ops")},
                                                    {"viewer", SignIn("vic", "password-vic")}};
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  const std::string project = Mount(repo, "repo", admin);
  ASSERT_FALSE(project.empty());
  gwt::RawResponse made = Call(
      "workspace.create_agent",
      json::serialize(json::object{{"ProjectId", project}, {"DisplayName", "talker"}, {"AgentKind", "coder"}}), admin);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string agent(json::parse(made.body).at("ActorId").as_string());
  ASSERT_EQ(Call("workspace.load_agent", R"({"AgentId":")" + agent + R"("})", admin).status, 200);
  ASSERT_TRUE(handle_->App()->WaitForAllCellsStart(seconds(30)));

  struct Case {
    std::string call;
    bool streamed;  // only the refusal is asked for: a granted one would wait for a model
  };
  const Case cases[] = {
      {"aiaggregator.dispatch", true},      {"aiaggregator.summarize", false},
      {"aiaggregator.intent", false},       {"aiaggregator.tool_judge", false},
      {"aiaggregator.probe_tokens", false}, {"complete_message?target=" + agent, false},
      {"voice.synthesize", false},          {"voice.recognize", false},
      {"websearch.search", false},
  };
  for (const Case& c : cases) {
    const std::string id = c.call.substr(0, c.call.find('?'));
    gwt::RawResponse refused = Call(c.call, "{}", token.at("viewer"));
    EXPECT_EQ(refused.status, 403) << c.call << ": " << refused.body;
    EXPECT_THAT(refused.body, HasSubstr("viewer may not call " + id)) << c.call;
    if (c.streamed) continue;
    for (const std::string role : {"operator", "developer"}) {
      gwt::RawResponse r = Call(c.call, "{}", token.at(role));
      EXPECT_NE(r.status, 403) << role << " " << c.call << ": " << r.body;
      EXPECT_THAT(r.body, Not(HasSubstr("may not call"))) << role << " " << c.call;
    }
  }
}

// Every public call of the running program, made as a viewer with an empty
// body: each is refused, or is one that changes nothing. And every public
// call that changes something is named by an action of the permission
// matrix, so that some role besides the administrator can be granted it: a
// new changing call that no action names fails here by name.
TEST_F(AccessTest, EveryPublicCallIsRefusedToAViewerOrChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  CreateAccount(admin, "vera", "viewer");
  const std::string viewer = SignIn("vera", "password-vera");
  ASSERT_FALSE(viewer.empty());
  const fs::path repo = dir_.string() + "-catalogue";
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{repo};
  fs::create_directories(repo);
  const std::string project = Mount(repo, "catalogue", admin);
  ASSERT_FALSE(project.empty());
  gwt::RawResponse created =
      Call("workspace.create_agent", R"({"AgentKind":"coder","DisplayName":"maker","ProjectId":")" + project + R"("})",
           admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string agent(json::parse(created.body).at("ActorId").as_string());
  ASSERT_EQ(Call("workspace.load_agent", R"({"AgentId":")" + agent + R"("})", admin).status, 200);
  ASSERT_TRUE(handle_->App()->WaitForAllCellsStart(seconds(30)));

  zb::Result<wendrel::schema::WendrelManifest> manifest = handle_->App()->ExportWendrelManifest();
  ASSERT_TRUE(manifest) << manifest.error().Text();
  std::map<std::string, std::string> effect_of;     // public call id -> effect
  std::set<std::string, std::less<>> self_service;  // what a viewer is granted besides reads
  for (const policy::ActionScopes& a : policy::ActionTable()) {
    if (a.action == "account.self" || a.action == "workspace.ui") self_service.insert(a.scopes.begin(), a.scopes.end());
  }
  int walked = 0, refused = 0;
  std::vector<std::string> unnamed;
  for (const zarvo::schema::ManifestCallable& c : manifest->Manifest.callables) {
    if (c.visibility != "public") continue;
    const std::string id = c.ns.empty() ? c.name : c.ns + "." + c.name;
    if (effect_of.contains(id)) continue;  // one call served by several actors
    effect_of[id] = c.effect;
    ++walked;
    if (c.effect != "none") {
      bool named = false;
      for (const policy::ActionScopes& a : policy::ActionTable()) {
        for (std::string_view scope : a.scopes) {
          named = named || id == scope || (id.starts_with(scope) && id[scope.size()] == '.');
        }
      }
      if (!named) unnamed.push_back(id);
    }
    // Streamed calls are judged by the same check before they start; only
    // unary ones are made here, so that none waits out its time limit.
    if (c.mode != zarvo::schema::kModeUnary) {
      if (c.effect != "none") ++refused;
      continue;
    }
    std::string target;
    if (c.ns.empty()) target = "?target=" + agent;
    if (c.ns == "project") target = "?target=" + project;
    gwt::RawResponse r = Call(id + target, "{}", viewer);
    const bool denied = r.status == 403 || r.body.find("wendrel.policy.denied") != std::string::npos ||
                        r.body.find("forbidden") != std::string::npos;
    if (denied) {
      ++refused;
      continue;
    }
    if (r.status == 404) continue;  // not served where an empty body sends it
    // The pairing of glasses has a route of its own, which holds out for the
    // pairing key before anything happens.
    if (id == "glass_interact.bootstrap") continue;
    // Besides reads, a viewer is granted its own sign-in and page.
    if (self_service.contains(id)) continue;
    EXPECT_EQ(c.effect, "none") << "a viewer reached " << id << " (" << r.status << "): " << r.body;
  }
  EXPECT_THAT(unnamed, ::testing::IsEmpty()) << "changing calls no action of the permission matrix names";
  std::printf("public calls walked: %d, refused to a viewer: %d\n", walked, refused);
}

// A user who may drive agents copies a conversation out and a user who may
// make them replaces one, as an export or an import does from the page;
// the agent itself holds each caller to that role.
TEST_F(AccessTest, AUserWhoMayDriveAgentsExportsAndOneWhoMayMakeThemImports) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  const std::string admin = SignIn("admin", kAdminPassword);
  CreateAccount(admin, "dev", "developer");
  CreateAccount(admin, "ops", "operator");
  CreateAccount(admin, "vic", "viewer");
  const std::map<std::string, std::string> token = {{"admin", admin},
                                                    {"developer", SignIn("dev", "password-dev")},
                                                    {"operator", SignIn("ops", "password-ops")},
                                                    {"viewer", SignIn("vic", "password-vic")}};
  const fs::path repo = dir_ / "repo";
  fs::create_directories(repo);
  const std::string project = Mount(repo, "repo", admin);
  ASSERT_FALSE(project.empty());
  gwt::RawResponse made = Call(
      "workspace.create_agent",
      json::serialize(json::object{{"ProjectId", project}, {"DisplayName", "shared"}, {"AgentKind", "coder"}}), admin);
  ASSERT_EQ(made.status, 200) << made.body;
  const json::object ref = json::parse(made.body).as_object();
  const std::string id(ref.at("Id").as_string());
  const std::string actor(ref.at("ActorId").as_string());
  gwt::RawResponse loaded = Call("workspace.load_agent", json::serialize(json::object{{"AgentId", id}}), admin);
  ASSERT_EQ(loaded.status, 200) << loaded.body;

  struct Case {
    std::string role;
    std::string call;
    std::string refusal;  // empty: answered
  };
  const Case cases[] = {
      {"developer", "session_export_range", ""},
      {"developer", "session_import", ""},
      {"operator", "session_export_range", ""},
      {"operator", "session_import", "forbidden: requires developer role or higher, got \\\"operator\\\""},
      {"viewer", "session_export_range", "forbidden: requires operator, internal or manager role, got \\\"viewer\\\""},
      // A change to a viewer is refused at the gateway, before the agent.
      {"viewer", "session_import", "viewer may not call session_import"},
      {"admin", "session_export_range", ""},
      {"admin", "session_import", ""},
  };
  for (const Case& c : cases) {
    gwt::RawResponse r = Call(c.call + "?target=" + actor, "{}", token.at(c.role));
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << c.role << " " << c.call << ": " << r.body;
    } else {
      EXPECT_NE(r.status, 200) << c.role << " " << c.call;
      EXPECT_THAT(r.body, HasSubstr(c.refusal)) << c.role << " " << c.call;
    }
  }
}

// Before anyone signs in, the page asks which language the program's
// `locale` setting names, and nothing else is answered to it.
TEST_F(AccessTest, TheSignInFormReadsTheProgramsLocaleBeforeSigningIn) {
  ASSERT_NO_FATAL_FAILURE(Boot());
  for (const auto& [setting, want] : {std::pair{"en", "en-US"}, {"zh_cn", "zh-CN"}}) {
    i18n::SetDefault(i18n::ParseLocale(setting));
    gwt::RawResponse r = Call("user.page_locale", "{}");
    EXPECT_EQ(r.status, 200) << setting << ": " << r.body;
    EXPECT_EQ(r.body.empty() ? std::string() : std::string(json::parse(r.body).at("Locale").as_string()), want)
        << setting << ": " << r.body;
  }
  EXPECT_NE(Call("user.auth_me", "{}").status, 200);
}

}  // namespace
}  // namespace quillnest::runtime
