// Building the index of a tool list.
#include "pkg/actor/agent/tools/tool_index.h"

#include <algorithm>
#include <set>
#include <string>

#include <fmt/format.h>

#include "pkg/actor/agent/tools/tool_batches.h"
#include "pkg/actor/agent/tools/tool_specs.h"
#include "zarvo/base/text.h"

namespace quillnest::agent::tools {

namespace zb = zarvo::base;

const domain::ToolSpec* ToolIndex::Find(std::string_view name) const {
  auto it = by_key.find(zb::ToLowerAscii(name));
  return it == by_key.end() ? nullptr : &tools[it->second];
}

ToolIndex BuildToolIndex(const std::vector<domain::ToolSpec>& specs) {
  auto same = [](const domain::ToolSpec& a, const domain::ToolSpec& b) {
    return a.Name == b.Name && a.CallableID == b.CallableID && a.ServiceName == b.ServiceName &&
           a.EffectKind == b.EffectKind;
  };
  // A repeat of an earlier entry is the same tool listed twice, not a
  // rival for its keys.
  std::vector<domain::ToolSpec> listed;
  for (const domain::ToolSpec& spec : specs) {
    domain::ToolSpec t = spec;
    t.EffectKind = EffectOrMutating(t.EffectKind);
    if (std::none_of(listed.begin(), listed.end(), [&](const domain::ToolSpec& o) { return same(o, t); })) {
      listed.push_back(std::move(t));
    }
  }
  // Every tool's own keys, and which tools claim each.
  std::vector<std::vector<std::string>> own(listed.size());
  std::map<std::string, std::vector<std::size_t>> claims;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const domain::ToolSpec& t = listed[i];
    for (const std::string& key : ToolOwnKeys(t)) {
      if (key.empty() || std::find(own[i].begin(), own[i].end(), key) != own[i].end()) continue;
      own[i].push_back(key);
      claims[key].push_back(i);
    }
  }
  ToolIndex index;
  std::set<std::size_t> dropped;
  // Tools that reach one callable under names of their own (the fork
  // tools, one spawn call each with its own arguments) are no rivals: the
  // callable's keys stand for none of them, and each keeps its name.
  std::set<std::string> shared;
  auto by_callable_only = [&](const std::string& key, const std::vector<std::size_t>& owners) {
    return std::all_of(owners.begin(), owners.end(), [&](std::size_t i) {
      return zb::ToLowerAscii(listed[i].Name) != key && listed[i].CallableID == listed[owners[0]].CallableID;
    });
  };
  for (const auto& [key, owners] : claims) {
    if (owners.size() < 2) continue;
    if (by_callable_only(key, owners)) {
      shared.insert(key);
      continue;
    }
    index.conflicts.push_back(fmt::format(kFmtToolKeyConflict, zb::Quote(key), zb::Quote(listed[owners[0]].CallableID),
                                          zb::Quote(listed[owners[1]].CallableID)));
    dropped.insert(owners.begin(), owners.end());
  }
  const std::map<std::string, int> bare_counts = BareNameCounts(listed);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (dropped.contains(i)) continue;
    const std::size_t at = index.tools.size();
    for (const std::string& key : own[i]) {
      if (!shared.contains(key)) index.by_key[key] = at;
    }
    const std::string bare = ToolBareKey(listed[i]);
    if (!bare.empty() && bare_counts.at(bare) == 1 && !claims.contains(bare)) index.by_key[bare] = at;
    index.tools.push_back(std::move(listed[i]));
  }
  return index;
}

}  // namespace quillnest::agent::tools
