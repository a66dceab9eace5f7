/*
 * Tests the type check that precedes encoding, the records that encode and decode failures carry,
 * the registration of their codes, and the listing of an ordered map's entries. The type checks
 * are tables of a value, a descriptor and the exact text wanted; Check folds the status into a
 * string so that success and failure compare alike. The error tests build a failure, find its
 * record again with As, then read the same facts through diagnostics::FromError. Texts are
 * compared whole, so a change of wording in the codec shows up here.
 */
#include "zarvo/transport/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarvo/base/time.h"
#include "zarvo/diagnostics/code_table.h"
#include "zarvo/schema/media.h"

namespace zarvo::transport {
namespace {

using base::Error;
using schema::Any;
using schema::Int;
using schema::TypeDesc;

struct Pair {
  bool on = false;
};
// The component "test" and the type name together give the "test.Pair" that the mismatch texts
// below expect.
ZARVO_RECORD(Pair, "test", ZARVO_FIELD(on, "On", R"(json:"on")"));

// Sets kind and name and leaves the rest of the descriptor at its defaults, so the outcomes below
// depend on these two and the value.
TypeDesc Desc(std::string kind, std::string name) {
  TypeDesc d;
  d.kind = std::move(kind);
  d.name = std::move(name);
  return d;
}

std::string Check(ConstValueRef value, const TypeDesc& desc) {
  auto st = ValidateEncodeType(value, desc);
  return st ? "ok" : st.error().Text();
}

// Wraps a plain value in a reference and hands it to the overload above. An argument that is
// already a ConstValueRef picks the non-template overload; without that preference the inner call
// would wrap again without end.
template <class T>
std::string Check(const T& value, const TypeDesc& desc) {
  return Check(ConstValueRef::Of(value), desc);
}

TEST(ValidateEncodeTypeTest, NothingAndEmptyReferences) {
  // An empty dynamic value and a reference to nothing must read the same to the caller: "nil
  // value", naming the schema.
  EXPECT_EQ(Check(Any(), Desc("struct", "Order")), "cannot encode nil value for schema \"Order\"");
  EXPECT_EQ(Check(ConstValueRef{}, Desc("struct", "Order")), "cannot encode nil value for schema \"Order\"");

  using Chain = std::optional<std::shared_ptr<std::optional<Int>>>;
  // The outer optional and the shared pointer are both set and the innermost optional is empty, so
  // the check has to follow the whole chain to find the gap. The text then says "nil pointer", not
  // "nil value".
  const Chain empty_at_the_end = std::make_shared<std::optional<Int>>();
  EXPECT_EQ(Check(empty_at_the_end, Desc("scalar", "int")), "cannot encode nil pointer for schema \"int\"");
  // The same chain with 5 at its end passes as "int": the references are looked through and the
  // number is judged.
  const Chain to_number = std::make_shared<std::optional<Int>>(5);
  EXPECT_EQ(Check(to_number, Desc("scalar", "int")), "ok");
}

// One row of a check table. The value sits in an Any, so the check also has to look inside the
// dynamic value; the "got ..." texts name the held type.
struct KindCase {
  const char* label;
  Any value;
  TypeDesc desc;
  std::string want;
};

TEST(ValidateEncodeTypeTest, ByDescriptorKind) {
  schema::OrderedMap<std::string, Int> ordered;
  // A "map" descriptor takes a list but not a fixed array, while "array" takes both fixed arrays
  // and bytes. For "struct", a map passes with values of any type; a map of text fails with the
  // longer wording that mentions map[string]any, and a number gets the short one. Media is judged
  // by content too: "text" has no subtype, so it fails although the type fits.
  const KindCase cases[] = {
      {"list as map", std::vector<Int>{1}, Desc("map", "M"), "ok"},
      {"map as map", std::map<Int, Int>{}, Desc("map", "M"), "ok"},
      {"ordered map as map", ordered, Desc("map", "M"), "ok"},
      {"fixed array as map", std::array<Int, 2>{}, Desc("map", "M"),
       "type mismatch: schema \"M\" expects map, got array"},
      {"record as map", Pair{}, Desc("map", "M"), "type mismatch: schema \"M\" expects map, got struct test.Pair"},
      {"text as map", "x", Desc("map", "M"), "type mismatch: schema \"M\" expects map, got string"},
      {"fixed array", std::array<Int, 2>{}, Desc("array", "A"), "ok"},
      {"bytes as array", schema::Bytes{1}, Desc("array", "A"), "ok"},
      {"map as array", std::map<std::string, Int>{}, Desc("array", "A"),
       "type mismatch: schema \"A\" expects array/slice, got map"},
      {"record", Pair{}, Desc("struct", "S"), "ok"},
      {"map of any as record", AnyMap{}, Desc("struct", "S"), "ok"},
      {"map of text as record", std::map<std::string, std::string>{}, Desc("struct", "S"),
       "type mismatch: schema \"S\" expects struct or map[string]any, got map[string]string"},
      {"number as record", Int(1), Desc("struct", "S"), "type mismatch: schema \"S\" expects struct, got int"},
      {"valid media", schema::Media{"text/plain", "data:x"}, Desc("media", "media"), "ok"},
      {"invalid media", schema::Media{"text", "data:x"}, Desc("media", "media"),
       "media mime \"text\" is not a valid type/subtype pair"},
      {"anything as class", 1.5, Desc("class", "C"), "ok"},
      {"anything as any", Pair{}, Desc("any", "any"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.value, c.desc), c.want) << c.label;
}

TEST(ValidateEncodeTypeTest, ByScalarName) {
  // Signedness decides for "int", not width: an int64 holding 1 << 40 passes although it exceeds
  // 32 bits, since the type is checked and not the value, while a uint8 holding 1 fails. "byte"
  // accepts uint8, and its refusal of text says "integer". "bytes" accepts even a record. An
  // integer is refused for "float".
  const KindCase cases[] = {
      {"int8 as int", std::int8_t{1}, Desc("scalar", "int"), "ok"},
      {"int64 as int", std::int64_t{1} << 40, Desc("scalar", "int"), "ok"},
      {"uint8 as int", std::uint8_t{1}, Desc("scalar", "int"), "type mismatch: schema \"int\" expects int, got uint8"},
      {"uint8 as long", std::uint8_t{1}, Desc("scalar", "long"),
       "type mismatch: schema \"long\" expects long, got uint8"},
      {"uint16 as uint", std::uint16_t{1}, Desc("scalar", "uint"), "ok"},
      {"int as ulong", Int(1), Desc("scalar", "ulong"), "type mismatch: schema \"ulong\" expects ulong, got int"},
      {"uint8 as byte", std::uint8_t{1}, Desc("scalar", "byte"), "ok"},
      {"int as short", Int(1), Desc("scalar", "short"), "ok"},
      {"text as byte", "x", Desc("scalar", "byte"), "type mismatch: schema \"byte\" expects integer, got string"},
      {"text as bytes", "x", Desc("scalar", "bytes"), "ok"},
      {"record as bytes", Pair{}, Desc("scalar", "bytes"), "ok"},
      {"bool", true, Desc("scalar", "bool"), "ok"},
      {"number as bool", Int(1), Desc("scalar", "bool"), "type mismatch: schema \"bool\" expects bool, got int"},
      {"float32 as double", 1.5f, Desc("scalar", "double"), "ok"},
      {"int as float", Int(1), Desc("scalar", "float"), "type mismatch: schema \"float\" expects float, got int"},
      {"text", "x", Desc("scalar", "string"), "ok"},
      {"time as text", base::Time::Unix(0), Desc("scalar", "string"), "ok"},
      {"list as text", std::vector<Int>{}, Desc("scalar", "string"),
       "type mismatch: schema \"string\" expects string, got slice"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.value, c.desc), c.want) << c.label;
}

TEST(CodecErrorTest, TextIsTheCauseAlone) {
  const Error cause("type mismatch: schema \"Order\" expects struct, got int");
  TypeDesc desc = Desc("struct", "Order");
  // The path ".a" goes into the record and stays out of the text, which must remain that of the
  // cause.
  const Error err = NewEncodeError(desc, identity::CanonicalID(), cause, ".a");
  EXPECT_EQ(err.Text(), cause.Text());
  EXPECT_TRUE(err.Is(cause));
  const auto* rec = err.As<EncodeError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Error(), cause.Text());
  // Guards the dereference on the next line; SameAs then asks for the cause itself, not merely an
  // equal text.
  ASSERT_NE(rec->Unwrap(), nullptr);
  EXPECT_TRUE(rec->Unwrap()->SameAs(cause));
  EXPECT_EQ(rec->schema_name, "Order");
  EXPECT_EQ(rec->DiagnosticCode(), kCodeEncodeError);
  EXPECT_EQ(rec->DiagnosticPath(), ".a");

  const diagnostics::Descriptor d = diagnostics::FromError(&err);
  EXPECT_EQ(d.code, "encode_error");
  EXPECT_EQ(d.message, cause.Text());
  EXPECT_EQ(d.path, ".a");
  // The hint is Chinese for "check whether the value to encode meets the schema's type
  // requirements".
  EXPECT_EQ(d.hint, "检查待编码值是否符合 schema 类型要求");
  ASSERT_NE(d.cause, nullptr);
  EXPECT_EQ(d.cause->message, cause.Text());
}

TEST(CodecErrorTest, CodesAndCauses) {
  View view;
  view.schema = Desc("struct", "Order");
  // The second argument of Error is its code, which the decode record reports in place of its own
  // default.
  const Error coded = DecodeErrorWithPath("", Error("bad json", "parse_error"), view);
  EXPECT_EQ(coded.As<DecodeError>()->DiagnosticCode(), "parse_error");

  // The cause's own code counts, not one further down its chain.
  const Error wrapped = DecodeErrorWithPath("", base::Wrapf(Error("x", "parse_error"), "outer"), view);
  EXPECT_EQ(wrapped.As<DecodeError>()->DiagnosticCode(), kCodeDecodeError);

  // The cause has no code, so the default "decode_error" is expected; the two type names must
  // arrive in the descriptor as separate fields.
  const Error typed =
      DecodeErrorWithTypes("", "string", "bool", Error("binary decode: expected string, got bool"), view);
  const diagnostics::Descriptor d = diagnostics::FromError(&typed);
  EXPECT_EQ(d.code, "decode_error");
  EXPECT_EQ(d.expected, "string");
  EXPECT_EQ(d.actual, "bool");
  EXPECT_EQ(d.hint, "检查传输数据是否完整且版本兼容");

  // A record without a cause must still be usable: empty text and a null Unwrap.
  const DecodeError empty;
  EXPECT_EQ(empty.Error(), "");
  EXPECT_EQ(empty.Unwrap(), nullptr);
  // The result has two layers. The outer one must be present and the inner one empty, which states
  // that there is no cause instead of giving no answer.
  auto no_cause = empty.DiagnosticCause();
  ASSERT_TRUE(no_cause.has_value());
  EXPECT_FALSE(no_cause->has_value());
}

TEST(CodecErrorTest, CodesAreRegistered) {
  // Literal codes stand here in place of the constants, so the registered names themselves are
  // pinned.
  auto enc = diagnostics::LookupCode("encode_error");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->category, "transport");
  EXPECT_EQ(enc->description, "Transport encoding failed");
  auto dec = diagnostics::LookupCode("decode_error");
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->description, "Transport decoding failed");
}

TEST(OrderedMapEntriesTest, EntriesInOrder) {
  schema::OrderedMap<std::string, Int> m;
  // "z" goes in before "a" so that insertion order differs from sorted order.
  m.Set("z", 1);
  m.Set("a", 2);
  // Held in an optional, so the listing has to follow the reference before it finds the map.
  const std::optional<schema::OrderedMap<std::string, Int>> ref = m;
  auto entries = OrderedMapEntries(ConstValueRef::Of(ref));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  // Entries carry untyped pointers, so the casts must name the map's own key and value types. The
  // first key "z" and the second value 2 together prove the order.
  EXPECT_EQ(*static_cast<const std::string*>((*entries)[0].key.ptr), "z");
  EXPECT_EQ(*static_cast<const Int*>((*entries)[1].value.ptr), 2);

  // A sorted map is not an ordered map and must be refused, even when empty.
  const std::map<std::string, Int> plain;
  EXPECT_EQ(OrderedMapEntries(ConstValueRef::Of(plain)).error().Text(), "OrderedMap missing Entries method");
}

}  // namespace
}  // namespace zarvo::transport
