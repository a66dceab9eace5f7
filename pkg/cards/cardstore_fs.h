// The file card store: one Markdown file per card in a project's wiki
// folder, named by the encoded card id.
//
// Reads ride out short sharing violations (a file another process holds open
// on Windows) and find cards under their older file names; writes go to a
// temporary file renamed over the card's file, with retries. Decoded cards
// and the card list are cached in memory and kept current by the store's own
// saves and deletes and by a watcher of the wiki folder, which patches the
// cached list in place when one file changes outside.
//
// Concurrency: any thread may call anything. `mu_` guards the caches, the
// per-id lock table, the generation and the callback; no disk I/O happens
// under it, and the callback is called after it is released. Save and Delete
// of one id string take turns on that id's lock (taken before `mu_`, never
// after); different ids proceed in parallel. Get and List take no per-id
// lock: the atomic rename shows them the old or the new text. Every change
// to the caches made on behalf of the disk advances the generation, and a
// read (a scan, a single card) fills the caches only when the generation has
// not moved since it started, so a read that raced a change never installs
// what it saw.
//
// The watcher is the project's folder watcher on the wiki folder: its read
// loop is a job on the runtime's runner that tells the runner while it
// waits; Close (or the destructor) ends it and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/cards/cardstore.h"

namespace quillnest::fileops {
class DirWatcher;
}  // namespace quillnest::fileops

namespace quillnest::cards {

// The file operations the store's resilient paths go through. Tests replace
// them to reach failures a Linux disk never gives (sharing violations).
// Called from any thread that uses the store, so an implementation guards
// whatever state it keeps.
class CardFileOps {
 public:
  virtual ~CardFileOps() = default;
  // The whole file; a missing file fails with a "does not exist" error
  // (persist::IsNotExist).
  virtual zarvo::base::Result<std::string> ReadFile(const std::string& path) = 0;
  virtual zarvo::base::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};
using CardFileOpsPtr = std::shared_ptr<CardFileOps>;
// The real operations (the disk, a sleep of the calling thread); stateless
// and shared.
CardFileOpsPtr RealCardFileOps();

// Passes every operation on to `next`; a wrapper overrides the ones it
// changes.
class ForwardingCardFileOps : public CardFileOps {
 public:
  explicit ForwardingCardFileOps(CardFileOpsPtr next) : next_(std::move(next)) {}
  zarvo::base::Result<std::string> ReadFile(const std::string& path) override { return next_->ReadFile(path); }
  zarvo::base::Status Rename(const std::string& from, const std::string& to) override {
    return next_->Rename(from, to);
  }
  void Sleep(std::chrono::milliseconds d) override { next_->Sleep(d); }

 protected:
  const CardFileOpsPtr next_;
};

struct FSCardStoreOptions {
  CardFileOpsPtr ops = RealCardFileOps();  // null: the real ones
  // Off: no watcher is started, as when one cannot be set up.
  bool watch = true;
  // A folder above the wiki that the store never makes (the project's):
  // while it is gone, the store makes none of its own folders and a save
  // fails, rather than bringing back a folder the user removed. Empty: none.
  std::string home = {};
};

class FSCardStore final : public CardStore {
 public:
  // Makes the store over `wiki_path` and starts its watcher (creating the
  // folder). A watcher that cannot be set up leaves the store without one.
  explicit FSCardStore(std::string wiki_path, FSCardStoreOptions options = {});
  ~FSCardStore() override;
  FSCardStore(const FSCardStore&) = delete;
  FSCardStore& operator=(const FSCardStore&) = delete;

  zarvo::base::Status Delete(std::string_view id) override;
  zarvo::base::Result<CardRecord> Get(std::string_view id) override;
  zarvo::base::Result<std::vector<CardRecord>> List() override;
  zarvo::base::Status Save(CardRecord& card) override;

  // Ends the watcher and waits for its job; runs once. The store is not used
  // afterwards.
  void Close();

  // Called, after the caches changed because of the disk, with "bulk" (both
  // caches emptied) or "external" (a file changed outside). Not called for
  // the store's own saves and deletes.
  void SetInvalidateCallback(std::function<void(std::string_view reason)> callback);

  std::uint64_t GetCount() const { return get_count_.load(std::memory_order_relaxed); }
  // Full scans of the wiki folder so far.
  std::uint64_t GlobCount() const { return glob_count_.load(std::memory_order_relaxed); }
  bool Watching() const { return watcher_ != nullptr; }
  const std::string& WikiPath() const { return wiki_path_; }

  // The lock Save and Delete of `id` take. A caller that reads a card,
  // edits its text and writes it back holds it across all three, with
  // SaveLocked as the write, so that no other change lands in between.
  std::mutex& LockTitle(const std::string& id);
  // Save without taking the lock. REQUIRES: LockTitle(card.Title) held.
  zarvo::base::Status SaveLocked(CardRecord& card);

 private:
  std::string WikiAbsPath(std::string_view id) const;
  zarvo::base::Result<std::string> ReadFileResilient(const std::string& path) const;
  zarvo::base::Result<std::string> ReadCardRaw(std::string_view id) const;
  zarvo::base::Result<CardRecord> ReadCardByTitle(std::string_view id) const;
  zarvo::base::Status GuardExistingID(const std::string& path, std::string_view id) const;
  void RemoveLegacyAddresses(std::string_view id) const;
  zarvo::base::Status WriteFileAtomic(const std::string& path, std::string_view data) const;

  void CacheCard(const CardRecord& card, std::uint64_t generation);
  void InvalidateCacheForSave(const CardRecord& card);
  zarvo::base::Result<CardRecord> RefreshFromDisk(std::string_view id);
  void InvalidateCacheForDelete(std::string_view id);
  void InvalidateAll();
  void InvalidateSingleCard(const std::string& id, const std::string& file_name);
  // Whether a cached key stands for the file `file_name` that changed.
  bool RefersTo(const std::string& key, const std::string& id, const std::string& file_name) const;
  bool Affected(const std::string& key, const std::string& id, const std::string& file_name) const;

  void StartCacheWatcher();
  void HandleWatchEvent(std::string_view name);
  // Whether the home folder is gone (never when there is none).
  bool HomeGone() const;
  // Makes `dir` and its missing parents, unless the home folder is gone.
  zarvo::base::Status MakeFolder(const std::string& dir) const;

  const std::string wiki_path_;
  const CardFileOpsPtr ops_;  // never null
  const std::string home_;    // see FSCardStoreOptions::home

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, CardRecord> card_cache_;                    // guarded by mu_
  std::optional<std::vector<CardRecord>> list_cache_;                         // guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> title_locks_;  // guarded by mu_; never shrinks
  std::function<void(std::string_view)> invalidate_callback_;                 // guarded by mu_
  std::uint64_t generation_ = 0;                                              // guarded by mu_

  std::atomic<std::uint64_t> glob_count_{0};
  std::atomic<std::uint64_t> get_count_{0};

  // The watcher: set up in the constructor, then read only by Close.
  std::shared_ptr<fileops::DirWatcher> watcher_;
  std::once_flag close_once_;
};

}  // namespace quillnest::cards
