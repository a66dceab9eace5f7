// Long sessions: what memory and time a turn costs as sessions grow, through
// the whole back end (the default actor set: the real workspace, project,
// agent and AI-manager actors) against the loopback fake provider the tests
// use, started with --no-bodies.
//
// Each turn is one message to a coder agent, answered by the model with one
// "project-write" of 1-8 KiB (a file of the agent's own, among ten it
// rewrites in turn), then a short text. Two phases, in one process:
//
//   many    --agents agents (20) answering back to back, --turns turns (3,000)
//           in all: the resident size and the turns completed per window of
//           --window turns (300), then the resident size after --idle
//           seconds (60) with every agent idle and again once every agent
//           is unloaded. Targets: at most 300 MB after the turns; idle and
//           unloaded within 20% of the resident size the same agents had
//           idle before their first turn (what a long session leaves
//           behind once it rests must go back); and the throughput of the
//           last windows within 20% of the first's (the median of three
//           windows each: one window swings with whatever else the machine
//           does).
//   one     --single turns (1,000) on one fresh agent: each turn's time from
//           chat_submit to its "turn.completed" event, less the provider's
//           own time for the turn's requests (from the fake provider's
//           record of when each request arrived and was answered). Then
//           --paired turns (20) of that agent alternated with as many of a
//           second, fresh agent: the long session's turns past 1,000 and
//           the fresh one's turns 1 to 20 (around turn 10) measured in the
//           same seconds, so that a change of the machine's load between
//           the start and the end of the run weighs on both alike. Target:
//           the median overhead of the long session's paired turns at most
//           1.2x the fresh one's. The medians of the first and last 20
//           turns, and of the first and last 100, of the long run are
//           printed beside it.
//
// --context-window 0 runs the load's other shape: a model without a
// context window that reports a handful of prompt tokens, so the history
// never reaches the point where the agent compacts it and each request
// carries the whole of it. A written file's text does not go back to the
// model in later requests, so its turns write files of 64-256 bytes and
// answer with 0.7-1.3 KB of text: each request grows by about 1.7 KB a
// turn (1.7 MB by turn 1,000; the one phase prints the largest body). The
// many phase runs --minutes minutes in place of a turn count. Its targets:
// at most 600 MB after the turns and 400 MB idle --idle seconds after the
// last turn, unloaded at most 1.3x the resident size at start; and the
// median overhead of the long run's last 100 turns at most 1.3x its first
// 100's.
//
// Prints the figures with the machine's load average and exits 1 when a
// target is missed. --phase many|one|both (both). Run it pinned apart from
// other work, e.g. `taskset -c 4-14 bench_long_sessions`.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/converter/renderers.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/agent_lifecycle.h"
#include "pkg/domain/gen/provider.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/logging/setup.h"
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

namespace long_sessions_bench {

namespace fs = std::filesystem;
namespace qn = quillnest;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kModel = "fake-chat-1";
// The model's window in tokens, as a real one has: a long session's history
// outgrows it and is compacted.
constexpr std::int32_t kContextWindow = 128000;
constexpr double kMemoryTargetMB = 300.0;
constexpr double kIdleTolerance = 0.2;
constexpr double kThroughputTolerance = 0.2;
constexpr double kOverheadRatio = 1.2;
constexpr auto kTurnLimit = std::chrono::seconds(120);
// The targets of the shape without a context window.
constexpr double kNoWindowAfterMB = 600.0;
constexpr double kNoWindowIdleMB = 400.0;
constexpr double kNoWindowUnloadedRatio = 1.3;
constexpr double kNoWindowBandRatio = 1.3;

// What the model writes in one turn: the file's size and its closing
// answer's, each drawn evenly between its bounds, in bytes (an answer of 0:
// "Written." alone).
struct TurnShape {
  std::size_t write_min = 1024;
  std::size_t write_max = 8192;
  std::size_t answer_min = 0;
  std::size_t answer_max = 0;
  // Whether the model reports the prompt's tokens as a real service does
  // (a quarter of the body's bytes); else it reports a handful, and the
  // history never reaches the point where the agent compacts it.
  bool count_prompt = true;
};

struct Options {
  int agents = 20;
  int turns = 3000;
  int window = 300;
  int idle_s = 60;
  int single = 1000;
  int paired = 20;
  std::string phase = "both";
  // 0: a model without a context window (the other shape and its targets).
  std::int32_t context_window = kContextWindow;
  // When above 0, the many phase runs this long instead of --turns turns.
  double minutes = 0;
  bool NoWindow() const { return context_window == 0; }
  // The shape without a window (see the top of the file).
  TurnShape Shape() const { return NoWindow() ? TurnShape{64, 256, 700, 1300, false} : TurnShape{}; }
};

double ResidentMB() { return static_cast<double>(qn::runtime::ResidentBytes()) / (1024.0 * 1024.0); }

// What the program's objects take of the heap, apart from what the
// allocator keeps free: tells live data from fragmentation.
double HeapInUseMB() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// The free memory the allocator holds in its heaps, and the process's
// threads: with the heap in use, they tell where the rest of the resident
// size lies (freed blocks kept, thread stacks, or the code's own pages).
double HeapFreeMB() { return static_cast<double>(::mallinfo2().fordblks) / (1024.0 * 1024.0); }

// How many separate free blocks the allocator's heaps hold (malloc_info's
// total "rest" count). Each lies between blocks still in use, and the page
// its header is on cannot go back to the system: many blocks with little
// in use around them are memory lost to fragmentation, not data.
long HeapFreeBlocks() {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* f = ::open_memstream(&text, &size);
  if (f == nullptr) return 0;
  ::malloc_info(0, f);
  std::fclose(f);
  const std::string_view xml(text, size);
  // The totals of all heaps are the last "rest" entry, after every heap's own.
  constexpr std::string_view kRest = "<total type=\"rest\" count=\"";
  const std::size_t at = xml.rfind(kRest);
  const long blocks = at == std::string_view::npos ? 0 : std::atol(text + at + kRest.size());
  std::free(text);
  return blocks;
}

// The resident size split into the pages of files (the program's code and
// libraries, read from disk again when dropped) and the process's own
// memory (heaps and stacks), from /proc/self/smaps_rollup: a busy spell
// runs code the start did not, and those pages stay resident after it.
struct ResidentSplit {
  double files_mb = 0;
  double own_mb = 0;
};
ResidentSplit SplitResident() {
  std::ifstream f("/proc/self/smaps_rollup");
  double rss_kb = 0, anon_kb = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Rss:", 0) == 0) rss_kb = std::atof(line.c_str() + 4);
    if (line.rfind("Anonymous:", 0) == 0) anon_kb = std::atof(line.c_str() + 10);
  }
  return {(rss_kb - anon_kb) / 1024.0, anon_kb / 1024.0};
}

int Threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// The resident size once the allocator has handed back the free memory it
// keeps (malloc_trim): what of the resident size is freed memory rather
// than data. Only printed: the targets are checked on the sizes the
// program really has.
double ResidentTrimmedMB() {
  ::malloc_trim(0);
  return ResidentMB();
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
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
  // When each request arrived and was answered, on the monotonic clock.
  std::vector<std::pair<double, double>> Times() const {
    std::vector<std::pair<double, double>> out;
    const std::string text = Http(port_, "GET", "/__requests", "");
    // Each record's "at" comes before its "done_at"; the bodies are empty.
    for (std::size_t pos = 0;;) {
      const std::size_t at = text.find("\"at\": ", pos);
      if (at == std::string::npos) break;
      const std::size_t done = text.find("\"done_at\": ", at);
      if (done == std::string::npos) break;
      out.emplace_back(std::strtod(text.c_str() + at + 6, nullptr), std::strtod(text.c_str() + done + 11, nullptr));
      pos = done;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The largest request body the provider was sent, in bytes.
  std::size_t LargestBody() const {
    const std::string text = Http(port_, "GET", "/__requests", "");
    std::size_t largest = 0;
    for (std::size_t pos = text.find("\"size\": "); pos != std::string::npos; pos = text.find("\"size\": ", pos + 1)) {
      largest = std::max<std::size_t>(largest, std::strtoull(text.c_str() + pos + 8, nullptr, 10));
    }
    return largest;
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

std::string Quote(std::string_view s) { return *zarvo::transport::MarshalJSON(zs::Any(std::string(s))); }

// The scripts of one turn: the write, then the closing text. Both match only
// a turn's own requests: they offer tools, and carry the turn's mark or the
// write's call id.
// Random lowercase text of `size` bytes in lines of 64.
std::string Text(std::size_t size, std::mt19937& rng) {
  std::string text;
  text.reserve(size);
  std::uniform_int_distribution<int> letter('a', 'z');
  while (text.size() < size) text.push_back(text.size() % 64 == 63 ? '\n' : static_cast<char>(letter(rng)));
  return text;
}

void ScriptTurn(const Provider& p, const std::string& mark, const std::string& path, std::size_t size,
                std::size_t answer, bool count_prompt, std::mt19937& rng) {
  const std::string_view usage = count_prompt ? R"("body")" : R"({"prompt_tokens":10,"completion_tokens":5})";
  const std::string content = Text(size, rng);
  const std::string closing = answer == 0 ? std::string("Written.") : "Written.\n" + Text(answer, rng);
  const std::string match = fmt::format(R"(["\"tools\":",{}])", Quote(mark));
  const std::string call_id = "call_" + mark.substr(1, mark.size() - 2);
  // The usage: as a real service reports it, growing with the request, by
  // which the agent compacts its history; or a handful (see TurnShape).
  p.Script(fmt::format(
      R"({{"match":{},"chat":{{"text":"","usage":{},"tool_calls":[{{"id":{},"name":"project-write","arguments":{{"path":{},"content":{}}}}}]}}}})",
      match, usage, Quote(call_id), Quote(path), Quote(content)));
  // The turn's second request carries the call's result; the message with
  // the mark may be summarised away by a compaction between the two.
  p.Script(fmt::format(R"({{"match":["\"tools\":",{}],"chat":{{"text":{},"usage":{}}}}})", Quote(Quote(call_id)),
                       Quote(closing), usage));
}

// --- the back end -----------------------------------------------------------

std::vector<wendrel::message::Headers> AsAdmin() {
  return {{{"wendrel.caller_role", "admin"}, {"wendrel.caller_subject", "admin"}}};
}

class Backend {
 public:
  zb::Status Start(const fs::path& dir) {
    qn::config::Update([&](qn::config::Config& c) { c.DataDir = dir.string(); });
    qn::converter::RegisterRenderers();
    qn::runtime::SoftMemoryLimit::Options memory;
    memory.limit_bytes = qn::config::MemoryLimit();
    limit_ = qn::runtime::SoftMemoryLimit::Start(std::move(memory));
    // The program's logging: its ring and store keep what is logged at
    // "info" and above, so what a turn logs costs what it costs there.
    qn::logging::BackendLoggingOptions options;
    options.data_dir = dir.string();
    auto logs = qn::logging::OpenBackendLogging(options);
    if (!logs) return zb::Fail(logs.error());
    logs_ = std::move(*logs);
    qn::runtime::Config c;
    c.NoGateway = true;
    c.LogRing = logs_.ring;
    c.LogStore = logs_.store;
    c.ConsoleLogSource = logs_.console;
    c.LogStreamer = logs_.streamer;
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
  void Stop() {
    cancel_();
    if (handle_) (void)handle_->Done().WaitFor(std::chrono::seconds(30));
    if (logs_.store) (void)qn::logging::CloseBackendLogging(logs_);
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
  qn::logging::BackendLogging logs_;
  std::shared_ptr<qn::runtime::SoftMemoryLimit> limit_;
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
        // The bus carries each event as its JSON bytes.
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

struct AgentRun {
  int index = 0;
  std::string actor_id;
  wa::RefPtr ref;
  std::unique_ptr<TurnEnds> ends;
  std::mt19937 rng;
  int turn = 0;
};

zb::Result<AgentRun> CreateAgent(Backend& b, const std::string& project, int index) {
  qn::domain::WorkspaceCreateAgentReq req;
  req.ProjectID = project;
  req.AgentKind = "coder";
  req.DisplayName = fmt::format("Agent {}", index);
  auto made = b.CallService("workspace", "workspace.create_agent", req);
  if (!made) return zb::Fail(made.error());
  AgentRun a;
  a.index = index;
  a.actor_id = Field(*made, "ActorId");
  a.ref = b.Agent(a.actor_id);
  if (!a.ref) return zb::Fail(zb::Errorf("no agent in {}", *made));
  a.ends = std::make_unique<TurnEnds>(b, a.actor_id);
  a.rng.seed(static_cast<unsigned>(index + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the subscription reaches the bus
  return a;
}

// Runs the agent's next turn; its ending kind ("" when none came in time).
std::string RunTurn(Backend& b, const Provider& p, const TurnShape& shape, AgentRun& a) {
  ++a.turn;
  const std::string mark = fmt::format("[a{}-t{}]", a.index, a.turn);
  std::uniform_int_distribution<std::size_t> size(shape.write_min, shape.write_max);
  std::uniform_int_distribution<std::size_t> answer(shape.answer_min, shape.answer_max);
  const std::size_t write = size(a.rng);
  ScriptTurn(p, mark, fmt::format("agent-{}/file-{}.txt", a.index, a.turn % 10), write, answer(a.rng),
             shape.count_prompt, a.rng);
  qn::domain::AgentChatSubmitReq req;
  req.Text = fmt::format("Please write the next file {}.", mark);
  auto sent = b.Call(a.ref, "chat_submit", req);
  if (!sent) return "submit failed: " + sent.error().Text();
  return a.ends->Next();
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Many(Backend& b, const Provider& p, const std::string& project, const Options& o) {
  std::vector<AgentRun> agents;
  for (int i = 0; i < o.agents; ++i) {
    auto a = CreateAgent(b, project, i);
    if (!a) {
      fmt::print("many: agent {}: {}\n", i, a.error().Text());
      return false;
    }
    agents.push_back(std::move(*a));
  }
  // The agents at rest before their first turn: the figure the idle ones
  // must come back to. The start-up's own work (loading the agents, the
  // first topology rebuilds) settles first, as it would in the program.
  std::this_thread::sleep_for(std::chrono::seconds(std::min(o.idle_s, 10)));
  const double start_mb = ResidentMB();
  const double start_heap = HeapInUseMB();
  const ResidentSplit start_split = SplitResident();
  fmt::print("many: {} agents created, resident {:.0f} MB, heap in use {:.0f} MB, {} free blocks\n", o.agents, start_mb,
             start_heap, HeapFreeBlocks());
  std::mutex mu;
  int started = 0, done = 0, failed = 0;
  std::vector<double> window_rate;
  std::vector<double> window_mb;
  auto window_begin = Clock::now();
  const auto stop_at =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60.0));
  std::vector<std::thread> workers;
  for (AgentRun& a : agents) {
    workers.emplace_back([&] {
      for (;;) {
        {
          std::lock_guard lk(mu);
          if (o.minutes > 0 ? Clock::now() >= stop_at : started >= o.turns) return;
          ++started;
        }
        const std::string end = RunTurn(b, p, o.Shape(), a);
        std::lock_guard lk(mu);
        ++done;
        if (end != "turn.completed") {
          if (++failed <= 5) fmt::print("many: agent {} turn {}: {}\n", a.index, a.turn, end.empty() ? "no end" : end);
        }
        if (done % o.window == 0) {
          const auto now = Clock::now();
          const double s = std::chrono::duration<double>(now - window_begin).count();
          window_begin = now;
          window_rate.push_back(o.window * 30.0 / s);
          window_mb.push_back(ResidentMB());
          fmt::print("many: {:5} turns  {:6.1f} turns/30s  resident {:7.1f} MB  heap in use {:7.1f} MB\n", done,
                     window_rate.back(), window_mb.back(), HeapInUseMB());
          std::fflush(stdout);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  const double after_mb = ResidentMB();
  const double after_heap = HeapInUseMB();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_s));
  const double idle_mb = ResidentMB();
  const double idle_heap = HeapInUseMB();
  fmt::print("many: idle: {:.0f} MB free in the allocator's heaps in {} blocks, {} threads\n", HeapFreeMB(),
             HeapFreeBlocks(), Threads());
  for (AgentRun& a : agents) {
    qn::domain::AgentUnloadReq req;
    req.AgentID = a.actor_id;
    a.ends.reset();
    if (auto st = b.CallService("workspace", "workspace.agent_unload", req); !st) {
      fmt::print("many: unload {}: {}\n", a.index, st.error().Text());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_s));
  const double unloaded_mb = ResidentMB();
  const double unloaded_heap = HeapInUseMB();
  const ResidentSplit unloaded_split = SplitResident();
  // The median of the first and of the last few windows.
  constexpr std::size_t kEdgeWindows = 3;
  const std::size_t edge = std::min(kEdgeWindows, window_rate.size());
  const double first = edge == 0 ? 0 : Median(std::vector<double>(window_rate.begin(), window_rate.begin() + edge));
  const double last = edge == 0 ? 0 : Median(std::vector<double>(window_rate.end() - edge, window_rate.end()));
  fmt::print(
      "many: {} turns ({} failed); resident {:.0f} MB at start, {:.0f} MB after, {:.0f} MB idle {} s, "
      "{:.0f} MB unloaded\n",
      done, failed, start_mb, after_mb, idle_mb, o.idle_s, unloaded_mb);
  fmt::print("many: heap in use {:.0f} MB at start, {:.0f} MB after, {:.0f} MB idle, {:.0f} MB unloaded\n", start_heap,
             after_heap, idle_heap, unloaded_heap);
  fmt::print("many: unloaded: {:.0f} MB free in the allocator's heaps in {} blocks, {} threads\n", HeapFreeMB(),
             HeapFreeBlocks(), Threads());
  fmt::print("many: resident in files (code) {:.0f} MB at start, {:.0f} MB unloaded; own memory {:.0f} MB, {:.0f} MB\n",
             start_split.files_mb, unloaded_split.files_mb, start_split.own_mb, unloaded_split.own_mb);
  fmt::print("many: resident {:.0f} MB unloaded once the allocator returned its free memory\n", ResidentTrimmedMB());
  fmt::print("many: throughput first windows {:.1f}, last {:.1f} turns/30s ({:.2f}x; medians of {} windows)\n", first,
             last, first > 0 ? last / first : 0, edge);
  bool ok = failed == 0;
  auto check = [&](bool good, std::string_view what) {
    fmt::print("many: {} {}\n", good ? "ok  " : "MISS", what);
    ok = ok && good;
  };
  if (o.NoWindow()) {
    check(after_mb <= kNoWindowAfterMB, fmt::format("resident after the turns <= {:.0f} MB", kNoWindowAfterMB));
    check(idle_mb <= kNoWindowIdleMB, fmt::format("resident idle after the turns <= {:.0f} MB", kNoWindowIdleMB));
    check(unloaded_mb <= start_mb * kNoWindowUnloadedRatio,
          fmt::format("unloaded within {:.1f}x the idle figure at start", kNoWindowUnloadedRatio));
    fmt::print("many: unloaded {:.2f}x the idle figure at start\n", start_mb > 0 ? unloaded_mb / start_mb : 0);
    return ok;
  }
  check(after_mb <= kMemoryTargetMB, fmt::format("resident after the turns <= {:.0f} MB", kMemoryTargetMB));
  check(idle_mb <= start_mb * (1 + kIdleTolerance), "idle within 20% of the idle figure at start");
  check(unloaded_mb <= start_mb * (1 + kIdleTolerance), "unloaded within 20% of the idle figure at start");
  check(first > 0 && last >= first * (1 - kThroughputTolerance), "last windows' throughput within 20% of the first's");
  return ok;
}

bool One(Backend& b, const Provider& p, const std::string& project, const Options& o) {
  auto made = CreateAgent(b, project, 1000);
  if (!made) {
    fmt::print("one: {}\n", made.error().Text());
    return false;
  }
  AgentRun a = std::move(*made);
  struct Turn {
    double begin = 0, end = 0;  // monotonic seconds
    bool fresh = false;         // a turn of the fresh agent of the paired turns
  };
  std::vector<Turn> turns;  // in the order they ran
  auto mono = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  int failed = 0;
  auto run = [&](AgentRun& agent, bool fresh) {
    Turn t;
    t.fresh = fresh;
    t.begin = mono();
    const std::string end = RunTurn(b, p, o.Shape(), agent);
    t.end = mono();
    turns.push_back(t);
    if (end != "turn.completed" && ++failed <= 5) {
      fmt::print("one: agent {} turn {}: {}\n", agent.index, agent.turn, end.empty() ? "no end" : end);
    }
    return t;
  };
  for (int i = 0; i < o.single; ++i) {
    const Turn t = run(a, false);
    if ((i + 1) % 100 == 0) {
      fmt::print("one: {:5} turns  last {:.1f} ms  resident {:.1f} MB  heap in use {:.1f} MB\n", i + 1,
                 (t.end - t.begin) * 1e3, ResidentMB(), HeapInUseMB());
      std::fflush(stdout);
    }
  }
  fmt::print("one: the largest request body yet (any phase's): {:.2f} MB\n",
             static_cast<double>(p.LargestBody()) / (1024.0 * 1024.0));
  auto second = CreateAgent(b, project, 1001);
  if (!second) {
    fmt::print("one: {}\n", second.error().Text());
    return false;
  }
  for (int i = 0; i < o.paired; ++i) {
    (void)run(a, false);
    (void)run(*second, true);
  }
  // The provider's time per turn: its requests that arrived within the turn.
  const std::vector<std::pair<double, double>> times = p.Times();
  std::vector<double> overhead;
  std::size_t k = 0;
  for (const Turn& t : turns) {
    double provider = 0;
    while (k < times.size() && times[k].first < t.begin) ++k;
    for (std::size_t j = k; j < times.size() && times[j].first <= t.end; ++j) {
      provider += std::min(times[j].second, t.end) - times[j].first;
    }
    overhead.push_back((t.end - t.begin - provider) * 1e3);
  }
  constexpr std::size_t kEdgeTurns = 20;
  const std::size_t single = std::min<std::size_t>(static_cast<std::size_t>(o.single), overhead.size());
  const std::size_t edge = std::min(kEdgeTurns, single);
  const double early = Median(std::vector<double>(overhead.begin(), overhead.begin() + edge));
  const double late = Median(std::vector<double>(overhead.begin() + single - edge, overhead.begin() + single));
  // The medians of the first and the last hundred turns of the long run:
  // what a turn costs early against late, through the real actors.
  constexpr std::size_t kBandTurns = 100;
  const std::size_t band = std::min(kBandTurns, single);
  const double first_band = Median(std::vector<double>(overhead.begin(), overhead.begin() + band));
  const double last_band = Median(std::vector<double>(overhead.begin() + single - band, overhead.begin() + single));
  fmt::print("one: overhead p50 of turns 1-{}: {:.1f} ms; of turns {}-{}: {:.1f} ms ({:.2f}x)\n", band, first_band,
             single - band + 1, single, last_band, first_band > 0 ? last_band / first_band : 0);
  std::vector<double> long_paired, fresh_paired;
  for (std::size_t i = single; i < turns.size(); ++i)
    (turns[i].fresh ? fresh_paired : long_paired).push_back(overhead[i]);
  const double long_turn = Median(long_paired);
  const double fresh_turn = Median(fresh_paired);
  fmt::print(
      "one: {} turns ({} failed); overhead, median of {} turns: {:.1f} ms at the start, {:.1f} ms at the end "
      "({:.2f}x); resident {:.0f} MB\n",
      single, failed, edge, early, late, early > 0 ? late / early : 0, ResidentMB());
  // Where the overhead grows: the medians of 20 turns ending at a few
  // points of the long run.
  std::string by_point;
  const std::set<std::size_t> points{std::size_t{20}, std::size_t{100}, std::size_t{200}, std::size_t{500}, single};
  for (const std::size_t end : points) {
    if (end < edge || end > single) continue;
    by_point += fmt::format("{}turns {}-{} {:.1f} ms", by_point.empty() ? "" : ", ", end - edge + 1, end,
                            Median(std::vector<double>(overhead.begin() + end - edge, overhead.begin() + end)));
  }
  fmt::print("one: overhead by point of the run: {}\n", by_point);
  fmt::print(
      "one: paired turns: overhead {:.1f} ms past turn {} against {:.1f} ms on turns 1-{} of a fresh agent "
      "({:.2f}x)\n",
      long_turn, single, fresh_turn, fresh_paired.size(), fresh_turn > 0 ? long_turn / fresh_turn : 0);
  fmt::print("one: resident {:.0f} MB once the allocator returned its free memory\n", ResidentTrimmedMB());
  if (o.NoWindow()) {
    const bool flat = failed == 0 && first_band > 0 && last_band <= first_band * kNoWindowBandRatio;
    fmt::print("one: {} the last {} turns' overhead <= {:.1f}x the first {}'s\n", flat ? "ok  " : "MISS", band,
               kNoWindowBandRatio, band);
    return flat;
  }
  const bool good = failed == 0 && fresh_turn > 0 && long_turn <= fresh_turn * kOverheadRatio;
  fmt::print("one: {} turn {}'s overhead <= {:.1f}x turn 10's\n", good ? "ok  " : "MISS", single, kOverheadRatio);
  return good;
}

int Main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--agents")
      o.agents = std::stoi(v);
    else if (k == "--turns")
      o.turns = std::stoi(v);
    else if (k == "--window")
      o.window = std::stoi(v);
    else if (k == "--idle")
      o.idle_s = std::stoi(v);
    else if (k == "--single")
      o.single = std::stoi(v);
    else if (k == "--paired")
      o.paired = std::stoi(v);
    else if (k == "--phase")
      o.phase = v;
    else if (k == "--context-window")
      o.context_window = std::stoi(v);
    else if (k == "--minutes")
      o.minutes = std::stod(v);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("qn-long-sessions-{}", ::getpid());
  // The project lies beside the data folder, not inside it: no agent may
  // write into the data folder, so its writes would all be refused.
  fs::create_directories(dir / "project");
  fs::create_directories(dir / "data");
  Provider p;
  if (p.Port() == 0) {
    fmt::print("no fake provider\n");
    return 1;
  }
  // The requests every long session makes again and again: titles and,
  // once the history fills the model's window, the token probe before a
  // compaction (the one request asking for a single token) and the
  // compaction summaries. Unanswered, the probe's failure cooled the
  // provider down and every agent's next turns failed.
  p.Script(R"({"match":"\"max_tokens\":1,","keep":true,"chat":{"text":"","usage":"body"}})");
  p.Script(R"({"match":"as a chat title","keep":true,"chat":{"text":"【INTENT】Bench【/INTENT】"}})");
  p.Script(
      R"({"match":"Summarise the conversation segment","keep":true,"chat":{"text":"<summary>Files written.</summary>"}})");
  p.Script(
      R"({"match":"Synthesise the summary segments","keep":true,"chat":{"text":"<summary>Files written.</summary>"}})");
  Backend b;
  if (zb::Status st = b.Start(dir / "data"); !st) {
    fmt::print("no back end: {}\n", st.error().Text());
    return 1;
  }
  fmt::print("load average {}; resident {:.0f} MB booted; context window {}\n", LoadAverage(), ResidentMB(),
             o.NoWindow() ? std::string("none") : std::to_string(o.context_window));
  qn::domain::AIManagerProviderConfigureReq prov;
  prov.Name = "fake";
  prov.Kind = "openai";
  prov.Endpoint = fmt::format("http://127.0.0.1:{}/v1", p.Port());
  prov.AuthToken = "sk-bench";
  qn::domain::ProviderModel model;
  model.Name = std::string(kModel);
  model.MaxContextLength = o.context_window;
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
  if (o.phase == "many" || o.phase == "both") ok = Many(b, p, project, o) && ok;
  if (o.phase == "one" || o.phase == "both") ok = One(b, p, project, o) && ok;
  fmt::print("load average {}\n", LoadAverage());
  std::fflush(stdout);
  b.Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}

}  // namespace long_sessions_bench

int main(int argc, char** argv) {
  // The allocator as the program sets it up, so that resident figures are the program's.
  quillnest::runtime::TuneAllocator();
  return long_sessions_bench::Main(argc, argv);
}
