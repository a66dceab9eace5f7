// The live log stream: entries of the ring ("backend") and of the console
// store ("console") carried to one handler in batches, numbered by one
// sequence across sources.
//
// Producers never wait. Push takes a sequence number and puts the entry into
// a bounded queue (8192) if there is room; when the queue is full the entry
// is counted in Drops() and its number stays used, so a receiver sees the
// loss as a gap in Seq. One job on the runner empties the queue: it delivers
// a batch when it holds `max_batch` entries, or `window` after the batch's
// first entry, whichever comes first, always in queue order. The handler
// runs on that job, one batch at a time; a handler that blocks only makes
// the queue fill up and further entries count as dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logging/entry.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::logging {

inline constexpr std::string_view kSourceBackend = "backend";
inline constexpr std::string_view kSourceConsole = "console";

inline constexpr int kDefaultStreamBatch = 64;
inline constexpr std::chrono::milliseconds kDefaultStreamWindow{100};
inline constexpr std::size_t kStreamQueueCapacity = 8192;

// One entry of the stream. The entry itself is shared with the ring and the
// store write, and never changed after it was appended.
struct StreamEntry {
  std::shared_ptr<const LogEntry> entry;
  std::string Source;    // kSourceBackend or kSourceConsole
  std::int64_t Seq = 0;  // from 1 upward over all sources

  const LogEntry& Entry() const { return *entry; }
};

// Receives one batch in queue order; the batch is the handler's to keep.
using StreamHandler = std::function<void(std::vector<StreamEntry> batch)>;

class LogStreamer {
 public:
  // Starts the streamer's job. max_batch <= 0 takes 64, window <= 0 100 ms;
  // `clock` times the window and must outlive the streamer.
  LogStreamer(int max_batch, wendrel::concurrency::Duration window,
              wendrel::concurrency::Clock& clock = wendrel::concurrency::RealClock());
  // Stops the job without waiting for it (what is queued is still delivered).
  ~LogStreamer();
  LogStreamer(const LogStreamer&) = delete;
  LogStreamer& operator=(const LogStreamer&) = delete;

  // Replaces the handler; none discards batches (not counted as drops).
  void SetHandler(StreamHandler handler);
  // Offers an entry under `source`; never waits.
  void Push(std::string_view source, LogEntry entry);
  void Push(std::string_view source, std::shared_ptr<const LogEntry> entry);
  // Entries lost to a full queue (or offered after Close).
  std::int64_t Drops() const;
  // Stops the streamer: what is queued is delivered, in batches of at most
  // max_batch, before it returns. Later calls return at once. Must not be
  // called from the handler.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A running streamer, as the program and the stores share it.
std::shared_ptr<LogStreamer> NewLogStreamer(int max_batch, wendrel::concurrency::Duration window);

}  // namespace quillnest::logging
