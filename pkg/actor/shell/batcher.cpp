// The output batcher of a terminal session's stream.
#include "pkg/actor/shell/batcher.h"

#include <algorithm>
#include <utility>

#include "wendrel/concurrency/runner.h"

namespace quillnest::shell {

namespace wc = wendrel::concurrency;

// Moves a stream's bytes from callers of Add() to the flush callback through one pending buffer
// and one job at a time. Add() arms the job only when none is armed; Run() takes the bytes that
// end on a whole character, flushes them unlocked, then rearms itself if more can go. Finish()
// makes the next run take everything and waits for the run that leaves nothing behind.
std::size_t WholeCharacters(std::string_view bytes) {
  // Step back over at most three continuation bytes to the last lead byte.
  std::size_t i = bytes.size();
  std::size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  // Empty input, or at most three bytes that are all continuations, has no lead byte to wait for.
  if (i == 0) return bytes.size();
  const auto lead = static_cast<unsigned char>(bytes[i - 1]);
  std::size_t need = 0;
  if ((lead & 0xE0) == 0xC0)
    need = 2;
  else if ((lead & 0xF0) == 0xE0)
    need = 3;
  else if ((lead & 0xF8) == 0xF0)
    need = 4;
  // An ASCII or invalid byte, or a sequence already whole: nothing waits.
  if (need == 0 || back + 1 >= need) return bytes.size();
  // For "a\xE4\xB8", back is 1 and need is 3; 2 bytes of 3 are there, so only "a" counts.
  return i - 1;
}

std::shared_ptr<OutputBatcher> OutputBatcher::New(wc::Clock& clock, wc::Duration window, std::size_t max_bytes,
                                                  Flush flush) {
  // A limit of at least 4 fits the longest UTF-8 sequence, so Run() can always cut before a
  // character and still advance.
  return std::shared_ptr<OutputBatcher>(
      new OutputBatcher(clock, window, std::max<std::size_t>(max_bytes, 4), std::move(flush)));
}

OutputBatcher::OutputBatcher(wc::Clock& clock, wc::Duration window, std::size_t max_bytes, Flush flush)
    : clock_(clock), window_(window), max_bytes_(max_bytes), flush_(std::move(flush)) {
  // Starting one window back makes the first piece count as following a quiet spell.
  last_flush_ = clock_.MonotonicNow() - window_;
}

void OutputBatcher::Add(std::string_view piece) {
  if (piece.empty()) return;
  std::lock_guard lock(mu_);
  pending_.append(piece);
  if (!scheduled_) ScheduleLocked();
}

void OutputBatcher::Finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (!scheduled_) {
      if (pending_.empty()) {
        drained_.Notify();
      } else {
        ScheduleLocked();
      }
    }
  }
  drained_.Wait();
}

bool OutputBatcher::Busy() const {
  std::lock_guard lock(mu_);
  return scheduled_;
}

void OutputBatcher::ScheduleLocked() {
  scheduled_ = true;
  const wc::Duration quiet = clock_.MonotonicNow() - last_flush_;
  auto job = [self = shared_from_this()] { self->Run(); };
  if (finished_ || quiet >= window_) {
    wc::Go(std::move(job));
  } else {
    (void)clock_.AfterFunc(window_ - quiet, std::move(job));
  }
}

void OutputBatcher::Run() {
  std::string batch;
  {
    std::lock_guard lock(mu_);
    const std::size_t whole = finished_ ? pending_.size() : WholeCharacters(pending_);
    batch = pending_.substr(0, whole);
    pending_.erase(0, whole);
  }
  for (std::string_view rest = batch; !rest.empty();) {
    std::size_t n = std::min(rest.size(), max_bytes_);
    if (n < rest.size()) {
      // Cut before the character that straddles the limit.
      std::size_t cut = n;
      while (cut > 0 && n - cut < 3 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      // With a limit of 4, "ab\xE4\xB8\xADc" steps back from 4 to 2 and flushes "ab" first.
      if (cut > 0) n = cut;
    }
    flush_(std::string(rest.substr(0, n)));
    rest.remove_prefix(n);
  }
  std::lock_guard lock(mu_);
  last_flush_ = clock_.MonotonicNow();
  scheduled_ = false;
  const bool waiting = finished_ ? !pending_.empty() : WholeCharacters(pending_) > 0;
  if (waiting) {
    ScheduleLocked();
  } else if (finished_) {
    drained_.Notify();
  }
}

}  // namespace quillnest::shell
