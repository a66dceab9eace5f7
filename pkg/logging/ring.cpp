// The ring of the newest backend log entries.
#include "pkg/logging/ring.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "pkg/logging/streamer.h"
#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/runner.h"

namespace quillnest::logging {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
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
  std::atomic<std::int64_t> dropped{0};

  // Queues the item, arming the writing job when none is armed or running.
  static void Offer(const std::shared_ptr<StoreQueue>& q, Item item) {
    {
      std::lock_guard lk(q->mu);
      if (q->items.size() >= kPersistQueueCapacity) {
        q->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      q->items.push_back(std::move(item));
      if (q->scheduled) return;
      q->scheduled = true;
    }
    wendrel::concurrency::RealClock().AfterFunc(kStoreWriteDelay, [q] { q->WriteAll(); });
  }

  // The writing job: takes everything queued and writes it, until the queue
  // is found empty. Store failures are the store's to report.
  void WriteAll() {
    std::vector<Item> batch;
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (items.empty()) {
          scheduled = false;
          idle.notify_all();
          return;
        }
        batch.swap(items);
      }
      for (auto& [store, entry] : batch) {
        try {
          (void)store->Write(*entry);
        } catch (...) {
          wendrel::concurrency::DefaultRunner().ReportPanic(
              "logging: store write: " + wendrel::concurrency::DescribePanic(std::current_exception()));
        }
      }
      batch.clear();
    }
  }

  void WaitIdle() {
    std::unique_lock lk(mu);
    if (!scheduled && items.empty()) return;
    const wendrel::concurrency::BlockingScope blocking;
    idle.wait(lk, [&] { return !scheduled && items.empty(); });
  }
};

Ring::Ring(int max) : max_(max > 0 ? static_cast<std::size_t>(max) : 1), store_queue_(std::make_shared<StoreQueue>()) {}

Ring::~Ring() { store_queue_->WaitIdle(); }

void Ring::Append(LogEntry entry) {
  auto shared = std::make_shared<const LogEntry>(std::move(entry));
  std::shared_ptr<LogStore> store;
  std::shared_ptr<LogStreamer> streamer;
  {
    std::unique_lock lk(mu_);
    entries_.push_back(shared);
    while (entries_.size() > max_) entries_.pop_front();
    store = persist_;
    streamer = streamer_;
  }
  if (store) StoreQueue::Offer(store_queue_, {std::move(store), shared});
  if (streamer) streamer->Push(kSourceBackend, std::move(shared));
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
  std::size_t skip = entries.size() > max_ ? entries.size() - max_ : 0;
  std::deque<std::shared_ptr<const LogEntry>> next;
  for (std::size_t i = skip; i < entries.size(); ++i) {
    next.push_back(std::make_shared<const LogEntry>(std::move(entries[i])));
  }
  std::unique_lock lk(mu_);
  entries_.swap(next);
}

std::vector<LogEntry> Ring::All() const {
  std::shared_lock lk(mu_);
  std::vector<LogEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(*e);
  return out;
}

std::optional<std::vector<LogEntry>> Ring::QueryLogs(const LogQuery& query) {
  const std::size_t limit = query.Limit > 0 ? static_cast<std::size_t>(query.Limit) : kDefaultQueryLimit;
  std::vector<LogEntry> out;
  {
    std::shared_lock lk(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it) {
      const LogEntry& e = **it;
      if (!query.Level.empty() && !EqualFoldASCII(e.Level, query.Level)) continue;
      if (!query.Caller.empty() && e.Caller.find(query.Caller) == std::string::npos) continue;
      out.push_back(e);
    }
  }
  if (out.empty()) return std::nullopt;
  std::reverse(out.begin(), out.end());
  return out;
}

Result<std::vector<LogEntry>> Ring::Tail(int n) {
  std::shared_ptr<LogStore> store;
  {
    std::shared_lock lk(mu_);
    store = persist_;
    if (!store) {
      const std::size_t count = entries_.size();
      const std::size_t take = n > 0 && static_cast<std::size_t>(n) < count ? static_cast<std::size_t>(n) : count;
      std::vector<LogEntry> out;
      out.reserve(take);
      for (std::size_t i = count - take; i < count; ++i) out.push_back(*entries_[i]);
      return out;
    }
  }
  return store->Tail(n);
}

Result<std::vector<LogEntry>> Ring::QueryBefore(std::string_view cursor, int n) {
  std::shared_ptr<LogStore> store;
  {
    std::shared_lock lk(mu_);
    store = persist_;
    if (!store) {
      const std::size_t limit = n > 0 ? static_cast<std::size_t>(n) : kDefaultQueryLimit;
      std::vector<LogEntry> out;
      for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it) {
        if ((*it)->Timestamp < cursor) out.push_back(**it);
      }
      std::reverse(out.begin(), out.end());
      return out;
    }
  }
  return store->QueryBefore(cursor, n);
}

void Ring::WaitPersisted() { store_queue_->WaitIdle(); }

std::int64_t Ring::PersistDrops() const { return store_queue_->dropped.load(std::memory_order_relaxed); }

}  // namespace quillnest::logging
