#include "pkg/actor/filesystem/fanout/folder_fan_out.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "wendrel/concurrency/blocking.h"
#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::filesystem {

namespace wc = wendrel::concurrency;

namespace {

// The folders still to visit. `open` counts the folders queued or being
// visited: the walk is over when it reaches zero.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WalkFolder> folders;  // guarded by mu
  std::size_t open = 0;            // guarded by mu
  bool stopped = false;            // guarded by mu
};

}  // namespace

bool FanOutFolders(WalkFolder start, std::size_t jobs,
                   const std::function<bool(std::size_t, const WalkFolder&, std::vector<WalkFolder>&)>& visit) {
  if (jobs == 0) jobs = 1;
  Queue q;
  q.folders.push_back(std::move(start));
  q.open = 1;
  auto work = [&](std::size_t job) {
    std::vector<WalkFolder> found;
    std::unique_lock lk(q.mu);
    for (;;) {
      if (q.folders.empty() && q.open > 0 && !q.stopped) {
        const wc::BlockingScope blocking;
        q.cv.wait(lk, [&] { return !q.folders.empty() || q.open == 0 || q.stopped; });
      }
      if (q.stopped || q.folders.empty()) return;
      WalkFolder folder = std::move(q.folders.front());
      q.folders.pop_front();
      lk.unlock();
      found.clear();
      const bool go_on = visit(job, folder, found);
      lk.lock();
      if (!go_on) q.stopped = true;
      for (WalkFolder& f : found) q.folders.push_back(std::move(f));
      q.open += found.size();
      --q.open;
      q.cv.notify_all();
    }
  };
  wc::WaitGroup running;
  running.Add(static_cast<std::int64_t>(jobs - 1));
  for (std::size_t j = 1; j < jobs; ++j) {
    wc::Go([&, j] {
      // Counted off however the job ends, so the caller never waits on a
      // job that is gone.
      struct Done {
        wc::WaitGroup& g;
        ~Done() { g.Done(); }
      } done{running};
      work(j);
    });
  }
  work(0);  // the caller's own task is one of the jobs
  {
    const wc::BlockingScope blocking;
    running.Wait();
  }
  std::lock_guard lk(q.mu);
  return !q.stopped;
}

}  // namespace quillnest::filesystem
