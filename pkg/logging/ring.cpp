// The ring of the newest backend log entries.
#include "pkg/logging/ring.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "pkg/logging/streamer.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"
#include "zarvo/transport/json.h"

namespace quillnest::logging {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Sizes are compared first so that std::equal cannot read past the end of b. The casts matter
  // because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Entries on their way to their store, and the one job that writes them.
struct Ring::StoreQueue {
  using Item = std::pair<std::shared_ptr<LogStore>, std::shared_ptr<const LogEntry>>;

  std::mutex mu;  // guards items and scheduled
  std::condition_variable idle;
  std::vector<Item> items;  // waiting, in append order
  bool scheduled = false;   // a writing job is armed or running
  // Atomic because PersistDrops reads it without taking mu.
  std::atomic<std::int64_t> dropped{0};

  // Queues the item, arming the writing job when none is armed or running.
  static void Offer(const std::shared_ptr<StoreQueue>& q, Item item) {
    {
      std::lock_guard lk(q->mu);
      // Only waiting entries count. A batch the job has already taken out is no longer in items,
      // so up to 8192 more can queue while it is being written.
      if (q->items.size() >= kPersistQueueCapacity) {
        q->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      q->items.push_back(std::move(item));
      // A job that is armed or running looks at the queue again before it ends and will find this
      // item. Arming a second one could let two jobs write at once and break the append order.
      if (q->scheduled) return;
      q->scheduled = true;
    }
    // Armed after the lock is released; scheduled is already true, so no other Offer arms one too.
    // The captured q keeps the queue alive until the job has run.
    wendrel::concurrency::RealClock().AfterFunc(kStoreWriteDelay, [q] { q->WriteAll(); });
  }

  // The writing job: takes everything queued and writes it, until the queue
  // is found empty. Store failures are the store's to report.
  void WriteAll() {
    std::vector<Item> batch;
    for (;;) {
      {
        std::lock_guard lk(mu);
        // Finding the queue empty and clearing scheduled happen under one lock. An Offer therefore
        // either gets in before and is written by this job, or sees false and arms a new one; no
        // entry is left stranded.
        if (items.empty()) {
          scheduled = false;
          idle.notify_all();
          return;
        }
        batch.swap(items);
      }
      // Writes run without the lock, so Offer can go on queueing. Each item carries the store that
      // was attached when it was appended, so a later SetPersist does not redirect it.
      for (auto& [store, entry] : batch) {
        // An exception leaving the loop would keep scheduled true with no job running: nothing
        // more would be written and WaitIdle would never return.
        try {
          (void)store->Write(*entry);
        } catch (...) {
          wendrel::concurrency::DefaultRunner().ReportPanic(
              "logging: store write: " + wendrel::concurrency::DescribePanic(std::current_exception()));
        }
      }
      // Must be empty before the next swap, or written entries would go back into the queue.
      // Clearing also lets go of the stores and entries.
      batch.clear();
    }
  }

  void WaitIdle() {
    std::unique_lock lk(mu);
    // Empty items alone are not enough: scheduled stays true while a batch taken from the queue is
    // still being written.
    if (!scheduled && items.empty()) return;
    const wendrel::concurrency::BlockingScope blocking;
    idle.wait(lk, [&] { return !scheduled && items.empty(); });
  }
};

// A max of zero or less becomes 1, so the modulo in PushLocked never divides by zero.
Ring::Ring(int max) : max_(max > 0 ? static_cast<std::size_t>(max) : 1), store_queue_(std::make_shared<StoreQueue>()) {}

// The writing job owns a share of the queue and could outlive the ring; waiting makes sure
// accepted entries have been handed to their stores first.
Ring::~Ring() { store_queue_->WaitIdle(); }

void Ring::Append(LogEntry entry) {
  auto shared = std::make_shared<const LogEntry>(std::move(entry));
  // Encoded before the lock: threads that log at once wait only for a copy.
  const auto text = zarvo::transport::MarshalJSON(*shared);
  std::shared_ptr<LogStore> store;
  std::shared_ptr<LogStreamer> streamer;
  {
    std::unique_lock lk(mu_);
    PushLocked(text, shared);
    // Copied under the lock, so both stay alive for the calls below even if another thread
    // detaches them meanwhile.
    store = persist_;
    streamer = streamer_;
  }
  if (store) StoreQueue::Offer(store_queue_, {std::move(store), shared});
  if (streamer) streamer->Push(kSourceBackend, std::move(shared));
}

void Ring::PushLocked(const Result<std::string>& text, const std::shared_ptr<const LogEntry>& entry) {
  Slot slot;
  if (text) {
    // A text is never split. With 65536 bytes of room and 65500 used, a text of 40 bytes does not
    // fit in the remaining 36 and starts a new block; one larger than kRingBlockBytes gets a block
    // of its own size.
    if (!block_ || block_->capacity - block_->used < text->size()) {
      block_ = std::make_shared<Block>(std::max(kRingBlockBytes, text->size()));
    }
    // Writes only at or beyond used, where no slot points yet, so readers may decode earlier texts
    // of the same block without the lock.
    std::memcpy(block_->bytes.get() + block_->used, text->data(), text->size());
    slot.block = block_;
    slot.offset = block_->used;
    slot.size = text->size();
    block_->used += text->size();
  } else {
    slot.whole = entry;
  }
  if (slots_.size() < max_) {
    slots_.push_back(std::move(slot));
    return;
  }
  // With max_ 3 and a, b, c stored, d replaces a at index 0 and oldest_ becomes 1, giving the
  // order b, c, d. A block is freed once its last slot is gone.
  slots_[oldest_] = std::move(slot);
  oldest_ = (oldest_ + 1) % max_;
}

void Ring::ClearLocked() {
  slots_.clear();
  // A leftover index would make SlotsLocked start beyond the end of the emptied vector.
  oldest_ = 0;
  block_.reset();
}

std::vector<Ring::Slot> Ring::SlotsLocked() const {
  std::vector<Slot> out;
  out.reserve(slots_.size());
  // From the oldest to the end, then the wrapped part. Until the ring is full oldest_ is 0 and the
  // second range is empty. Copying slots copies pointers, not texts, and keeps the blocks alive
  // for the reader.
  out.insert(out.end(), slots_.begin() + static_cast<std::ptrdiff_t>(oldest_), slots_.end());
  out.insert(out.end(), slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(oldest_));
  return out;
}

bool Ring::Read(const Slot& slot, LogEntry& out) {
  if (slot.whole) {
    out = *slot.whole;
    return true;
  }
  // Callers reuse one entry for many slots; without this reset, values of the previous entry could
  // remain where the text lacks a field.
  out = LogEntry{};
  const std::string_view text(slot.block->bytes.get() + slot.offset, slot.size);
  return zarvo::transport::UnmarshalJSON(text, out).has_value();
}

void Ring::SetPersist(std::shared_ptr<LogStore> store) {
  std::unique_lock lk(mu_);
  persist_ = std::move(store);
}

void Ring::SetStreamer(std::shared_ptr<LogStreamer> streamer) {
  std::unique_lock lk(mu_);
  streamer_ = std::move(streamer);
}

void Ring::Restore(std::vector<LogEntry> entries) {
  // Example: 2500 entries with max_ 2000 skip the first 500, the oldest.
  const std::size_t skip = entries.size() > max_ ? entries.size() - max_ : 0;
  std::vector<std::pair<Result<std::string>, std::shared_ptr<const LogEntry>>> kept;
  kept.reserve(entries.size() - skip);
  for (std::size_t i = skip; i < entries.size(); ++i) {
    auto text = zarvo::transport::MarshalJSON(entries[i]);
    // The entry is moved away only when it has no text, and only after the encoding attempt has
    // read it.
    auto whole = text ? nullptr : std::make_shared<const LogEntry>(std::move(entries[i]));
    kept.emplace_back(std::move(text), std::move(whole));
  }
  std::unique_lock lk(mu_);
  // Clearing and refilling under one lock keeps readers from seeing a half-filled ring. Restored
  // entries go to neither the store nor the stream.
  ClearLocked();
  for (const auto& [text, whole] : kept) PushLocked(text, whole);
}

// The readers take the slots under the lock and decode after letting it
// go: an Append, which every log line of the program makes, never waits for
// a reader's decoding.
std::vector<LogEntry> Ring::All() const {
  std::vector<Slot> slots;
  {
    std::shared_lock lk(mu_);
    slots = SlotsLocked();
  }
  std::vector<LogEntry> out;
  out.reserve(slots.size());
  LogEntry e;
  for (const Slot& slot : slots) {
    if (Read(slot, e)) out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<LogEntry>> Ring::QueryLogs(const LogQuery& query) {
  const std::size_t limit = query.Limit > 0 ? static_cast<std::size_t>(query.Limit) : kDefaultQueryLimit;
  std::vector<Slot> slots;
  {
    std::shared_lock lk(mu_);
    slots = SlotsLocked();
  }
  std::vector<LogEntry> out;
  LogEntry e;
  // Walks from the newest so that the limit keeps the newest matches and older slots need no
  // decoding; the result is turned round at the end.
  for (auto it = slots.rbegin(); it != slots.rend() && out.size() < limit; ++it) {
    if (!Read(*it, e)) continue;
    if (!query.Level.empty() && !EqualFoldASCII(e.Level, query.Level)) continue;
    if (!query.Caller.empty() && e.Caller.find(query.Caller) == std::string::npos) continue;
    out.push_back(std::move(e));
  }
  if (out.empty()) return std::nullopt;
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<LogEntry>> Ring::Tail(int n) {
  std::vector<Slot> slots;
  {
    std::shared_lock lk(mu_);
    if (persist_) {
      std::shared_ptr<LogStore> store = persist_;
      // The store is asked after the lock is released, so a slow read does not hold up Append. It
      // receives n unchanged, and for n <= 0 a store returns nothing while the ring returns
      // everything.
      lk.unlock();
      return store->Tail(n);
    }
    slots = SlotsLocked();
  }
  const std::size_t count = slots.size();
  const std::size_t take = n > 0 && static_cast<std::size_t>(n) < count ? static_cast<std::size_t>(n) : count;
  std::vector<LogEntry> out;
  out.reserve(take);
  LogEntry e;
  // With 5 slots and n = 2, reading starts at index 3. A slot that does not decode is left out and
  // not made up for by an older one.
  for (std::size_t i = count - take; i < count; ++i) {
    if (Read(slots[i], e)) out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<LogEntry>> Ring::QueryBefore(std::string_view cursor, int n) {
  std::vector<Slot> slots;
  {
    std::shared_lock lk(mu_);
    if (persist_) {
      std::shared_ptr<LogStore> store = persist_;
      lk.unlock();
      return store->QueryBefore(cursor, n);
    }
    slots = SlotsLocked();
  }
  const std::size_t limit = n > 0 ? static_cast<std::size_t>(n) : kDefaultQueryLimit;
  std::vector<LogEntry> out;
  LogEntry e;
  for (auto it = slots.rbegin(); it != slots.rend() && out.size() < limit; ++it) {
    // Timestamps are compared as text, and an equal one is excluded. An entry at or above the
    // cursor is only skipped, since the ring is in append order, which need not be timestamp
    // order.
    if (Read(*it, e) && e.Timestamp < cursor) out.push_back(std::move(e));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void Ring::WaitPersisted() { store_queue_->WaitIdle(); }

std::int64_t Ring::PersistDrops() const { return store_queue_->dropped.load(std::memory_order_relaxed); }

}  // namespace quillnest::logging
