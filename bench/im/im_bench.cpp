// Costs of the messaging bridge against telegram-test-api on loopback, its
// polls held as the Bot API holds a long poll, each beside a reference
// measured in the same run:
// - "BM_ReplyAfterTurnEnds": from the moment an agent's turn ends to the
//   moment its answer is at the Bot API (target: at most 3.5 s; the poll
//   period is 3 s), beside "BM_DirectSendMessage", one sendMessage of the
//   same text to the same server;
// - "BM_IdleAccountPolls": the getUpdates one idle account makes in a
//   minute (target: about one, the "polls_per_minute" counter).
// Skipped when node or the package (scripts/setup.sh) is missing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "pkg/actor/im/im.h"
#include "pkg/actor/im/provider/provider.h"
#include "pkg/actor/im/telegram/telegram.h"
#include "pkg/actor/im/testing/bridge_world.h"
#include "pkg/actor/im/testing/telegram_server.h"
#include "pkg/domain/gen/im.h"
#include "wendrel/app/options.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

namespace quillnest::im {
namespace {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace wt = wendrel::app::testing;
using testing::TelegramServer;
using testing::World;

constexpr char kToken[] = "900:bench-bot";
constexpr std::int64_t kChat = 31;
constexpr auto kHold = std::chrono::seconds(50);
// Both benchmarks send this same text, and BM_ReplyAfterTurnEnds also recognises the reply by
// comparing with it in full.
constexpr char kAnswer[] = "The build is green.";

// A call's final value as `T`, whichever form it came in.
template <class T>
T As(const zs::Any& v) {
  // A value already held as T is copied out. Otherwise bytes are taken as JSON text, and anything
  // else is first encoded to JSON. No error reaches the caller: if encoding fails, the parser is
  // given an empty text and its status is dropped.
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zs::Bytes* b = v.Get<zs::Bytes>()) {
    json = b->str();
  } else if (auto enc = zarvo::transport::MarshalJSON(v)) {
    json = *enc;
  }
  T out{};
  (void)zarvo::transport::UnmarshalJSON(json, out);
  return out;
}

// The bridge with one connected account mounted on one agent, on the real
// clock, over a plain-file store in a folder of its own.
class Bridge {
 public:
  explicit Bridge(const TelegramServer& server) : server_(server) {
    // The process id keeps benchmark processes running side by side apart. Two bridges in one
    // process would get the same folder, and the second would wipe the first one's files, so they
    // may only live one after the other.
    dir_ = fs::temp_directory_path() / ("qn-im-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    world_ = std::make_shared<World>();
    Options options;
    options.store = persist::PersistConfig{.Backend = "fs", .DataDir = dir_.string(), .Prefix = "im"};
    options.key_file = (dir_ / "im.key").string();
    auto world = world_;
    // Carries the agent's id out of on_init, where it first becomes known. The lambdas hold shared
    // pointers by value, so they don't depend on this constructor's locals. The id is read only
    // after Booted has been constructed.
    auto agent = std::make_shared<std::string>();
    auto root = wendrel::app::WithRootActor([options, world, agent] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [options, world, agent](const wa::ContextPtr& ctx) -> zarvo::base::Status {
        if (auto made = ctx->Spawn(wa::Props([world] { return testing::FakeWorkspace(world); }), "workspace"); !made) {
          return zarvo::base::Fail(made.error());
        }
        auto made = ctx->Spawn(wa::Props([world] { return testing::FakeAgent(world); }), "agent");
        if (!made) return zarvo::base::Fail(made.error());
        *agent = (*made)->ID().String();
        {
          // The world is shared with the fake actors, so its agent map is changed under its mutex.
          std::lock_guard lk(world->mu);
          world->agents[*agent].name = "Agent";
        }
        if (auto im = ctx->Spawn(wa::Props([options] { return std::make_shared<Actor>(options); }).WithPlanner(), "im");
            !im) {
          return zarvo::base::Fail(im.error());
        }
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    service_ = booted_->app->LookupService(kServiceName);
    agent_ = *agent;
    domain::ImAccountCreateReq create;
    create.Name = "bench";
    create.Provider = "telegram";
    create.Token = kToken;
    // Must match the username BM_ReplyAfterTurnEnds sends as.
    create.AllowUsers = {"alice"};
    create.APIBase = server_.URL();
    // The route below needs this id, so the account is created first. A failed call isn't reported
    // here; the benchmarks find out by waiting for Connected with a limit.
    account_ = As<domain::ImAccountCreateResp>(Call(kCallAccountCreate, create)).Account.ID;
    domain::ImRouteSetReq route;
    route.AccountID = account_;
    route.AgentActorID = agent_;
    (void)Call(kCallRouteSet, route);
  }
  // The container is stopped and dropped before its folder is deleted, so that nothing in it still
  // uses the store. The error code overload keeps a failed delete from throwing out of the
  // destructor.
  ~Bridge() {
    (void)booted_->run->Stop();
    booted_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Blocks until the call's final value is there. An error comes back as an empty value, which
  // callers can't tell from a call that returned nothing.
  zs::Any Call(std::string_view call_id, const zs::Any& payload) {
    std::vector<wendrel::message::Headers> headers{{{std::string(wendrel::message::kHeaderCallerRole), "admin"},
                                                    {std::string(wendrel::message::kHeaderCallerSubject), "bench"}}};
    auto v = booted_->app->InvokeAsCaller(nullptr, service_, call_id, payload, headers)->Final(wc::Background());
    return v ? *v : zs::Any();
  }
  // Looks at the first account only, which is enough because the constructor creates just one.
  bool Connected() {
    const auto s = As<domain::ImStatusResp>(Call(kCallStatus, domain::ImStatusReq{}));
    return !s.Items.empty() && s.Items[0].Status == kStatusConnected;
  }
  World& world() { return *world_; }
  const std::string& agent() const { return agent_; }

 private:
  // Held by reference, so the server has to outlive the bridge. The benchmarks declare the server
  // first, which destroys it last.
  const TelegramServer& server_;
  fs::path dir_;
  std::shared_ptr<World> world_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr service_;
  std::string agent_, account_;
};

// Checks the condition, sleeps one step and repeats until the limit. A change is noticed up to
// about one step late, 5 ms by default, and that delay is part of any time measured through it.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  // One last check, for a condition that came true during the final sleep. It also means a limit
  // of zero still tests once.
  return done();
}

void BM_DirectSendMessage(benchmark::State& state) {
  TelegramServer server(kHold);
  if (!server.Ok()) {
    state.SkipWithError("telegram-test-api is not installed (run scripts/setup.sh)");
    return;
  }
  telegram::TelegramProvider p;
  const provider::Account account{.ID = "a", .Token = kToken, .AllowUsers = {}, .ApiBase = server.URL()};
  for (auto _ : state) {
    if (!p.Send(wc::Background(), account, std::to_string(kChat), kAnswer)) state.SkipWithError("sendMessage failed");
  }
}
BENCHMARK(BM_DirectSendMessage)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ReplyAfterTurnEnds(benchmark::State& state) {
  TelegramServer server(kHold);
  if (!server.Ok()) {
    state.SkipWithError("telegram-test-api is not installed (run scripts/setup.sh)");
    return;
  }
  Bridge bridge(server);
  // Waits for the account before the first message, so connecting is no part of any measured
  // reply.
  if (!WaitFor([&] { return bridge.Connected(); }, std::chrono::seconds(10))) {
    state.SkipWithError("the account did not connect");
    return;
  }
  int turn = 0;
  for (auto _ : state) {
    // Read before the message is sent; read afterwards, it could already include a fast submission
    // and the wait would run out. The count is compared, not tested for zero, because it carries
    // over between iterations.
    const std::size_t before = bridge.world().Submitted();
    server.SendAsUser(kToken, {.id = 5, .username = "alice", .chat_id = kChat}, "status?");
    if (!WaitFor([&] { return bridge.world().Submitted() > before; }, std::chrono::seconds(10))) {
      state.SkipWithError("the message reached no agent");
      return;
    }
    // Gives each iteration's answer its own turn id: "turn-1", "turn-2" and so on.
    const std::string turn_id = "turn-" + std::to_string(++turn);
    // The turn ends: its answer is in the session and the agent is idle.
    bridge.world().Answer(bridge.agent(), turn_id, kAnswer);
    // The clock starts once the answer is stored and just before the agent turns idle. Storing the
    // answer first means that whoever sees the idle state can already find it.
    const auto ended = std::chrono::steady_clock::now();
    bridge.world().Set(bridge.agent(), "idle");
    bool arrived = false;
    if (!WaitFor(
            [&] {
              // Other texts are passed over, and a match stays set whatever follows it in the
              // list.
              for (const std::string& t : server.BotMessages(kToken, kChat)) arrived = arrived || t == kAnswer;
              return arrived;
            },
            std::chrono::seconds(15))) {
      state.SkipWithError("no reply arrived");
      return;
    }
    // Only the span from the end of the turn is reported, in seconds; the user's message and its
    // way to the agent are left out. Waiting for the next poll can take up to 3 s of it, which
    // leaves 0.5 s of the 3.5 s target for the rest.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count());
  }
}
BENCHMARK(BM_ReplyAfterTurnEnds)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_IdleAccountPolls(benchmark::State& state) {
  TelegramServer server(kHold);
  if (!server.Ok()) {
    state.SkipWithError("telegram-test-api is not installed (run scripts/setup.sh)");
    return;
  }
  Bridge bridge(server);
  if (!WaitFor([&] { return bridge.Connected(); }, std::chrono::seconds(10))) {
    state.SkipWithError("the account did not connect");
    return;
  }
  long polls = 0;
  for (auto _ : state) {
    // Taking the difference leaves out the polls made while the account was connecting. With polls
    // held for 50 s, a window of 60 s has room for one or two.
    const long first = server.Polls(kToken);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    polls = server.Polls(kToken) - first;
  }
  state.counters["polls_per_minute"] = static_cast<double>(polls);
}
// One iteration already lasts a minute. The counter holds the last window's polls, so with a
// single iteration it describes the whole run.
BENCHMARK(BM_IdleAccountPolls)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace quillnest::im
