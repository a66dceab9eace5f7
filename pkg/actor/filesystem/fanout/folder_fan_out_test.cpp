/*
 * Walks a made-up tree that exists only in memory, so FanOutFolders runs here without a disk. Each
 * visit computes its subfolders from the folder's relative path and notes what it saw in state the
 * jobs share, hence the mutex and the atomic counter. One test lets the walk run out of folders,
 * the other ends it from inside a visit.
 */
#include "pkg/actor/filesystem/fanout/folder_fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quillnest::filesystem {
namespace {

// A made-up tree: every folder above depth 4 has five subfolders.
std::vector<WalkFolder> Children(const WalkFolder& f) {
  std::vector<WalkFolder> out;
  // Depth is counted in slashes: "0/1/2" has two and still gets children, "0/1/2/3" has three and
  // is a leaf.
  if (std::count(f.rel.begin(), f.rel.end(), '/') >= 3) return out;
  for (int i = 0; i < 5; ++i) {
    const std::string rel = f.rel.empty() ? std::to_string(i) : f.rel + "/" + std::to_string(i);
    out.push_back({"/t/" + rel, rel});
  }
  return out;
}

TEST(FanOutFoldersTest, VisitsEveryFolderOnceOnTheJobsItWasGiven) {
  for (std::size_t jobs : {1u, 4u}) {
    std::mutex mu;
    std::multiset<std::string> visited;
    std::set<std::size_t> job_numbers;
    const bool complete =
        FanOutFolders({"/t", ""}, jobs, [&](std::size_t job, const WalkFolder& f, std::vector<WalkFolder>& next) {
          {
            std::lock_guard lk(mu);
            visited.insert(f.rel);
            job_numbers.insert(job);
          }
          next = Children(f);
          return true;
        });
    EXPECT_TRUE(complete);
    // 1 + 5 + 25 + 125 + 625 folders, none twice.
    EXPECT_EQ(visited.size(), 781u) << jobs;
    EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()).size(), 781u) << jobs;
    // The set is sorted, so its last number bounds them all.
    EXPECT_LT(*job_numbers.rbegin(), jobs);
  }
}

TEST(FanOutFoldersTest, AVisitThatSaysStopEndsTheWalk) {
  // Stopped at the start: nothing else is visited.
  std::atomic<int> visits{0};
  EXPECT_FALSE(FanOutFolders({"/t", ""}, 4, [&](std::size_t, const WalkFolder&, std::vector<WalkFolder>& next) {
    ++visits;
    // Folders handed back along with a stop are queued but not taken, so the count stays at 1.
    next = {{"/t/a", "a"}, {"/t/b", "b"}};
    return false;
  }));
  EXPECT_EQ(visits.load(), 1);
  // Stopped half-way: the walk ends (visits under way finish) and says so.
  visits = 0;
  EXPECT_FALSE(FanOutFolders({"/t", ""}, 4, [&](std::size_t, const WalkFolder& f, std::vector<WalkFolder>& next) {
    if (++visits == 50) return false;
    next = Children(f);
    return true;
  }));
}

}  // namespace
}  // namespace quillnest::filesystem
