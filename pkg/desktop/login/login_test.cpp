// The login callback: the callback's form read into token fields, the
// login page's address, and the whole link through a stand-in login page
// on loopback that hands the tokens back by redirect or by form POST.
#include "pkg/desktop/login/login.h"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/desktop/testing/virtual_display.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::login {
namespace {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace dt = quillnest::desktop::testing;
namespace wct = wendrel::concurrency::testing;
using persist::testing::TempDir;

TEST(ParseLoginCallback, TakesTheFirstNonEmptyValueAmongEachFieldsKeys) {
  struct Case {
    const char* name;
    FormValues form;
    LoginTokenFields want;
    bool complete;
  } cases[] = {
      {"snake case",
       {{"account_id", {"a"}}, {"access_token", {"t"}}, {"refresh_token", {"r"}}, {"expires_in", {"3600"}}},
       {"a", "t", "r", 3600, "", ""},
       true},
      {"camel case and token",
       {{"accountId", {"a"}}, {"token", {"t"}}, {"refreshToken", {"r"}}, {"expiresIn", {"soon"}}},
       {"a", "t", "r", 0, "", ""},
       true},
      {"accessToken wins over token",
       {{"accountId", {"a"}}, {"token", {"weak"}}, {"accessToken", {"strong"}}, {"refreshToken", {"r"}}},
       {"a", "strong", "r", 0, "", ""},
       true},
      {"an empty value gives way to the next key",
       {{"account_id", {""}}, {"accountId", {"a"}}, {"access_token", {"t"}}, {"refresh_token", {"r"}}},
       {"a", "t", "r", 0, "", ""},
       true},
      {"a repeated key counts with its first value",
       {{"account_id", {"first", "second"}}, {"access_token", {"t"}}, {"refresh_token", {"r"}}},
       {"first", "t", "r", 0, "", ""},
       true},
      {"names and avatars fall back",
       {{"account_id", {"a"}},
        {"access_token", {"t"}},
        {"refresh_token", {"r"}},
        {"displayName", {""}},
        {"name", {"Ada"}},
        {"avatar", {"https://x/a.png"}}},
       {"a", "t", "r", 0, "Ada", "https://x/a.png"},
       true},
      {"no refresh token", {{"account_id", {"a"}}, {"access_token", {"t"}}}, {"a", "t", "", 0, "", ""}, false},
      {"nothing", {}, {}, false},
  };
  for (const Case& c : cases) {
    auto [got, complete] = ParseLoginCallback(c.form);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(complete, c.complete) << c.name;
  }
}

TEST(LoginEventJSON, LeavesOutAnEmptyNameAndAvatar) {
  EXPECT_EQ(LoginEventJSON({"a", "t", "r", 60, "", ""}),
            R"({"account_id":"a","access_token":"t","refresh_token":"r","expires_in":60})");
  EXPECT_EQ(LoginEventJSON({"a", "t", "r", 0, "Ada", "https://x/a.png"}),
            R"({"account_id":"a","access_token":"t","refresh_token":"r","expires_in":0,)"
            R"("display_name":"Ada","avatar_url":"https://x/a.png"})");
}

TEST(FinalizeLoginURL, AddsTheEscapedCallbackAddress) {
  const std::string cb = "http://127.0.0.1:4242/callback/ab12";
  const std::string esc = "http%3A%2F%2F127.0.0.1%3A4242%2Fcallback%2Fab12";
  EXPECT_EQ(FinalizeLoginURL("", "https://web.example", cb), "https://web.example/login?desktop_callback=" + esc);
  EXPECT_EQ(FinalizeLoginURL("https://web.example/signin?lang=en", "https://ignored", cb),
            "https://web.example/signin?lang=en&desktop_callback=" + esc);
}

// A request the way the user's browser makes it: redirects followed; the
// final status and body, or -1 when nothing answered.
std::pair<long, std::string> Fetch(const std::string& url, const std::string& post_body = {}) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  if (!post_body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  long code = -1;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  return {code, body};
}

struct LoginPage {
  TempDir dir;
  std::unique_ptr<dt::ChildProcess> process;
  std::string base;

  void Start() {
    // Tests run in this folder.
    const std::string script = std::filesystem::absolute("testdata/login_page.py").string();
    auto started = dt::ChildProcess::Start({"python3", script}, {}, dir.path(), dir.path() + "/page.log");
    ASSERT_TRUE(started) << started.error().Text();
    process = std::move(*started);
    std::string port;
    ASSERT_TRUE(wct::Eventually([&] {
      std::ifstream in(dir.path() + "/port");
      return static_cast<bool>(in >> port);
    }));
    base = "http://127.0.0.1:" + port;
  }
};

struct LoginFlowTest : ::testing::Test {
  struct Event {
    std::string name, data;
  };
  std::mutex mu;
  std::vector<Event> events;                          // guarded by mu
  std::vector<std::string> opened;                    // guarded by mu
  std::vector<std::pair<long, std::string>> answers;  // guarded by mu
  LoginPage page;

  void SetUp() override { page.Start(); }

  // A login whose "browser" fetches the page at once.
  std::shared_ptr<LoginCallback> NewLogin(wendrel::concurrency::Clock* clock = nullptr) {
    LoginCallbackOptions o;
    o.web_url = page.base;
    o.clock = clock;
    o.open_browser = [this](const std::string& url) -> zb::Status {
      auto answer = Fetch(url);
      std::lock_guard lk(mu);
      opened.push_back(url);
      answers.push_back(answer);
      return {};
    };
    auto login = LoginCallback::New(std::move(o));
    login->Bind([this](std::string_view name, std::string data) {
      std::lock_guard lk(mu);
      events.push_back({std::string(name), std::move(data)});
    });
    return login;
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu);
    return events;
  }
};

TEST(LoginCallback, FailsBeforeTheWindowIsBound) {
  auto login = LoginCallback::New({});
  zb::Status st = login->OpenSystemLogin("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kErrAppNotStarted);
  EXPECT_EQ(login->CallbackURL(), "");
}

TEST_F(LoginFlowTest, ARedirectWithQueryTokensLinksOnceAndStopsTheServer) {
  auto login = NewLogin();
  ASSERT_TRUE(login->OpenSystemLogin(""));
  std::string callback;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with(page.base + "/login?desktop_callback=http%3A%2F%2F127.0.0.1%3A")) << opened[0];
    EXPECT_EQ(answers[0].first, 200);
    EXPECT_NE(answers[0].second.find("登录成功"), std::string::npos);
  }
  auto got = Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "cloud-login:token");
  EXPECT_EQ(json::parse(got[0].data),
            json::parse(R"({"account_id":"acc-7","access_token":"at-secret","refresh_token":"rt-secret",)"
                        R"("expires_in":3600,"display_name":"Ada"})"));
  // The server is gone: the same address answers no more.
  ASSERT_TRUE(wct::Eventually([&] { return login->CallbackURL().empty(); }));
  const std::string url = opened[0];
  const std::string escaped = url.substr(url.find("desktop_callback=") + 17);
  std::string cb;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      cb += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      cb += escaped[i];
    }
  }
  EXPECT_TRUE(cb.starts_with("http://127.0.0.1:")) << cb;
  EXPECT_TRUE(wct::Eventually([&] { return Fetch(cb + "?account_id=a&access_token=t&refresh_token=r").first == -1; }));
  EXPECT_EQ(Events().size(), 1u);
  login->Stop();
}

TEST_F(LoginFlowTest, AFormPostWithAnEmptyQueryIsComplete) {
  auto login = NewLogin();
  ASSERT_TRUE(login->OpenSystemLogin(page.base + "/login-post"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(answers.at(0).second, "callback 200");
  }
  auto got = Events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0].data).at("refresh_token"), "rt-secret");
  login->Stop();
}

TEST_F(LoginFlowTest, AnIncompleteCallbackIsRefusedAndTheServerWaitsForAnother) {
  auto login = NewLogin();
  ASSERT_TRUE(login->OpenSystemLogin(page.base + "/login-partial"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(answers.at(0).first, 400);
    EXPECT_NE(answers.at(0).second.find("登录回调无效"), std::string::npos);
  }
  EXPECT_TRUE(Events().empty());
  const std::string cb = login->CallbackURL();
  ASSERT_FALSE(cb.empty());
  EXPECT_EQ(Fetch(cb, "account_id=a&access_token=t&refresh_token=r").first, 200);
  EXPECT_EQ(Events().size(), 1u);
  login->Stop();
}

TEST_F(LoginFlowTest, OnlyTheNoncePathDeliversALogin) {
  auto login = NewLogin();
  ASSERT_TRUE(login->OpenSystemLogin(page.base + "/login-partial"));
  const std::string cb = login->CallbackURL();
  const std::string origin = cb.substr(0, cb.find("/callback/"));
  const std::string tokens = "?account_id=a&access_token=t&refresh_token=r";
  for (const std::string& path :
       {std::string("/callback"), std::string("/"), std::string("/callback/0000"), cb.substr(origin.size()) + "x"}) {
    EXPECT_EQ(Fetch(origin + path + tokens).first, 404) << path;
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(login->CallbackURL(), cb);
  login->Stop();
}

TEST_F(LoginFlowTest, EachOpenKeepsTheAddressAndExtendsTheServersLife) {
  wct::FakeClock clock;
  auto login = NewLogin(&clock);
  ASSERT_TRUE(login->OpenSystemLogin(page.base + "/login-partial"));
  const std::string cb = login->CallbackURL();
  clock.Advance(std::chrono::minutes(4));
  ASSERT_TRUE(login->OpenSystemLogin(page.base + "/login-partial"));
  EXPECT_EQ(login->CallbackURL(), cb);
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(login->CallbackURL(), cb);
  clock.Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  EXPECT_EQ(login->CallbackURL(), "");
  EXPECT_TRUE(wct::Eventually([&] { return Fetch(cb).first == -1; }));
  // A new login gets a new server and path.
  ASSERT_TRUE(login->OpenSystemLogin(page.base + "/login-partial"));
  EXPECT_NE(login->CallbackURL(), cb);
  login->Stop();
}

}  // namespace
}  // namespace quillnest::desktop::login
