/*
 * Checks the describing functions and the struct registry against small record, named and function
 * types declared here. Expected descriptors are built by the local helpers and compared whole,
 * while failures are compared by their exact text. Malformed ordered maps are made by copying a
 * real NativeType and altering one part of the copy. The registry test works on process-wide state
 * that is not reset afterwards.
 */
#include "zarvo/schema/describe.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zarvo/schema/media.h"

namespace zarvo::schema {
namespace {

// Named types are described by their underlying kind: KindTable expects Role to be a string and
// Level an unsigned short, with the names themselves dropped.
ZARVO_NAMED(Role, std::string, "domain");
ZARVO_NAMED(Level, std::uint16_t, "domain");

// Each field carries a different tag form, and three of the six survive: a, d and f.
struct Order {
  std::string a;
  std::string b;
  std::string c;
  std::string d;
  std::string e;
  Int f;
};
// The expected outcomes are: a is renamed and optional despite the space before omitempty; b is
// not exported; c is skipped by "-"; d keeps its native name "D" and is optional; e is skipped by
// "-,"; f has an empty json tag, which changes nothing, so it stays "F".
ZARVO_RECORD(Order, "domain", ZARVO_FIELD(a, "A", R"(json:"a, omitempty" description:"the a")"),
             ZARVO_FIELD(b, "b", ""), ZARVO_FIELD(c, "C", R"(json:"-")"), ZARVO_FIELD(d, "D", R"(json:",omitempty")"),
             ZARVO_FIELD(e, "E", R"(json:"-,")"), ZARVO_FIELD(f, "F", R"(json:"")"));

struct Inner {
  Role role;
};
ZARVO_RECORD(Inner, "domain", ZARVO_FIELD(role, "Role", ""));

// The lower-case name is the point: embedded in Outer, this record counts as an unexported field
// even though its own field X is exported.
struct hidden {
  Int x;
};
ZARVO_RECORD(hidden, "domain", ZARVO_FIELD(x, "X", ""));

// Combines an exported embedded record, an unexported one, a reference to a record and a time.
struct Outer {
  Inner inner;
  hidden h;
  std::optional<Inner> next;
  base::Time at;
};
ZARVO_RECORD(Outer, "domain", ZARVO_EMBED(inner, ""), ZARVO_EMBED(h, ""),
             ZARVO_FIELD(next, "Next", R"(json:"next,omitempty")"), ZARVO_FIELD(at, "At", R"(json:"at")"));

// The first field can be described and the second cannot, which shows that one bad field fails the
// whole record.
struct WithComplex {
  std::string ok;
  std::complex<float> z;
};
ZARVO_RECORD(WithComplex, "domain", ZARVO_FIELD(ok, "OK", ""), ZARVO_FIELD(z, "Z", ""));

// The expected value comes from DescribeType too, so the cases check which type id is chosen for a
// native type, not the scalar table itself.
TypeDesc Scalar(TypeID id) { return *DescribeType(id); }

// This helper and the next two leave type_id at its default, as DescribeReflectType does for
// arrays, maps and structs; only the scalars inside them carry ids.
TypeDesc Array(TypeDesc element) {
  TypeDesc d;
  d.kind = d.name = "array";
  d.element = std::move(element);
  return d;
}

TypeDesc Map(TypeDesc key, TypeDesc value) {
  TypeDesc d;
  d.kind = d.name = "map";
  d.key = std::move(key);
  d.value = std::move(value);
  return d;
}

TypeDesc Struct(std::string class_name) {
  TypeDesc d;
  d.kind = d.name = "struct";
  d.class_name = std::move(class_name);
  return d;
}

TEST(DescribeReflectTypeTest, KindTable) {
  TypeDesc media;
  media.kind = media.name = "media";
  // Several rows pin a boundary: optional over shared_ptr shows that more than one reference is
  // followed, vector against array of uint8 separates bytes from an array, and an Entry on its own
  // is an ordinary struct whose class name includes its type arguments.
  const std::pair<const NativeType*, TypeDesc> cases[] = {
      {TypeOf<bool>(), Scalar(kTypeIDBool)},
      {TypeOf<std::int8_t>(), Scalar(kTypeIDByte)},
      {TypeOf<std::uint8_t>(), Scalar(kTypeIDByte)},
      {TypeOf<std::optional<std::shared_ptr<std::int16_t>>>(), Scalar(kTypeIDShort)},
      {TypeOf<Level>(), Scalar(kTypeIDUShort)},
      {TypeOf<std::int32_t>(), Scalar(kTypeIDInt)},
      {TypeOf<Int>(), Scalar(kTypeIDInt)},
      {TypeOf<std::uint32_t>(), Scalar(kTypeIDUInt)},
      {TypeOf<Uint>(), Scalar(kTypeIDUInt)},
      {TypeOf<std::int64_t>(), Scalar(kTypeIDLong)},
      {TypeOf<std::uint64_t>(), Scalar(kTypeIDULong)},
      {TypeOf<float>(), Scalar(kTypeIDFloat)},
      {TypeOf<double>(), Scalar(kTypeIDDouble)},
      {TypeOf<Role>(), Scalar(kTypeIDString)},
      {TypeOf<base::Time>(), Scalar(kTypeIDString)},
      {TypeOf<Bytes>(), Scalar(kTypeIDBytes)},
      {TypeOf<std::vector<std::uint8_t>>(), Scalar(kTypeIDBytes)},
      {TypeOf<RawJSON>(), Scalar(kTypeIDBytes)},
      {TypeOf<Any>(), Scalar(kTypeIDAny)},
      {TypeOf<std::array<std::uint8_t, 4>>(), Array(Scalar(kTypeIDByte))},
      {TypeOf<std::vector<std::vector<Role>>>(), Array(Array(Scalar(kTypeIDString)))},
      {TypeOf<std::map<std::int32_t, std::string>>(), Map(Scalar(kTypeIDInt), Scalar(kTypeIDString))},
      {TypeOf<OrderedMap<std::string, Media>>(), Map(Scalar(kTypeIDString), media)},
      {TypeOf<Box<SortedOrderedMap<Int, bool>>>(), Map(Scalar(kTypeIDInt), Scalar(kTypeIDBool))},
      {TypeOf<std::shared_ptr<Media>>(), media},
      {TypeOf<Order>(), Struct("Order")},
      {TypeOf<Entry<std::string, Int>>(), Struct("Entry[string,int]")},
  };
  for (const auto& [type, want] : cases) {
    auto got = DescribeReflectType(type);
    ASSERT_TRUE(got.has_value()) << type->written_name << ": " << got.error().Text();
    EXPECT_EQ(*got, want) << type->written_name;
  }
}

TEST(DescribeReflectTypeTest, UnsupportedTypes) {
  // The vector case expects the element's name, not the vector's, because the error arises in the
  // recursive call.
  const std::pair<const NativeType*, std::string_view> cases[] = {
      {TypeOf<std::complex<double>>(), "unsupported native type complex128"},
      {TypeOf<std::vector<std::complex<float>>>(), "unsupported native type complex64"},
      {TypeOf<void (*)(std::string)>(), "unsupported native type func(string)"},
      {ErrorType(), "unsupported native type error"},
      {nullptr, "unsupported native type <nil>"},
  };
  for (const auto& [type, want] : cases) {
    auto got = DescribeReflectType(type);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST(DescribeNativeStructTest, TagRules) {
  auto o = DescribeNativeStruct<std::shared_ptr<Order>>();
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(o->kind, "struct");
  EXPECT_EQ(o->name, "Order");
  // Three of six fields remain. In the comparisons below, the last two values of each FieldDesc
  // are the private and optional flags.
  ASSERT_EQ(o->fields.size(), 3u);
  EXPECT_EQ(o->fields[0], (FieldDesc{"a", Scalar(kTypeIDString), "the a", false, true}));
  EXPECT_EQ(o->fields[1], (FieldDesc{"D", Scalar(kTypeIDString), "", false, true}));
  EXPECT_EQ(o->fields[2], (FieldDesc{"F", Scalar(kTypeIDInt), "", false, false}));
  EXPECT_EQ(o->schema_id, 0u);
  EXPECT_FALSE(o->is_component);
}

// An embedded record is kept as one field of struct type named after the record; its own fields
// are not lifted into the outer object.
TEST(DescribeNativeStructTest, EmbeddedRecordsStayWhole) {
  auto o = DescribeNativeStruct<Outer>();
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  ASSERT_EQ(o->fields.size(), 3u) << "the unexported embedded record is left out";
  EXPECT_EQ(o->fields[0].name, "Inner");
  EXPECT_EQ(o->fields[0].type, Struct("Inner"));
  EXPECT_EQ(o->fields[1].name, "next");
  // The optional wrapper leaves no trace in the type. A field's optional flag comes from
  // omitempty, not from std::optional.
  EXPECT_EQ(o->fields[1].type, Struct("Inner"));
  EXPECT_EQ(o->fields[2].type, Scalar(kTypeIDString));
}

TEST(DescribeNativeStructTest, Failures) {
  // Is ties the failure to the shared error object, which callers can test for without comparing
  // text.
  EXPECT_TRUE(DescribeNativeStruct(nullptr).error().Is(kErrExpectedStructNil));
  EXPECT_EQ(DescribeNativeStruct<std::int32_t>().error().Text(), "expected struct, got int32");
  EXPECT_EQ(DescribeNativeStruct<std::vector<Order>>().error().Text(), "expected struct, got slice");
  EXPECT_EQ(DescribeNativeStruct<WithComplex>().error().Text(), "unsupported native type complex64");
}

// These functions serve only as signatures: the tests take their addresses and never call them.
// Result<Order> stands for two results, an Order and an error, while Status stands for an error
// alone.
base::Result<Order> Lookup(std::string, std::int64_t) { return Order{}; }
base::Status Ping() { return {}; }
std::tuple<base::Error, std::int32_t> ErrorFirst() { return {base::Error("x"), 0}; }
std::tuple<std::int32_t, std::string> TwoResults() { return {}; }
int Sum(Int, ...) { return 0; }
// The bool parameter can be described, so the failure has to come from the result.
std::complex<double> Complex(bool) { return {}; }

TEST(DescribeNativeFunctionTest, Signatures) {
  auto c = DescribeNativeFunction("lookup", &Lookup);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->name, "lookup");
  EXPECT_EQ(c->mode, "unary");
  ASSERT_EQ(c->parameters.size(), 2u);
  EXPECT_EQ(c->parameters[0], (ParameterDesc{"arg0", Scalar(kTypeIDString)}));
  EXPECT_EQ(c->parameters[1], (ParameterDesc{"arg1", Scalar(kTypeIDLong)}));
  // Only the Order half of the Result is listed; the error half shows up as has_error.
  ASSERT_EQ(c->returns.size(), 1u);
  EXPECT_EQ(c->returns[0], Struct("Order"));
  EXPECT_TRUE(c->has_error);
  EXPECT_FALSE(c->streaming);

  auto ping = DescribeNativeFunction("ping", &Ping);
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->returns.empty());
  EXPECT_TRUE(ping->has_error);

  // Goes through the std::function overload, which describes the declared signature and not the
  // lambda stored in it.
  std::function<std::vector<Role>(Int)> fn = [](Int) { return std::vector<Role>{}; };
  auto f = DescribeNativeFunction("roles", fn);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->returns[0], Array(Scalar(kTypeIDString)));
  EXPECT_FALSE(f->has_error);
}

TEST(DescribeNativeFunctionTest, Failures) {
  using Fn = void (*)();
  // The two null cases reach different overloads: Fn{nullptr} is a typed function pointer that
  // happens to be null, a bare nullptr picks the std::nullptr_t overload. The int32 and Order
  // values land in the overload for other described values.
  const std::pair<base::Result<CallableDesc>, std::string_view> cases[] = {
      {DescribeNativeFunction("f", &ErrorFirst), "error result must be the last result"},
      {DescribeNativeFunction("f", &TwoResults), "multiple non-error results are not supported"},
      {DescribeNativeFunction("f", &Sum), "variadic function signatures are not supported"},
      {DescribeNativeFunction("f", &Complex), "unsupported native type complex128"},
      {DescribeNativeFunction("f", Fn{nullptr}), "expected function, got nil"},
      {DescribeNativeFunction("f", nullptr), "expected function, got nil"},
      {DescribeNativeFunction("f", std::int32_t{3}), "expected function, got int32"},
      {DescribeNativeFunction("f", Order{}), "expected function, got struct"},
  };
  for (const auto& [got, want] : cases) {
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
  EXPECT_TRUE(DescribeNativeFunction("f", nullptr).error().Is(kErrExpectedFunctionNil));
}

TEST(OrderedMapTypeTest, Recognition) {
  EXPECT_TRUE(IsOrderedMapType(TypeOf<OrderedMap<std::string, Int>>()));
  EXPECT_TRUE(IsOrderedMapType(TypeOf<SortedOrderedMap<std::string, Int>>()));
  // Recognition alone does not look through a reference; DescribeOrderedMapType follows one, as
  // via_ref shows below.
  EXPECT_FALSE(IsOrderedMapType(TypeOf<std::shared_ptr<OrderedMap<std::string, Int>>>()));
  EXPECT_FALSE(IsOrderedMapType(TypeOf<std::map<std::string, Int>>()));
  EXPECT_FALSE(IsOrderedMapType(TypeOf<Entry<std::string, Int>>()));
  EXPECT_FALSE(IsOrderedMapType(nullptr));

  // Copies of a real descriptor with one property changed, so each refusal can only come from that
  // property: first the component, then the missing type arguments.
  NativeType foreign(*TypeOf<OrderedMap<std::string, Int>>());
  foreign.component = "domain";
  EXPECT_FALSE(IsOrderedMapType(&foreign));
  NativeType bare(*TypeOf<OrderedMap<std::string, Int>>());
  bare.name = "OrderedMap[";
  EXPECT_FALSE(IsOrderedMapType(&bare));

  auto via_ref = DescribeOrderedMapType(TypeOf<std::optional<OrderedMap<std::string, Int>>>());
  ASSERT_TRUE(via_ref.has_value());
  ASSERT_TRUE(via_ref->has_value());
  EXPECT_EQ(**via_ref, Map(Scalar(kTypeIDString), Scalar(kTypeIDInt)));
  auto not_map = DescribeOrderedMapType(TypeOf<std::map<std::string, Int>>());
  // The outer result succeeds while the inner optional is empty: "not an ordered map" is an
  // answer, not an error.
  ASSERT_TRUE(not_map.has_value());
  EXPECT_FALSE(not_map->has_value());
}

// Each case breaks the shape one step later than the one before, so it must pass the earlier
// checks to reach the message it expects.
TEST(OrderedMapTypeTest, BrokenShapes) {
  using M = OrderedMap<std::string, Int>;
  const NativeType* real = TypeOf<M>();

  NativeType no_entries(*real);
  no_entries.entries = nullptr;

  NativeType with_arg(*real);
  with_arg.entries = SignatureOf<std::vector<Entry<std::string, Int>>(Int)>();

  NativeType returns_map(*real);
  returns_map.entries = SignatureOf<std::map<std::string, Int>()>();

  NativeType wrong_element(*real);
  wrong_element.entries = SignatureOf<std::vector<Media>()>();

  NativeType swapped_entry(*TypeOf<Entry<std::string, Int>>());
  RecordInfo swapped_fields = swapped_entry.record();
  std::swap(swapped_fields.fields[0], swapped_fields.fields[1]);
  // The replacement lambda captures nothing, so it reaches the swapped record through a static.
  // The object is never freed.
  static RecordInfo* swapped = new RecordInfo(std::move(swapped_fields));
  swapped_entry.record = []() -> const RecordInfo& { return *swapped; };
  NativeType swapped_list(*TypeOf<std::vector<Entry<std::string, Int>>>());
  // The altered pieces are linked by address from map to signature to list to entry, so all of
  // these locals must outlive the loop below.
  swapped_list.elem = &swapped_entry;
  FuncSignature swapped_sig{{}, {&swapped_list}, false, "func() []schema.Entry[string,int]"};
  NativeType swapped_map(*real);
  swapped_map.entries = &swapped_sig;

  const std::pair<const NativeType*, std::string_view> cases[] = {
      {&no_entries, "unsupported OrderedMap shape: missing Entries method"},
      {&with_arg, "unsupported OrderedMap shape: Entries signature func(int) []schema.Entry[string,int]"},
      {&returns_map, "unsupported OrderedMap shape: Entries returns map"},
      {&wrong_element, "unsupported OrderedMap shape: Entries element is schema.Media"},
      {&swapped_map, "unsupported OrderedMap shape: entry fields are Value and Key"},
  };
  for (const auto& [type, want] : cases) {
    auto got = DescribeOrderedMapType(type);
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Text(), want);
    // The same text from DescribeReflectType shows that a broken ordered map is not quietly
    // described as a struct.
    EXPECT_EQ(DescribeReflectType(type).error().Text(), want);
  }
}

struct RegA {
  Int x;
};
ZARVO_RECORD(RegA, "domain", ZARVO_FIELD(x, "X", ""));
struct RegB {
  Int y;
};
ZARVO_RECORD(RegB, "domain", ZARVO_FIELD(y, "Y", ""));

TEST(StructRegistryTest, RegistersInOrderOnce) {
  // Registrations cannot be undone, so no other test in the same process may use this id; the
  // first two checks rely on it being empty.
  constexpr std::uint64_t kID = 4242;
  EXPECT_EQ(StructTypeByID(kID), nullptr);
  EXPECT_FALSE(StructTypesByID(kID).has_value());

  RegisterStructType<RegA>(kID);
  // Repeats the registration on purpose; the list must still hold RegA once.
  RegisterStructType<RegA>(kID);
  EXPECT_EQ(StructTypesByID(kID), (std::vector<const NativeType*>{TypeOf<RegA>()}));
  RegisterStructType<RegB>(kID);
  EXPECT_EQ(StructTypesByID(kID), (std::vector<const NativeType*>{TypeOf<RegA>(), TypeOf<RegB>()}));
  EXPECT_EQ(StructTypeByID(kID), TypeOf<RegA>());

  RegisterStructType<RegA>(0);
  EXPECT_EQ(StructTypeByID(0), nullptr);
  RegisterStructType(0, nullptr);  // id 0 is ignored before the type is looked at

  // Caught by hand rather than with a throw assertion so that the message can be compared as well.
  try {
    RegisterStructType(kID, nullptr);
    ADD_FAILURE() << "a null type must fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "zarvo/schema: RegisterStructType called with nil type");
  }
}

}  // namespace
}  // namespace zarvo::schema
