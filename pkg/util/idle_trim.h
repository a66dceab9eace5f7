// Giving back the memory a busy spell took once the program rests. The
// allocator keeps the pages that a spell of turns freed for reuse, and the
// turns keep memos that spare work only while they follow each other; a
// program that sits idle afterwards would hold both for good. So the work
// under way is counted, and once none has run for a short while the memos
// that asked for it are released and then the allocator is asked to return
// its free pages to the system, once per idle spell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "wendrel/concurrency/clock.h"

namespace quillnest::util {

class IdleTrim {
 public:
  // What one trim did to the resident size, in bytes.
  struct Report {
    std::int64_t resident_before = 0;
    std::int64_t resident_after = 0;
  };
  using OnTrim = std::function<void(const Report&)>;

  struct Options {
    wendrel::concurrency::Clock* clock = nullptr;  // null: the real clock
    // How long no work runs before the trim.
    wendrel::concurrency::Duration delay = std::chrono::seconds(2);
    // The trim (null: malloc_trim(0)), the resident size (null:
    // /proc/self/statm) and how the trim is run (null: on a runner job, as
    // it walks every heap and must not hold the timer's thread); tests
    // replace them.
    std::function<void()> trim;
    std::function<std::int64_t()> resident;
    std::function<void(std::function<void()>)> run;
  };

  // Marks one piece of work under way; its end (destruction) starts the
  // idle wait when it was the last. Move-only.
  class Busy {
   public:
    Busy() = default;
    Busy(Busy&& other) noexcept;
    Busy& operator=(Busy&& other) noexcept;
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    ~Busy();

   private:
    friend class IdleTrim;
    struct Core;
    Busy(std::shared_ptr<Core> core, OnTrim on_trim) : core_(std::move(core)), on_trim_(std::move(on_trim)) {}
    std::shared_ptr<Core> core_;
    OnTrim on_trim_;
  };

  // A release run at each idle spell, before the trim, until the
  // subscription ends (destruction). Move-only.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class IdleTrim;
    Subscription(std::weak_ptr<Busy::Core> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
    std::weak_ptr<Busy::Core> core_;
    std::uint64_t id_ = 0;
  };

  explicit IdleTrim(Options options);
  ~IdleTrim();
  IdleTrim(const IdleTrim&) = delete;
  IdleTrim& operator=(const IdleTrim&) = delete;

  // The process's own, which the agents' turns count in; never destroyed,
  // so that a turn ending during static destruction finds it.
  static IdleTrim& Process();

  // Work begins. `on_trim`, when the end of this work is the one the idle
  // wait starts from, is called after that trim with what it did (from the
  // job that trimmed): a debug line, for instance.
  Busy Begin(OnTrim on_trim = {});

  // Runs `release` (from the trim's job, never under a lock of this
  // object) at each idle spell before the trim: what a memo that spares
  // work between busy turns holds goes back with the rest. `release` may
  // run after the subscription ended only while that ending is under way,
  // so it holds what it releases weakly.
  Subscription OnIdle(std::function<void()> release);

  // How many trims ran so far.
  std::int64_t Trims() const;

 private:
  // The state the timer and the trim's job share with the object and its
  // Busy marks, so that either may outlive the other (idle_trim.cpp says
  // which lock guards what).
  std::shared_ptr<Busy::Core> core_;
};

}  // namespace quillnest::util
