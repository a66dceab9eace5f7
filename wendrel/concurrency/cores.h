// How many cores this process may really use: the CPUs its affinity mask
// allows, further limited by the CPU quota of its cgroup (a container's
// "--cpus"). The machine's core count overstates both on a shared or pinned
// machine, and sizing spinning or runnable threads by it takes the processor
// away from the work itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendrel::concurrency {

// The cores available to the process, at least 1; read once and kept.
int AvailableCores();

// The core count `allowed` CPUs and a cgroup quota give: the quota rounded
// up, never more than `allowed`, at least 1.
int CoresFrom(int allowed, std::optional<double> quota_cores);

// The quota in cores from a cgroup v2 "cpu.max" line ("max 100000" or
// "150000 100000"); none when unlimited or unreadable.
std::optional<double> ParseCpuMax(std::string_view text);

// The tightest CPU quota, in cores, on the way from the process's own cgroup
// up to the root, given the text of /proc/self/cgroup and the folder the
// cgroup file systems are mounted under (normally "/sys/fs/cgroup"). Both
// cgroup v2 (cpu.max) and v1 (the cpu controller's CFS quota) are read. None
// when no level sets a quota.
std::optional<double> CgroupQuotaCores(std::string_view proc_self_cgroup, const std::string& mount_root);

}  // namespace wendrel::concurrency
