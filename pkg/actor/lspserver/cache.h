// The live language engines, one per pair of workspace root URI and
// language key, at most four in all.
//
// A fifth pair evicts the least recently used engine that no call holds;
// when every engine holds a call, the new pair is refused. Calls hold an
// engine through a Lease, which keeps it from eviction until released.
// Removed engines are shut down outside the lock.
//
// A server that goes by itself is reported at once (SetExitReport) and
// started again at the pair's next use, the documents it had open opened
// again as they stand. A server that keeps going soon after its start
// waits longer before each new start (RestartDelay); meanwhile its pair's
// calls fail at once saying when it starts again.
//
// Concurrency: `mu_` guards `servers_`; acquisition takes it shared, every
// change exclusively. An entry's use stamp and in-flight count are atomic;
// its exit record has the entry's own lock. `restart_mu_` lets one restart
// run at a time and is taken before `mu_`, never after. No engine
// operation runs under `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/actor/lspserver/engine/language_engine.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::lspserver {

using engine::ContextPtr;
using engine::LanguageEngine;
using zarvo::base::Result;
using zarvo::base::Status;

inline constexpr int kMaxEngines = 4;

// An empty language key means "go" wherever an engine is looked up or made.
std::string LanguageKey(std::string_view language);

// The path of a "file://" URI, percent-decoded once; nullopt for any other
// scheme, a malformed URI or an empty path.
std::optional<std::string> FileURIToPath(std::string_view uri);

// A server that ran at least this long before it went starts again at
// once; one that went sooner waits RestartDelay.
inline constexpr std::chrono::seconds kStableRun{60};
inline constexpr std::chrono::seconds kMaxRestartDelay{60};
// The wait before a server's next start after `exits` exits in a row of
// servers that went within kStableRun: none after the first, then 1 s,
// doubling, at most 60 s.
std::chrono::milliseconds RestartDelay(int exits);

// The documents a server has open, so that a server started again gets
// them as they stand: a change that replaces the whole text replaces what
// is kept, other changes are kept in order after it. A document whose
// kept changes pass 16 MiB is forgotten.
//
// Thread safety: `mu_` guards every member.
class OpenDocuments {
 public:
  void Opened(std::string_view uri, std::string_view language_id, std::string_view text, std::int32_t version);
  // `changes`: the JSON array of content changes. An unknown document is
  // ignored.
  void Changed(std::string_view uri, std::int32_t version, std::string_view changes);
  void Closed(std::string_view uri);
  // Opens each document on `engine`, then applies its kept changes; the
  // first failure, after trying them all.
  Status Replay(const ContextPtr& ctx, LanguageEngine& engine) const;
  std::size_t Size() const;

 private:
  struct Doc {
    std::string language_id;
    std::string text;
    std::int32_t version = 0;
    std::vector<std::pair<std::int32_t, std::string>> changes;  // (version, JSON array)
    std::size_t change_bytes = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Doc, std::less<>> docs_;  // guarded by mu_
};

class EngineCache {
 public:
  using EnginePtr = std::shared_ptr<LanguageEngine>;
  using Factory = std::function<Result<EnginePtr>(const std::string& language)>;

  // What the cache says when a server went by itself: its pair, why, and
  // how long until it may start again (zero: at its next use).
  using ExitReport = std::function<void(const std::string& root, const std::string& language,
                                        const zarvo::base::Error& why, std::chrono::milliseconds restart_in)>;

  struct Entry {
    EnginePtr server;
    bool initialized = false;  // guarded by the cache's lock
    std::string init_result;   // guarded by the cache's lock
    std::atomic<std::int64_t> last_used{0};
    std::atomic<std::int64_t> in_flight{0};
    void Touch();

    // What a restart needs; set before the entry is shared.
    std::string root, language;
    Factory factory;
    ContextPtr lifetime;
    std::shared_ptr<OpenDocuments> docs = std::make_shared<OpenDocuments>();

    std::mutex exit_mu;
    std::optional<zarvo::base::Error> exit_error;  // guarded by exit_mu
    int exits = 0;                                 // guarded by exit_mu: quick exits in a row
    wendrel::concurrency::MonoTime started{};      // guarded by exit_mu
    wendrel::concurrency::MonoTime next_start{};   // guarded by exit_mu
    std::optional<zarvo::base::Error> Exited();
  };

  // An engine held by a call; releasing it (at destruction) lowers the
  // in-flight count and renews the use stamp.
  class Lease {
   public:
    explicit Lease(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    LanguageEngine& operator*() const { return *e_->server; }
    LanguageEngine* operator->() const { return e_->server.get(); }
    // Whether the engine's server has gone by itself.
    bool Gone() const { return e_->Exited().has_value(); }

   private:
    void Release();
    std::shared_ptr<Entry> e_;
  };

  // Where exits are reported, and the clock of the restart delays.
  // REQUIRES: called before any engine exists.
  void SetExitReport(ExitReport report);
  void SetClock(std::shared_ptr<wendrel::concurrency::Clock> clock);

  // Finds or creates the engine of the pair and runs its handshake once;
  // the stored handshake result afterwards, unless the server went, when
  // it is started again. `lifetime` bounds the server's initialize
  // request and is kept for restarts, as is `factory`. REQUIRES: calls
  // are not concurrent (the actor runs them on its owner queue).
  Result<std::string> Initialize(const ContextPtr& lifetime, const std::string& root, const std::string& language,
                                 const Factory& factory);
  // The engine of the pair, started again first when its server went.
  Result<Lease> ServerFor(const std::string& root, std::string_view language);
  // The documents open on the pair's server, kept across its restarts;
  // null when the pair has no engine. Found as ServerFor finds the engine.
  std::shared_ptr<OpenDocuments> DocumentsFor(const std::string& root, std::string_view language) const;

  // The engines of a root and language (every language when empty; every
  // root when the root is empty), shut down with `ctx`.
  Status Shutdown(const ContextPtr& ctx, const std::string& root, const std::string& language);
  // The roots whose path lies at or under `root_path`, shut down.
  Result<std::vector<std::string>> ShutdownByRoot(const ContextPtr& ctx, const std::string& root_path);
  // Every engine, shut down with `ctx`; failures ignored. The count.
  int RemoveAll(const ContextPtr& ctx);
  // Every engine of one language, shut down with `ctx`; the count.
  int RemoveLanguage(const ContextPtr& ctx, const std::string& language);
  // Every engine of one language, removed at once and shut down each on a
  // task of its own; the next lsp.initialize starts a new server.
  int DetachLanguage(const std::string& language);
  int Size() const;

 private:
  using Taken = std::vector<std::shared_ptr<Entry>>;
  // REQUIRES: mu_ held exclusively.
  int CountLocked() const;
  void EraseLocked(const std::string& root, const std::string& language);
  // Has the entry's server report its exit.
  void Watch(const std::shared_ptr<Entry>& entry);
  // Puts a new server in the place of the pair's entry `gone`, whose
  // server went; the entry that holds the pair afterwards.
  Result<std::shared_ptr<Entry>> Restart(std::shared_ptr<Entry> gone);

  ExitReport report_;                                   // set before use
  std::shared_ptr<wendrel::concurrency::Clock> clock_;  // set before use; null: the real clock
  wendrel::concurrency::Clock& Clock() const;

  std::mutex restart_mu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Entry>>> servers_;  // guarded by mu_
};

}  // namespace quillnest::lspserver
