/*
 * Checks which record types may pass between actors without the codec, and which handler requests
 * are picked for that. Most records below isolate one property that the type walk accepts or
 * refuses, and two tables pair types and handlers with the expected answer. Records reuse each
 * other, so a change to Plain reaches several rows. Answers are kept per thread, so codec hooks
 * must be set before their type is first asked about, which is why the hooked types stay out of
 * the tables.
 */
#include "wendrel/internal/handler/handover.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/schema/native_type.h"

namespace wendrel::internal::handler {
namespace {

namespace zs = zarvo::schema;

// Data is what lets a handler taking this record have its request handed over; without it
// HoldsBytes answers false. The omitempty on Count does not matter to Walk, which refuses skipped,
// embedded, unexported and json_string fields.
struct Plain {
  std::string Name;
  std::int64_t Count = 0;
  bool On = false;
  zs::Bytes Data;
};
ZARVO_RECORD(Plain, "handovertest", ZARVO_FIELD(Name, "Name", R"(json:"name")"),
             ZARVO_FIELD(Count, "Count", R"(json:"count,omitempty")"), ZARVO_FIELD(On, "On", R"(json:"on")"),
             ZARVO_FIELD(Data, "Data", R"(json:"data")"));

// Maybe and Boxed pass because a copied optional or Box gets a target of its own. Plain is walked
// in full once, through Items; ByName, Maybe and Boxed then find it in the seen list and count it
// as travelling.
struct Nested {
  std::vector<Plain> Items;
  std::map<std::string, Plain> ByName;
  std::optional<Plain> Maybe;
  zs::Box<Plain> Boxed;
  std::array<std::int32_t, 2> Pair{};
};
ZARVO_RECORD(Nested, "handovertest", ZARVO_FIELD(Items, "Items", R"(json:"items")"),
             ZARVO_FIELD(ByName, "ByName", R"(json:"byName")"), ZARVO_FIELD(Maybe, "Maybe", R"(json:"maybe")"),
             ZARVO_FIELD(Boxed, "Boxed", R"(json:"boxed")"), ZARVO_FIELD(Pair, "Pair", R"(json:"pair")"));

// Refers to itself through a list.
struct Tree {
  std::string Label;
  // Walk has already noted Tree when it gets here, so meeting it again answers true and ends the
  // recursion.
  std::vector<Tree> Children;
};
ZARVO_RECORD(Tree, "handovertest", ZARVO_FIELD(Label, "Label", R"(json:"label")"),
             ZARVO_FIELD(Children, "Children", R"(json:"children")"));

// Refused by kind, so even a finite Score such as 0 keeps the record from travelling.
struct WithFloat {
  double Score = 0;
};
ZARVO_RECORD(WithFloat, "handovertest", ZARVO_FIELD(Score, "Score", R"(json:"score")"));

// Plain would travel by itself; the refusal comes from the reference, whose copy points at the
// same target.
struct WithShared {
  std::shared_ptr<Plain> Ref;
};
ZARVO_RECORD(WithShared, "handovertest", ZARVO_FIELD(Ref, "Ref", R"(json:"ref")"));

struct WithSkipped {
  std::string Name;
  // The codec leaves this field out, so a value handed over directly would show the receiver a
  // Secret that an encoded one loses.
  std::string Secret;
};
ZARVO_RECORD(WithSkipped, "handovertest", ZARVO_FIELD(Name, "Name", R"(json:"name")"),
             ZARVO_FIELD(Secret, "Secret", R"(json:"-")"));

struct WithAny {
  zs::Any Value;
};
ZARVO_RECORD(WithAny, "handovertest", ZARVO_FIELD(Value, "Value", R"(json:"value")"));

struct WithTime {
  zarvo::base::Time At;
};
ZARVO_RECORD(WithTime, "handovertest", ZARVO_FIELD(At, "At", R"(json:"at")"));

struct WithRaw {
  zs::RawJSON Doc;
};
ZARVO_RECORD(WithRaw, "handovertest", ZARVO_FIELD(Doc, "Doc", R"(json:"doc")"));

// The key kind is tested before the element, so the string values, fine in themselves, do not
// help.
struct WithIntKeys {
  std::map<std::int64_t, std::string> ByID;
};
ZARVO_RECORD(WithIntKeys, "handovertest", ZARVO_FIELD(ByID, "ByID", R"(json:"byId")"));

// A record whose only fault lies deep inside.
struct DeepFloat {
  std::vector<std::optional<WithFloat>> Rows;
};
ZARVO_RECORD(DeepFloat, "handovertest", ZARVO_FIELD(Rows, "Rows", R"(json:"rows")"));

struct Inner {
  std::string Name;
};
ZARVO_RECORD(Inner, "handovertest", ZARVO_FIELD(Name, "Name", R"(json:"name")"));

// Refused at Base, the first field, because it is embedded; the clash of its name key with the
// outer one is never reached.
struct WithEmbedded {
  Inner Base;
  std::string Name;
};
ZARVO_RECORD(WithEmbedded, "handovertest", ZARVO_EMBED(Base, ""), ZARVO_FIELD(Name, "Name", R"(json:"name")"));

// Two fields under one key: JSON keeps neither.
struct WithSameKey {
  std::string A;
  // Compared with the earlier field A, this one repeats the key x and the record is refused.
  std::string B;
};
ZARVO_RECORD(WithSameKey, "handovertest", ZARVO_FIELD(A, "A", R"(json:"x")"), ZARVO_FIELD(B, "B", R"(json:"x")"));

struct Case {
  const char* name;
  const zs::NativeType* type;
  bool travels;
};

TEST(TravelsAsValueTest, OnlyRecordsTheCodecGivesBackUnchanged) {
  const Case cases[] = {
      {"plain record", zs::TypeOf<Plain>(), true},
      {"lists, maps, optional, box, array", zs::TypeOf<Nested>(), true},
      {"recursive through a list", zs::TypeOf<Tree>(), true},
      {"a float", zs::TypeOf<WithFloat>(), false},
      {"a shared reference", zs::TypeOf<WithShared>(), false},
      {"a field JSON skips", zs::TypeOf<WithSkipped>(), false},
      {"a dynamic value", zs::TypeOf<WithAny>(), false},
      {"a time", zs::TypeOf<WithTime>(), false},
      {"raw JSON", zs::TypeOf<WithRaw>(), false},
      {"a map keyed by integers", zs::TypeOf<WithIntKeys>(), false},
      {"a float deep inside", zs::TypeOf<DeepFloat>(), false},
      {"an embedded record", zs::TypeOf<WithEmbedded>(), false},
      {"two fields under one key", zs::TypeOf<WithSameKey>(), false},
      {"not a record", zs::TypeOf<std::string>(), false},
      {"a list of records", zs::TypeOf<std::vector<Plain>>(), false},
      {"a reference to a record", zs::TypeOf<std::shared_ptr<Plain>>(), false},
      {"null", nullptr, false},
  };
  // For records the first call computes and stores the answer and the second reads it back; null
  // and non-records return before the store both times.
  for (const Case& c : cases) {
    EXPECT_EQ(TravelsAsValue(c.type), c.travels) << c.name;
    // Asked again, the kept answer is the same.
    EXPECT_EQ(TravelsAsValue(c.type), c.travels) << c.name;
  }
}

// Has the same shape as Inner, which nothing in Walk refuses, so a false answer here can come from
// the hooks alone.
struct Hooked {
  std::string Name;
};
ZARVO_RECORD(Hooked, "handovertest", ZARVO_FIELD(Name, "Name", R"(json:"name")"));

struct HoldsHooked {
  std::vector<Hooked> Items;
};
ZARVO_RECORD(HoldsHooked, "handovertest", ZARVO_FIELD(Items, "Items", R"(json:"items")"));

zarvo::base::Status WriteHooked(const void*, std::string& out) {
  out += R"({"name":"hooked"})";
  return {};
}

TEST(TravelsAsValueTest, TypesWithCodecHooksAreEncoded) {
  // Static, so the address passed on stays valid after the test body ends.
  static const zs::CodecHooks hooks{.write_json = WriteHooked};
  // Must precede the first question about either type on this thread, or a kept true would outlive
  // the change.
  zs::SetCodecHooks(zs::TypeOf<Hooked>(), &hooks);
  EXPECT_FALSE(TravelsAsValue(zs::TypeOf<Hooked>()));
  EXPECT_FALSE(TravelsAsValue(zs::TypeOf<HoldsHooked>()));
}

TEST(HandedRequestOfTest, OneRequestThatTravelsAndHoldsBytes) {
  using actor::EmitterPtr;
  using actor::Handler;
  using actor::PureContextPtr;
  struct Case {
    const char* name;
    Handler fn;
    const zs::NativeType* want;
  };
  // Plain twice gives null although one Plain is handed over, since a second request parameter
  // ends the search. Tree travels but holds no bytes, and an emitter is passed over without
  // counting as a request.
  const Case cases[] = {
      {"bytes in a record", Handler([](PureContextPtr, Plain) {}), zs::TypeOf<Plain>()},
      {"bytes deep inside", Handler([](PureContextPtr, Nested) {}), zs::TypeOf<Nested>()},
      {"beside an emitter", Handler([](PureContextPtr, Plain, EmitterPtr) -> zarvo::base::Status { return {}; }),
       zs::TypeOf<Plain>()},
      {"no bytes", Handler([](PureContextPtr, Tree) {}), nullptr},
      {"does not travel", Handler([](PureContextPtr, WithFloat) {}), nullptr},
      {"two requests", Handler([](PureContextPtr, Plain, Plain) {}), nullptr},
      {"none", Handler([](PureContextPtr) {}), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(HandedRequestOf(c.fn), c.want) << c.name;
}

}  // namespace
}  // namespace wendrel::internal::handler
