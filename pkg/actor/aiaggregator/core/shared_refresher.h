// What every pool of one AI manager reads and none of them owns: the recent
// usage statistics and the provider gate's in-flight counts (for the smart
// strategy) and the manager's slot assignment counts (for the standard
// strategy). One refresher per manager and clock (in the program, one per
// process) keeps them, on one timer, while at least one of its pools runs;
// each pool reads the same caches.
//
// Every period, the statistics are read from the "aistats" service (10 s),
// the usage from the process's provider gate (2 s) and the assignments from
// the manager (5 s); the first refresh runs when the first pool joins. The
// reads go through any pool that still runs. A failed read keeps what the
// last one stored.
//
// Concurrency: Join and Leave are safe from any thread. mu_ guards the
// members, the timer and the run flags; at most one refresh runs at a time
// (running_), and only it touches the schedule of the three steps. No lock
// is held while a step calls another actor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/actor/aiaggregator/usage/assignment_cache.h"
#include "pkg/actor/aiaggregator/usage/stats_cache.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"

namespace quillnest::aiaggregator {

class SharedRefresher : public std::enable_shared_from_this<SharedRefresher> {
 public:
  // A running pool, through which the refresher reaches the statistics
  // service and the manager.
  struct Member {
    std::weak_ptr<wendrel::actor::Context> ctx;
    wendrel::actor::RefPtr manager;
    wendrel::concurrency::ContextPtr lifecycle;
  };

  // What a pool holds while it runs; Leave ends it.
  class Membership {
   public:
    Membership(std::shared_ptr<SharedRefresher> refresher, std::uint64_t id)
        : refresher_(std::move(refresher)), id_(id) {}
    const std::shared_ptr<StatsCache>& Stats() const { return refresher_->stats_; }
    const std::shared_ptr<AssignmentCache>& Assignments() const { return refresher_->assignments_; }
    // Leaves the refresher; the last pool to leave stops it and returns once
    // no refresh runs. Idempotent.
    void Leave();

   private:
    std::shared_ptr<SharedRefresher> refresher_;
    std::uint64_t id_;
    std::once_flag left_;
  };

  // Joins the refresher of the pools of `manager_id` on `clock`, making it
  // when there is none; the first member starts its refreshes.
  static std::shared_ptr<Membership> Join(const std::string& manager_id, const wendrel::actor::ClockPtr& clock,
                                          Member member);

  explicit SharedRefresher(wendrel::actor::ClockPtr clock);

 private:
  struct Step {
    std::chrono::nanoseconds period;
    void (SharedRefresher::*run)();
    wendrel::concurrency::MonoTime due{};  // written by the running refresh only
  };

  static void Run(const std::shared_ptr<SharedRefresher>& r);
  std::uint64_t Add(Member member);
  void Remove(std::uint64_t id);
  // Runs the steps that are due and says how long until the next one is.
  std::chrono::nanoseconds RunDueSteps();
  // A member that still runs, if any.
  std::optional<Member> AnyMember() const;
  void RefreshStats();
  void RefreshUsage();
  void RefreshAssignments();

  const wendrel::actor::ClockPtr clock_;
  const std::shared_ptr<StatsCache> stats_ = std::make_shared<StatsCache>();
  const std::shared_ptr<AssignmentCache> assignments_ = std::make_shared<AssignmentCache>();
  Step steps_[3];

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::uint64_t, Member> members_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                // guarded by mu_
  wendrel::concurrency::Timer timer_;        // guarded by mu_
  bool scheduled_ = false;                   // a refresh is queued, armed or running; guarded by mu_
  bool running_ = false;                     // guarded by mu_
};

}  // namespace quillnest::aiaggregator
