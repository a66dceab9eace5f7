/*
 * Checks the core count from plain arithmetic up to the live process. Rounding and parsing are
 * tested on literal values. The walk up the cgroup levels runs on a made-up file tree, passed in
 * as the mount root with matching /proc/self/cgroup text, so its results don't depend on the
 * machine. The last test reads the real process and can therefore check bounds but no exact
 * number.
 */
#include "wendrel/concurrency/cores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace wendrel::concurrency {
namespace {

TEST(CoresTest, QuotaLimitsTheAllowedCpus) {
  struct Case {
    int allowed;
    std::optional<double> quota;
    int want;
  };
  // A quota of 1.5 rounds up to 2 and 0.25 to 1, 6.0 is cut to the 2 allowed CPUs, and 0 allowed
  // CPUs still give 1.
  const Case cases[] = {
      {8, std::nullopt, 8}, {8, 2.0, 2}, {8, 1.5, 2}, {2, 6.0, 2}, {4, 0.25, 1}, {0, std::nullopt, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(CoresFrom(c.allowed, c.quota), c.want) << c.allowed;
}

TEST(CoresTest, ParsesCgroupCpuMax) {
  EXPECT_EQ(ParseCpuMax("max 100000\n"), std::nullopt);
  EXPECT_EQ(ParseCpuMax("200000 100000\n"), 2.0);
  EXPECT_EQ(ParseCpuMax("50000 100000"), 0.5);
  EXPECT_EQ(ParseCpuMax(""), std::nullopt);
  EXPECT_EQ(ParseCpuMax("junk"), std::nullopt);
}

// A cgroup file tree in a temporary folder: each file is written with its
// text, folders made as needed.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qn-cores-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement, so the text is flushed before the
    // code under test opens the file.
    std::ofstream(path) << text;
  }
  std::filesystem::path root_;
};

TEST_F(CgroupTree, TakesTheTightestQuotaOnThePathToTheRoot) {
  struct File {
    std::string rel, text;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string self;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"v2 own folder",
       {{"app/job/cpu.max", "150000 100000\n"}, {"app/cpu.max", "max 100000\n"}},
       "0::/app/job\n",
       1.5},
      {"v2 parent tighter",
       {{"app/job/cpu.max", "400000 100000\n"}, {"app/cpu.max", "100000 100000\n"}},
       "0::/app/job\n",
       1.0},
      {"v2 unlimited", {{"cpu.max", "max 100000\n"}}, "0::/\n", std::nullopt},
      // Inside a container the host's path is not visible; the mount's root
      // is the container's own cgroup.
      {"v2 path not visible", {{"cpu.max", "200000 100000\n"}}, "0::/host/slice/x\n", 2.0},
      {"v1 joint controllers",
       {{"cpu,cpuacct/box/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       "5:memory:/box\n4:cpu,cpuacct:/box\n0::/\n",
       3.0},
      {"v1 unlimited",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/\n",
       std::nullopt},
      {"nothing readable", {}, "1:cpu:/\n0::/\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share root_, so leftovers would count in the next one: the 2.0 in the root cpu.max
    // of "v2 path not visible" would undercut the 3.0 wanted from "v1 joint controllers", whose
    // "0::/" line names the root too.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (const File& f : c.files) Write(f.rel, f.text);
    EXPECT_EQ(CgroupQuotaCores(c.self, root_.string()), c.want) << c.name;
  }
}

TEST(CoresTest, NeverMoreThanTheAffinityMaskAllows) {
  const int cores = AvailableCores();
  EXPECT_GE(cores, 1);
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call would leave the set empty and make the bound below 0, so the test stops here.
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // Only an upper bound, since a CPU quota can bring the count below the mask.
  EXPECT_LE(cores, CPU_COUNT(&set));
#endif
}

}  // namespace
}  // namespace wendrel::concurrency
