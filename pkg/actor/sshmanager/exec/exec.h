// Commands run on saved hosts over cached connections.
//
// One connection per caller and host, shared by that caller's commands and
// kept between them; another caller dials its own. A connection that
// failed before its command started is replaced once and the command run
// on the new one; a connection lost while a command ran is dropped and the
// command is not run again, since it may already have had effects. Idle
// connections (no command running) older than ten minutes are closed by
// the sweep.
//
// Concurrency: `mu_` guards the cache map and its entries' counters; no
// dial, command or close runs under it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/actor/sshmanager/client/ssh_client.h"
#include "pkg/domain/gen/sshmanager_part1.h"
#include "pkg/domain/gen/sshmanager_part3.h"
#include "wendrel/concurrency/clock.h"
#include "zarvo/base/error.h"

namespace quillnest::sshmanager::exec {

inline constexpr std::size_t kCaptureBytes = 262144;  // per stream, at the capture
inline constexpr std::size_t kStdoutLimit = 30000;
inline constexpr std::size_t kStderrLimit = 10000;
inline constexpr std::chrono::milliseconds kDefaultTimeout{30000};
inline constexpr std::chrono::minutes kIdleLimit{10};
inline constexpr std::chrono::seconds kSweepEvery{60};

// Shortens `text` to about `limit` bytes: head and tail around a note of
// the bytes left out, never splitting a UTF-8 character. True when it cut.
std::pair<std::string, bool> TruncateExecOutput(std::string_view text, std::size_t limit);
// "30s", "1m30s", "1.5s": hours, minutes and seconds, leading zero units
// left out.
std::string DurationText(std::chrono::milliseconds d);

using DialFunc = std::function<zarvo::base::Result<std::shared_ptr<client::Client>>(const domain::SshHost&)>;

class ExecCache {
 public:
  ExecCache(DialFunc dial, wendrel::concurrency::Clock& clock) : dial_(std::move(dial)), clock_(clock) {}
  ~ExecCache();

  // Runs `command` on `host` (its secrets filled in) for `caller_key`.
  // Fails only when the first dial fails; every later failure is answered
  // in the response with exit code -1.
  zarvo::base::Result<domain::SshExecResp> Run(const std::string& caller_key, const domain::SshHost& host,
                                               std::string_view command, std::int32_t timeout_ms);

  // Closes the connections with no command running that were last used
  // more than ten minutes ago.
  void Sweep();
  // Closes every connection; the cache is empty afterwards.
  void CloseAll();
  // How many connections are cached (tests and views).
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<client::Client> conn;
    wendrel::concurrency::MonoTime last_used;
    int in_flight = 0;
  };
  // A connection in use; `Release` ends the use.
  struct Lease {
    std::string key;
    std::shared_ptr<client::Client> conn;
  };

  zarvo::base::Result<Lease> Acquire(const std::string& key, const domain::SshHost& host);
  void Release(const Lease& lease);
  // Forgets the entry of `key` when it still holds `conn`, and closes it.
  void Drop(const Lease& lease);

  const DialFunc dial_;
  wendrel::concurrency::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> conns_;  // guarded by mu_; by caller key and host id
};

// Runs a cache's sweep every minute on the clock's timer until stopped.
// The timer holds the sweeper only weakly, so a sweeper destroyed without a
// stop leaves nothing behind that could fire into it.
class IdleSweeper {
 public:
  IdleSweeper(std::shared_ptr<ExecCache> cache, std::shared_ptr<wendrel::concurrency::Clock> clock);
  ~IdleSweeper();
  IdleSweeper(const IdleSweeper&) = delete;
  IdleSweeper& operator=(const IdleSweeper&) = delete;

  void Start();
  // No sweep starts after this returns. Idempotent.
  void Stop();

 private:
  struct State {
    std::shared_ptr<ExecCache> cache;
    std::shared_ptr<wendrel::concurrency::Clock> clock;
    std::mutex mu;
    wendrel::concurrency::Timer timer;  // guarded by mu
    bool stopped = false;               // guarded by mu
  };
  static void Arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace quillnest::sshmanager::exec
