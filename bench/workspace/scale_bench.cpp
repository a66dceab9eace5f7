// Agents at scale, through the whole back end (the default actor set: the
// real workspace, project, agent and AI-manager actors) against the
// loopback fake provider the tests use, started with --no-bodies.
//
// Phases, in one process:
//
//   create  --agents coder agents (1,000) made one after another with
//           "workspace.create_agent" in one mounted project: the median time
//           of the ten creations around agent 10 and of the last ten, and
//           every failure. Target: the last at most 1.5x the first, none
//           failed (no time-out).
//   idle    after --idle seconds (10) with every agent loaded and idle: the
//           program's threads and resident size. Targets: at most 60
//           threads, at most 1 GB.
//   list    --busy agents (20) answering back to back (each answer streamed
//           in many deltas, so that their status and turn state change all
//           the time) while "workspace.list_agents" lists them all, --lists
//           times (50): p50 and the slowest. Target: p50 at most 50 ms.
//   stop    the back end's stop with every agent loaded, from the cancel to
//           the runtime's end. Target: at most 5 s.
//
// Prints the figures with the machine's load average and exits 1 when a
// target is missed. Timing runs go on cores of their own, e.g.
// `taskset -c 2,3 bench_workspace_scale`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/converter/renderers.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/runtime/actorset/actorset.h"
#include "pkg/runtime/process.h"
#include "pkg/runtime/runtime.h"
#include "wendrel/actor/actor.h"
#include "wendrel/app/app.h"
#include "wendrel/app/runtime_callables.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/invoke/call.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

extern char** environ;

namespace workspace_scale_bench {

namespace fs = std::filesystem;
namespace qn = quillnest;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModel = "fake-chat-1";
constexpr double kCreateRatio = 1.5;
constexpr int kThreadTarget = 60;
constexpr double kMemoryTargetMB = 1024.0;
constexpr double kListTargetMs = 50.0;
constexpr double kStopTargetS = 5.0;
constexpr auto kTurnLimit = std::chrono::seconds(120);

struct Options {
  int agents = 1000;
  int idle_s = 10;
  int busy = 20;
  int lists = 50;
};

double ResidentMB() { return static_cast<double>(qn::runtime::ResidentBytes()) / (1024.0 * 1024.0); }

int Threads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- the fake provider --------------------------------------------------

// One HTTP exchange with the fake provider on loopback; the answer's body.
std::string Http(int port, std::string_view method, std::string_view path, std::string_view body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  const std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      method, path, body.size(), body);
  for (std::size_t off = 0; off < req.size();) {
    const ssize_t n = ::write(fd, req.data() + off, req.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head = out.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : out.substr(head + 4);
}

class Provider {
 public:
  Provider() {
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    const char* argv[] = {"python3", QN_FAKE_PROVIDER_SCRIPT, "--no-bodies", nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    stdin_fd_ = in[1];
    if (rc != 0) return;
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {0};
    if (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) std::sscanf(line, "PORT %d", &port_);
    if (f != nullptr) std::fclose(f);
  }
  ~Provider() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  int Port() const { return port_; }
  void Script(const std::string& json) const { (void)Http(port_, "POST", "/__script", json); }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// --- the back end -----------------------------------------------------------

std::vector<wendrel::message::Headers> AsAdmin() {
  return {{{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
}

class Backend {
 public:
  zb::Status Start(const fs::path& dir) {
    qn::config::Update([&](qn::config::Config& c) { c.DataDir = dir.string(); });
    qn::converter::RegisterRenderers();
    qn::runtime::Config c;
    c.NoGateway = true;
    c.Children = qn::actorset::Default();
    auto h = qn::runtime::Bootstrap(ctx_, std::move(c));
    if (!h) return zb::Fail(h.error());
    handle_ = *h;
    auto s = App()->SpawnGatewaySession("bench-client");
    if (!s) return zb::Fail(s.error());
    session_ = *s;
    for (int i = 0; i < 300 && !App()->LookupService("workspace"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  // Seconds from the cancel to the runtime's end; negative when it did not
  // end within a minute.
  double Stop() {
    const auto begin = Clock::now();
    cancel_();
    if (handle_ && !handle_->Done().WaitFor(std::chrono::seconds(60))) return -1;
    return std::chrono::duration<double>(Clock::now() - begin).count();
  }
  const std::shared_ptr<wendrel::app::App>& App() const { return handle_->App(); }

  // The call's answer as JSON; retried while the access rules still load.
  zb::Result<std::string> Call(const wa::RefPtr& target, std::string_view call_id, const zs::Any& payload) {
    for (int attempt = 0;; ++attempt) {
      wa::CallPtr call = App()->InvokeAsCaller(session_, target, call_id, payload, AsAdmin());
      zb::Result<zs::Any> v = call->Final(wc::Background());
      (void)call->Close();
      if (v) return *zarvo::transport::MarshalJSON(*v);
      if (attempt < 100 && v.error().Text().find("denied") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return zb::Fail(v.error());
    }
  }
  zb::Result<std::string> CallService(std::string_view service, std::string_view call_id, const zs::Any& payload) {
    wa::RefPtr ref = App()->LookupService(service);
    for (int i = 0; i < 300 && !ref; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ref = App()->LookupService(service);
    }
    if (!ref) return zb::Fail(zb::Errorf("no service {}", service));
    return Call(ref, call_id, payload);
  }
  wa::RefPtr Agent(const std::string& actor_id) {
    auto id = wendrel::id::Parse(actor_id);
    return id ? App()->RemoteRef(*id) : nullptr;
  }
  // A stream of the actor's events of `kind`.
  wa::CallPtr Follow(const std::string& actor_id, std::string_view kind) {
    return App()->InvokeAsCaller(session_, App()->Self(), wendrel::app::kCallEventsSubscribeInstance,
                                 wendrel::app::EventSubscribeInstanceReq{actor_id, std::string(kind)}, AsAdmin());
  }

 private:
  std::pair<wc::ContextPtr, wc::CancelFunc> root_ = wc::WithCancel(wc::Background());
  wc::ContextPtr ctx_ = root_.first;
  wc::CancelFunc cancel_ = root_.second;
  std::shared_ptr<qn::runtime::Handle> handle_;
  wa::RefPtr session_;
};

std::string Field(const std::string& json, std::string_view key) {
  const std::string k = fmt::format("\"{}\":\"", key);
  const std::size_t at = json.find(k);
  if (at == std::string::npos) return {};
  const std::size_t end = json.find('"', at + k.size());
  return json.substr(at + k.size(), end - at - k.size());
}

// One agent's turn endings, read off its "turn" events.
class TurnEnds {
 public:
  TurnEnds(Backend& b, const std::string& actor_id) : call_(b.Follow(actor_id, "turn")) {
    reader_ = std::thread([this] {
      for (;;) {
        zb::Result<zs::Any> v = call_->Next(wc::Background());
        if (!v) break;
        const zs::Bytes* bytes = v->Get<zs::Bytes>();
        const std::string json = bytes != nullptr ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
        const std::string kind = Field(json, "Kind");
        if (kind != "turn.completed" && kind != "turn.failed" && kind != "turn.cancelled") continue;
        std::lock_guard lk(mu_);
        ends_.push_back(kind);
        cv_.notify_all();
      }
    });
  }
  ~TurnEnds() {
    (void)call_->Close();
    reader_.join();
  }
  // The next turn's ending kind; empty after the limit.
  std::string Next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kTurnLimit, [&] { return !ends_.empty(); })) return {};
    std::string k = ends_.front();
    ends_.pop_front();
    return k;
  }

 private:
  wa::CallPtr call_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> ends_;  // guarded by mu_
  std::thread reader_;
};

// --- the phases ---------------------------------------------------------------

struct Created {
  std::vector<std::string> actor_ids;
  bool ok = true;
};

Created Create(Backend& b, const std::string& project, const Options& o) {
  Created out;
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < o.agents; ++i) {
    qn::domain::WorkspaceCreateAgentReq req;
    req.ProjectID = project;
    req.AgentKind = "coder";
    req.DisplayName = fmt::format("Agent {}", i);
    const auto begin = Clock::now();
    auto made = b.CallService("workspace", "workspace.create_agent", req);
    ms.push_back(Ms(Clock::now() - begin));
    if (!made) {
      if (++failed <= 5) fmt::print("create: agent {}: {}\n", i + 1, made.error().Text());
      continue;
    }
    out.actor_ids.push_back(Field(*made, "ActorId"));
    if ((i + 1) % 100 == 0) {
      // The hundred's median beside its last creation: one creation shows
      // the machine's moment as much as the cost of the agent count.
      const double hundred = Median(std::vector<double>(ms.end() - 100, ms.end()));
      fmt::print("create: {:5} agents  last {:.1f} ms  median of these 100 {:.1f} ms  threads {}  resident {:.0f} MB\n",
                 i + 1, ms.back(), hundred, Threads(), ResidentMB());
      std::fflush(stdout);
    }
  }
  auto around = [&](int agent) {
    const int from = std::max(0, agent - 5);
    const int to = std::min<int>(static_cast<int>(ms.size()), from + 10);
    return Median(std::vector<double>(ms.begin() + from, ms.begin() + to));
  };
  const double early = around(10);
  const double late = around(static_cast<int>(ms.size()) - 5);
  fmt::print("create: {} agents ({} failed); agent 10 {:.1f} ms, agent {} {:.1f} ms ({:.2f}x)\n", ms.size(), failed,
             early, ms.size(), late, early > 0 ? late / early : 0);
  out.ok = failed == 0 && early > 0 && late <= early * kCreateRatio;
  fmt::print("create: {} agent {}'s creation <= {:.1f}x agent 10's, none failed\n", out.ok ? "ok  " : "MISS", ms.size(),
             kCreateRatio);
  return out;
}

bool Idle(const Options& o, std::size_t agents) {
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_s));
  const int threads = Threads();
  const double mb = ResidentMB();
  fmt::print("idle: {} agents loaded, {} s idle: {} threads, resident {:.0f} MB\n", agents, o.idle_s, threads, mb);
  const bool good_threads = threads <= kThreadTarget;
  const bool good_mb = mb <= kMemoryTargetMB;
  fmt::print("idle: {} threads <= {}\n", good_threads ? "ok  " : "MISS", kThreadTarget);
  fmt::print("idle: {} resident <= {:.0f} MB\n", good_mb ? "ok  " : "MISS", kMemoryTargetMB);
  return good_threads && good_mb;
}

bool List(Backend& b, const Provider& p, const std::vector<std::string>& actor_ids, const Options& o) {
  // Every busy agent's turn is a streamed answer of many deltas, a few
  // milliseconds apart: the agents stay busy while the listing runs.
  p.Script(R"({"match":"\"tools\":","keep":true,"delay_ms":5,"chat":{"text":")" + std::string(200, 'a') +
           R"(","deltas":100}})");
  const int busy = std::min<int>(o.busy, static_cast<int>(actor_ids.size()));
  std::atomic<bool> done{false};
  std::atomic<int> turns{0};
  std::atomic<int> failed{0};
  std::vector<std::unique_ptr<TurnEnds>> ends;
  for (int i = 0; i < busy; ++i) ends.push_back(std::make_unique<TurnEnds>(b, actor_ids[static_cast<std::size_t>(i)]));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the subscriptions reach the bus
  std::vector<std::thread> workers;
  for (int i = 0; i < busy; ++i) {
    workers.emplace_back([&, i] {
      wa::RefPtr ref = b.Agent(actor_ids[static_cast<std::size_t>(i)]);
      for (int turn = 1; !done.load(); ++turn) {
        qn::domain::AgentChatSubmitReq req;
        req.Text = fmt::format("Say something, agent {} turn {}.", i, turn);
        auto sent = b.Call(ref, "chat_submit", req);
        const std::string end = sent ? ends[static_cast<std::size_t>(i)]->Next() : std::string();
        if (end == "turn.completed") {
          turns.fetch_add(1);
        } else if (failed.fetch_add(1) < 5) {
          fmt::print("list: agent {} turn {}: {}\n", i, turn,
                     sent ? (end.empty() ? "no end" : end) : sent.error().Text());
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every busy agent is in a turn
  std::vector<double> ms;
  std::size_t items = 0;
  for (int i = 0; i < o.lists; ++i) {
    const auto begin = Clock::now();
    auto listed = b.CallService("workspace", "workspace.list_agents", qn::domain::WorkspaceListAgentsReq{});
    ms.push_back(Ms(Clock::now() - begin));
    if (!listed) {
      fmt::print("list: {}\n", listed.error().Text());
      break;
    }
    items = static_cast<std::size_t>(std::count(listed->begin(), listed->end(), '{'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  done.store(true);
  for (std::thread& t : workers) t.join();
  ends.clear();
  const double p50 = Median(ms);
  const double slowest = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  fmt::print(
      "list: {} listings ({} records seen) while {} agents answered ({} turns, {} failed): p50 {:.1f} ms, "
      "slowest {:.1f} ms\n",
      ms.size(), items, busy, turns.load(), failed.load(), p50, slowest);
  const bool good = static_cast<int>(ms.size()) == o.lists && p50 <= kListTargetMs;
  fmt::print("list: {} p50 <= {:.0f} ms\n", good ? "ok  " : "MISS", kListTargetMs);
  return good;
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--agents")
      o.agents = std::stoi(v);
    else if (k == "--idle")
      o.idle_s = std::stoi(v);
    else if (k == "--busy")
      o.busy = std::stoi(v);
    else if (k == "--lists")
      o.lists = std::stoi(v);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("qn-workspace-scale-{}", ::getpid());
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "data");
  Provider p;
  if (p.Port() == 0) {
    fmt::print("no fake provider\n");
    return 1;
  }
  p.Script(R"({"match":"as a chat title","keep":true,"chat":{"text":"【INTENT】Bench【/INTENT】"}})");
  Backend b;
  if (zb::Status st = b.Start(dir / "data"); !st) {
    fmt::print("no back end: {}\n", st.error().Text());
    return 1;
  }
  fmt::print("load average {}; booted: {} threads, resident {:.0f} MB\n", LoadAverage(), Threads(), ResidentMB());
  qn::domain::AIManagerProviderConfigureReq prov;
  prov.Name = "fake";
  prov.Kind = "openai";
  prov.Endpoint = fmt::format("http://127.0.0.1:{}/v1", p.Port());
  prov.AuthToken = "sk-bench";
  qn::domain::ProviderModel model;
  model.Name = std::string(kModel);
  prov.Models.push_back(model);
  if (auto st = b.CallService("aimanager", "aimanager.provider_configure", prov); !st) {
    fmt::print("provider: {}\n", st.error().Text());
    return 1;
  }
  qn::domain::WorkspaceMountReq mount;
  mount.Path = (dir / "project").string();
  mount.Name = "bench";
  auto mounted = b.CallService("workspace", "workspace.mount", mount);
  if (!mounted) {
    fmt::print("mount: {}\n", mounted.error().Text());
    return 1;
  }
  const std::string project = Field(*mounted, "ActorId");
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the system pool takes the provider
  bool ok = true;
  const Created created = Create(b, project, o);
  ok = created.ok && ok;
  ok = Idle(o, created.actor_ids.size()) && ok;
  if (o.busy > 0 && o.lists > 0) ok = List(b, p, created.actor_ids, o) && ok;
  const double stop_s = b.Stop();
  fmt::print("stop: {} agents loaded: {:.2f} s\n", created.actor_ids.size(), stop_s);
  const bool good_stop = stop_s >= 0 && stop_s <= kStopTargetS;
  fmt::print("stop: {} stop <= {:.0f} s\n", good_stop ? "ok  " : "MISS", kStopTargetS);
  ok = good_stop && ok;
  fmt::print("load average {}\n", LoadAverage());
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}

}  // namespace workspace_scale_bench

int main(int argc, char** argv) {
  // The allocator as the program sets it up, so that resident figures are the program's.
  quillnest::runtime::TuneAllocator();
  return workspace_scale_bench::Main(argc, argv);
}
