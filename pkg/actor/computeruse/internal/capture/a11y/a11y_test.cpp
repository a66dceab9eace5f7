// The accessibility helper's protocol: frames at their size limit, the
// request loop against a stand-in engine, and the client against a
// scripted helper process (testdata/fake_helper.py).
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/internal/capture/a11y/client.h"
#include "pkg/actor/computeruse/internal/capture/a11y/protocol.h"
#include "pkg/actor/computeruse/internal/capture/a11y/serve.h"

namespace quillnest::computeruse::internal::capture::a11y {
namespace {

namespace zb = zarvo::base;
using namespace std::chrono_literals;

// A descriptor reading `content` from its start (an unlinked file, so
// that frames of megabytes need no reader on the other side).
int Input(const std::string& content) {
  FILE* f = tmpfile();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fflush(f);
  const int fd = dup(fileno(f));
  std::fclose(f);
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string ReadAll(int fd) {
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(FrameTest, AFrameOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
  const std::string at_limit(kMaxFrame, 'a');
  const int fd = Input(at_limit + "\n" + std::string(kMaxFrame + 1, 'b') + "\n");
  FrameReader reader(fd);
  auto first = reader.Read(kMaxFrame);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), kMaxFrame);
  auto second = reader.Read(kMaxFrame);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kFrameTooLarge));
  EXPECT_EQ(second.error().Text(), "uia frame exceeds size limit: 8388609 bytes");
  close(fd);

  const int out = Input("");
  Status refused = WriteFrame(out, std::string(kMaxFrame + 1, 'c'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "uia frame exceeds size limit");
  EXPECT_EQ(ReadAll(out), "") << "nothing is written";
  close(out);
}

TEST(FrameTest, EndOfInputAtABoundaryIsNoErrorInsideAFrameItIs) {
  const int fd = Input("{\"id\":1}\n{\"id\"");
  FrameReader reader(fd);
  EXPECT_EQ(*reader.Read(kMaxFrame), "{\"id\":1}");
  auto cut = reader.Read(kMaxFrame);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "unexpected EOF");
  close(fd);
  const int empty = Input("");
  FrameReader at_end(empty);
  EXPECT_TRUE(at_end.Read(kMaxFrame).error().Is(zb::kEOF));
  close(empty);
}

TEST(ProtocolTest, RequestsLeaveOutWhatIsEmpty) {
  Request list;
  list.ID = 7;
  list.Op = "list";
  list.MaxDepth = 3;
  list.NameContains = "ok";
  EXPECT_EQ(EncodeRequest(list), R"({"id":7,"op":"list","max_depth":3,"name_contains":"ok"})");
  Request set;
  set.Op = "set_value";
  set.ElementID = "e4";
  set.Value = "typed";
  EXPECT_EQ(EncodeRequest(set), R"({"id":0,"op":"set_value","element_id":"e4","value":"typed"})");
  Response r;
  r.ID = 3;
  ElementNode n;
  n.ID = "e1";
  n.Bounds = Rect(1, 2, 3, 4);
  r.Node = n;
  r.Fallback = true;
  EXPECT_EQ(EncodeResponse(r),
            R"({"id":3,"node":{"ID":"e1","AutomationID":"","Name":"","ClassName":"","ControlType":"",)"
            R"("Bounds":{"Min":{"X":1,"Y":2},"Max":{"X":3,"Y":4}},"IsEnabled":false,"IsKeyboardFocusable":false,)"
            R"("HasKeyboardFocus":false,"Value":"","HWND":0,"Children":null},"fallback":true})");
  auto back = DecodeResponse(EncodeResponse(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Node->Bounds, Rect(1, 2, 3, 4));
  EXPECT_TRUE(back->Fallback);
}

// Answers from a table; "boom" throws.
class StandInEngine : public ElementEngine {
 public:
  Result<std::vector<ElementNode>> List(std::int64_t window_id, const std::string& name, const std::string&,
                                        std::int64_t, std::int64_t) override {
    if (window_id == 99)
      return zb::Fail("uia: could not resolve root element (window may be closed or UIA unavailable)");
    ElementNode n;
    n.ID = "e1";
    n.Name = name;
    return std::vector<ElementNode>{n};
  }
  Result<ElementNode> Info(const std::string& id) override {
    if (id == "boom") throw std::runtime_error("boom");
    return zb::Fail("element not found: " + id);
  }
  Result<ClickOutcome> Click(const std::string&) override { return ClickOutcome{}; }
  Status Focus(const std::string&) override { return {}; }
  Status SetValue(const std::string&, const std::string& value) override {
    if (value.empty()) return zb::Fail("empty");
    return {};
  }
};

TEST(ServeTest, AnswersEachLineAndKeepsServingAfterABadOne) {
  StandInEngine engine;
  const int in = Input(
      "not json\n"
      "{\"id\":1,\"op\":\"list\",\"name_contains\":\"ok\"}\n"
      "{\"id\":2,\"op\":\"scroll\"}\n"
      "{\"id\":3,\"op\":\"info\",\"element_id\":\"boom\"}\n"
      "{\"id\":4,\"op\":\"info\",\"element_id\":\"e9\"}\n"
      "{\"id\":\"five\",\"op\":\"focus\"}\n"
      "{\"id\":6,\"op\":\"list\",\"window_id\":99}\n");
  const int out = Input("");
  Status served = Serve(in, out, [&](const Request& r) { return Dispatch(engine, r); });
  ASSERT_TRUE(served) << served.error().Text();
  std::vector<std::string> lines;
  const std::string all = ReadAll(out);
  for (std::size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(all.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 7u) << all;
  EXPECT_EQ(lines[0].rfind(R"({"id":0,"error":"malformed request: )", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find(R"("Name":"ok")"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"id":2,"error":"unknown op \"scroll\""})");
  EXPECT_EQ(lines[3], R"({"id":3,"error":"uia helper panic: boom"})");
  EXPECT_EQ(lines[4], R"({"id":4,"error":"element not found: e9"})");
  EXPECT_EQ(lines[5].rfind(R"({"id":0,"error":"malformed request: )", 0), 0u) << "an id of the wrong kind";
  EXPECT_EQ(lines[6],
            R"x({"id":6,"error":"uia: could not resolve root element (window may be closed or UIA unavailable)"})x");
  close(in);
  close(out);

  const int cut = Input("{\"id\":1,\"op\":\"fo");
  const int sink = Input("");
  Status ended = Serve(cut, sink, [&](const Request& r) { return Dispatch(engine, r); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "unexpected EOF");
  close(cut);
  close(sink);
}

TEST(ServeTest, OnlyTheValueOneAsksForTheHelper) {
  struct Case {
    const char* value;
    bool helper;
  };
  for (const Case c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"", false}, Case{"1 ", false},
                       Case{nullptr, false}}) {
    EXPECT_EQ(HelperRequested(c.value), c.helper) << (c.value != nullptr ? c.value : "(unset)");
  }
}

// A client of the scripted helper, with the clicks it fell back to.
struct Fixture {
  explicit Fixture(std::chrono::milliseconds timeout = 1s, std::chrono::milliseconds list_timeout = 5s)
      : client(timeout, list_timeout, Spawn, [this](std::int64_t x, std::int64_t y, const std::string& button) {
          clicks.push_back({x, y, button});
          return Status{};
        }) {}
  static Result<HelperCommand> Spawn() {
    return HelperCommand{"/usr/bin/python3", {"testdata/fake_helper.py"}, {"PATH=/usr/bin:/bin"}};
  }
  struct ClickAt {
    std::int64_t x, y;
    std::string button;
    friend bool operator==(const ClickAt&, const ClickAt&) = default;
  };
  std::vector<ClickAt> clicks;
  Client client;
};

// The id the helper saw, from the request it echoes back.
std::string EchoedRequest(Client& c) {
  auto r = c.ElementInfo("echo");
  return r ? "(answered)" : r.error().Text();
}

TEST(ClientTest, IdsKeepGrowingAcrossHelperRestarts) {
  Fixture f;
  EXPECT_EQ(EchoedRequest(f.client), R"(uia: {"id":0,"op":"info","element_id":"echo"})");
  auto listed = f.client.ListElements(ElementFilter{});
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "e1");
  EXPECT_EQ((*listed)[1].ID, "e2");
  const int first_pid = f.client.HelperPid();

  auto mismatch = f.client.ElementInfo("wrongid");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "uia helper: response id mismatch: got 102 want 2");
  EXPECT_EQ(f.client.HelperPid(), -1) << "killed";

  EXPECT_EQ(EchoedRequest(f.client), R"(uia: {"id":3,"op":"info","element_id":"echo"})");
  EXPECT_NE(f.client.HelperPid(), first_pid);
  listed = f.client.ListElements(ElementFilter{});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].ID, "e1") << "a new helper numbers from e1";
}

TEST(ClientTest, FailuresAndTheirTexts) {
  Fixture f;
  struct Case {
    const char* element;
    std::string error;
    bool restarts;
  };
  const Case cases[] = {
      {"bad", "uia: element not found: bad", false},
      {"none", "uia: helper returned no element", false},
      {"garbage", "uia helper: decode response: ", true},
      {"slow", "uia helper: request 10 (info) timed out after 1s", true},
  };
  for (const Case& c : cases) {
    f.client.ElementInfo("echo");  // a helper runs
    const int pid = f.client.HelperPid();
    auto r = f.client.ElementInfo(c.element);
    ASSERT_FALSE(r) << c.element;
    EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error) << c.element;
    EXPECT_EQ(f.client.HelperPid() == -1, c.restarts) << c.element;
    EXPECT_TRUE(f.client.ElementInfo("echo").error().Text().rfind("uia: {", 0) == 0) << "the next request is served";
    if (!c.restarts) {
      EXPECT_EQ(f.client.HelperPid(), pid);
    }
  }
  // A listing has longer: two seconds pass within its limit.
  ElementFilter slow;
  slow.NameContains = "slow";
  EXPECT_TRUE(f.client.ListElements(slow));
  EXPECT_EQ(f.client.FocusElement("bad").error().Text(), "uia: element not found: bad");
  EXPECT_TRUE(f.client.SetElementValue("e1", "typed"));
}

TEST(ClientTest, AnInfoTakingTwentySecondsFailsAfterTheDefaultTen) {
  Fixture f(10s, 30s);
  auto r = f.client.ElementInfo("slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "uia helper: request 0 (info) timed out after 10s");
  auto listed = f.client.ListElements(ElementFilter{});
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ((*listed)[0].ID, "e1") << "the next request starts a new helper";
}

TEST(ClientTest, AnElementThatCannotBeInvokedIsClickedAtItsCentre) {
  Fixture f;
  ASSERT_TRUE(f.client.ClickElement("label", "right"));
  EXPECT_EQ(f.clicks, (std::vector<Fixture::ClickAt>{{150, 60, "right"}}));
  ASSERT_TRUE(f.client.ClickElement("invokable", "left"));
  EXPECT_EQ(f.clicks.size(), 1u) << "invoked: no mouse click";
  Status no_bounds = f.client.ClickElement("nobounds", "left");
  ASSERT_FALSE(no_bounds);
  EXPECT_EQ(no_bounds.error().Text(), "uia: element has no bounding rect for fallback click");
}

TEST(ClientTest, AHelperThatCannotStartIsTriedAgainNextTime) {
  int spawns = 0;
  Client c(
      1s, 1s,
      [&]() -> Result<HelperCommand> {
        ++spawns;
        return HelperCommand{"/nonexistent/helper", {}, {}};
      },
      nullptr);
  auto first = c.ElementInfo("e1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text().rfind("uia helper: start: ", 0), 0u) << first.error().Text();
  EXPECT_FALSE(c.ElementInfo("e1"));
  EXPECT_EQ(spawns, 2);
  Client refused(
      1s, 1s, [] { return Result<HelperCommand>(zb::Fail("uia helper: resolve executable: gone")); }, nullptr);
  EXPECT_EQ(refused.ListElements({}).error().Text(), "uia helper: resolve executable: gone");
}

TEST(ClientTest, TheDefaultHelperIsThisProgramWithTheVariableSet) {
  auto cmd = DefaultSpawn();
  ASSERT_TRUE(cmd) << cmd.error().Text();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  EXPECT_EQ(cmd->Program, std::string(self, static_cast<std::size_t>(n)));
  EXPECT_TRUE(cmd->Args.empty());
  ASSERT_FALSE(cmd->Env.empty());
  EXPECT_EQ(cmd->Env.back(), "QUILLNEST_UIA_HELPER=1");
}

}  // namespace
}  // namespace quillnest::computeruse::internal::capture::a11y
