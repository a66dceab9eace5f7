// Opening and closing the process's backend logging.
#include "pkg/logging/setup.h"

#include <atomic>
#include <filesystem>
#include <utility>
#include <vector>

#include "pkg/logging/leveldb_store.h"
#include "pkg/logging/std_logger.h"
#include "pkg/persist/persist.h"
#include "wendrel/concurrency/clock.h"

namespace quillnest::logging {
namespace {

// The daily clean-up: each run re-arms itself until stopped.
struct Cleanup {
  std::shared_ptr<LogStore> store;
  std::shared_ptr<ConsoleStore> console;
  std::chrono::nanoseconds retention;
  // Atomic because CloseBackendLogging sets it while the timer's callback may be reading it on
  // another thread.
  std::atomic<bool> stopped{false};

  void Run() {
    (void)store->Cleanup(retention);
    (void)console->Cleanup(retention);
  }
  static void Arm(const std::shared_ptr<Cleanup>& self) {
    // The timer holds a weak pointer, so BackendLogging::cleanup stays the owner. Once that is
    // released, a pending callback finds nothing and the chain ends.
    wendrel::concurrency::RealClock().AfterFunc(kCleanupEvery, [weak = std::weak_ptr<Cleanup>(self)] {
      auto c = weak.lock();
      if (!c || c->stopped.load()) return;
      c->Run();
      // Armed again after the run, so the next 24 hours count from its end and runs do not
      // overlap.
      Arm(c);
    });
  }
};

}  // namespace

std::chrono::nanoseconds RetentionOf(std::int64_t days) { return std::chrono::hours(24) * (days < 1 ? 7 : days); }

Result<BackendLogging> OpenBackendLogging(const BackendLoggingOptions& options) {
  const std::string logs_dir = (std::filesystem::path(options.data_dir) / "logs").string();
  BackendLogging out;
  // Any other value, even an unknown name, selects the file store.
  if (options.backend_logs.empty() || options.backend_logs == persist::kLevelDBBackend) {
    auto kv = LevelDBLogStore::Open(options.data_dir);
    if (!kv) return zarvo::base::Fail(kv.error());
    out.store = std::move(*kv);
  } else {
    auto files = FileStore::Open(logs_dir);
    if (!files) return zarvo::base::Fail(files.error());
    out.store = std::move(*files);
  }
  auto console = ConsoleStore::Open(logs_dir);
  if (!console) return zarvo::base::Fail(console.error());
  out.console = std::move(*console);

  out.ring = std::make_shared<Ring>(kRingSize);
  // Refilled before the capture starts, so old entries precede new lines. A failed Tail is
  // tolerated: the ring then starts empty and opening goes on.
  if (auto newest = out.store->Tail(kRingSize)) out.ring->Restore(std::move(*newest));
  out.ring->SetPersist(out.store);
  // Follows SetPersist, so the first captured line already reaches the store.
  CaptureStdlib(out.ring, {options.mirror_to_stderr ? StderrWriter() : DiscardWriter()});
  out.streamer = NewLogStreamer(kDefaultStreamBatch, kDefaultStreamWindow);
  out.ring->SetStreamer(out.streamer);
  out.console->SetStreamer(out.streamer);

  auto cleanup = std::make_shared<Cleanup>();
  cleanup->store = out.store;
  cleanup->console = out.console;
  cleanup->retention = RetentionOf(options.retention_days);
  // Runs on the caller's thread, and after the refill, so the ring may hold entries that this run
  // then removes from the store.
  cleanup->Run();
  Cleanup::Arm(cleanup);
  out.cleanup = cleanup;
  return out;
}

Status CloseBackendLogging(BackendLogging& logging) {
  if (logging.cleanup) std::static_pointer_cast<Cleanup>(logging.cleanup)->stopped = true;
  logging.cleanup.reset();
  // Done before the stream and the ring are drained, so that plain lines stop feeding them.
  StandardLogger().SetOutput(nullptr);
  if (logging.streamer) logging.streamer->Close();
  // Queued writes need an open store, so this precedes its Close.
  if (logging.ring) logging.ring->WaitPersisted();
  Status closed;
  if (logging.console) closed = logging.console->Close();
  if (logging.store) {
    // The store is closed even when the console failed; the first error is the one returned.
    if (auto st = logging.store->Close(); !st && closed) closed = st;
  }
  return closed;
}

}  // namespace quillnest::logging
