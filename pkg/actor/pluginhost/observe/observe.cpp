// Log rings, process states and DOM snapshots of the plug-ins.
#include "pkg/actor/pluginhost/observe/observe.h"

#include <fmt/format.h>

#include "pkg/actor/pluginhost/observe/text.h"
#include "zarvo/base/text.h"

namespace quillnest::pluginhost::observe {

namespace zb = zarvo::base;

std::string_view LevelName(int level) {
  switch (level) {
    case kLevelDebug: return "debug";
    case kLevelInfo: return "info";
    case kLevelWarn: return "warn";
  }
  return "error";
}

void Observer::LogPluginEntry(const std::string& plugin_id, std::int64_t generation, int level,
                              std::string_view message) {
  if (Hooks* hooks = hooks_.load()) hooks->LogLine(plugin_id, generation, level, message);
  Append(plugin_id, LevelName(level), kSourceBackend, message);
}

std::shared_ptr<Observer::Ring> Observer::FindRing(const std::string& plugin_id, bool create) const {
  std::lock_guard lk(rings_mu_);
  auto it = rings_.find(plugin_id);
  if (it != rings_.end()) return it->second;
  if (!create) return nullptr;
  auto ring = std::make_shared<Ring>();
  rings_.emplace(plugin_id, ring);
  return ring;
}

void Observer::Append(const std::string& plugin_id, std::string_view level, std::string_view source,
                      std::string_view message) {
  if (plugin_id.empty()) return;
  auto ring = FindRing(plugin_id, true);
  LogEntry e{zb::Time::Now().UTC(), std::string(level), std::string(source), TruncateForLog(message)};
  std::lock_guard lk(ring->mu);
  ring->entries.push_back(std::move(e));
  while (ring->entries.size() > kMaxRingEntries) {
    ring->entries.pop_front();
    ++ring->dropped;
  }
}

LogSnapshot Observer::Logs(const std::string& plugin_id, int limit) const {
  LogSnapshot out;
  auto ring = FindRing(plugin_id, false);
  if (!ring) return out;
  out.Found = true;
  std::lock_guard lk(ring->mu);
  std::size_t n = ring->entries.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
  out.Entries.assign(ring->entries.end() - static_cast<std::ptrdiff_t>(n), ring->entries.end());
  out.Dropped = ring->dropped;
  return out;
}

std::int64_t Observer::NextProcessGeneration(const std::string& plugin_id) {
  if (plugin_id.empty()) return 0;
  std::lock_guard lk(states_mu_);
  return ++generations_[plugin_id];
}

std::int64_t Observer::Generation(const std::string& plugin_id) const {
  std::lock_guard lk(states_mu_);
  auto it = generations_.find(plugin_id);
  return it == generations_.end() ? 0 : it->second;
}

bool Observer::SetProcessState(const std::string& plugin_id, std::string_view state, std::string_view crash,
                               std::string_view http_addr, std::int64_t generation, bool& stale) {
  stale = false;
  std::lock_guard lk(states_mu_);
  if (generation > 0) {
    auto g = generations_.find(plugin_id);
    if (g != generations_.end() && g->second > generation) {
      stale = true;
      return false;
    }
  }
  auto [it, created] = states_.try_emplace(plugin_id);
  ProcessInfo& p = it->second;
  const bool change = created || p.State != state;
  p.State = std::string(state);
  if (!crash.empty()) {
    p.Crash = std::string(crash);
  } else if (state != kStateCrashed) {
    p.Crash.clear();
  }
  if (state == kStateRunning) {
    if (!http_addr.empty()) p.HTTPAddr = std::string(http_addr);
  } else {
    p.HTTPAddr.clear();
  }
  p.Generation = generation;
  return change;
}

void Observer::ReportProcessState(const std::string& plugin_id, std::string_view state, std::string_view crash,
                                  std::string_view http_addr, std::int64_t generation) {
  if (plugin_id.empty()) return;
  bool stale = false;
  const bool change = SetProcessState(plugin_id, state, crash, http_addr, generation, stale);
  // A late report of an earlier process must not take the current
  // process's panel backend away.
  if (stale) return;
  Hooks* hooks = hooks_.load();
  if (!hooks) return;
  if (state == kStateCrashed || state == kStateStopped) hooks->DetachProxy(plugin_id);
  if (change) hooks->OnTransition(plugin_id, state, crash, http_addr);
}

ProcessInfo Observer::Process(const std::string& plugin_id) const {
  std::lock_guard lk(states_mu_);
  auto it = states_.find(plugin_id);
  if (it == states_.end()) return ProcessInfo{std::string(kStateRunning), "", "", 0};
  return it->second;
}

void Observer::Reset(const std::string& plugin_id) {
  {
    std::lock_guard lk(rings_mu_);
    rings_.erase(plugin_id);
  }
  std::lock_guard lk(states_mu_);
  states_.erase(plugin_id);
}

zb::Status Observer::PutDom(const std::string& plugin_id, std::string snapshot, std::int64_t ts) {
  if (snapshot.size() > kMaxDomSnapshot) {
    return zb::Fail(zb::Errorf("pluginhost: dom snapshot for {} exceeds {} bytes (got {})", zb::Quote(plugin_id),
                               kMaxDomSnapshot, snapshot.size()));
  }
  std::lock_guard lk(dom_mu_);
  dom_[plugin_id] = DomSnapshot{std::move(snapshot), ts};
  return {};
}

std::optional<DomSnapshot> Observer::Dom(const std::string& plugin_id) const {
  std::lock_guard lk(dom_mu_);
  auto it = dom_.find(plugin_id);
  if (it == dom_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillnest::pluginhost::observe
