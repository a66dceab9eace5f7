// The adapter's time limit, panic guard and slot, and the proxy comparison.
#include "pkg/actor/browserinstance/operator/operator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "wendrel/concurrency/testing/fake_clock.h"

namespace quillnest::browserinstance {
namespace {

using zarvo::base::Result;
using zarvo::base::Status;

// An operator whose Observe waits until released, whose Close throws when
// asked to, and which echoes what it was given.
class ScriptedOperator final : public WindowOperator {
 public:
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> throw_on_close{false};
  std::atomic<bool> observe_finished{false};

  Status Close(const std::string&) override {
    if (throw_on_close.exchange(false)) throw std::runtime_error("secret panic value");
    return {};
  }
  Status Create(const std::string&, const domain::BrowserInstanceConfig&) override { return {}; }
  Status DeleteProfile(const std::string&) override { return {}; }
  Result<CookieMap> ExportCookies(const std::string& id) override {
    CookieMap m;
    domain::BrowserCookieEntry entry;
    entry.Name = id;
    m["example.test"].push_back(entry);
    return m;
  }
  Result<std::int64_t> ImportCookies(const std::string&, const CookieMap& cookies) override {
    return static_cast<std::int64_t>(cookies.size());
  }
  Status Navigate(const std::string&, const std::string& url) override {
    if (url.empty()) return std::unexpected(zarvo::base::Error("no window"));
    return {};
  }
  Result<std::optional<domain::BrowserPageObservation>> Observe(const std::string&) override {
    released.wait();
    observe_finished = true;
    return domain::BrowserPageObservation{};
  }
  Status RegisterExternal(const std::string&, std::shared_ptr<ExternalWindow>) override { return {}; }
  Status UpdateConfig(const std::string&, const domain::BrowserInstanceConfig&) override { return {}; }
  Result<std::optional<domain::BrowserUseResp>> Use(const std::string&, const domain::BrowserUseReq&) override {
    return std::optional<domain::BrowserUseResp>{};
  }
};

class OperatorTest : public ::testing::Test {
 protected:
  void TearDown() override { SetWindowOperator(nullptr); }
  wendrel::concurrency::testing::FakeClock clock_;
};

TEST_F(OperatorTest, HungObserveGivesDeadlineExceededAndDropsTheLateResult) {
  auto inner = std::make_shared<ScriptedOperator>();
  SetWindowOperator(inner, clock_);
  auto op = GetWindowOperator();
  auto waiting = std::async(std::launch::async, [&] { return op->Observe("inst-1"); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kOperatorTimeout - std::chrono::milliseconds(1));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(1));
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "context deadline exceeded");
  EXPECT_FALSE(inner->observe_finished);
  inner->release.set_value();  // the abandoned call runs on and is dropped
}

TEST_F(OperatorTest, PanicBecomesAnErrorAndALaterCallWorks) {
  auto inner = std::make_shared<ScriptedOperator>();
  inner->throw_on_close = true;
  SetWindowOperator(inner, clock_);
  auto op = GetWindowOperator();
  auto first = op->Close("inst-1");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), kErrOperatorPanic);
  EXPECT_TRUE(op->Close("inst-1").has_value());
}

TEST_F(OperatorTest, ValuesAndErrorsPassThrough) {
  SetWindowOperator(std::make_shared<ScriptedOperator>(), clock_);
  auto op = GetWindowOperator();
  auto cookies = op->ExportCookies("inst-7");
  ASSERT_TRUE(cookies.has_value());
  EXPECT_EQ(cookies->at("example.test").at(0).Name, "inst-7");
  CookieMap two{{"a.test", {}}, {"b.test", {}}};
  EXPECT_EQ(op->ImportCookies("inst-7", two).value(), 2);
  auto nav = op->Navigate("inst-7", "");
  ASSERT_FALSE(nav.has_value());
  EXPECT_EQ(nav.error().Text(), "no window");
}

TEST_F(OperatorTest, SettingNothingEmptiesTheSlot) {
  SetWindowOperator(std::make_shared<ScriptedOperator>(), clock_);
  ASSERT_NE(GetWindowOperator(), nullptr);
  SetWindowOperator(nullptr);
  EXPECT_EQ(GetWindowOperator(), nullptr);
}

TEST(ProxyChangedTest, ComparesEffectiveModes) {
  auto cfg = [](std::string mode, std::string proxy) {
    domain::BrowserInstanceConfig c;
    c.ProxyMode = std::move(mode);
    c.Proxy = std::move(proxy);
    return c;
  };
  const std::string a = "http://127.0.0.1:8080";
  const std::string b = "socks5://127.0.0.1:1080";
  struct Case {
    domain::BrowserInstanceConfig prev, next;
    bool changed;
  };
  const Case cases[] = {
      {cfg("none", a), cfg("none", b), false},
      {cfg("system", ""), cfg("", ""), false},
      {cfg("", a), cfg("custom", a), false},
      {cfg("system", a), cfg("custom", a), false},
      {cfg("custom", a), cfg("custom", b), true},
      {cfg("custom", ""), cfg("none", ""), true},
      {cfg("", ""), cfg("", a), true},
      {cfg("custom", a), cfg("none", a), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyChanged(c.prev, c.next), c.changed)
        << c.prev.ProxyMode << "/" << c.prev.Proxy << " -> " << c.next.ProxyMode << "/" << c.next.Proxy;
  }
}

}  // namespace
}  // namespace quillnest::browserinstance
