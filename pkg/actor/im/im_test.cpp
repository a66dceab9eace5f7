// The bridge as a whole: the real actor over a plain-file store, its
// receive loops against telegram-test-api on loopback, stand-ins of the
// workspace and its agents (the coordinator among them) that answer what
// the bridge asks, and a fake clock for the poll ticks and the reply
// deadline.
#include "pkg/actor/im/im.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/actor/im/provider/provider.h"
#include "pkg/actor/im/telegram/telegram.h"
#include "pkg/actor/im/testing/bridge_world.h"
#include "pkg/actor/im/testing/telegram_server.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/im.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "wendrel/app/options.h"
#include "pkg/persist/document/testing/unreadable.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/booted_services.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/testing/fake_clock.h"
#include "zarvo/transport/json.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::im {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace wt = wendrel::app::testing;
namespace fs = std::filesystem;
using testing::FakeAgent;
using testing::FakeWorkspace;
using testing::TelegramServer;
using testing::World;

// The bridge is spawned under this fixed id, so the tests know its stored document's name
// beforehand: im/<id>.json under the temporary folder.
constexpr std::string_view kID = "1a000000000000000000000000000001";
// The word SECRET inside it is the marker that Call and the tests on stored data and error details
// search for. A new token must keep that word, or those checks would pass without checking
// anything.
constexpr char kToken[] = "777:SECRET-im-token";
constexpr std::int64_t kChat = 501;
// Sent to the chat before the turn is handed over, for a message on an account with no mount. The
// counts given to Await include it, so the agent's answer is then text number two.
constexpr std::string_view kUnmountedNotice =
    "ℹ️ 本账户未挂载，请 /bind <编号或 agent actor id>；当前默认转交 coordinator。";

// Holds one bridge and what surrounds it. Boot and Stop can run several times in one test: the
// folder, server, clock and world outlive the booted services, so a later boot finds the same
// stored document.
class ImTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before anything is booted. TearDown still runs after it, which is why
    // Stop has to accept a null booted_.
    if (!server_.Ok()) GTEST_SKIP() << "telegram-test-api is not installed (run scripts/setup.sh)";
    world_ = std::make_shared<World>();
    Boot();
  }
  void TearDown() override { Stop(); }

  // Boots the workspace stand-in, a coordinator and two agents ("Alpha",
  // "Beta"), and the bridge.
  void Boot() {
    Options options;
    // The folder belongs to the fixture and not to the boot, so a document written or damaged
    // between Stop and Boot is what the next bridge loads.
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = tmp_.path(), .Prefix = "im"};
    options.key_file = tmp_ / "im.key";
    auto registry = std::make_shared<provider::Registry>();
    registry->Register("telegram", [] {
      telegram::Options o;
      o.chat_burst = 1000;  // tests send faster than a person
      return std::make_unique<telegram::TelegramProvider>(o);
    });
    options.providers = registry;
    // Short waits let a loop that failed its probe try again soon: 50 ms, 100 ms, then 200 ms from
    // there on.
    options.retry_first = std::chrono::milliseconds(50);
    options.retry_max = std::chrono::milliseconds(200);
    auto world = world_;
    // The callback below is moved into the booted services together with the setup. This shared
    // vector is how the ids of the agents it spawns get back to Boot.
    auto ids = std::make_shared<std::vector<std::string>>();
    wt::BootSetup setup;
    setup.services.push_back({"workspace", [world] { return FakeWorkspace(world); }});
    // The agents after the workspace, the bridge last, once it knows them.
    setup.then = [options, world, ids](const wa::ContextPtr& ctx) -> zb::Status {
      // The order matters: Boot reads the ids back by position, 0 as the coordinator, 1 as Alpha
      // and 2 as Beta.
      for (const char* name : {"Coordinator", "Alpha", "Beta"}) {
        auto made = ctx->Spawn(wa::Props([world] { return FakeAgent(world); }), name);
        if (!made) return zb::Fail(made.error());
        ids->push_back((*made)->ID().String());
        // Taken after the spawn and released at the end of each round, so no agent is spawned
        // while the world is locked.
        std::lock_guard lk(world->mu);
        world->agents[ids->back()].name = name;
      }
      {
        std::lock_guard lk(world->mu);
        world->coordinator = ids->at(0);
      }
      wa::Props props = wa::Props([options] { return std::make_shared<Actor>(options); }).WithPlanner();
      props = props.WithID(*wendrel::id::Parse(kID));
      if (auto made = ctx->Spawn(props, "im"); !made) return zb::Fail(made.error());
      return {};
    };
    // The bridge's poll ticks, mount times and reply deadline move when a test advances this
    // clock, while the sleeps in the helpers take real time.
    setup.options.push_back(wendrel::app::WithClock(clock_));
    booted_ = std::make_unique<wt::BootedServices>(std::move(setup));
    service_ = booted_->Lookup(kServiceName);
    // A failed assertion here returns from Boot alone. Called from SetUp, it still keeps the test
    // body from running, as gtest skips the body after a fatal failure in SetUp.
    ASSERT_TRUE(service_ != nullptr);
    ASSERT_EQ(ids->size(), 3u);
    coordinator_ = ids->at(0);
    alpha_ = ids->at(1);
    beta_ = ids->at(2);
  }
  // Can be called again after a test has already stopped the bridge, since the pointer is null
  // from then on.
  void Stop() {
    if (booted_) booted_->Stop();
    booted_.reset();
  }

  // Calls the bridge as `role` and gives the reply as T. Each successful reply is first turned to
  // JSON text and searched for the token's marker, so any test that uses this helper also checks
  // that replies show no token. A refused call returns its error before that search.
  template <class T>
  zb::Result<T> Call(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    zb::Result<zs::Any> v = booted_->Call(service_, call_id, payload, role, "tester");
    if (!v) return zb::Fail(v.error());
    // A reply that already is bytes is searched as it stands; any other value is marshalled first.
    std::string json = v->Get<zs::Bytes>() ? v->Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(*v);
    EXPECT_EQ(json.find("SECRET"), std::string::npos) << json;
    return wt::As<T>(*v);
  }
  // Gives "ok" for success and the error text otherwise, so one comparison covers both outcomes
  // and a mismatch prints the actual error.
  std::string Err(std::string_view call_id, const zs::Any& payload, std::string_view role = "admin") {
    auto r = Call<zs::Any>(call_id, payload, role);
    return r ? "ok" : r.error().Text();
  }
  // Asks for a disabled account on purpose: the bridge makes it enabled all the same, so its
  // receive loop starts without a further call. An empty `api_base` means the test server. On
  // failure the test is marked failed and the id is empty.
  std::string CreateAccount(std::vector<std::string> allow = {"alice"}, std::string api_base = "") {
    auto r = Call<domain::ImAccountCreateResp>(
        kCallAccountCreate, domain::ImAccountCreateReq{.Name = "Bot",
                                                       .Provider = "telegram",
                                                       .Token = kToken,
                                                       .Enabled = false,
                                                       .AllowUsers = std::move(allow),
                                                       .APIBase = api_base.empty() ? server_.URL() : api_base});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Account.ID : std::string();
  }
  std::vector<domain::ImAccountView> Status() {
    auto r = Call<domain::ImStatusResp>(kCallStatus, domain::ImStatusReq{});
    EXPECT_TRUE(r);
    return r ? r->Items : std::vector<domain::ImAccountView>{};
  }
  // Looks up to 200 times, 50 ms apart, so it gives up after about 10 seconds. It reads the first
  // account listed and no other, which suits a test whose account of interest is the first.
  bool WaitConnected() {
    for (int i = 0; i < 200; ++i) {
      std::vector<domain::ImAccountView> items = Status();
      if (!items.empty() && items[0].Status == kStatusConnected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The assertion returns from this helper alone, so after a failed send the test goes on and
  // usually fails again at its next Await.
  void Say(std::string_view text, std::string user = "alice", std::int64_t chat = kChat) {
    ASSERT_TRUE(server_.SendAsUser(kToken, {.id = 9, .username = std::move(user), .chat_id = chat}, text));
  }
  // What the bot sent to the chat until `count` texts arrived; with
  // `tick`, the fake clock moves one poll period on between looks.
  std::vector<std::string> Await(std::size_t count, bool tick = false, std::int64_t chat = kChat) {
    for (int i = 0; i < 150 && sent_.size() < count; ++i) {
      // At most 150 steps of 3 seconds, 7.5 minutes of fake time. That stays well under the 31
      // minutes the deadline test jumps, so waiting for an answer does not make a fresh turn
      // overdue.
      if (tick) clock_->Advance(std::chrono::seconds(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      // The server hands out what is new since the last look, so the texts must be kept here or
      // they are lost to later checks.
      for (std::string& t : server_.BotMessages(kToken, chat)) sent_.push_back(std::move(t));
    }
    return sent_;
  }

  // Declared first and so destroyed last, after the server and the booted services that may still
  // use files in it.
  persist::testing::TempDir tmp_;
  // Polls are held as the real service holds them.
  TelegramServer server_{std::chrono::seconds(50)};
  std::shared_ptr<wc::testing::FakeClock> clock_ = std::make_shared<wc::testing::FakeClock>();
  std::shared_ptr<World> world_;
  std::unique_ptr<wt::BootedServices> booted_;
  // Looked up anew by each Boot; a reference from before a Stop belongs to services that are gone.
  wa::RefPtr service_;
  std::string coordinator_, alpha_, beta_;
  std::vector<std::string> sent_;
};

// A document that cannot be read fails the bridge at its start: its calls
// (a change included) answer the cause naming the file, and neither the
// change nor the stop writes over it.
TEST_F(ImTest, AnUnreadableDocumentFailsTheBridgeAndIsNeverWrittenOver) {
  // SetUp has already booted a bridge. It must be down before the file is spoilt, because the
  // document has to be unreadable at the moment the next bridge starts.
  Stop();
  const std::string file = tmp_ / ("im/" + std::string(kID) + ".json");
  persist::document::testing::ForEachUnreadable("im", file, [&](const std::string& cause) {
    // Boot's own assertions hold even here: the service can still be looked up after its failed
    // start, and its calls then answer the cause.
    Boot();
    persist::document::testing::ExpectCause(Err(kCallAccountList, domain::ImAccountListReq{}), cause, "list");
    persist::document::testing::ExpectCause(
        Err(kCallRouteSet, domain::ImRouteSetReq{.AccountID = "a", .AgentActorID = alpha_}), cause, "route set");
    Stop();
  });
}

// Follows one account through create, partial updates and refusals. The updates are raw JSON
// because a typed request could not tell an absent AllowUsers from an empty one.
TEST_F(ImTest, AccountsKeepTheirRulesAndNeverShowTheToken) {
  const std::string id = CreateAccount({"alice", "bob"});
  auto listed = Call<domain::ImAccountListResp>(kCallAccountList, domain::ImAccountListReq{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Items.size(), 1u);
  EXPECT_TRUE(listed->Items[0].Enabled);  // created disabled, made enabled
  EXPECT_TRUE(listed->Items[0].HasToken);
  // Enabled false changes nothing; a request without AllowUsers keeps the
  // list, one with an empty list clears it.
  auto kept = Call<domain::ImAccountUpdateResp>(
      kCallAccountUpdate, zs::Bytes(R"({"Id":")" + id + R"(","Name":"Renamed","Enabled":false})"));
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_TRUE(kept->Account.Enabled);
  EXPECT_EQ(kept->Account.Name, "Renamed");
  EXPECT_EQ(kept->Account.AllowUsers, (std::vector<std::string>{"alice", "bob"}));
  auto cleared =
      Call<domain::ImAccountUpdateResp>(kCallAccountUpdate, zs::Bytes(R"({"Id":")" + id + R"(","AllowUsers":[]})"));
  ASSERT_TRUE(cleared) << cleared.error().Text();
  EXPECT_TRUE(cleared->Account.AllowUsers.empty());
  // Refusals and who may edit.
  EXPECT_EQ(Err(kCallAccountCreate, domain::ImAccountCreateReq{.Name = "x"}),
            "im.account.create: name, provider and token are required");
  // The id has the right form but names no account, so the refusal comes from the lookup.
  EXPECT_EQ(Err(kCallAccountUpdate, zs::Bytes(R"({"Id":"ia_00000000"})")),
            R"(im.account.update: account "ia_00000000" not found)");
  EXPECT_NE(
      Err(kCallAccountCreate, domain::ImAccountCreateReq{.Name = "x", .Provider = "telegram", .Token = "t"}, "agent"),
      "ok");
  // At rest the token is sealed.
  std::stringstream stored;
  stored << std::ifstream(tmp_ / ("im/" + std::string(kID) + ".json")).rdbuf();
  EXPECT_EQ(stored.str().find("SECRET"), std::string::npos) << stored.str();
  // Finding the account's id proves that the file was really read. Without this check an empty or
  // missing file would pass the search for the token above.
  EXPECT_NE(stored.str().find(id), std::string::npos) << stored.str();
}

// One account reaches the test server and a second points at a loopback port where no service is
// expected, so both outcomes show up side by side in the same status reply.
TEST_F(ImTest, StatusShowsTheBotOnceConnectedAndTheErrorOtherwise) {
  EXPECT_TRUE(Status().empty());
  CreateAccount();
  ASSERT_TRUE(WaitConnected());
  std::vector<domain::ImAccountView> items = Status();
  EXPECT_EQ(items[0].BotUsername, "TestNameBot");
  EXPECT_EQ(items[0].StatusDetail, "");
  // An account whose service cannot be reached.
  const std::string down = CreateAccount({"alice"}, "http://127.0.0.1:9");
  std::string detail;
  // The detail is empty until the first probe has failed, so the test looks again for up to about
  // 10 seconds.
  for (int i = 0; i < 200 && detail.empty(); ++i) {
    for (const domain::ImAccountView& v : Status()) {
      if (v.ID == down) detail = v.StatusDetail;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (const domain::ImAccountView& v : Status()) {
    if (v.ID == down) {
      EXPECT_EQ(v.Status, kStatusDisconnected);
    }
  }
  // Compared by its beginning, because the rest of the text depends on how the connection failed.
  EXPECT_TRUE(detail.starts_with("telegram: probe: request failed")) << detail;
  EXPECT_EQ(detail.find("SECRET"), std::string::npos) << detail;
}

// An account carries one agent and an agent serves one account. The test sets the same pair twice,
// then tries to break the rule from each side.
TEST_F(ImTest, RoutesKeepTheirIdMoveTheirTimeAndHoldTheirAgent) {
  const std::string a = CreateAccount();
  const std::string b = CreateAccount();
  auto first =
      Call<domain::ImRouteSetResp>(kCallRouteSet, domain::ImRouteSetReq{.AccountID = a, .AgentActorID = alpha_});
  ASSERT_TRUE(first) << first.error().Text();
  // Without this step both mounts would fall on the same fake instant and the strict comparison of
  // the two times below would fail.
  clock_->Advance(std::chrono::seconds(5));
  auto again =
      Call<domain::ImRouteSetResp>(kCallRouteSet, domain::ImRouteSetReq{.AccountID = a, .AgentActorID = alpha_});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Route.ID, first->Route.ID);
  EXPECT_GT(*zb::Time::ParseRFC3339(again->Route.MountedAt), *zb::Time::ParseRFC3339(first->Route.MountedAt));
  EXPECT_EQ(Err(kCallRouteSet, domain::ImRouteSetReq{.AccountID = a, .AgentActorID = beta_}),
            "im.route.set: 账户已挂载 agent " + alpha_ + "，请先卸载（im.route.delete）");
  // A deleted account's route stays and still holds its agent.
  ASSERT_EQ(Err(kCallAccountDelete, domain::ImAccountDeleteReq{.ID = a}), "ok");
  auto routes = Call<domain::ImRouteListResp>(kCallRouteList, domain::ImRouteListReq{});
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->Items.size(), 1u);
  // Alpha is refused to the second account although the first one has been deleted, because the
  // remaining route is what occupies the agent.
  EXPECT_EQ(Err(kCallRouteSet, domain::ImRouteSetReq{.AccountID = b, .AgentActorID = alpha_}),
            "im.route.set: agent 已被占用（账户 " + a + "），请先卸载该账户");
}

TEST_F(ImTest, AnUnmountedAccountsMessageGoesToTheCoordinatorAndItsAnswerComesBackPlain) {
  CreateAccount();
  ASSERT_TRUE(WaitConnected());
  Say("hello there");
  ASSERT_EQ(Await(1), std::vector<std::string>{std::string(kUnmountedNotice)});
  // The notice can reach the chat before the agent has been given the turn, so its arrival is not
  // proof that submitted[0] exists.
  ASSERT_TRUE(wt::Eventually([&] { return world_->Submitted() == 1; }));
  {
    std::lock_guard lk(world_->mu);
    EXPECT_EQ(world_->submitted[0].Text, "hello there");
    EXPECT_EQ(world_->submitted[0].Meta, "im:telegram");
    EXPECT_EQ(world_->submitted_to[0], coordinator_);
  }
  // Nothing is sent while the agent runs; once it is done, its answer.
  world_->Answer(coordinator_, "turn-1", "## Result\n```sh\nmake **all** `x`\n```\nSee **this**.");
  // One poll period passes on the fake clock, then 300 ms of real time let the poll pass do its
  // work. Without both, the empty check below would prove nothing about an agent that is still
  // running.
  clock_->Advance(std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(server_.BotMessages(kToken, kChat).empty());
  world_->Set(coordinator_, "idle");
  EXPECT_EQ(Await(2, true),
            (std::vector<std::string>{std::string(kUnmountedNotice), "Result\nmake **all** `x`\nSee this."}));
}

// Sends the commands one after another and waits for each reply before the next, so the number
// given to Await rises by one each time. No tick is needed, as command replies do not wait for the
// poll pass.
TEST_F(ImTest, ChatCommandsListBindReportAndRelease) {
  const std::string account = CreateAccount();
  ASSERT_TRUE(WaitConnected());
  Say("/nope");
  ASSERT_EQ(Await(1).back(), "未知命令。可用命令：/bind <编号或 id>、/unmount、/status");
  // A number refers to the list that /bind shows. No list has been asked for yet, so even a number
  // within the count of agents is refused.
  Say("/bind 3");
  ASSERT_EQ(Await(2).back(), "编号无效，请先发送 /bind 查看挂载列表");
  Say("/bind abc");
  ASSERT_EQ(Await(3).back(), "绑定失败：agent actor id 无效");
  Say("/unmount");
  ASSERT_EQ(Await(4).back(), "当前账户未挂载");
  // Upper case on purpose: the command is recognised whatever its case.
  Say("/BIND");
  const std::string menu = Await(5).back();
  EXPECT_TRUE(menu.starts_with("🔌 可挂载 agent：\n")) << menu;
  EXPECT_NE(menu.find("Alpha｜" + alpha_ + "\n"), std::string::npos) << menu;
  EXPECT_TRUE(menu.ends_with("用法：/bind <编号或 id>")) << menu;
  // The menu lists agents in the workspace's order (by id here).
  std::vector<std::string> order;
  {
    std::lock_guard lk(world_->mu);
    for (const auto& [id, a] : world_->agents) order.push_back(id);
  }
  // The menu counts from 1 and the vector from 0. If Alpha is second in the order, find gives 1
  // and the number to bind is 2.
  const std::size_t alpha_no = std::find(order.begin(), order.end(), alpha_) - order.begin() + 1;
  EXPECT_NE(menu.find(std::to_string(alpha_no) + ". Alpha｜"), std::string::npos) << menu;
  Say("/bind " + std::to_string(alpha_no));
  ASSERT_EQ(Await(6).back(), "✅ 已挂载 agent：" + alpha_);
  Say("/status");
  const std::string status = Await(7).back();
  EXPECT_TRUE(status.starts_with("📊 IM 状态\n账户：Bot（telegram，已启用）\n挂载 agent：" + alpha_ + "\n挂载时间："))
      << status;
  EXPECT_TRUE(status.ends_with("（共 1 条挂载）")) << status;
  // A mounted account's message goes to its agent without a notice.
  Say("do it");
  // A count of exactly one also shows that none of the seven commands before it was passed on as a
  // turn.
  ASSERT_TRUE(wt::Eventually([&] { return world_->Submitted() == 1; }));
  {
    std::lock_guard lk(world_->mu);
    EXPECT_EQ(world_->submitted_to[0], alpha_);
  }
  Say("/unmount");
  ASSERT_EQ(Await(8).back(), "✅ 已卸载 agent：" + alpha_);
  auto routes = Call<domain::ImRouteListResp>(kCallRouteList, domain::ImRouteListReq{});
  ASSERT_TRUE(routes);
  EXPECT_TRUE(routes->Items.empty());
  (void)account;
}

// The missing agent is discovered by an incoming message here; no clock tick is involved, so the
// poll pass is not what releases the mount.
TEST_F(ImTest, AMountedAgentThatIsGoneIsReleasedAndTheMessageGoesToTheCoordinator) {
  const std::string account = CreateAccount();
  ASSERT_TRUE(WaitConnected());
  const std::string ghost = "0123456789abcdef0123456789abcdef";
  // Setting a route checks the form of the agent id and not that the agent exists, which is what
  // makes this setup possible.
  ASSERT_EQ(Err(kCallRouteSet, domain::ImRouteSetReq{.AccountID = account, .AgentActorID = ghost}), "ok");
  Say("anyone?");
  ASSERT_EQ(Await(1).back(),
            "ℹ️ 挂载的 agent 已不存在，已自动卸载；本条默认转交 coordinator，可 /bind "
            "重新挂载。");
  ASSERT_TRUE(wt::Eventually([&] { return world_->Submitted() == 1; }));
  std::lock_guard lk(world_->mu);
  EXPECT_EQ(world_->submitted_to[0], coordinator_);
}

// No chat message is sent, so the release can come from the poll pass alone. The second account's
// live agent shows that the pass picks out the dead mount and does not clear them all.
TEST_F(ImTest, ThePollReleasesAMountWhoseAgentIsGone) {
  const std::string a = CreateAccount();
  const std::string b = CreateAccount();
  ASSERT_EQ(
      Err(kCallRouteSet, domain::ImRouteSetReq{.AccountID = a, .AgentActorID = "0123456789abcdef0123456789abcdef"}),
      "ok");
  ASSERT_EQ(Err(kCallRouteSet, domain::ImRouteSetReq{.AccountID = b, .AgentActorID = beta_}), "ok");
  std::vector<domain::ImRoute> routes;
  for (int i = 0; i < 100; ++i) {
    // The pass runs on its own loop, so one tick gives no promise of a finished pass. The test
    // ticks and looks until one route is left, at most 100 times.
    clock_->Advance(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto listed = Call<domain::ImRouteListResp>(kCallRouteList, domain::ImRouteListReq{});
    ASSERT_TRUE(listed);
    routes = listed->Items;
    if (routes.size() == 1) break;
  }
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].AgentActorID, beta_);  // a live agent's mount stays
}

// Moves the account to an address without a service and back again. Each change has to end the
// loop that runs with the old address; otherwise the status would stay at its former value.
TEST_F(ImTest, AChangedAccountRestartsItsReceiveLoop) {
  const std::string id = CreateAccount();
  ASSERT_TRUE(WaitConnected());
  auto moved = Call<domain::ImAccountUpdateResp>(kCallAccountUpdate,
                                                 zs::Bytes(R"({"Id":")" + id + R"(","ApiBase":"http://127.0.0.1:9"})"));
  ASSERT_TRUE(moved) << moved.error().Text();
  std::string status, detail;
  // Waits for a detail and not for a status, since the detail is what shows that a probe at the
  // new address has failed.
  for (int i = 0; i < 200 && detail.empty(); ++i) {
    std::vector<domain::ImAccountView> items = Status();
    status = items.at(0).Status;
    detail = items.at(0).StatusDetail;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, kStatusDisconnected);
  EXPECT_TRUE(detail.starts_with("telegram: probe: request failed")) << detail;
  // Back to the service: connected again, by the loop the change started.
  ASSERT_TRUE(Call<domain::ImAccountUpdateResp>(
      kCallAccountUpdate, zs::Bytes(R"({"Id":")" + id + R"(","ApiBase":")" + server_.URL() + R"("})")));
  EXPECT_TRUE(WaitConnected());
}

// Clears the coordinator after the boot has set it. The notice still goes out first, because the
// missing coordinator shows up only when the message is to be handed over.
TEST_F(ImTest, WithoutACoordinatorTheMessageIsRefusedAfterTheNotice) {
  {
    std::lock_guard lk(world_->mu);
    world_->coordinator.clear();
  }
  CreateAccount();
  ASSERT_TRUE(WaitConnected());
  Say("hello");
  EXPECT_EQ(Await(2), (std::vector<std::string>{std::string(kUnmountedNotice),
                                                "⚠️ 路由失败：im: default route: coordinator not found"}));
}

TEST_F(ImTest, FailedCancelledAndOverdueTurnsAreToldToTheChat) {
  CreateAccount();
  ASSERT_TRUE(WaitConnected());
  // Each turn in a chat of its own, so each outcome is read on its own.
  struct Case {
    std::int64_t chat;
    std::string state, error, expected;
  };
  const std::vector<Case> cases = {
      {601, "failed", "", "⚠️ agent 执行失败"},
      {602, "failed", "model refused", "⚠️ agent 执行失败：model refused"},
      {603, "cancelled", "", "⛔ 回复已取消。"},
  };
  for (const Case& c : cases) {
    // Starts the count afresh, so that in each chat the notice is text one and the outcome text
    // two.
    sent_.clear();
    const std::size_t before = world_->Submitted();
    Say("go", "alice", c.chat);
    ASSERT_EQ(Await(1, false, c.chat).size(), 1u);
    // The state is changed after the agent has taken the turn, so that the outcome belongs to this
    // turn and not to the one before.
    ASSERT_TRUE(wt::Eventually([&] { return world_->Submitted() == before + 1; }));
    world_->Set(coordinator_, c.state, c.error);
    EXPECT_EQ(Await(2, true, c.chat).back(), c.expected) << c.state;
  }
  // A turn that stays paused ends at the deadline.
  sent_.clear();
  // The last case left the coordinator cancelled; it is put back to idle before a new turn is
  // sent.
  world_->Set(coordinator_, "idle");
  Say("go", "alice", 604);
  ASSERT_EQ(Await(1, false, 604).size(), 1u);
  // Three turns from the cases above and this one make four.
  ASSERT_TRUE(wt::Eventually([&] { return world_->Submitted() == 4; }));
  world_->Set(coordinator_, "paused");
  // The wait counts from when the bridge recorded the turn, once the agent
  // had taken it. On a busy machine that can come after the test saw the
  // agent take it and jumped the clock; then the turn is not overdue yet,
  // and the clock jumps again.
  for (int i = 0; i < 3 && sent_.size() < 2; ++i) {
    clock_->Advance(std::chrono::minutes(31));
    // The result is not needed, as Await collects into sent_, which the loop condition and the
    // checks below read.
    Await(2, true, 604);
  }
  // Exactly two, the notice and the timeout, so the repeated jumps must not have told the chat
  // twice.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_.back(), "⏱️ 等待回复超时，请稍后再试。");
}

// A text of 4096 characters has to arrive as one message, neither split nor cut. It is made of
// plain letters, so removing markup leaves its length alone.
TEST_F(ImTest, AReplyOfTheChatsLimitIsSentWhole) {
  CreateAccount();
  ASSERT_TRUE(WaitConnected());
  Say("long please");
  ASSERT_EQ(Await(1).size(), 1u);
  ASSERT_TRUE(wt::Eventually([&] { return world_->Submitted() == 1; }));
  const std::string whole(4096, 'x');
  world_->Answer(coordinator_, "turn-1", whole);
  world_->Set(coordinator_, "idle");
  EXPECT_EQ(Await(2, true).back(), whole);
  std::lock_guard lk(world_->mu);
  ASSERT_FALSE(world_->summary_max_turns.empty());
  EXPECT_EQ(world_->summary_max_turns.back(), 10);  // only the last turns are read
}

}  // namespace
}  // namespace quillnest::im
