// The host's call channel with methods of the test's own: who may call,
// how params are read, what each kind of answer looks like on the page,
// and the refusal of a name registered twice.
#include "pkg/desktop/app/host_methods.h"

#include <boost/json.hpp>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wendrel/concurrency/testing/sync.h"

namespace quillnest::desktop::app {
namespace {

namespace zb = zarvo::base;
namespace json = boost::json;
namespace wct = wendrel::concurrency::testing;

// The whole string must match an entry of allowed_origins, so another scheme, host or port counts
// as another origin.
constexpr const char* kPageOrigin = "http://127.0.0.1:18080";

struct EchoParams {
  std::string Text;
  // The request is constructed before its params are read into it, so this default stands when
  // "times" is left out: {"text":"still"} is echoed once.
  std::int32_t Times = 1;
};
ZARVO_RECORD(EchoParams, "desktoptest", ZARVO_FIELD(Text, "Text", R"(json:"text")"),
             ZARVO_FIELD(Times, "Times", R"(json:"times")"));
struct EchoResult {
  std::string Text;
};
ZARVO_RECORD(EchoResult, "desktoptest", ZARVO_FIELD(Text, "Text", R"(json:"text")"));

// Stands in for the page's window by recording events. DispatchEvent is called from a runner job
// while the test thread reads, hence the lock on both sides.
struct CallerWindow final : transport::TransportWindow {
  explicit CallerWindow(std::string name) : name(std::move(name)) {}
  void DispatchEvent(std::string_view event, std::string data) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::string(event), std::move(data));
  }
  std::string Name() const override { return name; }
  // Returns a copy, so callers can walk the events without holding mu while a reply job appends
  // more.
  std::vector<std::pair<std::string, std::string>> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // The replies that came, by their ids.
  std::vector<json::value> Replies() {
    std::vector<json::value> out;
    // Events() takes mu itself and std::mutex is not recursive, so this method must not hold the
    // lock when calling it.
    for (const auto& [n, d] : Events()) {
      if (n == kHostReplyEvent) out.push_back(json::parse(d));
    }
    return out;
  }
  // Gives the first reply with that id. A second one under the same id would not show here, which
  // is why the tests also count the replies.
  std::optional<json::value> ReplyTo(std::string_view id) {
    for (json::value& r : Replies()) {
      if (r.at("id").is_string() && r.at("id").get_string() == id) return r;
    }
    return std::nullopt;
  }
  const std::string name;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // guarded by mu
};

// The UI thread as the test drives it: posted jobs wait until Drain.
struct FakeUI {
  std::mutex mu;
  bool running = true;                      // guarded by mu
  std::vector<std::function<void()>> jobs;  // guarded by mu
  bool Post(std::function<void()> job) {
    std::lock_guard lk(mu);
    // A refusal drops the job, and HostMethods::Call then answers "desktop: not started" itself.
    if (!running) return false;
    jobs.push_back(std::move(job));
    return true;
  }
  void Drain() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lk(mu);
      // The jobs are taken out under the lock and run after it is released: a job that posts again
      // would otherwise deadlock on mu. Anything posted meanwhile waits for the next Drain.
      now.swap(jobs);
    }
    for (auto& j : now) j();
  }
};

struct HostMethodsTest : ::testing::Test {
  void SetUp() override {
    methods.Register<EchoParams, EchoResult>("echo", [](const EchoParams& p) -> zb::Result<EchoResult> {
      std::string out;
      for (int i = 0; i < p.Times; ++i) out += p.Text;
      return EchoResult{out};
    });
    methods.Register<NoParams>(
        "fail", [](const NoParams&) -> zb::Result<NoResult> { return zb::Fail(std::string("test: it failed")); });
    // EncodeResult turns NoResult into an empty text, and ReplyJSON then writes no "result"
    // member.
    methods.Register<NoParams>("nothing", [](const NoParams&) -> zb::Result<NoResult> { return NoResult{}; });
    methods.RegisterLater<EchoParams, EchoResult>("ui.later", RunOn::kUIThread,
                                                  [this](EchoParams p, Answer<EchoResult> answer) {
                                                    std::lock_guard lk(mu);
                                                    // Keeps the answer for later instead of giving it.
                                                    // Both values are captured by copy because the
                                                    // parameters end with this call; copies of an Answer
                                                    // still share one answered flag.
                                                    later.push_back([p, answer] {
                                                      answer(EchoResult{p.Text});
                                                      answer(zb::Fail(std::string("test: a second answer")));
                                                    });
                                                  });
  }

  // Returns what HandleRawMessage returns, which is true for a dropped call as well, so the tests
  // must look at the window to tell an answer from silence. A method registered for the calling
  // job runs on the test thread inside this call.
  bool Send(const transport::TransportWindowPtr& window, const std::string& call,
            transport::MessageOrigin origin = {kPageOrigin, kPageOrigin, true}) {
    return methods.HandleRawMessage(window, std::string(kHostCallPrefix) + call, origin);
  }
  // The reply to `id`, once it came.
  std::optional<json::value> Await(std::string_view id) {
    std::optional<json::value> got;
    // The reply is dispatched by a job of its own and may arrive after Send has returned, so it
    // has to be polled for.
    wct::Eventually([&] { return (got = main->ReplyTo(id)).has_value(); });
    return got;
  }

  // The name must equal the main_window_name given to methods below, or its calls are dropped. A
  // reply job holds its own shared pointer to the window.
  std::shared_ptr<CallerWindow> main = std::make_shared<CallerWindow>("main");
  FakeUI ui;
  HostMethods methods{
      HostMethodsOptions{"main", {kPageOrigin}, [this](std::function<void()> job) { return ui.Post(std::move(job)); }}};
  std::mutex mu;
  std::vector<std::function<void()>> later;  // guarded by mu
};

TEST_F(HostMethodsTest, CallsAreAnsweredByIdWithTheResultOrTheError) {
  // Each case has its own id, since the replies gather on one window and are found by id. An empty
  // echo still carries a "result" object, unlike "nothing", whose reply leaves the member out.
  const struct {
    std::string name, call, reply;
  } cases[] = {
      {"typed params and result", R"({"id":"1","method":"echo","params":{"text":"ab","times":2}})",
       R"({"id":"1","method":"echo","error":"","result":{"text":"abab"}})"},
      {"params left out read as empty", R"({"id":"2","method":"echo"})",
       R"({"id":"2","method":"echo","error":"","result":{"text":""}})"},
      {"null params read as empty", R"({"id":"3","method":"echo","params":null})",
       R"({"id":"3","method":"echo","error":"","result":{"text":""}})"},
      {"the method's failure", R"({"id":"4","method":"fail"})",
       R"({"id":"4","method":"fail","error":"test: it failed"})"},
      {"no result, no member", R"({"id":"5","method":"nothing","params":{"ignored":1}})",
       R"({"id":"5","method":"nothing","error":""})"},
      {"an unknown method", R"({"id":"6","method":"echo.nope"})",
       R"({"id":"6","method":"echo.nope","error":"desktop: unknown host method \"echo.nope\""})"},
  };
  for (const auto& c : cases) {
    const json::value want = json::parse(c.reply);
    ASSERT_TRUE(Send(main, c.call)) << c.name;
    const auto got = Await(want.at("id").as_string());
    ASSERT_TRUE(got) << c.name;
    // Compares parsed values, so member order does not matter, but a missing or additional member
    // fails.
    EXPECT_EQ(*got, want) << c.name;
  }
  EXPECT_EQ(main->Replies().size(), std::size(cases));
}

// Params are read once, strictly, into the method's request: anything
// that does not fit it is our error, and the method never runs.
TEST_F(HostMethodsTest, ParamsThatDoNotFitTheRequestAreRefusedWithOurText) {
  // The repeated member already fails the strict read of the whole call, which is then answered
  // through the forgiving read. The other cases pass that read and fail when the params are read
  // into EchoParams. Both paths use the same error format.
  const struct {
    std::string name, params;
  } cases[] = {
      {"a text that is a number", R"({"text":5})"},
      {"a number that is no integer", R"({"text":"a","times":1.5})"},
      {"a repeated member", R"({"text":"a","text":"b"})"},
      {"no object", R"(["a"])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(++n);
    // The params are pasted in as raw JSON: the first case sends
    // {"id":"p1","method":"echo","params":{"text":5}}.
    ASSERT_TRUE(Send(main, R"({"id":")" + id + R"(","method":"echo","params":)" + c.params + "}")) << c.name;
    const auto got = Await(id);
    ASSERT_TRUE(got) << c.name;
    const std::string error(got->at("error").as_string());
    EXPECT_TRUE(error.starts_with(R"(desktop: bad params for "echo": )")) << c.name << ": " << error;
    // Some reason must follow the prefix; its wording belongs to the codec and is not pinned here.
    EXPECT_GT(error.size(), std::string_view(R"(desktop: bad params for "echo": )").size()) << c.name;
    EXPECT_EQ(got->as_object().if_contains("result"), nullptr) << c.name;
  }
}

TEST_F(HostMethodsTest, CallsFromAnywhereButTheMainPageAreDroppedSilently) {
  auto other = std::make_shared<CallerWindow>("browser-s1");
  const std::string call = R"({"id":"x","method":"echo","params":{"text":"a"}})";
  // The first four cases carry a good call and fail the sender check. The rest come from the right
  // sender but yield no usable id and method; their faults lie outside "/params", so no error
  // reply is made either.
  const struct {
    std::string name;
    transport::TransportWindowPtr window;
    std::string text;
    transport::MessageOrigin origin;
  } cases[] = {
      {"another window", other, call, {kPageOrigin, kPageOrigin, true}},
      {"no window", nullptr, call, {kPageOrigin, kPageOrigin, true}},
      {"a frame inside the page", main, call, {kPageOrigin, kPageOrigin, false}},
      {"another origin", main, call, {"http://evil.example", kPageOrigin, true}},
      {"not JSON", main, "not json", {kPageOrigin, kPageOrigin, true}},
      {"no id", main, R"({"method":"echo"})", {kPageOrigin, kPageOrigin, true}},
      {"no method", main, R"({"id":"x"})", {kPageOrigin, kPageOrigin, true}},
      {"an id that is no text", main, R"({"id":7,"method":"echo"})", {kPageOrigin, kPageOrigin, true}},
      {"a repeated id", main, R"({"id":"x","id":"y","method":"echo"})", {kPageOrigin, kPageOrigin, true}},
  };
  // The prefix alone claims a message, so even a dropped one returns true.
  for (const auto& c : cases) EXPECT_TRUE(Send(c.window, c.text, c.origin)) << c.name;
  // Another channel's message is left to it.
  EXPECT_FALSE(
      methods.HandleRawMessage(main, R"(quillnest-raw:{"id":"x","method":"echo"})", {kPageOrigin, kPageOrigin, true}));
  // Something would have come by now had any of them been taken.
  ASSERT_TRUE(Send(main, R"({"id":"last","method":"nothing"})"));
  ASSERT_TRUE(Await("last"));
  // Counts events rather than replies, so an event under another name would show too.
  EXPECT_EQ(main->Events().size(), 1u);
  EXPECT_TRUE(other->Events().empty());
}

TEST_F(HostMethodsTest, AUIThreadMethodRunsThereAndAnswersOnceLater) {
  ASSERT_TRUE(Send(main, R"({"id":"u1","method":"ui.later","params":{"text":"from the UI"}})"));
  // Posted, not run: nothing has answered.
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(later.empty());
  }
  // Runs the method on this thread; it only stores its closure in later, so the call stays
  // unanswered after the method has returned.
  ui.Drain();
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard lk(mu);
    answers.swap(later);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(main->Replies().empty());
  // Answered from yet another thread, twice: the first answer stands.
  std::thread([&] { answers[0](); }).join();
  const auto got = Await("u1");
  ASSERT_TRUE(got);
  // The text comes from the first answer; the failure given second is discarded by the shared
  // flag.
  EXPECT_EQ(*got, json::parse(R"({"id":"u1","method":"ui.later","error":"","result":{"text":"from the UI"}})"));

  // Once the loop has gone, at once "desktop: not started".
  {
    std::lock_guard lk(ui.mu);
    ui.running = false;
  }
  // Needs no params, as the refused post means the method never runs.
  ASSERT_TRUE(Send(main, R"({"id":"u2","method":"ui.later"})"));
  const auto gone = Await("u2");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("error"), "desktop: not started");
  // One reply for u1 and one for u2; a second answer let through for u1 would make three.
  EXPECT_EQ(main->Replies().size(), 2u);
}

// A fault in a method still answers the page, and goes on to the thread's
// panic guard.
TEST_F(HostMethodsTest, AMethodThatThrowsIsAnsweredWithThePanic) {
  methods.Register<NoParams>(
      "throws", [](const NoParams&) -> zb::Result<NoResult> { throw std::runtime_error("index out of range"); });
  // The method runs inside Send, so its exception surfaces here. Call answers before rethrowing,
  // which is why the reply still arrives.
  EXPECT_THROW(Send(main, R"({"id":"t","method":"throws"})"), std::runtime_error);
  const auto got = Await("t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("error"), R"(desktop: host method "throws" panicked: index out of range)");
}

TEST_F(HostMethodsTest, ANameRegisteredTwiceIsRefused) {
  try {
    // Other request and result types do not make it another method: the table is keyed by name
    // alone.
    methods.Register<NoParams>("echo", [](const NoParams&) -> zb::Result<NoResult> { return NoResult{}; });
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), R"(desktop: host method "echo" registered twice)");
  }
  // The first stays.
  ASSERT_TRUE(Send(main, R"({"id":"e","method":"echo","params":{"text":"still"}})"));
  const auto got = Await("e");
  ASSERT_TRUE(got);
  // Had the second registration replaced the first, the reply would have no "result" and at()
  // would throw.
  EXPECT_EQ(got->at("result").at("text"), "still");
}

}  // namespace
}  // namespace quillnest::desktop::app
