// The pool's configuration as the manager gave it last: its name and id, the
// units, the strategy built for them, the version the manager pushed, the
// revision that orders applies, and what the pool learned about its units
// while it ran (reasoning units, units that refuse images).
//
// Guarantees:
//   - an apply whose revision is lower than that of the configuration in
//     force is dropped whole, so of a push and a read that cross, the newer
//     one stays whichever arrives last; an equal revision is applied again;
//   - the strategy passed to Apply replaces the one in force only when the
//     strategy name or the list of unit ids changed, so cursors and pins
//     survive a re-read of the same configuration;
//   - a pool never lists itself: entries naming the configuration's id or
//     the pool's health key are left out;
//   - every read returns a copy taken under one lock, so a reader sees one
//     configuration whole, never parts of two.
//
// Concurrency: safe from any thread. mu_ (a reader-writer lock) guards every
// member; no method calls out while holding it, and Apply builds the unit
// list before taking it exclusively.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/aiaggregator/strategy/strategy.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/provider.h"
#include "zarvo/base/time.h"

namespace quillnest::aiaggregator {

class PoolConfig {
 public:
  // What a status answer shows, read at one instant.
  struct View {
    std::string name;
    std::int64_t version = 0;
    bool disabled = false;
    std::vector<CallableUnit> units;
  };

  // Round-robin over no units until the first apply.
  PoolConfig();

  // The pool actor's own id, the health key until a configuration names
  // one; set once as the pool starts.
  void SetSelfID(std::string id);
  std::string SelfID() const;
  // The id of the configuration applied last, or the pool's own id.
  std::string HealthKey() const;

  // Applies `config` with `fresh`, a strategy built for its normalised
  // strategy name; the health key after the apply, or none when the
  // configuration was older than the one in force and dropped.
  std::optional<std::string> Apply(const domain::AIManagerAggregatorResolveResp& config, StrategyPtr fresh);
  // Whether a configuration is present: one was applied or units are held.
  bool Present() const;

  // The version the manager pushed last that a successful read followed.
  std::int64_t LocalVersion() const;
  void SetLocalVersion(std::int64_t version);

  std::vector<CallableUnit> Units() const;
  // The chat units usable at `now` (callable_unit.h's ChatUnits).
  std::vector<CallableUnit> ChatUnits(zarvo::base::Time now) const;
  std::string Name() const;
  bool Disabled() const;
  // The pool's name when it is disabled; none while it is enabled.
  std::optional<std::string> DisabledName() const;
  View Read() const;
  StrategyPtr Strategy() const;

  // Marks a unit key ("provider::model") as a reasoning unit for the pool's
  // life, in the units held now and in every later apply.
  void MarkReasoning(std::string_view unit_key);
  // Remembers that the unit with this key refused image input.
  void MarkNoImageInput(const std::string& unit_key);
  bool RefusesImages(const std::string& unit_key) const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::string self_id_;
  std::string name_;
  std::string config_id_;
  std::string strategy_name_;  // normalised name the current strategy was built for
  std::int64_t local_version_ = 0;
  std::int64_t revision_ = 0;  // the manager's revision of the configuration in force
  std::vector<CallableUnit> units_;
  StrategyPtr strategy_;
  bool disabled_ = false;
  bool loaded_ = false;
  std::map<std::string, bool> learned_reasoning_;
  std::map<std::string, bool> no_image_input_;  // unit key -> refused images
};

}  // namespace quillnest::aiaggregator
