// Tests of the in-process plug-ins' C callback: the buffer contract, the
// kept reply of a retried call, and the envelope of failures.
#include "pkg/actor/pluginhost/bridge/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace quillnest::pluginhost::bridge {
namespace {

namespace zb = zarvo::base;

// Each test puts a Counted record behind a fake service host, a HostBridge that is granted only
// app.state, and a CallbackServer, then calls in with buffers of a chosen size. The record is
// shared by reference: the test sets the reply or failure in it and reads back how many local
// calls really ran. That count tells a fresh run from a reply the server kept. The record must
// outlive the server built over it.
struct Counted {
  std::atomic<int> calls{0};
  std::string reply = "0123456789";
  bool fail = false;
  bool panic = false;
};

// The host's services: local calls counted and answered as `c` says.
class CountedServices final : public ServiceHost {
 public:
  explicit CountedServices(Counted& c) : c_(c) {}
  zb::Result<std::string> ServiceCall(std::string_view, std::string_view) override {
    return zb::Fail(std::string("not a local call"));
  }
  zb::Result<std::string> ServiceStream(const DispatchContext&, std::string_view, std::string_view,
                                        const ChunkSink&) override {
    return zb::Fail(std::string("not a local call"));
  }
  zb::Result<std::string> LocalCall(std::string_view, std::string_view) override {
    // Counted ahead of the panic and failure branches, so an attempt that throws or fails still
    // shows.
    ++c_.calls;
    if (c_.panic) throw std::runtime_error("kaboom");
    if (c_.fail) return zb::Fail(std::string("boom"));
    return c_.reply;
  }

 private:
  Counted& c_;
};

// The one grant lets state.get and state.set through and has llm.complete refused.
std::shared_ptr<CallbackServer> ServerOver(Counted& c) {
  auto bridge =
      std::make_shared<HostBridge>("me", std::vector<std::string>{"app.state"}, std::make_shared<CountedServices>(c));
  return std::make_shared<CallbackServer>(bridge, nullptr);
}

TEST(HostCallbackTest, NeedsRoomForTheReplyAndItsNul) {
  Counted c;
  auto server = ServerOver(c);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  // The reply has 10 bytes and needs 11 with its NUL: a size of 10 gives -1 and leaves the buffer
  // untouched, while 11 fits and returns 10, the length without the NUL.
  EXPECT_EQ(server->Serve("state.get", "{}", buf, 10), -1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(server->Serve("state.get", "{}", buf, 11), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(buf[10], '\0');
  EXPECT_EQ(server->Serve("state.get", "{}", nullptr, 0), -1);
}

TEST(HostCallbackTest, AnswersARetryFromTheKeptReplyWithoutRunningTheCallAgain) {
  Counted c;
  auto server = ServerOver(c);
  char buf[64];
  // Four bytes cannot hold the reply, yet the call has already run. Running it again for the retry
  // would repeat a write, so the count must stay at 1.
  ASSERT_EQ(server->Serve("state.set", R"({"Key":"a"})", buf, 4), -1);
  EXPECT_EQ(c.calls, 1);
  ASSERT_EQ(server->Serve("state.set", R"({"Key":"a"})", buf, sizeof buf), 10);
  EXPECT_EQ(c.calls, 1);
  // The kept reply served once; the same call later runs again.
  ASSERT_EQ(server->Serve("state.set", R"({"Key":"a"})", buf, sizeof buf), 10);
  EXPECT_EQ(c.calls, 2);
  // A different call after a short buffer is a new call.
  ASSERT_EQ(server->Serve("state.set", R"({"Key":"a"})", buf, 4), -1);
  ASSERT_EQ(server->Serve("state.set", R"({"Key":"b"})", buf, sizeof buf), 10);
  // The count stood at 2; the short call for key a makes 3, and key b makes 4 because its payload
  // differs from the kept call's.
  EXPECT_EQ(c.calls, 4);
}

TEST(HostCallbackTest, AnswersEmptyRepliesFailuresAndPanicsAsJson) {
  struct Case {
    std::string name;
    std::string reply;
    bool fail;
    bool panic;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, false, "{}"},
      {"failure", "", true, false, R"({"__host_error__":"boom"})"},
      {"panic", "", false, true, R"({"__host_error__":"pluginhost: host call \"state.get\" panicked: kaboom"})"},
      {"refused", "", false, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Counted c;
    c.reply = k.reply;
    c.fail = k.fail;
    c.panic = k.panic;
    auto server = ServerOver(c);
    // This case reads the envelope from DispatchPayload directly; the zero count shows that the
    // refusal comes before the services are reached.
    if (k.name == "refused") {
      const std::string out = server->DispatchPayload("llm.complete", "{}");
      EXPECT_NE(out.find("capability not granted"), std::string::npos) << out;
      EXPECT_EQ(c.calls, 0);
      continue;
    }
    char buf[256];
    const std::int32_t n = server->Serve("state.get", "{}", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), k.want);
  }
}

TEST(HostCallbackTest, TheClosureCallsItsOwnServer) {
  Counted a;
  Counted b;
  b.reply = "bee";
  zb::Result<HostInvokeFn> fa = MakeCallback(ServerOver(a));
  zb::Result<HostInvokeFn> fb = MakeCallback(ServerOver(b));
  ASSERT_TRUE(fa && fb);
  // The call carries no context argument, so the function value itself has to select the server;
  // two live servers need two different functions.
  EXPECT_NE(*fa, *fb);
  char buf[32];
  ASSERT_EQ((*fa)("state.get", "{}", buf, sizeof buf), 10);
  EXPECT_EQ(std::string(buf), "0123456789");
  ASSERT_EQ((*fb)("state.get", "{}", buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "bee");
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
}

}  // namespace
}  // namespace quillnest::pluginhost::bridge
