/*
 * Checks the run-time type descriptions that TypeOf hands out for C++ types, and the code that
 * works on values through them. The records and named types at the top are registered by macro as
 * fixtures, and the tests compare their descriptions with expected names, kinds, tag results and
 * member addresses. Later tests take a description plus an untyped pointer and use it to grow
 * containers, fill optionals, build and copy values in an Any, and test for emptiness.
 * Descriptions are compared by address, and codec hooks are stored against them, so a test that
 * sets a hook has to clear it again.
 */
#include "zarvo/schema/native_type.h"

#include <gtest/gtest.h>

#include "zarvo/schema/media.h"

namespace zarvo::schema {
namespace {

// Named types get descriptions of their own while keeping the kind of the type beneath: Role has
// kind kString but is written domain.Role, and hooks set on Level do not show up on std::int32_t.
ZARVO_NAMED(Role, std::string, "domain");
ZARVO_NAMED(Level, std::int32_t, "domain");

struct Base {
  std::string id;
};
ZARVO_RECORD(Base, "domain", ZARVO_FIELD(id, "ID", R"(json:"id")"));

// Each member carries one tag rule to check. The tests reach fields by position, so inserting or
// moving an entry in the registration below shifts the indexes f[0] to f[8] used there.
struct Tagged {
  std::string plain;
  Int count;
  std::string secret;
  std::string dash;
  std::string dash_comma;
  std::string described;
  Base base;
  std::string bad_name;
  std::string zebra;
};
// The second argument is the field name that the tag rules start from, and it need not match the
// member: plain is registered as "Plain". The member secret keeps its lower-case name on purpose,
// which the test expects to make it unexported. The embedded base is given no name here.
ZARVO_RECORD(Tagged, "domain", ZARVO_FIELD(plain, "Plain", ""),
             ZARVO_FIELD(count, "Count", R"(json:"count,omitempty,string")"),
             ZARVO_FIELD(secret, "secret", R"(json:"secret")"), ZARVO_FIELD(dash, "Dash", R"(json:"-")"),
             ZARVO_FIELD(dash_comma, "DashComma", R"(json:"-,")"),
             ZARVO_FIELD(described, "Described", R"(json:",omitempty" description:"says \"hi\"\n")"),
             ZARVO_EMBED(base, ""), ZARVO_FIELD(bad_name, "BadName", R"(json:"a\"b")"),
             ZARVO_FIELD(zebra, "Zebra", R"(json:"a")"));

// The same record described with the one-place macro and with the split
// form (declared here, defined at the end of this file).
struct Joined {
  std::string id;
  Int count;
  Base base;
};
ZARVO_RECORD(Joined, "domain", ZARVO_FIELD(id, "ID", R"(json:"id")"),
             ZARVO_FIELD(count, "Count", R"(json:"count,omitempty")"), ZARVO_EMBED(base, ""));

struct Split {
  std::string id;
  Int count;
  Base base;
};
// The declaration has to stand before the tests, because they ask for TypeOf<Split>() ahead of the
// point where its field list is given.
ZARVO_RECORD_DECLARE(Split);

struct SplitRenamed {
  std::string id;
};
// The struct name and the registered name differ for this record: its description is expected to
// say "Renamed".
ZARVO_RECORD_DECLARE(SplitRenamed);

// A record without fields, and one whose zero value is not all zero bytes.
struct Empty {};
ZARVO_RECORD(Empty, "domain");
// A zero-filled Preset would have level 0 and no name, so the values "preset" and 7 show whether
// the member initializers really ran.
struct Preset {
  std::string name = "preset";
  std::int32_t level = 7;
};
ZARVO_RECORD(Preset, "domain", ZARVO_FIELD(name, "Name", ""), ZARVO_FIELD(level, "Level", ""));

// Not standard-layout (a std::map's members sit in more than one of its
// classes), so its field offsets are ones the language leaves to the
// compiler.
struct Mixed {
  std::map<std::string, Int> counts;
  Base base;
  std::optional<std::string> note;
  std::vector<Base> items;
  bool flag = false;
};
ZARVO_RECORD(Mixed, "domain", ZARVO_FIELD(counts, "Counts", ""), ZARVO_EMBED(base, ""), ZARVO_FIELD(note, "Note", ""),
             ZARVO_FIELD(items, "Items", ""), ZARVO_FIELD(flag, "Flag", ""));
// Keeps the fixture honest: if Mixed ever became standard-layout, the offset test would still pass
// but no longer cover the hard case, so the build stops instead.
static_assert(!std::is_standard_layout_v<Mixed>);

// One row of expectations. The label is used only in failure traces. Where component is set,
// written is component, a dot and name, as in time.Time; unnamed types such as lists and pointers
// leave name and component empty and have only the written form.
struct KindCase {
  const char* label;
  const NativeType* type;
  Kind kind;
  std::string_view kind_name;
  std::string_view name;
  std::string_view component;
  std::string_view written;
};

// Several rows look alike on purpose. Bytes and std::vector<std::uint8_t> are both written []uint8
// but differ in kind, so the written name does not identify a type. Ordered maps report the kind
// name "struct" although their kind is kOrderedMap. In function types a Result<Media> becomes two
// results, (schema.Media, error), a Status becomes error alone, and a const reference parameter is
// described as its plain type.
TEST(NativeTypeTest, KindsAndNames) {
  const KindCase cases[] = {
      {"bool", TypeOf<bool>(), Kind::kBool, "bool", "bool", "", "bool"},
      {"Int", TypeOf<Int>(), Kind::kInt, "int", "int", "", "int"},
      {"int8", TypeOf<std::int8_t>(), Kind::kInt8, "int8", "int8", "", "int8"},
      {"int16", TypeOf<std::int16_t>(), Kind::kInt16, "int16", "int16", "", "int16"},
      {"int32", TypeOf<std::int32_t>(), Kind::kInt32, "int32", "int32", "", "int32"},
      {"int64", TypeOf<std::int64_t>(), Kind::kInt64, "int64", "int64", "", "int64"},
      {"Uint", TypeOf<Uint>(), Kind::kUint, "uint", "uint", "", "uint"},
      {"uint8", TypeOf<std::uint8_t>(), Kind::kUint8, "uint8", "uint8", "", "uint8"},
      {"uint64", TypeOf<std::uint64_t>(), Kind::kUint64, "uint64", "uint64", "", "uint64"},
      {"float", TypeOf<float>(), Kind::kFloat32, "float32", "float32", "", "float32"},
      {"double", TypeOf<double>(), Kind::kFloat64, "float64", "float64", "", "float64"},
      {"complex", TypeOf<std::complex<double>>(), Kind::kComplex128, "complex128", "complex128", "", "complex128"},
      {"string", TypeOf<std::string>(), Kind::kString, "string", "string", "", "string"},
      {"Bytes", TypeOf<Bytes>(), Kind::kBytes, "slice", "", "", "[]uint8"},
      {"Time", TypeOf<base::Time>(), Kind::kTime, "struct", "Time", "time", "time.Time"},
      {"RawJSON", TypeOf<RawJSON>(), Kind::kRawJSON, "slice", "RawMessage", "json", "json.RawMessage"},
      {"Any", TypeOf<Any>(), Kind::kAny, "interface", "", "", "interface {}"},
      {"error", ErrorType(), Kind::kError, "interface", "error", "", "error"},
      {"[]Any", TypeOf<std::vector<Any>>(), Kind::kList, "slice", "", "", "[]interface {}"},
      {"[]uint8", TypeOf<std::vector<std::uint8_t>>(), Kind::kList, "slice", "", "", "[]uint8"},
      {"[4]uint8", TypeOf<std::array<std::uint8_t, 4>>(), Kind::kArray, "array", "", "", "[4]uint8"},
      {"map", TypeOf<std::map<std::string, Any>>(), Kind::kMap, "map", "", "", "map[string]interface {}"},
      {"Media", TypeOf<Media>(), Kind::kRecord, "struct", "Media", "schema", "schema.Media"},
      {"shared", TypeOf<std::shared_ptr<Media>>(), Kind::kPointer, "ptr", "", "", "*schema.Media"},
      {"optional", TypeOf<std::optional<Media>>(), Kind::kPointer, "ptr", "", "", "*schema.Media"},
      {"Box", TypeOf<Box<std::int32_t>>(), Kind::kPointer, "ptr", "", "", "*int32"},
      {"Role", TypeOf<Role>(), Kind::kString, "string", "Role", "domain", "domain.Role"},
      {"Level", TypeOf<Level>(), Kind::kInt32, "int32", "Level", "domain", "domain.Level"},
      {"OrderedMap", TypeOf<OrderedMap<std::string, Int>>(), Kind::kOrderedMap, "struct", "OrderedMap[string,int]",
       "schema", "schema.OrderedMap[string,int]"},
      {"SortedOrderedMap", TypeOf<SortedOrderedMap<Role, Media>>(), Kind::kOrderedMap, "struct",
       "SortedOrderedMap[domain.Role,schema.Media]", "schema", "schema.SortedOrderedMap[domain.Role,schema.Media]"},
      {"Entry", TypeOf<Entry<std::string, Int>>(), Kind::kRecord, "struct", "Entry[string,int]", "schema",
       "schema.Entry[string,int]"},
      {"func", TypeOf<base::Result<Media> (*)(std::string, std::int64_t)>(), Kind::kFunc, "func", "", "",
       "func(string, int64) (schema.Media, error)"},
      {"std::function", TypeOf<std::function<base::Status(const std::vector<Role>&)>>(), Kind::kFunc, "func", "", "",
       "func([]domain.Role) error"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.type->kind, c.kind);
    EXPECT_EQ(KindName(c.type->kind), c.kind_name);
    EXPECT_EQ(c.type->name, c.name);
    EXPECT_EQ(c.type->component, c.component);
    EXPECT_EQ(c.type->written_name, c.written);
  }
  // Const and reference are stripped before the lookup, so both spellings give the same
  // description address. Int, in contrast, stays apart from std::int64_t.
  EXPECT_EQ(TypeOf<const std::string&>(), TypeOf<std::string>());
  EXPECT_NE(TypeOf<Int>(), TypeOf<std::int64_t>());
}

TEST(NativeTypeTest, RecordFieldsPrecomputeTagRules) {
  const std::span<const NativeField> f = TypeOf<Tagged>()->Fields();
  // ASSERT rather than EXPECT, since the checks below index the span up to f[8] and a shorter one
  // would be read out of bounds.
  ASSERT_EQ(f.size(), 9u);

  // With no tag, the JSON name is the field name itself.
  EXPECT_EQ(f[0].json_name, "Plain");
  // The tag text is split at commas: "count,omitempty,string" gives the name count and then two
  // options.
  EXPECT_EQ(f[1].json_name, "count");
  EXPECT_TRUE(f[1].omitempty);
  EXPECT_TRUE(f[1].json_string);
  // A json tag does not make the field exported.
  EXPECT_FALSE(f[2].exported);
  // A bare "-" drops the field from JSON, while "-," asks for a field literally named "-". The
  // wire name follows neither and falls back to the field name, giving Dash and DashComma.
  EXPECT_TRUE(f[3].json_skip);
  EXPECT_EQ(f[3].wire_name, "Dash");
  EXPECT_FALSE(f[4].json_skip);
  EXPECT_EQ(f[4].json_name, "-");
  EXPECT_EQ(f[4].wire_name, "DashComma");
  // An empty name before the comma keeps the field name, and the option after it still counts.
  EXPECT_EQ(f[5].json_name, "Described");
  EXPECT_TRUE(f[5].omitempty);
  EXPECT_EQ(f[5].description, "says \"hi\"\n");
  // An embedded field takes its name from the type it embeds.
  EXPECT_TRUE(f[6].embedded);
  EXPECT_EQ(f[6].name, "Base");
  EXPECT_EQ(f[6].type, TypeOf<Base>());
  EXPECT_EQ(f[7].json_name, "BadName") << "an invalid tag name falls back to the field name";
  // The wire name accepts the quote that the JSON name rejects, so the two can differ for one
  // field.
  EXPECT_EQ(f[7].wire_name, "a\"b");

  // In() turns the address of a record into the address of one member. Two fields of different
  // types, far apart in the struct, are read back to show that each offset belongs to its own
  // field.
  Tagged t;
  t.zebra = "z";
  t.count = 7;
  EXPECT_EQ(*static_cast<const std::string*>(f[8].In(&t)), "z");
  EXPECT_EQ(static_cast<const Int*>(f[1].In(&t))->v, 7);

  // wire_order holds indexes into the fields, sorted by wire name in byte order: capitals come
  // before lower case, and "a" comes before the longer name that starts with it. Eight of the nine
  // fields appear. The unexported secret is left out, but Dash stays even though JSON skips it.
  std::vector<std::string> order;
  for (std::uint32_t i : TypeOf<Tagged>()->record().wire_order) order.push_back(f[i].wire_name);
  EXPECT_EQ(order, (std::vector<std::string>{"Base", "Dash", "DashComma", "Described", "Plain", "a", "a\"b", "count"}));
}

TEST(NativeTypeTest, SplitRecordFormDescribesLikeTheOneMacro) {
  const NativeType* joined = TypeOf<Joined>();
  const NativeType* split = TypeOf<Split>();
  EXPECT_EQ(split->kind, Kind::kRecord);
  EXPECT_EQ(split->name, "Split");
  EXPECT_EQ(split->component, joined->component);
  EXPECT_EQ(split->written_name, "domain.Split");
  // The orders can be compared directly because both records list their fields in the same
  // sequence. The wire names id, count and Base sort to Base, count, id, which is {2, 1, 0} in
  // both.
  EXPECT_EQ(split->record().wire_order, joined->record().wire_order);

  const std::span<const NativeField> want = joined->Fields();
  const std::span<const NativeField> got = split->Fields();
  // The loop indexes both spans with one counter, so the sizes must agree first.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].json_name, want[i].json_name);
    EXPECT_EQ(got[i].wire_name, want[i].wire_name);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_EQ(got[i].omitempty, want[i].omitempty);
    EXPECT_EQ(got[i].embedded, want[i].embedded);
  }
  // Reads through a real Split, because the comparison above covers names and types but not where
  // the members lie.
  Split v;
  v.count = 3;
  EXPECT_EQ(static_cast<const Int*>(got[1].In(&v))->v, 3);

  EXPECT_EQ(TypeOf<SplitRenamed>()->name, "Renamed");
  EXPECT_EQ(TypeOf<SplitRenamed>()->Fields().size(), 1u);
}

// A tag is a run of key:"value" pairs separated by spaces, and LookupTag returns the unquoted
// value for one key. A missing key and a malformed value both give nullopt, which is distinct from
// a value that is present but empty.
TEST(NativeTypeTest, LookupTagFollowsStructTagSyntax) {
  struct Case {
    std::string_view tag, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"(json:"a,omitempty" description:"x y")", "json", "a,omitempty"},
      {R"(json:"a,omitempty" description:"x y")", "description", "x y"},
      {R"(json:"a")", "xml", std::nullopt},
      {R"(  json:"a"   yaml:"b")", "yaml", "b"},
      {R"(json:"\u00e9\t\x41")", "json", "\xc3\xa9\tA"},
      {R"(json:a)", "json", std::nullopt},
      {R"(json:"unterminated)", "json", std::nullopt},
      {R"(json:"bad\q")", "json", std::nullopt},
      {"", "json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LookupTag(c.tag, c.key), c.want) << c.tag << " / " << c.key;
  }
}

TEST(NativeTypeTest, ErasedContainerOperations) {
  const NativeType* lt = TypeOf<std::vector<std::int32_t>>();
  // append adds an element and returns its address, through which the 5 is written. That address
  // is used at once, since later growth of a vector may move its elements.
  std::vector<std::int32_t> v;
  *static_cast<std::int32_t*>(lt->list.append(&v)) = 5;
  // Growing to 3 fills the new places with zeros, {5, 0, 0}; writing 9 at index 2 then gives {5,
  // 0, 9}.
  lt->list.resize(&v, 3);
  *static_cast<std::int32_t*>(lt->ListAt(&v, 2)) = 9;
  EXPECT_EQ(v, (std::vector<std::int32_t>{5, 0, 9}));
  EXPECT_EQ(lt->ListSize(&v), 3u);

  const NativeType* mt = TypeOf<std::map<std::string, Int>>();
  std::map<std::string, Int> m;
  std::string k = "b";
  *static_cast<Int*>(mt->map.emplace(&m, &k)) = 2;
  // k is overwritten between the two insertions, so the entry for "b" must not depend on the
  // caller's variable. The later lookup of "b" still finds 2.
  k = "a";
  *static_cast<Int*>(mt->map.emplace(&m, &k)) = 1;
  std::string want = "b";
  EXPECT_EQ(static_cast<const Int*>(mt->map.find(&m, &want))->v, 2);
  std::string keys;
  // Entries are visited in the map's own key order, so "a" comes first although it was inserted
  // second.
  mt->ForEachEntry(&m, [&](const void* key, const void*) { keys += *static_cast<const std::string*>(key); });
  EXPECT_EQ(keys, "ab");

  const NativeType* ot = TypeOf<std::optional<std::string>>();
  std::optional<std::string> o;
  // make turns a null optional into one holding a value and returns the address of that value, so
  // it has to run before anything is written. reset makes it null again.
  EXPECT_TRUE(ot->ref.is_null(&o));
  *static_cast<std::string*>(ot->ref.make(&o)) = "x";
  EXPECT_EQ(o, "x");
  ot->ref.reset(&o);
  EXPECT_FALSE(o.has_value());

  const NativeType* bt = TypeOf<Box<Media>>();
  Box<Media> b;
  static_cast<Media*>(bt->ref.make(&b))->mime = "text/plain";
  // A Box is described as a pointer, but copying it duplicates the Media, so the change made
  // through copy must not reach b.
  Box<Media> copy = b;
  copy->mime = "changed";
  EXPECT_EQ(b->mime, "text/plain") << "a Box copies its value";
}

TEST(NativeTypeTest, OrderedMapsKeepTheirOrder) {
  OrderedMap<std::string, int> m;
  m.Set("z", 1);
  m.Set("a", 2);
  // Setting a key that is already there replaces its value and keeps its place: z stays first and
  // goes from 1 to 3. After a is deleted, the entries are z=3 and m=4.
  m.Set("z", 3);
  m.Set("m", 4);
  EXPECT_TRUE(m.Delete("a"));
  EXPECT_EQ(m.Entries(), (std::vector<Entry<std::string, int>>{{"z", 3}, {"m", 4}}));
  EXPECT_EQ(*m.Get("m"), 4);

  // Here insertion order is ignored: z goes in first but is listed after a.
  SortedOrderedMap<std::string, int> s;
  s.Set("z", 1);
  s.Set("a", 2);
  EXPECT_EQ(s.Entries(), (std::vector<Entry<std::string, int>>{{"a", 2}, {"z", 1}}));

  // Erased insertion appends new keys at the end.
  const NativeType* t = TypeOf<OrderedMap<std::string, int>>();
  std::string key = "new";
  *static_cast<int*>(t->map.emplace(&m, &key)) = 9;
  std::string keys;
  t->ForEachEntry(&m, [&](const void* k, const void*) { keys += *static_cast<const std::string*>(k) + ","; });
  EXPECT_EQ(keys, "z,m,new,");
  // The description also carries a function type for listing the entries, whose first result is a
  // vector of Entry.
  EXPECT_EQ(t->entries->results[0], (TypeOf<std::vector<Entry<std::string, int>>>()));
}

TEST(NativeTypeTest, AnyHoldsValuesOfAnyType) {
  Any nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.TypeName(), "<nil>");

  Any i8 = std::int8_t{-3};
  EXPECT_EQ(i8.TypeName(), "int8");
  ASSERT_NE(i8.Get<std::int8_t>(), nullptr);
  EXPECT_EQ(*i8.Get<std::int8_t>(), -3);
  // Get matches the exact type and does not convert: an int8 asked for as an int32 gives a null
  // pointer, not -3.
  EXPECT_EQ(i8.Get<std::int32_t>(), nullptr);

  // A nullptr stored as a map value becomes a nil Any, which is different from the key being
  // absent.
  std::map<std::string, Any> obj{{"n", 1.5}, {"s", "text"}, {"b", Bytes{1, 2}}, {"nil", nullptr}};
  Any tree = std::vector<Any>{Any(obj), Any(true), Any(std::uint64_t{7})};
  EXPECT_EQ(tree.TypeName(), "[]interface {}");

  Any copy = tree;
  // list and inner refer to storage reached through copy, so they are used only before copy is
  // moved from below.
  auto& list = *copy.Get<std::vector<Any>>();
  auto& inner = *list[0].Get<std::map<std::string, Any>>();
  EXPECT_EQ(list[0].TypeName(), "map[string]interface {}");
  EXPECT_EQ(*inner["n"].Get<double>(), 1.5);
  EXPECT_EQ(*inner["s"].Get<std::string>(), "text");
  EXPECT_EQ(*inner["b"].Get<Bytes>(), (Bytes{1, 2}));
  EXPECT_TRUE(inner["nil"].IsNil());
  // Changes a string two levels down in the copy. If copying shared the map or the list, the
  // original tree would show "changed" as well.
  inner["s"] = "changed";
  const auto& original = *tree.Get<std::vector<Any>>()->at(0).Get<std::map<std::string, Any>>();
  EXPECT_EQ(*original.at("s").Get<std::string>(), "text") << "copies are deep";

  Any moved = std::move(copy);
  EXPECT_TRUE(copy.IsNil());  // NOLINT: moved-from state is specified
  EXPECT_TRUE(moved.Is<std::vector<Any>>());

  Any big = std::map<std::string, Any>{{"k", 1}};  // larger than the inline buffer
  Any big_copy = big;
  // Replaces the large map with a small value after big_copy was taken, so big_copy has to own its
  // map and still find k there.
  big = std::int32_t{4};
  EXPECT_EQ(*big.Get<std::int32_t>(), 4);
  using Obj = std::map<std::string, Any>;
  EXPECT_EQ(*big_copy.Get<Obj>()->at("k").Get<std::int32_t>(), 1);

  // The last cases know the type only through its description: Emplace builds the zero value in
  // place, and the two-argument constructor takes its value from an untyped pointer, which must
  // point at an object of the described type.
  Any zero;
  zero.Emplace(TypeOf<Media>());
  EXPECT_EQ(*zero.Get<Media>(), Media{});
  const Role admin("admin");
  Any role(TypeOf<Role>(), &admin);
  EXPECT_EQ(role.TypeName(), "domain.Role");
  EXPECT_EQ(*role.Get<Role>(), "admin");
}

// Values flagged trivial_in_any must still obey the same rules as other values: a copy leaves its
// source alone, and a move leaves it nil, although moving a bare integer would leave the number
// behind.
TEST(NativeTypeTest, PlainValuesMoveAndCopyAsBytes) {
  EXPECT_TRUE(TypeOf<std::int64_t>()->trivial_in_any);
  EXPECT_TRUE(TypeOf<double>()->trivial_in_any);
  EXPECT_TRUE(TypeOf<bool>()->trivial_in_any);
  EXPECT_FALSE(TypeOf<std::string>()->trivial_in_any);
  EXPECT_FALSE(TypeOf<Bytes>()->trivial_in_any);

  Any n = std::int64_t{-42};
  Any copied = n;
  Any moved = std::move(n);
  EXPECT_TRUE(n.IsNil());  // NOLINT: moved-from state is specified
  EXPECT_EQ(*moved.Get<std::int64_t>(), -42);
  EXPECT_EQ(*copied.Get<std::int64_t>(), -42);
  // A plain value over a string that owns memory, and a string over it:
  // each assignment ends what was there (the sanitizer build sees a leak).
  Any slot = std::string(40, 'x');
  slot = std::move(copied);
  EXPECT_EQ(*slot.Get<std::int64_t>(), -42);
  EXPECT_TRUE(copied.IsNil());  // NOLINT: moved-from state is specified
  slot = Any(std::string(40, 'y'));
  EXPECT_EQ(*slot.Get<std::string>(), std::string(40, 'y'));
}

// Each expected list names the real member addresses in registration order, so In() is compared
// with what the compiler itself uses. Only addresses are compared; the member values play no part.
TEST(NativeTypeTest, FieldOffsetsPointAtTheMembers) {
  Mixed m;
  Entry<std::string, std::map<std::string, Int>> e;
  struct OffsetCase {
    const char* label;
    const NativeType* type;
    const void* record;
    std::vector<const void*> members;
  };
  const OffsetCase cases[] = {
      {"record that is not standard-layout", TypeOf<Mixed>(), &m, {&m.counts, &m.base, &m.note, &m.items, &m.flag}},
      {"entry whose value is a map", TypeOf<decltype(e)>(), &e, {&e.key, &e.value}},
  };
  for (const OffsetCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::span<const NativeField> f = c.type->Fields();
    ASSERT_EQ(f.size(), c.members.size());
    for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].In(c.record), c.members[i]) << f[i].name;
  }
}

TEST(NativeTypeTest, RecordValueOperationsWorkThroughTheDescription) {
  const NativeType* empty = TypeOf<Empty>();
  EXPECT_EQ(empty->kind, Kind::kRecord);
  EXPECT_EQ(empty->written_name, "domain.Empty");
  EXPECT_TRUE(empty->Fields().empty());
  Any e;
  // A record without fields must still count as a held value, so the Any is not nil and Get
  // returns an address.
  e.Emplace(empty);
  Any e_copy = e;
  ASSERT_NE(e_copy.Get<Empty>(), nullptr);
  // Move-assigns over an Any that already holds an Empty, which has to end the old value and take
  // the new one.
  e_copy = std::move(e);
  EXPECT_TRUE(e_copy.Is<Empty>());
  EXPECT_FALSE(IsEmptyValue(empty, e_copy.Data())) << "records are never empty values";

  // The zero value comes from the record's own initializers, and the field
  // offsets read off it point at the members.
  const NativeType* preset = TypeOf<Preset>();
  ASSERT_EQ(preset->Fields().size(), 2u);
  Any p;
  // Emplace returns the address of the new value, which is the record address that In() expects.
  void* zero = p.Emplace(preset);
  EXPECT_EQ(*static_cast<const std::string*>(preset->Fields()[0].In(zero)), "preset");
  EXPECT_EQ(*static_cast<const std::int32_t*>(preset->Fields()[1].In(zero)), 7);
  Preset changed{"changed", 9};
  Any q(preset, &changed);
  // The destination comes first. Both pointers are untyped, so both must point at a live Preset; p
  // changes from preset/7 to changed/9.
  preset->ops.copy_assign(p.Data(), q.Data());
  EXPECT_EQ(p.Get<Preset>()->name, "changed");
  EXPECT_EQ(p.Get<Preset>()->level, 9);
  // reset brings back the state given by the initializers, preset and 7, not zero bytes.
  preset->ops.reset(p.Data());
  EXPECT_EQ(p.Get<Preset>()->name, "preset");
  EXPECT_EQ(p.Get<Preset>()->level, 7);
}

// Zero numbers, empty strings and lists, null references and a nil Any count as empty. An array is
// judged by its length, so one holding a single zero is not empty. Records and times are not empty
// even in their default state, so omitempty would keep them.
TEST(NativeTypeTest, IsEmptyValueFollowsOmitemptyRules) {
  const Int zero_int;
  const std::string empty;
  const std::vector<Any> no_items;
  const std::shared_ptr<Media> null_ref;
  const Any nil;
  const Media media;
  const base::Time epoch;
  const std::array<std::int32_t, 0> none{};
  const std::array<std::int32_t, 1> one{};
  EXPECT_TRUE(IsEmptyValue(TypeOf<Int>(), &zero_int));
  EXPECT_TRUE(IsEmptyValue(TypeOf<std::string>(), &empty));
  EXPECT_TRUE(IsEmptyValue(TypeOf<std::vector<Any>>(), &no_items));
  EXPECT_TRUE(IsEmptyValue(TypeOf<std::shared_ptr<Media>>(), &null_ref));
  EXPECT_TRUE(IsEmptyValue(TypeOf<Any>(), &nil));
  EXPECT_TRUE(IsEmptyValue(TypeOf<decltype(none)>(), &none));
  EXPECT_FALSE(IsEmptyValue(TypeOf<decltype(one)>(), &one));
  EXPECT_FALSE(IsEmptyValue(TypeOf<Media>(), &media));
  EXPECT_FALSE(IsEmptyValue(TypeOf<base::Time>(), &epoch));
}

TEST(NativeTypeTest, CodecHooksAreRegisteredPerType) {
  // Static because registration keeps this very address, as the Hooks() check shows, so the table
  // has to outlive the call that registers it.
  static const CodecHooks hooks{
      .write_json = [](const void*, std::string& out) -> base::Status {
        out += "1";
        return {};
      },
  };
  const NativeType* t = TypeOf<Level>();
  // Holds only if no earlier test left hooks on Level, and the last line of this test restores
  // that state. Without it, running the test again in the same process would fail here.
  EXPECT_EQ(t->Hooks(), nullptr);
  SetCodecHooks(t, &hooks);
  EXPECT_EQ(TypeOf<Level>()->Hooks(), &hooks);
  EXPECT_EQ(TypeOf<std::int32_t>()->Hooks(), nullptr);
  SetCodecHooks(t, nullptr);
}

// The test compares this record field by field with Joined, so names, tags and order here must be
// changed together with the list given there.
ZARVO_RECORD_DEFINE(Split, "domain", ZARVO_FIELD(id, "ID", R"(json:"id")"),
                    ZARVO_FIELD(count, "Count", R"(json:"count,omitempty")"), ZARVO_EMBED(base, ""));
// The second argument replaces the struct's own name in the description.
ZARVO_RECORD_DEFINE_AS(SplitRenamed, "Renamed", "domain", ZARVO_FIELD(id, "ID", ""));

}  // namespace
}  // namespace zarvo::schema
