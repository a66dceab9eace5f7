#include "pkg/actor/sshmanager/status/status.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/sshmanager/testing/sshd.h"

namespace quillnest::sshmanager::status {
namespace {

TEST(StatusParseTest, MemoryInBytes) {
  domain::SshStatus s;
  ParseMemInfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\nSwapTotal: 400 kB\n"
      "SwapFree: 300 kB\nbogus\n",
      s);
  EXPECT_EQ(s.MemTotal, 1000 * 1024);
  EXPECT_EQ(s.MemUsed, 600 * 1024);
  EXPECT_EQ(s.SwapTotal, 400 * 1024);
  EXPECT_EQ(s.SwapUsed, 100 * 1024);
}

std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sizes a host prints in kibibytes are refused (read as 0) when their
// bytes do not fit 64 bits; the largest count that fits is kept.
TEST(StatusParseTest, SizesBeyondSixtyFourBitsAreRefusedNotWrapped) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string fits = std::to_string(kMax / 1024);
  const std::int64_t most = kMax / 1024 * 1024;
  domain::SshStatus big;
  ParseMemInfo("MemTotal: " + fits + " kB\nMemFree: 0 kB\nSwapTotal: " + fits + " kB\nSwapFree: -1 kB\n", big);
  EXPECT_EQ(big.MemTotal, most);
  EXPECT_EQ(big.MemUsed, most);
  EXPECT_EQ(big.SwapTotal, most);
  EXPECT_EQ(big.SwapUsed, most);  // a negative count is refused too

  domain::SshStatus disks;
  ParseDisks(ReadTestdata("ssh_df_kb_overflow.txt"), disks);
  ASSERT_EQ(disks.Disks.size(), 1u);  // df's header is no disk
  EXPECT_EQ(disks.Disks[0].MountPoint, "/");
  EXPECT_EQ(disks.Disks[0].Total, 0);
  EXPECT_EQ(disks.Disks[0].Available, 50 * 1024);
}

// Used memory and swap are what the host's figures leave of the total,
// never below 0 nor above the total, however the figures disagree: a
// refused total, free above the total, free, buffers and cache that add up
// past it or past 64 bits.
TEST(StatusParseTest, UsedIsNeverBelowNothingNorAboveTheTotal) {
  const std::string fits = std::to_string(std::numeric_limits<std::int64_t>::max() / 1024);
  struct Case {
    std::string name, meminfo;
    std::int64_t mem_total, mem_used, swap_total, swap_used;
  };
  const std::vector<Case> cases = {
      {"refused total", ReadTestdata("ssh_meminfo_kb_overflow.txt"), 0, 0, 0, 0},
      {"free above total", ReadTestdata("ssh_meminfo_free_above_total.txt"), 1000 * 1024, 0, 0, 0},
      {"free, buffers and cache past the total",
       "MemTotal: 1000 kB\nMemFree: 400 kB\nBuffers: 400 kB\nCached: 400 kB\n", 1000 * 1024, 0, 0, 0},
      {"free, buffers and cache past 64 bits",
       "MemTotal: 1000 kB\nMemFree: " + fits + " kB\nBuffers: " + fits + " kB\nCached: " + fits + " kB\n", 1000 * 1024,
       0, 0, 0},
      {"swap free above its total", "SwapTotal: 10 kB\nSwapFree: 20 kB\n", 0, 0, 10 * 1024, 0},
      {"all of it used", "MemTotal: 8 kB\nMemFree: 0 kB\nSwapTotal: 4 kB\nSwapFree: 0 kB\n", 8 * 1024, 8 * 1024,
       4 * 1024, 4 * 1024},
  };
  for (const Case& c : cases) {
    domain::SshStatus s;
    ParseMemInfo(c.meminfo, s);
    EXPECT_EQ(s.MemTotal, c.mem_total) << c.name;
    EXPECT_EQ(s.MemUsed, c.mem_used) << c.name;
    EXPECT_EQ(s.SwapTotal, c.swap_total) << c.name;
    EXPECT_EQ(s.SwapUsed, c.swap_used) << c.name;
  }
}

// Interface rates are never negative: a counter that went back between the
// two readings was reset and counts what it moved since, from 0.
TEST(StatusParseTest, ACounterThatGoesBackReadsAsRestarted) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string name, out;
    std::int64_t rx, tx;
  };
  const std::vector<Case> cases = {
      {"went back", ReadTestdata("ssh_net_counter_back.txt"), 500, 200},
      {"went back to nothing", "eth0,1000,2000\neth0,0,0\n", 0, 0},
      {"largest counts", "eth0,0,9223372036854775807\neth0,9223372036854775807,0\n", kMax, 0},
      {"negative counts read as none", "eth0,-5,10\neth0,7,-3\n", 7, 0},
  };
  for (const Case& c : cases) {
    domain::SshStatus s;
    ParseNet(c.out, s);
    ASSERT_EQ(s.Net.size(), 1u) << c.name;
    EXPECT_EQ(s.Net[0].RxBps, c.rx) << c.name;
    EXPECT_EQ(s.Net[0].TxBps, c.tx) << c.name;
  }
}

TEST(StatusParseTest, EachParserSkipsWhatItCannotRead) {
  domain::SshStatus s;
  ParseLoadAvg("0.50 x 2.25 1/100 42", s);
  EXPECT_EQ(s.LoadAvg, (std::vector<double>{0.5, 2.25}));
  ParseCpu(" 12.5\n", s);
  EXPECT_DOUBLE_EQ(s.CpuPercent, 12.5);
  ParseUptime("3600.99\n", s);
  EXPECT_EQ(s.Uptime, 3600);
  ParseDisks("/dev/vda 1000 400 600 40% /\nshort line\ntmpfs x 1 y 1% /run/my disk\n", s);
  ASSERT_EQ(s.Disks.size(), 2u);
  EXPECT_EQ(s.Disks[0].MountPoint, "/");
  EXPECT_EQ(s.Disks[0].Total, 1000 * 1024);
  EXPECT_EQ(s.Disks[0].Available, 600 * 1024);
  EXPECT_EQ(s.Disks[1].MountPoint, "/run/my");
  EXPECT_EQ(s.Disks[1].Total, 0);
  ParseNet("eth0,100,200\nwlan0,5,5\neth0,1100,260\nwifi,9,9\n", s);
  ASSERT_EQ(s.Net.size(), 1u);  // mismatched names are skipped
  EXPECT_EQ(s.Net[0].RxBps, 1000);
  EXPECT_EQ(s.Net[0].TxBps, 60);
  ParseProcs("  42 root 12.5 0.3 my daemon\nbad line\n", s);
  ASSERT_EQ(s.Procs.size(), 1u);
  EXPECT_EQ(s.Procs[0].Pid, 42);
  EXPECT_EQ(s.Procs[0].Command, "my daemon");
  EXPECT_DOUBLE_EQ(s.Procs[0].Cpu, 12.5);
}

TEST(StatusCollectTest, AReachableHostReportsItsHealth) {
  auto sshd = testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().Text();
  ::setenv(std::string(client::kKnownHostsEnv).c_str(), (*sshd)->known_hosts_path().c_str(), 1);
  const domain::SshHost host = (*sshd)->Host();
  auto conn = client::Client::Dial(host);
  ASSERT_TRUE(conn) << conn.error().Text();
  const domain::SshStatus s = Collect(**conn, host, "2027-01-01T00:00:00Z");
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.HostID, host.ID);
  EXPECT_EQ(s.LoadAvg.size(), 3u);
  EXPECT_GT(s.MemTotal, 0);
  EXPECT_GT(s.Uptime, 0);
  EXPECT_FALSE(s.Disks.empty());
  EXPECT_LE(s.Procs.size(), 10u);
  EXPECT_FALSE(s.Procs.empty());
  for (const domain::SshNetInfo& n : s.Net) EXPECT_NE(n.Name, "lo");
  EXPECT_EQ(s.Timestamp, "2027-01-01T00:00:00Z");
}

}  // namespace
}  // namespace quillnest::sshmanager::status
