// The ring of the newest backend log entries: every backend log line of the
// process passes through it. It answers the gateway's "/logs" route (it is
// the gateway's LogProvider), hands each entry to the attached store and
// offers it to the live log stream under the source "backend".
//
// Append never waits for the store or the stream. Store writes go through a
// bounded queue (kPersistQueueCapacity entries waiting): the first entry
// after a quiet spell arms a timer, and kStoreWriteDelay later one job on
// the runner writes everything queued by then, in append order, until the
// queue is empty. So a burst costs one wake-up, not one per line, and an
// entry that finds the queue full is counted in PersistDrops() instead of
// being written. The stream's enqueue never waits either (streamer.h).
//
// The ring keeps its entries as their JSON text (the form the stores keep
// them in, so an entry reads back from the ring as it does from a store),
// back to back in blocks of kRingBlockBytes. As objects, each entry's
// strings and fields would be small allocations made while the rest of the
// program works, and each would keep a page of the heap from going back to
// the system long after what surrounded it was freed; a few thousand of them
// held that way cost several times their own size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/entry.h"
#include "pkg/logging/log_store.h"
#include "wendrel/gateway/logs.h"

namespace quillnest::logging {

class LogStreamer;

inline constexpr int kRingSize = 2000;          // entries the program keeps
inline constexpr int kDefaultQueryLimit = 200;  // QueryLogs' limit when none is given
inline constexpr std::size_t kPersistQueueCapacity = 8192;
inline constexpr std::chrono::milliseconds kStoreWriteDelay{1};
inline constexpr std::size_t kRingBlockBytes = 64 * 1024;

class Ring final : public wendrel::gateway::LogProvider {
 public:
  // Keeps at most `max` entries (at least 1).
  explicit Ring(int max = kRingSize);
  ~Ring() override;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Adds an entry, dropping the oldest beyond max; then hands it to the store
  // lane and the stream without waiting for either.
  void Append(LogEntry entry);
  // Attach (or detach, with nullptr) the store and the stream.
  void SetPersist(std::shared_ptr<LogStore> store);
  void SetStreamer(std::shared_ptr<LogStreamer> streamer);
  // Replaces the contents (oldest first); keeps only the newest max.
  void Restore(std::vector<LogEntry> entries);

  // Copy of the contents, oldest first.
  std::vector<LogEntry> All() const;
  // The newest entries whose level equals query.Level ignoring case and whose
  // caller contains query.Caller (case counts), at most query.Limit (200
  // when <= 0), oldest first; nullopt when none match.
  std::optional<std::vector<LogEntry>> QueryLogs(const LogQuery& query) override;
  // With a store: the store's answer. Without: the newest n of the contents
  // (all of them for n <= 0).
  Result<std::vector<LogEntry>> Tail(int n);
  // With a store: the store's answer. Without: the newest n (200 for n <= 0)
  // whose Timestamp sorts below `cursor`, oldest first.
  Result<std::vector<LogEntry>> QueryBefore(std::string_view cursor, int n);

  // Waits until every entry handed to the store so far has been written
  // (before the store is closed at exit, and in tests).
  void WaitPersisted();
  // Entries not written because the store lane was full.
  std::int64_t PersistDrops() const;

 private:
  // A block of entry texts: filled from the front under mu_, and never
  // changed below `used`, so a reader that took a slot under the lock reads
  // its text after letting the lock go.
  struct Block {
    explicit Block(std::size_t room) : bytes(new char[room]), capacity(room) {}
    std::unique_ptr<char[]> bytes;
    std::size_t capacity;
    std::size_t used = 0;  // guarded by mu_
  };
  // One entry as the ring keeps it: its text inside a block it shares with
  // the entries appended around it (the block lives while one of them is
  // kept), or, for an entry that has no JSON form, the entry itself.
  struct Slot {
    std::shared_ptr<const Block> block;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::shared_ptr<const LogEntry> whole;
  };
  // All with mu_ held (exclusively for the changes).
  // Keeps an entry by its text, or, when it has none, by `entry` itself.
  void PushLocked(const Result<std::string>& text, const std::shared_ptr<const LogEntry>& entry);
  void ClearLocked();
  // The kept entries, oldest first.
  std::vector<Slot> SlotsLocked() const;
  // The entry of a slot; false when its text does not decode. Needs no lock.
  static bool Read(const Slot& slot, LogEntry& out);

  const std::size_t max_;
  mutable std::shared_mutex mu_;  // guards slots_, oldest_, block_, persist_, streamer_
  // The entries, oldest at oldest_ once the ring is full (then each new
  // entry takes the oldest's place); grows to max_ entries.
  std::vector<Slot> slots_;
  std::size_t oldest_ = 0;
  std::shared_ptr<Block> block_;  // the block new entries are appended to
  std::shared_ptr<LogStore> persist_;
  std::shared_ptr<LogStreamer> streamer_;

  struct StoreQueue;
  const std::shared_ptr<StoreQueue> store_queue_;  // safe from any thread; shared with its writing job
};

}  // namespace quillnest::logging
