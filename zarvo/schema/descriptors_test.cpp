/*
 * Pins down the observable behaviour of the schema descriptors: decoding of numeric type ids,
 * readable rendering, validation of callables, deep copies and the JSON form. Small builders
 * assemble descriptors by hand, so that rendering and validation can be tried on incomplete or
 * contradictory values that id decoding would not produce. Error cases compare the full message
 * text, so rewording a message breaks these tests. The tests share no state and can run in any
 * order.
 */
#include "zarvo/schema/descriptors.h"

#include <gtest/gtest.h>

namespace zarvo::schema {
namespace {

// Leaves type_id at 0 and class_name and the nested boxes empty, so a rendering built from it
// depends on the two given texts until a test fills in more.
TypeDesc Desc(std::string_view kind, std::string_view name = "") {
  TypeDesc d;
  d.kind = kind;
  d.name = name;
  return d;
}

TypeDesc ScalarDesc(std::string_view name) { return Desc(kKindScalar, name); }

TEST(DescribeTypeTest, ScalarTable) {
  // Indexed by type id, so the order must follow the kTypeID constants 0 to 15.
  const std::string_view names[] = {"invalid", "void",  "bool",  "byte",   "short",  "ushort", "int",    "uint",
                                    "long",    "ulong", "float", "double", "string", "bytes",  "object", "any"};
  for (TypeID id = 0; id < 16; ++id) {
    auto d = DescribeType(id);
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // on a failed one.
    ASSERT_TRUE(d.has_value()) << id;
    EXPECT_EQ(d->name, names[id]);
    EXPECT_EQ(d->kind, id == 0 ? "invalid" : id == 1 ? "void" : "scalar");
    EXPECT_EQ(d->type_id, id);
  }
}

TEST(DescribeTypeTest, CompositeIds) {
  // Key 12 goes to bits 30 to 59 and value 2 to the low 30 bits under tag 2; decoding has to split
  // them again in that order.
  auto map = DescribeType(MapTypeID(kTypeIDString, kTypeIDBool));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->kind, "map");
  EXPECT_EQ(map->key->name, "string");
  EXPECT_EQ(map->value->name, "bool");
  EXPECT_EQ(map->String(), "map<string, bool>");

  // The outer id holds tag 1 at bit 60, the inner array's tag 1 at bit 56 and the scalar 6 in the
  // low bits. Decoding moves the inner tag back up to bit 60, which is why the element's type_id
  // equals ArrayTypeID(kTypeIDInt).
  const TypeID nested = ArrayTypeID(ArrayTypeID(kTypeIDInt));
  auto arr = DescribeType(nested);
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->type_id, nested);
  EXPECT_EQ(arr->element->type_id, ArrayTypeID(kTypeIDInt));
  EXPECT_EQ(arr->String(), "array<array<int>>");

  // Bit 55 lies inside the 60-bit payload but above the 53 bits kept for class_id. The type id
  // must therefore survive whole while class_id drops to 42.
  const TypeID cls = ClassTypeID((TypeID{1} << 55) | 42);
  auto c = DescribeType(cls);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->type_id, cls);
  EXPECT_EQ(c->class_id, 42u) << "only the low 53 bits";
  EXPECT_EQ(DescribeType(StructTypeID(9))->kind, "struct");
  EXPECT_EQ(DescribeType(EnumTypeID(9))->name, "enum");
}

// Covers three ways to fail: a plain id just past the scalar table, an unassigned tag 6, and a
// valid outer array whose innermost element is invalid.
TEST(DescribeTypeTest, UnsupportedIds) {
  const TypeID bad_tag = (TypeID{6} << 60) | 1;
  // An array of arrays whose inner element has tag 0 and a value above 15.
  const TypeID bad_inner = (TypeID{1} << 60) | (TypeID{1} << 56) | 16;
  for (TypeID id : {TypeID{16}, bad_tag, bad_inner}) {
    auto d = DescribeType(id);
    ASSERT_FALSE(d.has_value()) << id;
    // Decoding bad_inner strips two array layers before it fails, so the message names the element
    // id 16 and not the id passed in.
    const TypeID reported = id == bad_inner ? 16 : id;
    EXPECT_EQ(d.error().Text(), fmt::format("unsupported type id: {}", reported));
  }
}

TEST(TypeDescTest, StringRendering) {
  TypeDesc map = Desc(kKindMap, "map");
  // Copied while key and value are still absent; adding just the key afterwards gives a map that
  // must fall back to the bare word "map".
  TypeDesc half_map = map;
  half_map.key = ScalarDesc("string");
  map.key = ScalarDesc("string");
  map.value = Desc(kKindArray, "array");
  TypeDesc struct_named = Desc(kKindStruct, "Thing");
  // A class_name equal to the kind word must not win over the real name "Thing".
  struct_named.class_name = "struct";
  TypeDesc struct_cls = Desc(kKindStruct);
  struct_cls.class_name = "Order";
  TypeDesc class_named = Desc(kKindClass, "Widget");

  const std::pair<TypeDesc, std::string_view> cases[] = {
      {map, "map<string, array>"},    {half_map, "map"},
      {ScalarDesc(""), "any"},        {ScalarDesc("long"), "long"},
      {Desc(kKindStruct), "struct"},  {struct_named, "Thing"},
      {struct_cls, "Order"},          {class_named, "Widget"},
      {Desc(kKindClass), "class"},    {Desc(kKindEnum), "enum"},
      {Desc(kKindVoid, "x"), "void"}, {Desc(kKindMedia, "x"), "media"},
      {Desc("weird"), "unknown"},     {Desc("weird", "w"), "w"},
  };
  for (const auto& [desc, want] : cases) EXPECT_EQ(desc.String(), want);

  // With no name and a class_name that merely repeats the kind word, the result is still "struct".
  TypeDesc only_struct = Desc(kKindStruct);
  only_struct.class_name = "struct";
  EXPECT_EQ(only_struct.String(), "struct");
}

// Builds a streaming callable named "chat" with a string type for each part switched on. With
// message true and start, delta and end all false, the message box is present but empty, which is
// invalid, whereas message false leaves it absent, which is allowed. The start, delta and end
// flags have no effect when message is false.
CallableDesc Streaming(bool next, bool final, bool start, bool delta, bool end, bool message = true) {
  CallableDesc c;
  c.name = "chat";
  c.mode = kModeStreaming;
  auto& s = c.streaming.emplace();
  if (next) s.next = ScalarDesc("string");
  if (final) s.final = ScalarDesc("string");
  if (message) {
    auto& m = s.message.emplace();
    if (start) m.start = ScalarDesc("string");
    if (delta) m.delta = ScalarDesc("string");
    if (end) m.end = ScalarDesc("string");
  }
  return c;
}

TEST(ValidateCallableDescTest, Rules) {
  CallableDesc unnamed;
  CallableDesc unary_with_stream = Streaming(true, false, false, false, false, false);
  // An empty mode counts as unary, so the streaming protocol left in place becomes the error.
  unary_with_stream.mode = "";
  CallableDesc stream_mode = unary_with_stream;
  stream_mode.mode = "stream";
  CallableDesc with_returns = Streaming(true, false, false, false, false, false);
  with_returns.returns.push_back(ScalarDesc("int"));
  CallableDesc no_protocol;
  no_protocol.name = "chat";
  no_protocol.mode = kModeStreaming;
  CallableDesc quoted = Streaming(false, false, false, false, false, false);
  // The quote in the name must come out escaped in the message.
  quoted.name = "a\"b";

  // Validation stops at one error, so each entry is otherwise sound up to the rule it breaks. The
  // last one, for instance, has next to satisfy its start type, leaving the missing final for its
  // end type as the sole complaint.
  const std::pair<CallableDesc, std::string_view> cases[] = {
      {unnamed, "callable name cannot be empty"},
      {unary_with_stream, R"(unary callable "chat" cannot define streaming protocol)"},
      {stream_mode, R"(unsupported callable mode "stream")"},
      {with_returns, R"(streaming callable "chat" cannot define unary returns)"},
      {no_protocol, R"(streaming callable "chat" must define streaming protocol)"},
      {quoted, R"(streaming callable "a\"b" must define next or final schema)"},
      {Streaming(true, false, false, false, false),
       R"(streaming callable "chat" has invalid message protocol: )"
       "message streaming protocol must define start, delta, or end schema"},
      {Streaming(false, true, false, true, false),
       R"(streaming callable "chat" message start/delta requires next schema)"},
      {Streaming(true, false, true, false, true), R"(streaming callable "chat" message end requires final schema)"},
  };
  for (const auto& [desc, want] : cases) {
    auto st = ValidateCallableDesc(desc);
    ASSERT_FALSE(st.has_value()) << want;
    EXPECT_EQ(st.error().Text(), want);
  }
  // An end message needs final alone; next may stay absent when there is no start or delta.
  EXPECT_TRUE(ValidateCallableDesc(Streaming(false, true, false, false, true)).has_value());
  EXPECT_TRUE(ValidateCallableDesc(Streaming(true, true, true, true, true)).has_value());
  EXPECT_TRUE(ValidateCallableDesc(Streaming(true, false, false, false, false, false)).has_value());

  CallableDesc unary;
  unary.name = "get";
  EXPECT_TRUE(ValidateCallableDesc(unary).has_value());

  auto wrapped = ValidateCallableDesc(Streaming(true, false, false, false, false));
  // The wrapped error adds the callable's name to the text yet must still be recognised as the
  // fixed error beneath it.
  EXPECT_TRUE(wrapped.error().Is(kErrMessageProtocolEmpty));
}

TEST(NewStreamingCallableDescTest, BuildsAndValidates) {
  const std::vector<ParameterDesc> params{{"arg0", ScalarDesc("string")}};
  // The nullptr becomes an absent final type, and one of next or final is enough to pass
  // validation.
  auto c = NewStreamingCallableDesc("tail", params, ScalarDesc("string"), nullptr, true);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->mode, "streaming");
  EXPECT_EQ(c->parameters, params);
  EXPECT_TRUE(c->has_error);
  EXPECT_EQ(c->streaming->next->name, "string");
  EXPECT_FALSE(c->streaming->final);
  EXPECT_FALSE(c->streaming->message);

  auto unnamed = NewStreamingCallableDesc("", {}, ScalarDesc("string"), nullptr, false);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_TRUE(unnamed.error().Is(kErrCallableNameEmpty));
  auto empty = NewStreamingCallableDesc("tail", {}, nullptr, nullptr, false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), R"(streaming callable "tail" must define next or final schema)");
}

TEST(CloneTest, CopiesAreIndependent) {
  CallableDesc c;
  c.name = "get";
  c.returns.push_back(*DescribeType(ArrayTypeID(kTypeIDInt)));
  CallableDesc copy = CloneCallableDesc(c);
  EXPECT_EQ(copy.mode, "unary");
  // Writes through the nested box, which would show up in the source if the copy shared its
  // element instead of owning one.
  copy.returns[0].element->name = "changed";
  EXPECT_EQ(c.returns[0].element->name, "int");

  ObjectDesc o;
  o.kind = kKindStruct;
  o.name = "Order";
  o.schema_id = 130;
  o.is_component = true;
  // The two flags are is_private and optional, in that order; both differ from their defaults so
  // that a clone dropping either fails the comparison below.
  o.fields.push_back(FieldDesc{"id", ScalarDesc("string"), "the id", true, true});
  ObjectDesc oc = CloneObjectDesc(o);
  EXPECT_EQ(oc, o);
  oc.fields[0].type.name = "long";
  EXPECT_EQ(o.fields[0].type.name, "string");

  EXPECT_FALSE(CloneMessageStreamingDesc(nullptr));
}

TEST(DescriptorJSONTest, WritesKeysInOrderAndOmitsEmpty) {
  auto map = *DescribeType(MapTypeID(kTypeIDString, kTypeIDBool));
  // The typeId is (2 << 60) + (12 << 30) + 2, written as a plain decimal number.
  EXPECT_EQ(DescriptorToJSON(map), R"({"kind":"map","name":"map","typeId":2305843022098595842,)"
                                   R"("key":{"kind":"scalar","name":"string","typeId":12},)"
                                   R"("value":{"kind":"scalar","name":"bool","typeId":2}})");

  CallableDesc c;
  c.name = "a<b>&";
  c.mode = "unary";
  EXPECT_EQ(DescriptorToJSON(c),
            R"({"name":"a\u003cb\u003e\u0026","parameters":[],"returns":[],"hasError":false,"mode":"unary"})");

  ObjectDesc o;
  o.kind = "struct";
  EXPECT_EQ(DescriptorToJSON(o), R"({"kind":"struct","name":"","fields":[]})");
}

TEST(DescriptorJSONTest, ManifestRoundTrip) {
  Manifest m;
  ManifestSchema s;
  s.ns = "app";
  s.schema_id = 130;
  s.name = "Order";
  s.visibility = "public";
  s.object.kind = "struct";
  s.object.name = "Order";
  // The newline and quotes in the description check that string escaping is undone on reading.
  s.object.fields.push_back(FieldDesc{"id", ScalarDesc("string"), "line\n\"quoted\"", false, true});
  s.object.is_component = true;
  m.schemas.push_back(s);
  ManifestCallable c;
  c.ns = "app";
  c.name = "app.get";
  // Reading does not validate modes: "stream" comes back unchanged here, although
  // ValidateCallableDesc rejects that word.
  c.mode = "stream";
  c.req = Desc(kKindStruct, "struct");
  c.chunk = ScalarDesc("string");
  c.final = ScalarDesc("any");
  c.chunk_schema_id = 12;
  m.callables.push_back(c);

  const std::string json = DescriptorToJSON(m);
  auto back = DescriptorFromJSON<Manifest>(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Also proves that members omitted from the JSON return as their defaults, since equality
  // compares every field.
  EXPECT_EQ(*back, m);
  EXPECT_NE(json.find(R"("namespace":"app")"), std::string::npos);

  // A wrong value type is reported with the path of the member, here /kind; the truncated input
  // below must fail too.
  auto bad = DescriptorFromJSON<TypeDesc>(R"({"kind":5})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "zarvo/schema: invalid descriptor JSON at /kind: expected string");
  EXPECT_FALSE(DescriptorFromJSON<TypeDesc>("{").has_value());
}

}  // namespace
}  // namespace zarvo::schema
