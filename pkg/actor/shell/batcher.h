// Gathers what a terminal session reads from one output stream into fewer,
// larger pieces while output flows. A pseudo-terminal hands its reader a
// few hundred bytes per read; one event per read made ten megabytes of
// output eighty thousand events, more than the session's ring keeps and
// than the page can take, so most of it was lost on the way.
//
// A piece that comes after a quiet spell (no flush within one window) is
// flushed at once, so typing is echoed without delay; pieces that follow
// within the window are gathered and flushed together when it ends, in
// flushes of at most `max_bytes`. A flush never ends inside a UTF-8
// sequence: an incomplete one waits for the rest of its bytes, which the
// next read brings, except at the end of the stream.
//
// Thread-safe: the reader adds pieces while flush jobs run on the runner
// (at once) or on the clock's timers (at the window's end). One flush job
// is armed or running at a time, so flushes run one after another, in the
// order the pieces came. mu_ guards the state and is never held while the
// flush callback runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/signal.h"

namespace quillnest::shell {

class OutputBatcher : public std::enable_shared_from_this<OutputBatcher> {
 public:
  using Flush = std::function<void(std::string)>;

  // `clock` must outlive the batcher's flush jobs.
  static std::shared_ptr<OutputBatcher> New(wendrel::concurrency::Clock& clock, wendrel::concurrency::Duration window,
                                            std::size_t max_bytes, Flush flush);

  void Add(std::string_view piece);
  // No more pieces: flushes the rest, then returns once every flush has run.
  void Finish();
  // A flush job is armed or running.
  bool Busy() const;

 private:
  OutputBatcher(wendrel::concurrency::Clock& clock, wendrel::concurrency::Duration window, std::size_t max_bytes,
                Flush flush);
  // Arms the flush job: at once after a quiet spell, else at the window's
  // end. REQUIRES: mu_ held, no flush job armed or running.
  void ScheduleLocked();
  void Run();

  wendrel::concurrency::Clock& clock_;
  const wendrel::concurrency::Duration window_;
  const std::size_t max_bytes_;
  const Flush flush_;
  const wendrel::concurrency::Signal drained_;

  mutable std::mutex mu_;
  std::string pending_;     // guarded by mu_
  bool scheduled_ = false;  // a flush job is armed or running; guarded by mu_
  bool finished_ = false;   // guarded by mu_
  // When the last flush ended; guarded by mu_.
  wendrel::concurrency::MonoTime last_flush_{};
};

// The length of `bytes` without the UTF-8 sequence it ends in when that
// sequence is still incomplete (its lead byte and fewer continuation bytes
// than it announces); all of it otherwise, invalid bytes included.
std::size_t WholeCharacters(std::string_view bytes);

}  // namespace quillnest::shell
