// What the plug-in host observes of its plug-ins: a bounded log ring per
// plug-in (backend lines from the transports, frontend lines from the
// panel's console), the process state of each plug-in tagged with its
// process generation, and the last DOM snapshot a panel pushed.
//
// Guarantees:
//   - a ring keeps the newest 512 entries, each message valid UTF-8 of at
//     most 512 bytes plus "...(truncated)", and counts what it evicted;
//   - a process report of an older generation than the last handed out
//     changes nothing at all (state, cause, address, proxy);
//   - the hooks are told of every change of state, outside any lock; they
//     must not wait (reports go out without awaiting a reply).
//
// Locks: `rings_mu_` guards only the map of rings; each ring has its own
// lock, so plug-ins never wait on each other's logging. `states_mu_`
// guards the process records and the generation counters; `dom_mu_` the
// snapshots. No lock is held while a hook runs; the hooks' pointer is
// atomic, so the owner may withdraw it while transports still report.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo/base/error.h"
#include "zarvo/base/time.h"

namespace quillnest::pluginhost::observe {

inline constexpr std::size_t kMaxRingEntries = 512;
inline constexpr std::size_t kMaxDomSnapshot = 131072;

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateCrashed = "crashed";
inline constexpr std::string_view kStateFailed = "failed";

inline constexpr std::string_view kSourceBackend = "backend";
inline constexpr std::string_view kSourceFrontend = "frontend";

// Plug-in log levels.
inline constexpr int kLevelDebug = 0;
inline constexpr int kLevelInfo = 1;
inline constexpr int kLevelWarn = 2;
inline constexpr int kLevelError = 3;

// How the transports report logs and process states.
class PluginLogSink {
 public:
  virtual ~PluginLogSink() = default;
  virtual void LogPluginEntry(const std::string& plugin_id, std::int64_t generation, int level,
                              std::string_view message) = 0;
  virtual std::int64_t NextProcessGeneration(const std::string& plugin_id) = 0;
  virtual void ReportProcessState(const std::string& plugin_id, std::string_view state, std::string_view crash,
                                  std::string_view http_addr, std::int64_t generation) = 0;
};

struct LogEntry {
  zarvo::base::Time Time;
  std::string Level;
  std::string Source;
  std::string Message;
};

struct LogSnapshot {
  std::vector<LogEntry> Entries;
  std::int64_t Dropped = 0;
  bool Found = false;
};

struct ProcessInfo {
  std::string State;
  std::string Crash;
  std::string HTTPAddr;
  std::int64_t Generation = 0;
};

struct DomSnapshot {
  std::string Snapshot;
  std::int64_t Ts = 0;
};

// "debug", "info", "warn", or "error" for any other level.
std::string_view LevelName(int level);

class Observer final : public PluginLogSink {
 public:
  // What the observer tells its owner.
  class Hooks {
   public:
    virtual ~Hooks() = default;
    // Told of every change of a plug-in's state (state, cause and address
    // as reported).
    virtual void OnTransition(const std::string& plugin_id, std::string_view state, std::string_view crash,
                              std::string_view http_addr) = 0;
    // Writes a backend line to the program's log.
    virtual void LogLine(const std::string& plugin_id, std::int64_t generation, int level,
                         std::string_view message) = 0;
    // Detaches the plug-in's backend proxy.
    virtual void DetachProxy(const std::string& plugin_id) = 0;
  };

  Observer() = default;
  // `hooks` may be null (nobody is told); it must outlive its use, until
  // it is replaced.
  explicit Observer(Hooks* hooks) : hooks_(hooks) {}
  // Set before the transports report; null withdraws them.
  void SetHooks(Hooks* hooks) { hooks_.store(hooks); }

  void LogPluginEntry(const std::string& plugin_id, std::int64_t generation, int level,
                      std::string_view message) override;
  std::int64_t NextProcessGeneration(const std::string& plugin_id) override;
  void ReportProcessState(const std::string& plugin_id, std::string_view state, std::string_view crash,
                          std::string_view http_addr, std::int64_t generation) override;

  // Adds an entry to the plug-in's ring; an empty id is ignored.
  void Append(const std::string& plugin_id, std::string_view level, std::string_view source, std::string_view message);
  // The newest `limit` entries, oldest first; all of them for a limit of 0
  // or below.
  LogSnapshot Logs(const std::string& plugin_id, int limit) const;
  // The recorded state, or "running" with generation 0 for a plug-in never
  // reported.
  ProcessInfo Process(const std::string& plugin_id) const;
  // The last generation handed out, 0 for none.
  std::int64_t Generation(const std::string& plugin_id) const;
  // Drops the plug-in's ring and process record; the counter stays.
  void Reset(const std::string& plugin_id);

  // Stores a pushed snapshot, refusing one over 131,072 bytes.
  zarvo::base::Status PutDom(const std::string& plugin_id, std::string snapshot, std::int64_t ts);
  std::optional<DomSnapshot> Dom(const std::string& plugin_id) const;

 private:
  struct Ring {
    std::mutex mu;
    std::deque<LogEntry> entries;  // guarded by mu; oldest first
    std::int64_t dropped = 0;      // guarded by mu
  };
  std::shared_ptr<Ring> FindRing(const std::string& plugin_id, bool create) const;
  // True when the state changed.
  bool SetProcessState(const std::string& plugin_id, std::string_view state, std::string_view crash,
                       std::string_view http_addr, std::int64_t generation, bool& stale);

  std::atomic<Hooks*> hooks_{nullptr};

  mutable std::mutex rings_mu_;
  mutable std::map<std::string, std::shared_ptr<Ring>> rings_;  // guarded by rings_mu_

  mutable std::mutex states_mu_;
  std::map<std::string, ProcessInfo> states_;        // guarded by states_mu_
  std::map<std::string, std::int64_t> generations_;  // guarded by states_mu_

  mutable std::mutex dom_mu_;
  std::map<std::string, DomSnapshot> dom_;  // guarded by dom_mu_
};

}  // namespace quillnest::pluginhost::observe
