#include "pkg/actor/aimanager/store/document.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::aimanager {

namespace zb = zarvo::base;
namespace zt = zarvo::transport;
namespace bj = boost::json;

namespace {

// The layout with "aggregatorSettings": pools had only their units.
struct LegacyPool {
  std::vector<domain::ManualCallableUnit> Units;
};
ZARVO_RECORD(LegacyPool, "aimanager", ZARVO_FIELD(Units, "Units", ""));

struct LegacyState {
  std::vector<domain::Provider> providers;
  std::map<std::string, LegacyPool> aggregatorSettings;
};
ZARVO_RECORD(LegacyState, "aimanager", ZARVO_FIELD(providers, "Providers", R"(json:"providers")"),
             ZARVO_FIELD(aggregatorSettings, "AggregatorSettings", R"(json:"aggregatorSettings")"));

std::string LegacyPoolName(const std::string& id) {
  if (id == "anthropic") return "Anthropic";
  if (id == "openai") return "OpenAI";
  return id;
}

// Providers whose models were plain names get model records of those names.
void MigrateModelNames(bj::object& doc) {
  bj::value* providers = doc.if_contains("providers");
  if (providers == nullptr || !providers->is_array()) return;
  for (bj::value& p : providers->as_array()) {
    if (!p.is_object()) continue;
    bj::value* models = p.as_object().if_contains("Models");
    if (models == nullptr || !models->is_array()) continue;
    for (bj::value& m : models->as_array()) {
      if (m.is_string()) m = bj::object{{"Name", m.as_string()}};
    }
  }
}

}  // namespace

std::string NormalizeStrategy(std::string_view strategy) {
  const std::string s = zb::ToLowerAscii(zb::TrimSpace(strategy));
  if (s == "smart" || s == "latency-aware" || s == "latency_aware" || s == "latencyaware") return "smart";
  if (s == "standard" || s == "sticky") return "standard";
  if (s == "fallback" || s == "priority") return "fallback";
  return "round_robin";
}

std::vector<std::string> PruneDanglingAggregatorRefs(PoolMap& pools) {
  std::vector<std::string> changed;
  auto note = [&](const std::string& id) {
    if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
  };
  for (bool again = true; again;) {
    again = false;
    for (auto it = pools.begin(); it != pools.end();) {
      Pool& pool = it->second;
      const std::size_t before = pool.Units.size();
      std::erase_if(pool.Units, [&](const domain::ManualCallableUnit& u) {
        return !u.AggregatorID.empty() && u.AggregatorID != kSystemPoolID && !pools.contains(u.AggregatorID);
      });
      if (pool.Units.size() != before) {
        note(it->first);
        again = true;
      }
      if (pool.Units.empty() && pool.Name.empty()) {
        note(it->first);
        it = pools.erase(it);
        again = true;
        continue;
      }
      ++it;
    }
  }
  return changed;
}

zb::Result<PersistState> DecodeDocument(std::string_view text) {
  bj::error_code ec;
  bj::value root = bj::parse(text, ec);
  if (ec) return zb::Fail(zb::Error(fmt::format("aimanager: parse state: {}", ec.message())));
  if (!root.is_object()) return zb::Fail(zb::Error("aimanager: parse state: not a JSON object"));
  MigrateModelNames(root.as_object());
  const std::string migrated = bj::serialize(root);

  PersistState out;
  if (root.as_object().contains("aggregatorSettings")) {
    LegacyState legacy;
    if (zt::UnmarshalJSON(migrated, legacy)) {
      out.providers = std::move(legacy.providers);
      for (auto& [id, pool] : legacy.aggregatorSettings) {
        Pool& p = out.aggregators[id];
        p.ID = id;
        p.Name = LegacyPoolName(id);
        p.Units = std::move(pool.Units);
      }
      return out;
    }
  }

  PersistState doc;
  if (zb::Status st = zt::UnmarshalJSON(migrated, doc); !st) return zb::Fail(st.error());
  out.providers = std::move(doc.providers);
  for (auto& [key, pool] : doc.aggregators) {
    pool.Strategy = NormalizeStrategy(pool.Strategy);
    const std::string id = pool.ID.empty() ? key : pool.ID;
    out.aggregators[id] = std::move(pool);
  }
  out.aggActorIDs = std::move(doc.aggActorIDs);
  for (auto& [name, entry] : doc.health) {
    if (entry.State == kHealthDisabled) out.health.emplace(name, std::move(entry));
  }
  out.modelDefaults = std::move(doc.modelDefaults);
  return out;
}

}  // namespace quillnest::aimanager
