// The live language engines, one per pair of workspace root URI and
// language key, at most four in all.
//
// A fifth pair evicts the least recently used engine that no call holds;
// when every engine holds a call, the new pair is refused. Calls hold an
// engine through a Lease, which keeps it from eviction until released.
// Removed engines are shut down outside the lock.
//
// Concurrency: `mu_` guards `servers_`; acquisition takes it shared, every
// change exclusively. An entry's use stamp and in-flight count are atomic.
// No engine operation runs under the lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/actor/lspserver/engine/language_engine.h"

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

class EngineCache {
 public:
  using EnginePtr = std::shared_ptr<LanguageEngine>;
  using Factory = std::function<Result<EnginePtr>(const std::string& language)>;

  struct Entry {
    EnginePtr server;
    bool initialized = false;  // guarded by the cache's lock
    std::string init_result;   // guarded by the cache's lock
    std::atomic<std::int64_t> last_used{0};
    std::atomic<std::int64_t> in_flight{0};
    void Touch();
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

   private:
    void Release();
    std::shared_ptr<Entry> e_;
  };

  // Finds or creates the engine of the pair and runs its handshake once;
  // the stored handshake result afterwards. `lifetime` bounds the server's
  // initialize request. REQUIRES: calls are not concurrent (the actor runs
  // them on its owner queue).
  Result<std::string> Initialize(const ContextPtr& lifetime, const std::string& root, const std::string& language,
                                 const Factory& factory);
  Result<Lease> ServerFor(const std::string& root, std::string_view language);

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

  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Entry>>> servers_;  // guarded by mu_
};

}  // namespace quillnest::lspserver
