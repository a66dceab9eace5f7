#include "pkg/actor/sshmanager/status/status.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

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
// bytes do not fit 64 bits, and the differences taken of them stay in
// range; the largest count that fits is kept.
TEST(StatusParseTest, SizesBeyondSixtyFourBitsAreRefusedNotWrapped) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::string fits = std::to_string(kMax / 1024);
  domain::SshStatus mem;
  ParseMemInfo(ReadTestdata("ssh_meminfo_kb_overflow.txt"), mem);
  EXPECT_EQ(mem.MemTotal, 0);
  EXPECT_EQ(mem.MemUsed, -1000 * 1024);

  const std::int64_t most = kMax / 1024 * 1024;
  domain::SshStatus big;
  ParseMemInfo("MemFree: " + fits + " kB\nBuffers: " + fits + " kB\nCached: " + fits + " kB\nSwapTotal: " + fits +
                   " kB\nSwapFree: -1 kB\n",
               big);
  EXPECT_EQ(big.MemTotal, 0);
  EXPECT_EQ(big.MemUsed, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(big.SwapTotal, most);
  EXPECT_EQ(big.SwapUsed, most);  // a negative count is refused too

  domain::SshStatus disks;
  ParseDisks(ReadTestdata("ssh_df_kb_overflow.txt"), disks);
  ASSERT_EQ(disks.Disks.size(), 1u);  // df's header is no disk
  EXPECT_EQ(disks.Disks[0].MountPoint, "/");
  EXPECT_EQ(disks.Disks[0].Total, 0);
  EXPECT_EQ(disks.Disks[0].Available, 50 * 1024);

  domain::SshStatus net;
  ParseNet("eth0,-9223372036854775807,9223372036854775807\neth0,9223372036854775807,-9223372036854775807\n", net);
  ASSERT_EQ(net.Net.size(), 1u);
  EXPECT_EQ(net.Net[0].RxBps, kMax);
  EXPECT_EQ(net.Net[0].TxBps, std::numeric_limits<std::int64_t>::min());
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
