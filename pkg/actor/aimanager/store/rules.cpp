#include "pkg/actor/aimanager/store/rules.h"

#include <algorithm>
#include <bitset>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zarvo/base/text.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;

namespace {

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool Visit(std::string_view x, std::string_view target, const PoolMap& pools, std::set<std::string>& on_path,
           std::vector<std::string>& path) {
  if (x == target) {
    path.emplace_back(x);
    return true;
  }
  if (on_path.contains(std::string(x))) return false;
  auto it = pools.find(std::string(x));
  if (it == pools.end()) return false;
  on_path.emplace(x);
  for (const domain::ManualCallableUnit& u : it->second.Units) {
    if (u.AggregatorID.empty()) continue;
    std::vector<std::string> rest;
    if (Visit(u.AggregatorID, target, pools, on_path, rest)) {
      path.emplace_back(x);
      path.insert(path.end(), rest.begin(), rest.end());
      on_path.erase(std::string(x));
      return true;
    }
  }
  on_path.erase(std::string(x));
  return false;
}

constexpr int kDay = 24 * 60;

// ISO weekday (1 Monday .. 7 Sunday) of local day `today + offset`, taken at
// noon so that a change of daylight saving time cannot move it.
int LocalWeekday(const std::tm& today, int offset) {
  std::tm t{};
  t.tm_year = today.tm_year;
  t.tm_mon = today.tm_mon;
  t.tm_mday = today.tm_mday + offset;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  std::mktime(&t);
  return t.tm_wday == 0 ? 7 : t.tm_wday;
}

// Unix seconds of local day `today + offset` at minute `minute` of that day.
std::int64_t LocalUnix(const std::tm& today, int offset, int minute) {
  std::tm t{};
  t.tm_year = today.tm_year;
  t.tm_mon = today.tm_mon;
  t.tm_mday = today.tm_mday + offset;
  t.tm_hour = minute / 60;
  t.tm_min = minute % 60;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

bool Allowed(const std::vector<std::int32_t>& days, int weekday) {
  return days.empty() || std::find(days.begin(), days.end(), weekday) != days.end();
}

}  // namespace

int ParseDisableWindow(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return -1;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (s[i] < '0' || s[i] > '9') return -1;
  }
  const int h = (s[0] - '0') * 10 + (s[1] - '0');
  const int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return -1;
  return h * 60 + m;
}

std::int64_t ProviderDisableDeadline(const std::vector<domain::ProviderDisableWindow>& windows, std::int64_t now_unix) {
  if (windows.empty()) return 0;
  const auto now_t = static_cast<std::time_t>(now_unix);
  std::tm today{};
  localtime_r(&now_t, &today);
  const int present = today.tm_hour * 60 + today.tm_min;
  // Minute flags of today (0..1439) and tomorrow (1440..2879).
  std::bitset<2 * kDay> flags;
  auto set_range = [&](int from, int to) {
    for (int i = std::max(from, 0); i < std::min(to, 2 * kDay); ++i) flags.set(static_cast<std::size_t>(i));
  };
  const int weekday[4] = {LocalWeekday(today, -1), LocalWeekday(today, 0), LocalWeekday(today, 1),
                          LocalWeekday(today, 2)};
  auto allowed = [&](const domain::ProviderDisableWindow& w, int day) { return Allowed(w.Days, weekday[day + 1]); };
  bool all_day_every_day = false;
  for (const domain::ProviderDisableWindow& w : windows) {
    const int s = ParseDisableWindow(w.Start);
    const int e = ParseDisableWindow(w.End);
    if (s < 0 || e < 0) continue;
    if (s == e && w.Days.empty()) {
      flags.set();
      all_day_every_day = true;
      break;
    }
    if (s == e) {
      for (int d = 0; d < 2; ++d) {
        if (allowed(w, d)) set_range(d * kDay, (d + 1) * kDay);
      }
    } else if (s < e) {
      for (int d = 0; d < 2; ++d) {
        if (allowed(w, d)) set_range(d * kDay + s, d * kDay + e);
      }
    } else {
      for (int d = -1; d < 2; ++d) {
        if (allowed(w, d)) set_range(d * kDay + s, (d + 1) * kDay);
        if (allowed(w, d + 1)) set_range((d + 1) * kDay, (d + 1) * kDay + e);
      }
    }
  }
  if (!flags.test(static_cast<std::size_t>(present))) return 0;
  if (all_day_every_day) return LocalUnix(today, 1, 0);
  for (int j = present; j < 2 * kDay; ++j) {
    if (!flags.test(static_cast<std::size_t>(j))) return LocalUnix(today, j / kDay, j % kDay);
  }
  return LocalUnix(today, 2, 0);
}

std::string InferModality(std::string_view name, std::string_view declared) {
  if (!declared.empty()) return std::string(declared);
  std::string n = zb::ToLowerAscii(name);
  if (std::size_t colon = n.find(':'); colon != std::string::npos) n.resize(colon);
  const std::string_view s = n;
  if (Contains(s, "gpt-image") || Contains(s, "nano-banana") || Contains(s, "cogview") || Contains(s, "seedream") ||
      Contains(s, "-image-") || s.starts_with("image-") || s.starts_with("dall-e") || s.starts_with("imagen") ||
      s.ends_with("-image")) {
    return "image";
  }
  if (s.starts_with("veo") || s.starts_with("sora") || s.starts_with("wan") || Contains(s, "seedance") ||
      Contains(s, "cogvideo") || Contains(s, "kling") || Contains(s, "-video-") || s.ends_with("-video")) {
    return "video";
  }
  return "chat";
}

std::vector<std::string> ReferenceCyclePath(std::string_view target, std::string_view start, const PoolMap& pools) {
  std::set<std::string> on_path;
  std::vector<std::string> path;
  if (!Visit(start, target, pools, on_path, path)) return {};
  return path;
}

zb::Status ValidateAggregatorUnits(std::string_view pool_id, const std::vector<domain::ManualCallableUnit>& units,
                                   const PoolMap& pools) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const domain::ManualCallableUnit& u = units[i];
    const bool concrete_part = !u.Model.empty() || !u.ProviderName.empty();
    if (!u.AggregatorID.empty() && concrete_part) {
      return zb::Fail(zb::Error(fmt::format("aggregator {} unit {}: cannot mix aggregatorID {} with Model/ProviderName",
                                            zb::Quote(pool_id), i, zb::Quote(u.AggregatorID))));
    }
    if (u.AggregatorID.empty() && !concrete_part) {
      return zb::Fail(zb::Error(fmt::format("aggregator {} unit {}: must set either Model+ProviderName or aggregatorID",
                                            zb::Quote(pool_id), i)));
    }
    if (u.AggregatorID.empty() && (u.Model.empty() || u.ProviderName.empty())) {
      return zb::Fail(zb::Error(fmt::format("aggregator {} unit {}: concrete unit requires both Model and ProviderName",
                                            zb::Quote(pool_id), i)));
    }
  }
  for (const domain::ManualCallableUnit& u : units) {
    if (u.AggregatorID.empty()) continue;
    if (u.AggregatorID == pool_id) {
      return zb::Fail(zb::Error(fmt::format("aggregator {}: unit references itself (aggregatorID {})",
                                            zb::Quote(pool_id), zb::Quote(u.AggregatorID))));
    }
    if (u.AggregatorID == kSystemPoolID || pools.contains(u.AggregatorID)) {
      std::vector<std::string> path = ReferenceCyclePath(pool_id, u.AggregatorID, pools);
      if (!path.empty()) {
        path.insert(path.begin(), std::string(pool_id));
        return zb::Fail(zb::Error(fmt::format("aggregator {}: reference cycle detected: {}", zb::Quote(pool_id),
                                              fmt::join(path, " \u2192 "))));
      }
      continue;
    }
    return zb::Fail(zb::Error(fmt::format("aggregator {}: unit references unknown aggregator {}", zb::Quote(pool_id),
                                          zb::Quote(u.AggregatorID))));
  }
  return {};
}

zb::Status ValidateDisableWindows(const std::vector<domain::ProviderDisableWindow>& windows) {
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (ParseDisableWindow(windows[i].Start) < 0 || ParseDisableWindow(windows[i].End) < 0) {
      return zb::Fail(zb::Error(fmt::format("disableWindows[{}] must use HH:MM values", i)));
    }
  }
  return {};
}

}  // namespace quillnest::aimanager
