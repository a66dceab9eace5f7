// Command execution over cached SSH connections, and output shortening.
#include "pkg/actor/sshmanager/exec/exec.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace quillnest::sshmanager::exec {

namespace zb = zarvo::base;

namespace {

constexpr std::string_view kErrConnect = "ssh exec: connect: {}";
// The texts passed through fmt::runtime are not checked at compile time; a placeholder without a
// matching argument would throw when the message is built.
constexpr std::string_view kNoteTruncated = "\n... [{} bytes truncated] ...\n";
constexpr std::string_view kNoteTimedOut = "ssh exec: timed out after {}";
constexpr std::string_view kErrReconnectFailed = "ssh exec: connection lost ({}) and reconnect failed: {}";
constexpr std::string_view kErrRunFailed = "ssh exec: {}";
constexpr std::string_view kErrLostWhileRunning = "ssh exec: connection lost while the command ran ({}); not re-run";

// UTF-8 continuation bytes have the form 10xxxxxx. For C3 A9, masking A9 gives 80, a continuation,
// while C3 gives C0, the start of a character.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Serves failures after the first dial, where Run returns a value and not an error, so callers
// have to look at ExitCode as well as the Result.
domain::SshExecResp Failed(std::string stderr_text, std::int32_t duration_ms) {
  domain::SshExecResp r;
  r.Stderr = std::move(stderr_text);
  r.ExitCode = -1;
  r.DurationMs = duration_ms;
  return r;
}

}  // namespace

// Both cuts move outwards from the kept text, so a character lying across a cut is dropped whole.
// "0123456789" with limit 6 has half 3: the head ends at 2, the tail starts at 7, and "01", a note
// of 5 bytes and "789" remain.
std::pair<std::string, bool> TruncateExecOutput(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  const std::size_t half = limit / 2;
  // The test for zero keeps the unsigned subtraction from wrapping. With a limit of 0 or 1 half is
  // 0, and the note is all that remains of a longer text.
  std::size_t head_end = half > 0 ? half - 1 : 0;
  while (head_end > 0 && IsContinuation(text[head_end])) --head_end;
  std::size_t tail_start = text.size() - half;
  while (tail_start < text.size() && IsContinuation(text[tail_start])) ++tail_start;
  std::string out(text.substr(0, head_end));
  // The count includes bytes given up at character boundaries. The note itself is not charged to
  // the limit, so a slightly long text can come out longer than it went in.
  out += fmt::format(fmt::runtime(kNoteTruncated), tail_start - head_end);
  out += text.substr(tail_start);
  return {std::move(out), true};
}

std::string DurationText(std::chrono::milliseconds d) {
  std::int64_t ms = d.count();
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms == 0) return "0s";
  // Hours are not wrapped into days: 90,061,500 ms gives 25 h, 1 m, 1 s and 500 ms, printed as
  // "25h1m1.5s".
  const std::int64_t h = ms / 3600000;
  const std::int64_t m = (ms / 60000) % 60;
  const std::int64_t s = (ms / 1000) % 60;
  const std::int64_t frac = ms % 1000;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes appear whenever hours do, even at zero, so 3,600,000 ms reads "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += fmt::format("{}", s);
  if (frac > 0) {
    // Padding to three digits keeps the place value: 50 ms becomes "050", then "05", and prints as
    // "0.05s". The trimming loop ends because a non-zero fraction has a non-zero digit.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

ExecCache::~ExecCache() { CloseAll(); }

zb::Result<ExecCache::Lease> ExecCache::Acquire(const std::string& key, const domain::SshHost& host) {
  {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(key); it != conns_.end()) {
      // Counted under the same lock as the lookup, so a sweep cannot close the connection between
      // finding it and using it.
      ++it->second.in_flight;
      it->second.last_used = clock_.MonotonicNow();
      return Lease{key, it->second.conn};
    }
  }
  // Dialled without the lock, so other hosts and callers are not held up. Two commands with the
  // same key may therefore both dial; the insertion below settles which connection is kept.
  zb::Result<std::shared_ptr<client::Client>> dialled = dial_(host);
  if (!dialled) return zb::Fail(dialled.error());
  std::shared_ptr<client::Client> spare;
  Lease lease{key, nullptr};
  {
    std::lock_guard lk(mu_);
    // If the key is already there, try_emplace leaves its entry alone and this lease joins that
    // connection. The count starts at 0 because the increment below covers both cases.
    auto [it, inserted] = conns_.try_emplace(key, Entry{*dialled, clock_.MonotonicNow(), 0});
    if (!inserted) spare = *dialled;  // another command of this caller dialled first
    ++it->second.in_flight;
    it->second.last_used = clock_.MonotonicNow();
    lease.conn = it->second.conn;
  }
  if (spare) spare->Close();
  return lease;
}

void ExecCache::Release(const Lease& lease) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(lease.key);
  // The entry may have been dropped, or replaced by a new connection, while the command ran.
  // Comparing the connection keeps this release from lowering the count of a different one.
  if (it == conns_.end() || it->second.conn != lease.conn) return;
  --it->second.in_flight;
  it->second.last_used = clock_.MonotonicNow();
}

void ExecCache::Drop(const Lease& lease) {
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(lease.key);
    // Another command may already have replaced the failed connection; the replacement must stay
    // cached.
    if (it != conns_.end() && it->second.conn == lease.conn) conns_.erase(it);
  }
  lease.conn->Close();
}

zb::Result<domain::SshExecResp> ExecCache::Run(const std::string& caller_key, const domain::SshHost& host,
                                               std::string_view command, std::int32_t timeout_ms) {
  const auto start = clock_.MonotonicNow();
  auto elapsed = [&] {
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.MonotonicNow() - start).count());
  };
  // The key cannot be forged across callers: host ids hold no NUL.
  const std::string key = caller_key + '\0' + host.ID;
  zb::Result<Lease> lease = Acquire(key, host);
  if (!lease) return zb::Fail(zb::Wrapf(lease.error(), kErrConnect, lease.error().Text()));
  // Anything under one second, zero and negative values included, selects the 30-second default:
  // 999 runs with 30 s, 1000 with 1 s.
  const std::chrono::milliseconds timeout = timeout_ms < 1000 ? kDefaultTimeout : std::chrono::milliseconds(timeout_ms);

  auto outcome = lease->conn->Exec(command, timeout, kCaptureBytes);
  Release(*lease);
  // The started flag decides between giving up and trying again. Testing it first keeps a command
  // that may have had effects away from the retry below.
  if (!outcome && outcome.error().started) {
    Drop(*lease);
    return Failed(fmt::format(fmt::runtime(kErrLostWhileRunning), outcome.error().text), elapsed());
  }
  if (!outcome) {
    // The command never started: a fresh connection may run it once.
    const std::string first = outcome.error().text;
    Drop(*lease);
    zb::Result<Lease> again = Acquire(key, host);
    if (!again) return Failed(fmt::format(fmt::runtime(kErrReconnectFailed), first, again.error().Text()), elapsed());
    // The second and last attempt: if it fails too, its connection is dropped and the failure is
    // reported, whether or not the command started.
    outcome = again->conn->Exec(command, timeout, kCaptureBytes);
    Release(*again);
    if (!outcome) {
      Drop(*again);
      const std::string text = outcome.error().started
                                   ? fmt::format(fmt::runtime(kErrLostWhileRunning), outcome.error().text)
                                   : fmt::format(fmt::runtime(kErrRunFailed), outcome.error().text);
      return Failed(text, elapsed());
    }
  }
  domain::SshExecResp resp;
  auto [out, out_cut] = TruncateExecOutput(outcome->stdout_text, kStdoutLimit);
  auto [err, err_cut] = TruncateExecOutput(outcome->stderr_text, kStderrLimit);
  resp.Stdout = std::move(out);
  resp.Stderr = std::move(err);
  resp.Truncated = out_cut || err_cut;
  // Added after shortening, so the note is never cut away. A separating newline is put in only
  // when the command wrote to stderr.
  if (outcome->timed_out) {
    if (!resp.Stderr.empty()) resp.Stderr += '\n';
    resp.Stderr += fmt::format(fmt::runtime(kNoteTimedOut), DurationText(timeout));
  }
  resp.ExitCode = outcome->exit_code;
  // Measured from entry, so dialling and a reconnect count towards the duration, though not
  // towards the command's timeout.
  resp.DurationMs = elapsed();
  return resp;
}

void ExecCache::Sweep() {
  const auto now = clock_.MonotonicNow();
  std::vector<std::shared_ptr<client::Client>> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      // Strictly greater: a connection idle for exactly kIdleLimit survives until a later sweep.
      if (it->second.in_flight == 0 && now - it->second.last_used > kIdleLimit) {
        idle.push_back(std::move(it->second.conn));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& c : idle) c->Close();
}

void ExecCache::CloseAll() {
  // Swapping empties the cache under the lock and leaves the closing for after it. A command still
  // running finds no entry on release and changes nothing.
  std::map<std::string, Entry> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(conns_);
  }
  for (auto& [key, e] : taken) e.conn->Close();
}

std::size_t ExecCache::Size() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

IdleSweeper::IdleSweeper(std::shared_ptr<ExecCache> cache, std::shared_ptr<wendrel::concurrency::Clock> clock)
    : state_(std::make_shared<State>()) {
  state_->cache = std::move(cache);
  state_->clock = std::move(clock);
}

IdleSweeper::~IdleSweeper() { Stop(); }

void IdleSweeper::Start() { Arm(state_); }

void IdleSweeper::Stop() {
  std::lock_guard lk(state_->mu);
  // Stopping is final: Arm returns early once this is set, so a later Start has no effect.
  state_->stopped = true;
  state_->timer.Stop();
}

// Each timer firing sweeps and then arms the next one. Checking the flag and storing the timer
// under one lock means Stop either finds the new timer to cancel or makes Arm return.
void IdleSweeper::Arm(const std::shared_ptr<State>& state) {
  std::lock_guard lk(state->mu);
  if (state->stopped) return;
  std::weak_ptr<State> weak = state;
  state->timer = state->clock->AfterFunc(kSweepEvery, [weak] {
    // The strong pointer keeps the state, and through it the cache and clock, alive for the sweep.
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    s->cache->Sweep();
    Arm(s);
  });
}

}  // namespace quillnest::sshmanager::exec
