// Core counting: the affinity mask and the cgroup quota, read once.
#include "wendrel/concurrency/cores.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#if defined(__linux__)
#include <sched.h>
#endif

namespace wendrel::concurrency {

namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<double> ParseNumber(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (...) {
    return std::nullopt;
  }
}

int AllowedCpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The folders from `dir` (a cgroup folder under `mount`) up to `mount`
// itself. Inside a container the process's cgroup path often names a folder
// the container cannot see; then only the mount's own root counts.
std::vector<std::string> FoldersUp(const std::string& mount, std::string_view cgroup_path) {
  namespace fs = std::filesystem;
  fs::path rel = fs::path(std::string(cgroup_path)).relative_path();
  std::error_code ec;
  if (!fs::is_directory(fs::path(mount) / rel, ec)) rel.clear();
  std::vector<std::string> out;
  for (;;) {
    out.push_back((fs::path(mount) / rel).string());
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return out;
}

void KeepTightest(std::optional<double>& best, std::optional<double> q) {
  if (q && (!best || *q < *best)) best = q;
}

}  // namespace

std::optional<double> ParseCpuMax(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    const double q = std::stod(quota);
    const double p = std::stod(period);
    if (q <= 0 || p <= 0) return std::nullopt;
    return q / p;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> CgroupQuotaCores(std::string_view proc_self_cgroup, const std::string& mount_root) {
  std::optional<double> best;
  std::istringstream lines{std::string(proc_self_cgroup)};
  std::string line;
  // Each line is "hierarchy-id:controllers:path"; v2's has id 0 and no
  // controllers, v1's cpu controller may share its hierarchy ("cpu,cpuacct").
  while (std::getline(lines, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      for (const std::string& dir : FoldersUp(mount_root, path)) {
        if (auto text = ReadFile(dir + "/cpu.max")) KeepTightest(best, ParseCpuMax(*text));
      }
      continue;
    }
    std::vector<std::string> names;
    std::istringstream list(controllers);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    // The v1 hierarchy is mounted as "cpu,cpuacct" or "cpu" (often both,
    // one a link to the other).
    std::string mount = mount_root + "/" + controllers;
    std::error_code ec;
    if (!std::filesystem::is_directory(mount, ec)) mount = mount_root + "/cpu";
    for (const std::string& dir : FoldersUp(mount, path)) {
      const auto quota = ParseNumber(ReadFile(dir + "/cpu.cfs_quota_us"));
      const auto period = ParseNumber(ReadFile(dir + "/cpu.cfs_period_us"));
      if (quota && period && *quota > 0 && *period > 0) KeepTightest(best, *quota / *period);
    }
  }
  return best;
}

int CoresFrom(int allowed, std::optional<double> quota_cores) {
  int cores = std::max(1, allowed);
  if (quota_cores) cores = std::min(cores, static_cast<int>(std::ceil(*quota_cores)));
  return std::max(1, cores);
}

int AvailableCores() {
  static const int cores = [] {
    const auto self = ReadFile("/proc/self/cgroup");
    return CoresFrom(AllowedCpus(), self ? CgroupQuotaCores(*self, "/sys/fs/cgroup") : std::nullopt);
  }();
  return cores;
}

}  // namespace wendrel::concurrency
