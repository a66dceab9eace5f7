// The reorder of a slot after a dispatch, a slot's first pinned unit, and
// which unit of a pool's status can serve: tables over the pure rules.
#include "pkg/actor/agent/routes/route_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/actor/agent/routes/route_targets.h"

namespace quillnest::agent::routes {
namespace {

// The defaults give a candidate that can be moved. Passing an empty provider makes one of kind
// "unit" that IsUnitCandidate still rejects.
domain::ModelRef Unit(std::string model, std::string provider = "p", std::string think = "") {
  domain::ModelRef r;
  r.Kind = "unit";
  r.Unit = domain::ModelUnit{std::move(model), std::move(provider), std::move(think)};
  return r;
}
// Leaves the unit unset, so it serves for "aggregator", "auto" and also for a kind the code does
// not know.
domain::ModelRef Pool(std::string kind, std::string id = "") {
  domain::ModelRef r;
  r.Kind = std::move(kind);
  r.AggregatorID = std::move(id);
  return r;
}

// A list written as text: units by model ("A", "A:high" for a think level,
// "A/" for one without provider), "agg:ID", "auto".
std::string Show(const std::vector<domain::ModelRef>& list) {
  std::string out;
  for (const domain::ModelRef& r : list) {
    if (!out.empty()) out += ",";
    // The provider's name is not printed, just its absence, so two units that differ only in
    // provider look the same. A table row that relies on such a difference needs another check.
    if (r.Kind == "unit" && r.Unit) {
      out += r.Unit->Model;
      if (r.Unit->Provider.empty()) out += "/";
      if (!r.Unit->ThinkLevel.empty()) out += ":" + r.Unit->ThinkLevel;
    } else if (r.Kind == "aggregator") {
      out += "agg:" + r.AggregatorID;
    } else {
      out += r.Kind.empty() ? "''" : r.Kind;
    }
  }
  return out;
}

// The wanted text does two jobs: it is the expected list and, by being empty, the expected value
// of the changed flag. A row therefore cannot expect a change that results in an empty list.
struct Case {
  std::string name;
  std::vector<domain::ModelRef> list;
  std::string model, provider;
  std::string want;  // empty: unchanged
};

TEST(PromoteRouteUnitTest, TheUnitThatServedMovesToTheFrontAndNothingLeaves) {
  const std::vector<domain::ModelRef> five = {Unit("A"), Unit("B"), Unit("C"), Unit("D"), Unit("E"), Pool("auto")};
  // The unchanged rows reach that result by different ways: an empty model or provider returns at
  // once, a unit already in front has index 0, and an unknown one gets the list's size. The empty
  // slot also checks that the "auto" entry added for the search does not leak into the result.
  for (const Case& c : std::vector<Case>{
           {"a later unit leads, the others keep their order", five, "D", "p", "D,A,B,C,E,auto"},
           {"the last of a long run", five, "E", "p", "E,A,B,C,D,auto"},
           {"before a pool candidate",
            {Unit("A"), Unit("B"), Unit("C"), Pool("aggregator", "system")},
            "C",
            "p",
            "C,A,B,agg:system"},
           {"a unit behind a pool candidate", {Pool("aggregator", "x"), Unit("A")}, "A", "p", "A,agg:x"},
           {"its own think level is kept", {Unit("A"), Unit("B", "p", "high")}, "B", "p", "B:high,A"},
           {"already first", five, "A", "p", ""},
           {"not among the candidates", five, "Z", "p", ""},
           {"another provider", five, "D", "q", ""},
           {"no provider given", five, "D", "", ""},
           {"no model given", five, "", "p", ""},
           {"a unit without provider is never moved", {Unit("A"), Unit("B", "")}, "B", "", ""},
           {"a pool alone", {Pool("aggregator", "system")}, "A", "p", ""},
           {"an empty slot", {}, "A", "p", ""},
       }) {
    Reordered r = PromoteRouteUnit(c.list, c.model, c.provider);
    EXPECT_EQ(r.changed, !c.want.empty()) << c.name;
    EXPECT_EQ(Show(r.candidates), c.want.empty() ? Show(c.list) : c.want) << c.name;
  }
}

TEST(DemoteRouteUnitTest, TheUnitThatFailedMovesToTheEndOfThePinnedRun) {
  const std::vector<domain::ModelRef> three = {Unit("A"), Unit("B"), Unit("C"), Pool("aggregator", "system")};
  // For "A,auto,B,C" the leading run has length 1, so B at index 2 stands outside it and stays. In
  // the list named three the run has length 3, and C at index 2 is already its last.
  for (const Case& c : std::vector<Case>{
           {"the first of the run",
            {Unit("C"), Unit("A"), Unit("B"), Pool("aggregator", "system")},
            "C",
            "p",
            "A,B,C,agg:system"},
           {"a middle one", three, "B", "p", "A,C,B,agg:system"},
           {"a whole-unit slot", {Unit("A"), Unit("B")}, "A", "p", "B,A"},
           {"the last of the run", three, "C", "p", ""},
           {"behind a candidate of another kind", {Unit("A"), Pool("auto"), Unit("B"), Unit("C")}, "B", "p", ""},
           {"not among the candidates", three, "Z", "p", ""},
           {"no provider given", three, "A", "", ""},
           {"a pool alone", {Pool("aggregator", "system")}, "A", "p", ""},
       }) {
    Reordered r = DemoteRouteUnit(c.list, c.model, c.provider);
    EXPECT_EQ(r.changed, !c.want.empty()) << c.name;
    EXPECT_EQ(Show(r.candidates), c.want.empty() ? Show(c.list) : c.want) << c.name;
  }
}

TEST(SlotFirstUnitTest, TheFirstPinnedUnitWithModelAndProvider) {
  // The pool has no unit and A has no provider, so both are passed over and B is taken ahead of C.
  // The next check shows that the unit is returned whole, with its think level.
  EXPECT_EQ(SlotFirstUnit({Pool("auto"), Unit("A", ""), Unit("B", "p", "low"), Unit("C")}).Model, "B");
  EXPECT_EQ(SlotFirstUnit({Pool("auto"), Unit("B", "p", "low")}).ThinkLevel, "low");
  // An unknown kind is skipped like a pool and is no error; the result is then a unit with empty
  // fields.
  const domain::ModelUnit none = SlotFirstUnit({Pool("aggregator", "system"), Pool("bogus")});
  EXPECT_TRUE(none.Model.empty() && none.Provider.empty() && none.ThinkLevel.empty());
  EXPECT_TRUE(SlotFirstUnit({}).Model.empty());
}

TEST(FirstServingUnitTest, DisabledNeverCoolingDownOnceItsTimeHasPassed) {
  // The braces zero the fields that are not set here, and the cooldown end defaults to 0 for rows
  // in which it plays no part.
  auto view = [](std::string model, std::string provider, std::string health, std::int64_t until = 0) {
    domain::AICallableUnitView u{};
    u.Model = std::move(model);
    u.ProviderName = std::move(provider);
    u.HealthState = std::move(health);
    u.CooldownUntil = until;
    return u;
  };
  struct Row {
    std::string name;
    std::vector<domain::AICallableUnitView> units;
    std::string want;  // model; empty: none
  };
  // A fixed time makes the boundary exact: cooldowns ending at 999 and 1000 let the unit serve,
  // while one ending at 1001 passes the choice on to the next unit.
  const std::int64_t now = 1000;
  for (const Row& r : std::vector<Row>{
           {"a disabled unit is passed", {view("a", "p", "disabled"), view("b", "p", "healthy")}, "b"},
           {"a cooldown that has passed", {view("a", "p", "cooling_down", now - 1), view("b", "p", "")}, "a"},
           {"a cooldown ending this second", {view("a", "p", "cooling_down", now), view("b", "p", "")}, "a"},
           {"a cooldown still running", {view("a", "p", "cooling_down", now + 1), view("b", "p", "")}, "b"},
           {"any other state is taken", {view("a", "p", "degraded")}, "a"},
           {"model and provider are needed", {view("", "p", ""), view("a", "", ""), view("c", "p", "")}, "c"},
           {"nothing serves", {view("a", "p", "disabled")}, ""},
       }) {
    // No serving unit comes back as an empty optional, which the next line maps to the empty name
    // that such a row wants.
    std::optional<domain::ModelUnit> u = FirstServingUnit(r.units, now);
    EXPECT_EQ(u ? u->Model : "", r.want) << r.name;
    // The unit found must carry no think level; the guard skips this check when there is no unit
    // to read.
    if (u) {
      EXPECT_TRUE(u->ThinkLevel.empty()) << r.name;
    }
  }
}

}  // namespace
}  // namespace quillnest::agent::routes
