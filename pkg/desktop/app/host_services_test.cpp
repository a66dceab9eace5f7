// The page's login, update and native requests through the host's call
// channel, with a stand-in window that records the events it is handed.
#include "pkg/desktop/app/host_services.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::app {
namespace {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace wct = wendrel::concurrency::testing;

constexpr const char* kOrigin = "http://127.0.0.1:18080";

struct RecordingWindow final : transport::TransportWindow {
  explicit RecordingWindow(std::string name) : name(std::move(name)) {}
  void DispatchEvent(std::string_view event, std::string data) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), std::move(data));
  }
  std::string Name() const override { return name; }
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // The data of the last event named `event`, or null.
  json::value Last(std::string_view event) {
    for (auto& [n, d] : [&] {
           auto e = Events();
           std::reverse(e.begin(), e.end());
           return e;
         }()) {
      if (n == event) return json::parse(d);
    }
    return nullptr;
  }
  const std::string name;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
};

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 1) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct HostServicesTest : ::testing::Test {
  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>("main");
  std::shared_ptr<HostServices> host;
  // No window loop: the UI thread's methods answer "desktop: not started".
  HostMethods methods{HostMethodsOptions{"main", {kOrigin}, {}}};

  void SetUp() override {
    HostServicesOptions o;
    o.main_window = main;
    // An update server that is not there: every check fails at once.
    o.update_base_url = "http://127.0.0.1:1";
    // The "browser" follows the login page's redirect to the callback.
    o.open_browser = [](const std::string& url) -> zb::Status {
      const std::string callback = Unescape(url.substr(url.find("desktop_callback=") + 17));
      const std::string cmd = "python3 -c 'import urllib.request,sys; urllib.request.urlopen(sys.argv[1])' '" +
                              callback + "?account_id=acc&access_token=at&refresh_token=rt&expires_in=60'";
      if (std::system(cmd.c_str()) != 0) return zb::Fail(std::string("callback failed"));
      return {};
    };
    host = HostServices::Start(std::move(o));
    host->RegisterHostMethods(methods);
  }
  void TearDown() override { host->Stop(); }

  bool Send(const transport::TransportWindowPtr& window, const std::string& call,
            transport::MessageOrigin origin = {kOrigin, kOrigin, true}) {
    return methods.HandleRawMessage(window, std::string(kHostCallPrefix) + call, origin);
  }
};

TEST_F(HostServicesTest, ALoginHandsTheTokensToTheMainWindowAndReplies) {
  ASSERT_TRUE(Send(main, R"({"method":"login.open","id":"h1"})"));
  ASSERT_TRUE(wct::Eventually([&] { return main->Last(kHostReplyEvent) != nullptr; }));
  EXPECT_EQ(main->Last(kHostReplyEvent), json::parse(R"({"id":"h1","method":"login.open","error":""})"));
  ASSERT_TRUE(wct::Eventually([&] { return main->Last("cloud-login:token") != nullptr; }));
  EXPECT_EQ(main->Last("cloud-login:token").at("access_token"), "at");
}

TEST_F(HostServicesTest, UpdateRequestsReplyWithTheirErrorsAndPublishTheStatus) {
  ASSERT_TRUE(Send(main, R"({"method":"update.install","id":"h2"})"));
  ASSERT_TRUE(wct::Eventually([&] { return main->Last(kHostReplyEvent) != nullptr; }));
  EXPECT_EQ(main->Last(kHostReplyEvent).at("error"), "desktop: no verified update ready");
  ASSERT_TRUE(Send(main, R"({"method":"update.status","id":"h3"})"));
  ASSERT_TRUE(wct::Eventually([&] { return main->Last("quillnest:update") != nullptr; }));
  EXPECT_EQ(main->Last("quillnest:update").at("phase"), "");
}

// Without a window loop the toolkit's requests are refused at once, and a
// write's checks come first either way.
TEST_F(HostServicesTest, NativeRequestsWithoutTheWindowLoopAnswerTheirErrors) {
  const struct {
    std::string request, error;
  } cases[] = {
      {R"({"method":"clipboard.write","id":"c1"})", "clipboard.write: pngB64 与 text 至少要提供一个"},
      {R"({"method":"clipboard.write","id":"c2","params":{"pngB64":"!!!!"}})",
       "clipboard.write: pngB64 is not valid base64"},
      {R"({"method":"clipboard.write","id":"c3","params":{"text":"hi"}})", "desktop: not started"},
      {R"({"method":"clipboard.read","id":"c4"})", "desktop: not started"},
      {R"({"method":"dialog.openFile","id":"c5","params":{"multiple":true}})", "desktop: not started"},
      {R"({"method":"dialog.openFolder","id":"c6"})", "desktop: not started"},
      {R"({"method":"dialog.saveFile","id":"c7","params":{"defaultPath":"/tmp/a.txt"}})", "desktop: not started"},
      {R"({"method":"dragout.start","id":"c8","params":{}})",
       "drag-out: nothing to drag (no LocalPaths and no archive)"},
  };
  for (const auto& c : cases) {
    const json::value id = json::parse(c.request).at("id");
    ASSERT_TRUE(Send(main, c.request));
    ASSERT_TRUE(wct::Eventually([&] {
      json::value last = main->Last(kHostReplyEvent);
      return last != nullptr && last.at("id") == id;
    })) << c.request;
    const json::value reply = main->Last(kHostReplyEvent);
    EXPECT_EQ(reply.at("error"), json::value(c.error)) << c.request;
    EXPECT_EQ(reply.as_object().if_contains("result"), nullptr) << c.request;
  }
}

TEST_F(HostServicesTest, RequestsFromAnywhereButTheMainPageAreIgnored) {
  auto other = std::make_shared<RecordingWindow>("browser-s1");
  EXPECT_TRUE(Send(other, R"({"method":"update.install","id":"x"})"));
  EXPECT_TRUE(Send(main, R"({"method":"update.install","id":"x"})", {kOrigin, kOrigin, false}));
  EXPECT_TRUE(Send(main, R"({"method":"update.install","id":"x"})", {"http://evil.example", kOrigin, true}));
  EXPECT_TRUE(Send(main, "not json"));
  EXPECT_FALSE(methods.HandleRawMessage(main, "quillnest-raw:{}", {kOrigin, kOrigin, true}));
  // Something would have come by now had any of them been taken.
  ASSERT_TRUE(Send(main, R"({"method":"update.install","id":"last"})"));
  ASSERT_TRUE(wct::Eventually([&] { return main->Last(kHostReplyEvent) != nullptr; }));
  EXPECT_EQ(main->Events().size(), 1u);
  EXPECT_EQ(main->Last(kHostReplyEvent).at("id"), "last");
  EXPECT_TRUE(other->Events().empty());
}

}  // namespace
}  // namespace quillnest::desktop::app
