// Host status: the commands and the parsing of their outputs.
#include "pkg/actor/sshmanager/status/status.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace quillnest::sshmanager::status {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLoadCmd = "cat /proc/loadavg";
constexpr std::string_view kMemCmd = "cat /proc/meminfo";
constexpr std::string_view kCpuCmd =
    "top -bn1 2>/dev/null | grep 'Cpu(s)' | sed 's/.*, *\\([0-9.]*\\)%* id.*/\\1/' | awk '{print 100 - $1}' || "
    "cat /proc/stat | awk '/^cpu /{u=$2+$4; t=$2+$3+$4+$5+$6+$7+$8; printf \"%.1f\\n\", u*100/t}'";
constexpr std::string_view kUptimeCmd = "awk '{print $1}' /proc/uptime";
constexpr std::string_view kDiskCmd = "df -k -P | tail -n +2";
constexpr std::string_view kNetCmd = R"(
iface_list=""
for iface in /sys/class/net/*; do
    name=$(basename $iface)
    if [ "$name" != "lo" ]; then
        iface_list="$iface_list $name"
    fi
done
for iface in $iface_list; do
    rx1=$(cat /sys/class/net/$iface/statistics/rx_bytes 2>/dev/null || echo 0)
    tx1=$(cat /sys/class/net/$iface/statistics/tx_bytes 2>/dev/null || echo 0)
    echo "$iface,$rx1,$tx1"
done
sleep 1
for iface in $iface_list; do
    rx2=$(cat /sys/class/net/$iface/statistics/rx_bytes 2>/dev/null || echo 0)
    tx2=$(cat /sys/class/net/$iface/statistics/tx_bytes 2>/dev/null || echo 0)
    echo "$iface,$rx2,$tx2"
done)";
constexpr std::string_view kProcCmd = "ps -eo pid,user,pcpu,pmem,comm --sort=-pcpu | head -n 11 | tail -n +2";
constexpr std::chrono::milliseconds kCommandTimeout = 30s;
constexpr std::size_t kCommandCapture = 1 << 20;

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string Trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool ReadDouble(std::string_view s, double& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::int64_t IntOrZero(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// A count of kibibytes as bytes. A host's tools print what they like, so a
// negative count or one whose bytes do not fit 64 bits is refused (nothing)
// rather than multiplied past the range.
std::optional<std::int64_t> KiBToBytes(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v < 0 || v > std::numeric_limits<std::int64_t>::max() / 1024) return std::nullopt;
  return v * 1024;
}

std::int64_t BytesOrZero(std::string_view s) { return KiBToBytes(s).value_or(0); }

// What of `total` is used when `free` of it is not: never below 0 nor above
// the total, however the two figures a host prints disagree (a refused
// total reads as 0; free can pass the total). Both are never negative.
std::int64_t UsedOf(std::int64_t total, std::int64_t free) { return free >= total ? 0 : total - free; }

// A byte counter read as a count: a negative or unreadable one is 0.
std::int64_t CounterOrZero(std::string_view s) { return std::max<std::int64_t>(IntOrZero(s), 0); }

// The bytes a counter moved between two readings. A counter that went back
// was reset (the interface went down and up, or the count wrapped) and
// counts again from 0, so the second reading is what it moved since.
std::int64_t CounterDelta(std::int64_t first, std::int64_t second) { return second >= first ? second - first : second; }

// True for df's own header line ("Filesystem 1K-blocks ... Mounted on"),
// which the command normally cuts off but a df that prints it twice, or a
// command that falls back to plain df, lets through.
bool IsDfHeader(const std::vector<std::string>& f) {
  return f.size() >= 2 && f.front() == "Filesystem" && f[f.size() - 2] == "Mounted" && f.back() == "on";
}

double DoubleOrZero(std::string_view s) {
  double v = 0;
  return ReadDouble(s, v) ? v : 0;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Standard output and error together, whatever the exit status; empty
// when the command could not run.
std::string Run(client::Client& conn, std::string_view command) {
  auto out = conn.Exec(command, kCommandTimeout, kCommandCapture);
  if (!out) return {};
  return out->stdout_text + out->stderr_text;
}

}  // namespace

void ParseLoadAvg(std::string_view out, domain::SshStatus& s) {
  const std::vector<std::string> f = Fields(out);
  if (f.size() < 3) return;
  for (std::size_t i = 0; i < 3; ++i) {
    double v = 0;
    if (ReadDouble(f[i], v)) s.LoadAvg.push_back(v);
  }
}

void ParseMemInfo(std::string_view out, domain::SshStatus& s) {
  std::map<std::string, std::int64_t, std::less<>> kb;
  for (const std::string& line : Lines(out)) {
    std::vector<std::string> f = Fields(line);
    if (f.size() < 2) continue;
    if (!f[0].empty() && f[0].back() == ':') f[0].pop_back();
    kb[f[0]] = BytesOrZero(f[1]);
  }
  auto get = [&](std::string_view name) {
    auto it = kb.find(name);
    return it == kb.end() ? std::int64_t{0} : it->second;
  };
  s.MemTotal = get("MemTotal");
  // Free, buffers and cache together, held at the total as they are added:
  // each fits 64 bits alone (none is negative), their sum may not.
  const auto total = static_cast<std::uint64_t>(s.MemTotal);
  auto unused = static_cast<std::uint64_t>(get("MemFree"));
  for (std::string_view part : {"Buffers", "Cached"}) {
    unused = std::min(unused, total) + static_cast<std::uint64_t>(get(part));
  }
  s.MemUsed = UsedOf(s.MemTotal, static_cast<std::int64_t>(std::min(unused, total)));
  s.SwapTotal = get("SwapTotal");
  s.SwapUsed = UsedOf(s.SwapTotal, get("SwapFree"));
}

void ParseCpu(std::string_view out, domain::SshStatus& s) {
  double v = 0;
  if (ReadDouble(Trimmed(out), v)) s.CpuPercent = v;
}

void ParseUptime(std::string_view out, domain::SshStatus& s) {
  double v = 0;
  if (ReadDouble(Trimmed(out), v)) s.Uptime = static_cast<std::int64_t>(std::trunc(v));
}

void ParseDisks(std::string_view out, domain::SshStatus& s) {
  for (const std::string& line : Lines(out)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 6 || IsDfHeader(f)) continue;
    s.Disks.push_back(domain::SshDiskInfo{f[5], BytesOrZero(f[3]), BytesOrZero(f[1])});
  }
}

void ParseNet(std::string_view out, domain::SshStatus& s) {
  const std::vector<std::string> lines = Lines(Trimmed(out));
  const std::size_t h = lines.size() / 2;
  for (std::size_t i = 0; i < h; ++i) {
    const std::vector<std::string> a = Split(lines[i], ',');
    const std::vector<std::string> b = Split(lines[h + i], ',');
    if (a.size() != 3 || b.size() != 3 || a[0] != b[0]) continue;
    s.Net.push_back(domain::SshNetInfo{a[0], CounterDelta(CounterOrZero(a[1]), CounterOrZero(b[1])),
                                       CounterDelta(CounterOrZero(a[2]), CounterOrZero(b[2]))});
  }
}

void ParseProcs(std::string_view out, domain::SshStatus& s) {
  for (const std::string& line : Lines(out)) {
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 5) continue;
    domain::SshProcInfo p;
    p.Pid = static_cast<std::int32_t>(IntOrZero(f[0]));
    p.User = f[1];
    p.Cpu = DoubleOrZero(f[2]);
    p.Mem = DoubleOrZero(f[3]);
    for (std::size_t i = 4; i < f.size(); ++i) p.Command += (i > 4 ? " " : "") + f[i];
    s.Procs.push_back(std::move(p));
  }
}

domain::SshStatus NotConnected(const domain::SshHost& host) {
  domain::SshStatus s;
  s.HostID = host.ID;
  s.HostName = host.Name;
  s.Connected = false;
  return s;
}

domain::SshStatus Collect(client::Client& conn, const domain::SshHost& host, std::string timestamp) {
  domain::SshStatus s;
  s.Timestamp = std::move(timestamp);
  s.HostID = host.ID;
  s.HostName = host.Name;
  s.Connected = true;
  ParseLoadAvg(Run(conn, kLoadCmd), s);
  ParseMemInfo(Run(conn, kMemCmd), s);
  ParseCpu(Run(conn, kCpuCmd), s);
  ParseUptime(Run(conn, kUptimeCmd), s);
  ParseDisks(Run(conn, kDiskCmd), s);
  ParseNet(Run(conn, kNetCmd), s);
  ParseProcs(Run(conn, kProcCmd), s);
  return s;
}

}  // namespace quillnest::sshmanager::status
