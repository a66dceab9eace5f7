// Live shells and downloads through the SSH manager's calls, each beside
// OpenSSH's own client on the same loopback sshd.
//
// Keystroke echo: one character typed through sshmanager.shell_input until
// its echo comes back on sshmanager.shell_stream, against one character
// written to `ssh -tt` until its echo is read back; each reports "p50_ms"
// and "p99_ms" (target: shell_input and shell_stream p99 at most 15 ms).
// Download: a 50 MiB file through sshmanager.file_download (the call's
// answer carries it as base64) against `sftp` getting the same file; each
// reports "seconds" (target: at most 1.5 times the sftp figure, in the
// same run).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/actor/sshmanager/api.h"
#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/actor/sshmanager/sshmanager.h"
#include "pkg/actor/sshmanager/testing/sshd.h"
#include "pkg/persist/testing/test_support.h"
#include "wendrel/app/testing/test_actors.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/message/frame.h"
#include "zarvo/transport/json.h"

extern char** environ;

namespace {

namespace sm = quillnest::sshmanager;
namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace domain = quillnest::domain;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDownloadBytes = 50u << 20;

sm::testing::Sshd& Server() {
  static sm::testing::Sshd* server = [] {
    auto s = sm::testing::Sshd::Start(true);
    if (!s) {
      fmt::print(stderr, "sshd: {}\n", s.error().Text());
      std::exit(1);
    }
    ::setenv(std::string(sm::client::kKnownHostsEnv).c_str(), (*s)->known_hosts_path().c_str(), 1);
    return s->release();
  }();
  return *server;
}

template <class T>
T As(const zs::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  const std::string json = v.Get<zs::Bytes>() ? v.Get<zs::Bytes>()->str() : *zarvo::transport::MarshalJSON(v);
  T out{};
  (void)zarvo::transport::UnmarshalJSON(json, out);
  return out;
}

// The SSH manager in a container of its own, with one saved host and one
// session on the loopback sshd.
class Manager {
 public:
  Manager() {
    sm::Options o;
    o.store = quillnest::persist::PersistConfig{.Backend = "fs", .DataDir = dir_.path(), .Prefix = "sshmanager"};
    o.key_file = dir_.path() + "/sshmanager.key";
    auto root = wendrel::app::WithRootActor([o] {
      auto r = std::make_shared<wt::ScriptedActor>("root", std::make_shared<wt::Journal>());
      r->on_init = [o](const wa::ContextPtr& ctx) -> zb::Status {
        wa::Props props([o] { return std::make_shared<sm::Actor>(o); });
        if (auto made = ctx->Spawn(props, "sshmanager"); !made) return zb::Fail(made.error());
        return {};
      };
      return r;
    });
    booted_ = std::make_unique<wt::Booted>(std::vector<wendrel::app::Option>{root});
    manager_ = booted_->app->LookupService(sm::kServiceName);
    const domain::SshHost h = Server().Host();
    auto made = Call<domain::SshHostCreateResp>(sm::kCallHostCreate, domain::SshHostCreateReq{.Name = "bench",
                                                                                              .Host = h.Host,
                                                                                              .Port = h.Port,
                                                                                              .User = h.User,
                                                                                              .AuthMethod = "key",
                                                                                              .AgentInvisible = false,
                                                                                              .Group = "",
                                                                                              .Password = "",
                                                                                              .KeyPath = "",
                                                                                              .KeyData = h.KeyData});
    auto opened = Call<domain::SshShellOpenResp>(
        sm::kCallShellOpen, domain::SshShellOpenReq{.HostID = made.Host.ID, .InitialCols = 0, .InitialRows = 0});
    session_ = opened.SessionID;
  }

  const std::string& session() const { return session_; }

  wa::CallPtr Invoke(std::string_view call_id, const zs::Any& payload) {
    wendrel::message::Headers headers{{std::string(wendrel::message::kHeaderCallerRole), "admin"},
                                      {std::string(wendrel::message::kHeaderCallerSubject), "bench"}};
    return booted_->app->InvokeAsCaller(nullptr, manager_, call_id, payload, {headers});
  }
  template <class T>
  T Call(std::string_view call_id, const zs::Any& payload) {
    zb::Result<zs::Any> v = Invoke(call_id, payload)->Final(wendrel::concurrency::Background());
    if (!v) {
      fmt::print(stderr, "{}: {}\n", call_id, v.error().Text());
      std::exit(1);
    }
    return As<T>(*v);
  }

 private:
  quillnest::persist::testing::TempDir dir_;
  std::unique_ptr<wt::Booted> booted_;
  wa::RefPtr manager_;
  std::string session_;
};

Manager& TheManager() {
  static Manager* m = new Manager();
  return *m;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void Report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
}

// Characters that echo as themselves and do nothing at a bash prompt.
char KeyFor(std::size_t i) { return static_cast<char>('a' + i % 26); }

void BM_KeystrokeEchoShellInput(benchmark::State& state) {
  Manager& m = TheManager();
  wa::CallPtr stream = m.Invoke(sm::kCallShellStream, domain::SshShellStreamReq{m.session()});
  auto [ctx, cancel] = wendrel::concurrency::WithTimeout(wendrel::concurrency::Background(), std::chrono::minutes(5));
  // Past the replay and the prompt.
  (void)m.Call<domain::SshShellRunResp>(sm::kCallShellRun, domain::SshShellRunReq{m.session(), "true", 0});
  std::vector<double> ms;
  std::size_t i = 0;
  std::string seen;
  for (auto _ : state) {
    const char key = KeyFor(i++);
    const auto t0 = Clock::now();
    (void)m.Call<domain::SshShellInputResp>(sm::kCallShellInput,
                                            domain::SshShellInputReq{m.session(), std::string(1, key)});
    for (;;) {
      zb::Result<zs::Any> next = stream->Next(ctx);
      if (!next) {
        state.SkipWithError("the stream ended");
        return;
      }
      seen = As<domain::SshShellStreamChunk>(*next).Data.str();
      if (seen.find(key) != std::string::npos) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The typed line goes away unrun.
  (void)m.Call<domain::SshShellInputResp>(sm::kCallShellInput, domain::SshShellInputReq{m.session(), "\x15"});
  cancel();
  Report(state, ms);
}
BENCHMARK(BM_KeystrokeEchoShellInput)->Unit(benchmark::kMillisecond)->Iterations(500);

std::string SshBase(const sm::testing::Sshd& sshd) {
  const domain::SshHost h = sshd.Host();
  return fmt::format(
      "-o BatchMode=yes -o UserKnownHostsFile={} -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -i {} "
      "-P {}",
      sshd.known_hosts_path(), sshd.client_key_path(), h.Port);
}

// OpenSSH's client on a pseudo-terminal of the remote side: a character
// written to its input comes back as the remote terminal's echo.
void BM_KeystrokeEchoOpenSsh(benchmark::State& state) {
  sm::testing::Sshd& sshd = Server();
  const domain::SshHost h = sshd.Host();
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const std::string port = std::to_string(h.Port), target = h.User + "@127.0.0.1";
  const std::string known = "UserKnownHostsFile=" + sshd.known_hosts_path(), key = sshd.client_key_path();
  std::vector<std::string> args{"ssh", "-tt",
                                "-o",  "BatchMode=yes",
                                "-o",  known,
                                "-o",  "GlobalKnownHostsFile=/dev/null",
                                "-o",  "StrictHostKeyChecking=yes",
                                "-i",  key,
                                "-p",  port,
                                target};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ssh", &fa, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("ssh did not start");
    return;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  auto read_until = [&](std::string_view want, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    char buf[4096];
    while (got.find(want) == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got.find(want) != std::string::npos;
  };
  const std::string ready = "echo rea$((0))dy\n";
  (void)!::write(in[1], ready.data(), ready.size());
  if (!read_until("rea0dy", std::chrono::seconds(20))) {
    state.SkipWithError("no prompt from ssh -tt");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const char k = KeyFor(i++);
    const auto t0 = Clock::now();
    (void)!::write(in[1], &k, 1);
    if (!read_until(std::string_view(&k, 1), std::chrono::seconds(5))) {
      state.SkipWithError("no echo");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::close(in[1]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  Report(state, ms);
}
BENCHMARK(BM_KeystrokeEchoOpenSsh)->Unit(benchmark::kMillisecond)->Iterations(500);

const std::string& BigFile() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / fmt::format("qn-ssh-bench-{}.bin", ::getpid())).string();
    std::ofstream f(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 24);
    for (std::size_t i = 0; i < kDownloadBytes / block.size(); ++i)
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::atexit([] {
      std::filesystem::remove(
          fmt::format("{}/qn-ssh-bench-{}.bin", std::filesystem::temp_directory_path().string(), ::getpid()));
    });
    return p;
  }();
  return path;
}

void BM_Download50MiBFileDownload(benchmark::State& state) {
  Manager& m = TheManager();
  const std::string& path = BigFile();
  for (auto _ : state) {
    auto r = m.Call<domain::SshFileDownloadResp>(sm::kCallFileDownload, domain::SshFileDownloadReq{m.session(), path});
    if (r.Size != static_cast<std::int64_t>(kDownloadBytes)) state.SkipWithError("a short download");
  }
}
BENCHMARK(BM_Download50MiBFileDownload)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_Download50MiBSftpGet(benchmark::State& state) {
  sm::testing::Sshd& sshd = Server();
  const domain::SshHost h = sshd.Host();
  const std::string& path = BigFile();
  const std::string local = path + ".got";
  const std::string cmd = fmt::format("sftp -q {} -b - {}@127.0.0.1 >/dev/null <<'EOF'\nget {} {}\nEOF", SshBase(sshd),
                                      h.User, path, local);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sftp failed");
  }
  std::filesystem::remove(local);
}
BENCHMARK(BM_Download50MiBSftpGet)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
