#include "wendrel/supervisor/supervisor.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace wendrel::supervisor {

std::string_view String(Decision d) {
  switch (d) {
    case Decision::kResume: return "resume";
    case Decision::kRestart: return "restart";
    case Decision::kStop: return "stop";
    case Decision::kEscalate: return "escalate";
  }
  return {};
}

bool IsTerminating(Decision d) { return d == Decision::kStop || d == Decision::kEscalate; }

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

class OneForOne final : public Supervisor {
 public:
  OneForOne(int max, std::chrono::nanoseconds window, Clock now)
      : max_(max),
        // Only whether the count exceeds max matters, and older stamps leave
        // the window first, so the newest max + 1 stamps decide alone.
        keep_(static_cast<size_t>(std::max(max, 0)) + 1),
        window_(window),
        now_(now ? std::move(now) : Clock(&std::chrono::steady_clock::now)) {}

  Decision Decide(const FailedActor& actor, const zarvo::base::Error&) override {
    std::lock_guard lock(mu_);
    const TimePoint t = now_();
    const TimePoint cutoff = t - window_;
    ForgetQuietActors(cutoff);

    std::deque<TimePoint>& stamps = stamps_[actor.id];
    while (!stamps.empty() && stamps.front() <= cutoff) stamps.pop_front();
    stamps.push_back(t);
    if (stamps.size() > keep_) stamps.pop_front();

    if (static_cast<int64_t>(stamps.size()) <= max_) return Decision::kRestart;
    return actor.at_root ? Decision::kStop : Decision::kEscalate;
  }

 private:
  // Drops the history of actors with no failure inside the window, so the
  // table stays as small as the set of recently failing actors.
  void ForgetQuietActors(TimePoint cutoff) {
    std::erase_if(stamps_,
                  [cutoff](const auto& entry) { return entry.second.empty() || entry.second.back() <= cutoff; });
  }

  const int64_t max_;
  const size_t keep_;
  const std::chrono::nanoseconds window_;
  const Clock now_;
  std::mutex mu_;
  // Per actor, failure times inside the window, oldest first.
  std::unordered_map<id::ActorID, std::deque<TimePoint>> stamps_;
};

}  // namespace

std::shared_ptr<Supervisor> NewOneForOne(int max, std::chrono::nanoseconds window, Clock now) {
  return std::make_shared<OneForOne>(max, window, std::move(now));
}

}  // namespace wendrel::supervisor
