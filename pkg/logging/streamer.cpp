// The live log stream's queue and its one delivering job.
#include "pkg/logging/streamer.h"

#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::logging {

namespace wc = wendrel::concurrency;

struct LogStreamer::State {
  State(int batch, wc::Duration win, wc::Clock& c)
      : max_batch(batch > 0 ? static_cast<std::size_t>(batch) : kDefaultStreamBatch),
        window(win > wc::Duration::zero() ? win : wc::Duration(kDefaultStreamWindow)),
        clock(c) {}

  const std::size_t max_batch;
  const wc::Duration window;
  wc::Clock& clock;

  wc::BoundedQueue<StreamEntry> queue{kStreamQueueCapacity};
  std::atomic<std::int64_t> seq{0};      // last number given out
  std::atomic<std::int64_t> dropped{0};  // entries lost to a full or closed queue
  wc::Signal stopped;                    // set when the job has delivered everything and ended

  std::shared_mutex handler_mu;  // guards handler
  StreamHandler handler;

  void Deliver(std::vector<StreamEntry>& batch) {
    if (batch.empty()) return;
    StreamHandler h;
    {
      std::shared_lock lk(handler_mu);
      h = handler;
    }
    std::vector<StreamEntry> out;
    out.swap(batch);
    batch.reserve(max_batch);
    if (!h) return;
    try {
      h(std::move(out));
    } catch (...) {
      // A failing handler loses its batch, not the stream.
      wc::DefaultRunner().ReportPanic("logging: stream handler: " + wc::DescribePanic(std::current_exception()));
    }
  }

  // The streamer's job: runs until the queue is closed and empty.
  void Run() {
    std::vector<StreamEntry> batch;
    batch.reserve(max_batch);
    bool armed = false;  // a started batch waits for its window
    wc::MonoTime deadline{};
    for (;;) {
      std::optional<StreamEntry> item;
      if (armed) {
        const wc::MonoTime now = clock.MonotonicNow();
        if (now >= deadline) {
          armed = false;
          Deliver(batch);
          continue;
        }
        item = queue.PopFor(deadline - now, clock);
        if (!item && !queue.Closed()) continue;  // the window is up (or an early wake-up)
      } else {
        item = queue.Pop();
      }
      if (!item) break;  // closed and drained
      batch.push_back(std::move(*item));
      if (batch.size() >= max_batch) {
        armed = false;
        Deliver(batch);
      } else if (!armed) {
        armed = true;
        deadline = clock.MonotonicNow() + window;
      }
    }
    Deliver(batch);
    stopped.Notify();
  }
};

LogStreamer::LogStreamer(int max_batch, wc::Duration window, wc::Clock& clock)
    : state_(std::make_shared<State>(max_batch, window, clock)) {
  wc::Go([s = state_] { s->Run(); });
}

LogStreamer::~LogStreamer() { state_->queue.Close(); }

void LogStreamer::SetHandler(StreamHandler handler) {
  std::unique_lock lk(state_->handler_mu);
  state_->handler = std::move(handler);
}

void LogStreamer::Push(std::string_view source, LogEntry entry) {
  Push(source, std::make_shared<const LogEntry>(std::move(entry)));
}

void LogStreamer::Push(std::string_view source, std::shared_ptr<const LogEntry> entry) {
  State& s = *state_;
  const std::int64_t seq = s.seq.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!s.queue.TryPush(StreamEntry{std::move(entry), std::string(source), seq})) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

std::int64_t LogStreamer::Drops() const { return state_->dropped.load(std::memory_order_relaxed); }

void LogStreamer::Close() {
  state_->queue.Close();
  state_->stopped.Wait();
}

std::shared_ptr<LogStreamer> NewLogStreamer(int max_batch, wc::Duration window) {
  return std::make_shared<LogStreamer>(max_batch, window);
}

}  // namespace quillnest::logging
