// Releasing a replaced value on a job: the value lives until the job runs,
// a value someone else still holds outlives the job, and releases from many
// threads each free their value once.
#include "pkg/actor/workspace/core/release_off_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "wendrel/concurrency/runner.h"
#include "wendrel/concurrency/wait_group.h"

namespace quillnest::workspace {
namespace {

using wendrel::concurrency::Job;

// Counts its destruction.
class Tracked {
 public:
  explicit Tracked(std::atomic<int>* freed, wendrel::concurrency::WaitGroup* done = nullptr)
      : freed_(freed), done_(done) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    freed_->fetch_add(1);
    if (done_) done_->Done();
  }

 private:
  std::atomic<int>* freed_;
  wendrel::concurrency::WaitGroup* done_;
};

TEST(ReleaseOffPathTest, TheLastReferenceGoesOnTheJobNotTheCaller) {
  std::vector<Job> jobs;
  ReleaseOffPath release([&jobs](Job job) { jobs.push_back(std::move(job)); });
  std::atomic<int> freed{0};

  release.Release(std::shared_ptr<const Tracked>());
  EXPECT_TRUE(jobs.empty());  // nothing to let go of

  auto only = std::make_shared<const Tracked>(&freed);
  release.Release(std::move(only));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(freed.load(), 0);  // the caller paid nothing
  jobs[0]();
  EXPECT_EQ(freed.load(), 1);

  // A reader still holding the value keeps it past the job.
  auto shared = std::make_shared<const Tracked>(&freed);
  std::shared_ptr<const Tracked> reader = shared;
  release.Release(std::move(shared));
  ASSERT_EQ(jobs.size(), 2u);
  jobs[1]();
  EXPECT_EQ(freed.load(), 1);
  reader.reset();
  EXPECT_EQ(freed.load(), 2);
}

// Stateless handlers replace the list state from several lanes at once.
TEST(ReleaseOffPathTest, ReleasesFromManyThreadsFreeEachValueOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  ReleaseOffPath release;
  std::atomic<int> freed{0};
  wendrel::concurrency::WaitGroup all_freed;
  all_freed.Add(kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    wendrel::concurrency::DefaultRunner().Go([&] {
      for (int i = 0; i < kEach; ++i) release.Release(std::make_shared<const Tracked>(&freed, &all_freed));
    });
  }
  all_freed.Wait();
  EXPECT_EQ(freed.load(), kThreads * kEach);
}

}  // namespace
}  // namespace quillnest::workspace
