/*
 * Pins the exact bytes, error texts and memory limits of the binary codec through its Encode,
 * Decode and DecodeInto calls. Payloads are spelled in hex: Message puts the header in front,
 * ViewOf wraps the bytes in a view, and Hex turns encoder output back into text that can be
 * compared. Most checks share one const codec with the default budget, while the budget checks
 * build their own. The hooks test changes a registration tied to a type and removes it at its end.
 * Error texts are mostly compared whole, so a new wording or path format has to be changed here
 * too.
 */
#include "zarvo/transport/binary_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace zarvo::transport {
namespace {

using base::Error;
using schema::Any;
using schema::Box;
using schema::Bytes;
using schema::Entry;
using schema::Int;
using schema::OrderedMap;
using schema::RawJSON;
using schema::TypeDesc;
using schema::Uint;

// "54 42 43 03" -> the four bytes; spaces are ignored.
inline std::string Unhex(std::string_view hex) {
  // hi holds the first digit of a pair, or -1 between pairs. For "4C", the '4' sets hi to 4, then
  // 'C' gives 12 and 4 << 4 | 12 is the byte 0x4C. Input must be hex digits and spaces in whole
  // pairs: a lone last digit is dropped and other characters are not checked.
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The bytes as "54 42 43 03", for readable failures.
inline std::string Hex(std::string_view bytes) {
  // The loop variable is unsigned, so a byte such as 0xFF prints as "FF" rather than as a negative
  // number. Tests pass their expected bytes through here as well, which makes both sides agree in
  // spacing and letter case.
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02X}", c);
  }
  return out;
}

// The header followed by the given payload bytes.
inline std::string Message(std::string_view payload_hex) { return Unhex("54 42 43 03") + Unhex(payload_hex); }

// Declared b before a, the reverse of name order. On the wire a has index 0 and b has index 1, so
// an encoder that followed the declaration order would fail the byte checks below.
struct Flags {
  bool b = false;
  bool a = false;
  friend bool operator==(const Flags&, const Flags&) = default;
};
ZARVO_RECORD(Flags, "test", ZARVO_FIELD(b, "B", R"(json:"b")"), ZARVO_FIELD(a, "A", R"(json:"a")"));

struct Item {
  std::string name;
  schema::Int qty;
  friend bool operator==(const Item&, const Item&) = default;
};
ZARVO_RECORD(Item, "test", ZARVO_FIELD(name, "Name", R"(json:"name")"),
             ZARVO_FIELD(qty, "Qty", R"(json:"qty,omitempty")"));

// Name order differs from declaration order here too: flags is index 0, id is index 1 and items is
// index 2. The record also holds a list of records and a record, which covers nesting.
struct Order {
  std::string id;
  std::vector<Item> items;
  Flags flags;
  friend bool operator==(const Order&, const Order&) = default;
};
ZARVO_RECORD(Order, "test", ZARVO_FIELD(id, "ID", R"(json:"id")"), ZARVO_FIELD(items, "Items", R"(json:"items")"),
             ZARVO_FIELD(flags, "Flags", R"(json:"flags")"));

// A field hidden from JSON, a field renamed by its tag and an unexported one.
struct Hidden {
  std::string secret;
  std::string shown;
  std::int32_t internal = 0;
};
// Secret travels under its own name because its tag is "-", and Shown travels as "shown", without
// the option after the comma. The field name "internal" starts in lower case, so that field is not
// exported and stays off the wire even though it has a tag.
ZARVO_RECORD(Hidden, "test", ZARVO_FIELD(secret, "Secret", R"(json:"-")"),
             ZARVO_FIELD(shown, "Shown", R"(json:"shown,omitempty")"),
             ZARVO_FIELD(internal, "internal", R"(json:"internal")"));

// A record that nests itself: as deep as the input says.
struct Node {
  // Each node costs two nesting levels, one for the record and one for its list, even when that
  // list is empty.
  std::vector<Node> kids;
};
ZARVO_RECORD(Node, "test", ZARVO_FIELD(kids, "Kids", R"(json:"kids")"));

ZARVO_NAMED(Role, std::string, "test");

// One field of every kind the codec writes.
struct AllKinds {
  // RoundTrip expects as many members in the untyped result as there are fields registered for
  // this record, so a new field needs a registration below, a value in RoundTrip and a higher
  // count there.
  bool flag = false;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  Int i = 0;
  std::int64_t i64 = 0;
  Uint u = 0;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  Bytes bytes;
  base::Time at;
  RawJSON raw;
  Role role;
  std::optional<Int> maybe;
  Box<Item> boxed;
  std::map<std::string, Int> counts;
  std::vector<Item> items;
  // A growable list of bytes is packed as TAG_BYTES like Bytes itself, whereas a fixed std::array
  // of bytes goes out as a list of separate unsigned numbers.
  std::vector<std::uint8_t> octets;
  OrderedMap<std::string, Int> ordered;
  friend bool operator==(const AllKinds&, const AllKinds&) = default;
};
ZARVO_RECORD(AllKinds, "test", ZARVO_FIELD(flag, "Flag", R"(json:"flag")"), ZARVO_FIELD(i8, "I8", R"(json:"i8")"),
             ZARVO_FIELD(i16, "I16", R"(json:"i16")"), ZARVO_FIELD(i32, "I32", R"(json:"i32")"),
             ZARVO_FIELD(i, "I", R"(json:"i")"), ZARVO_FIELD(i64, "I64", R"(json:"i64")"),
             ZARVO_FIELD(u, "U", R"(json:"u")"), ZARVO_FIELD(u8, "U8", R"(json:"u8")"),
             ZARVO_FIELD(u16, "U16", R"(json:"u16")"), ZARVO_FIELD(u32, "U32", R"(json:"u32")"),
             ZARVO_FIELD(u64, "U64", R"(json:"u64")"), ZARVO_FIELD(f32, "F32", R"(json:"f32")"),
             ZARVO_FIELD(f64, "F64", R"(json:"f64")"), ZARVO_FIELD(text, "Text", R"(json:"text")"),
             ZARVO_FIELD(bytes, "Bytes", R"(json:"bytes")"), ZARVO_FIELD(at, "At", R"(json:"at")"),
             ZARVO_FIELD(raw, "Raw", R"(json:"raw")"), ZARVO_FIELD(role, "Role", R"(json:"role")"),
             ZARVO_FIELD(maybe, "Maybe", R"(json:"maybe")"), ZARVO_FIELD(boxed, "Boxed", R"(json:"boxed")"),
             ZARVO_FIELD(counts, "Counts", R"(json:"counts")"), ZARVO_FIELD(items, "Items", R"(json:"items")"),
             ZARVO_FIELD(octets, "Octets", R"(json:"octets")"), ZARVO_FIELD(ordered, "Ordered", R"(json:"ordered")"));

TypeDesc Desc(std::string kind, std::string name = {}, std::uint64_t class_id = 0) {
  TypeDesc d;
  d.kind = std::move(kind);
  // The fallback reads d.kind and not the parameter kind, which was moved from on the line above.
  d.name = name.empty() ? d.kind : std::move(name);
  d.class_id = class_id;
  return d;
}

const BinaryCodec kCodec;

// A failed encode comes back as text starting with "error: ", so a comparison with hex fails
// readably instead of reading a view that does not exist.
std::string EncodeHex(const TypeDesc& desc, ConstValueRef value) {
  auto view = kCodec.Encode(desc, {}, value);
  if (!view) return "error: " + view.error().Text();
  return Hex(view->data);
}

// Takes plain values and forwards them as a reference. For an argument that is already a
// ConstValueRef the non-template overload is preferred, so this call does not recurse.
template <class T>
std::string EncodeHex(const TypeDesc& desc, const T& value) {
  return EncodeHex(desc, ConstValueRef::Of(value));
}

// Marks success with "encoded " and leaves the error text bare. One table can then hold both
// outcomes as plain strings and still compare error texts exactly.
std::string EncodeOutcome(const TypeDesc& desc, ConstValueRef value) {
  auto view = kCodec.Encode(desc, {}, value);
  return view ? "encoded " + Hex(view->data) : view.error().Text();
}

// Without a descriptor the view has a default one, with no kind to convert to and no class id to
// check. ViewOf("") yields just the header, to which a test can append raw bytes.
View ViewOf(std::string_view payload_hex, TypeDesc desc = {}) {
  View v;
  v.schema = std::move(desc);
  v.data = Message(payload_hex);
  return v;
}

// The target is taken by reference so that a test can look at what a failed decode left in it as
// well as at the message.
template <class T>
std::string DecodeIntoError(std::string_view payload_hex, T& target, TypeDesc desc = {}) {
  auto st = kCodec.DecodeInto(ViewOf(payload_hex, std::move(desc)), target);
  return st ? "ok" : st.error().Text();
}

// ---------------------------------------------------------------------------
// Encoding

struct ScalarCase {
  const char* label;
  Any value;
  // Hex of the tagged value alone; the loop adds the header.
  std::string payload;
};

TEST(BinaryEncodeTest, Scalars) {
  // The C++ type picks the tag, not the size of the number. Signed types up to 32 bits are
  // sign-extended into TAG_INT32, Int and int64 use TAG_INT64, the unsigned types use TAG_UINT64
  // even for one byte, and a float is widened to a double. The long text shows a two-byte length:
  // 300 has the low seven bits 0x2C, which become AC with the continuation bit, and the remaining
  // 2 follows as 02.
  const ScalarCase cases[] = {
      {"true", true, "02"},
      {"false", false, "01"},
      {"int8 -1", std::int8_t{-1}, "03 FF FF FF FF"},
      {"int32 -1", std::int32_t{-1}, "03 FF FF FF FF"},
      {"int16 300", std::int16_t{300}, "03 00 00 01 2C"},
      {"Int", Int(-2), "04 FF FF FF FF FF FF FF FE"},
      {"int64", std::int64_t{1} << 40, "04 00 00 01 00 00 00 00 00"},
      {"Uint", Uint(7), "05 00 00 00 00 00 00 00 07"},
      {"uint8", std::uint8_t{255}, "05 00 00 00 00 00 00 00 FF"},
      {"float32 1.5", 1.5f, "06 3F F8 00 00 00 00 00 00"},
      {"float64 1.5", 1.5, "06 3F F8 00 00 00 00 00 00"},
      {"abc", "abc", "07 03 61 62 63"},
      {"empty text", "", "07 00"},
      {"named text", Role("ab"), "07 02 61 62"},
      {"Bytes", Bytes{1, 2}, "08 02 01 02"},
      {"bytes list", std::vector<std::uint8_t>{1, 2, 3, 4}, "08 04 01 02 03 04"},
      {"byte array", std::array<std::uint8_t, 2>{1, 2}, "09 02 05 00 00 00 00 00 00 00 01 05 00 00 00 00 00 00 00 02"},
      {"raw JSON", RawJSON(std::string("{}")), "07 02 7B 7D"},
      {"nil inside", AnyList{Any(), Any(std::optional<Int>())}, "09 02 00 00"},
      {"reference", std::optional<std::int32_t>(5), "03 00 00 00 05"},
      {"text of 300 bytes", std::string(300, 'x'), "07 AC 02" + Hex(std::string(300, 'x'))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeHex(Desc("any"), c.value), Hex(Message(c.payload))) << c.label;
  }
  EXPECT_EQ(EncodeHex(Desc("scalar", "bool"), true), "54 42 43 03 02");
}

TEST(BinaryEncodeTest, TimeTravelsAsRFC3339NanoText) {
  const base::Time t = base::Time::Unix(1700000000, 5).UTC();
  // Thirty characters, hence the length byte 1E. The 5 nanoseconds are written with all nine
  // digits.
  const std::string text = "2023-11-14T22:13:20.000000005Z";
  EXPECT_EQ(EncodeHex(Desc("scalar", "string"), t), Hex(Message("07 1E") + text));

  AllKinds back;
  View view = ViewOf("");
  // The text is added after Message because that helper parses its argument as hex. The payload is
  // a record with id 0 and one field, whose name has two letters, "at".
  view.data = Message("0C 00 01 02 61 74 07 1E") + text;  // {"at": text}
  ASSERT_TRUE(kCodec.DecodeInto(view, back));
  EXPECT_EQ(back.at, t);
  EXPECT_EQ(back.at.Nanosecond(), 5);
}

TEST(BinaryEncodeTest, TextKeyedMapsInByteOrder) {
  const std::map<std::string, Int> m{{"b", 1}, {"a", 2}};
  EXPECT_EQ(EncodeHex(Desc("map"), m),
            Hex(Message("0A 02 01 61 04 00 00 00 00 00 00 00 02 01 62 04 00 00 00 00 00 00 00 01")));
  // Upper case sorts before lower case; a map given as dynamic value too.
  const AnyMap dyn{{"n", Int(1)}, {"Name", "x"}, {"tags", AnyList{Any("a")}}};
  // Byte order puts "Name" (4E) before "n" (6E) before "tags" (74). Keys are written as a bare
  // length and text, with no tag of their own.
  EXPECT_EQ(EncodeHex(Desc("any"), Any(dyn)),
            Hex(Message("0A 03 04 4E 61 6D 65 07 01 78 01 6E 04 00 00 00 00 00 00 00 01 "
                        "04 74 61 67 73 09 01 07 01 61")));
  // Keys have to be text; a number key fails the whole encode instead of being turned into a
  // string.
  EXPECT_EQ(EncodeOutcome(Desc("any"), ConstValueRef::Of(std::map<Int, Int>{{1, 1}})),
            "binary encode: unsupported map key kind int");
}

TEST(BinaryEncodeTest, RecordsByIndexOnlyAtTheTop) {
  const Flags f{.b = true, .a = false};
  // Id 300 is AC 02, then come two fields: index 00 (a) with 01 for false, and index 01 (b) with
  // 02 for true. With class id 0, the next check expects the same values after the names "a" and
  // "b".
  EXPECT_EQ(EncodeHex(Desc("struct", "Flags", 300), f), Hex(Message("0C AC 02 02 00 01 01 02")));
  EXPECT_EQ(EncodeHex(Desc("struct", "Flags", 0), f), Hex(Message("0C 00 02 01 61 01 01 62 02")));

  // Fields sorted by name: flags, id, items; records inside go by name.
  const Order o{.id = "o1", .items = {{.name = "n", .qty = 2}}, .flags = {.b = true}};
  // The outer record uses id 5 and indexes, yet flags and the item inside it are written as 0C 00
  // with field names. An enclosing list does not reset this: items sits inside the record, so its
  // elements count as enclosed.
  EXPECT_EQ(EncodeHex(Desc("struct", "Order", 5), o),
            Hex(Message("0C 05 03 "
                        "00 0C 00 02 01 61 01 01 62 02 "
                        "01 07 02 6F 31 "
                        "02 09 01 0C 00 02 04 6E 61 6D 65 07 01 6E 03 71 74 79 04 00 00 00 00 00 00 00 02")));

  // Each record of a top-level list is outermost and carries the id.
  const std::vector<Flags> list{{}, {}};
  EXPECT_EQ(EncodeHex(Desc("array", "array", 7), list),
            Hex(Message("09 02 0C 07 02 00 01 01 01 0C 07 02 00 01 01 01")));
}

TEST(BinaryEncodeTest, SchemaIdVarints) {
  // Each varint byte carries seven bits, low bits first. 127 still fits in one byte, while 128
  // needs 80 01. The largest 64-bit id fills nine bytes with 63 bits and leaves one bit for the
  // tenth, which is why that byte is 01.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {127, "7F"}, {128, "80 01"}, {300, "AC 02"}, {~std::uint64_t{0}, "FF FF FF FF FF FF FF FF FF 01"}};
  for (const auto& [id, varint] : cases) {
    EXPECT_EQ(EncodeHex(Desc("struct", "Flags", id), Flags{}), Hex(Message("0C " + varint + " 02 00 01 01 01"))) << id;
  }
}

TEST(BinaryEncodeTest, FieldsHiddenFromJSONStillTravel) {
  const Hidden h{.secret = "x", .shown = "y", .internal = 9};
  // "Secret" sorts before "shown" because S is 53 and s is 73. The field count is 2: the 9 in
  // internal is left out altogether.
  EXPECT_EQ(EncodeHex(Desc("struct", "Hidden"), h),
            Hex(Message("0C 00 02 06 53 65 63 72 65 74 07 01 78 05 73 68 6F 77 6E 07 01 79")));
}

TEST(BinaryEncodeTest, EntrySequences) {
  OrderedMap<std::string, Int> om;
  // Set in the order z, a, which sorting would reverse. Keeping this order is what sets an entry
  // sequence apart from a map.
  om.Set("z", 1);
  om.Set("a", 2);
  // After the count, keys and values alternate, and here a key is a full tagged value (07 01 7A),
  // unlike the bare key text of a map.
  const std::string entries = "0B 02 07 01 7A 04 00 00 00 00 00 00 00 01 07 01 61 04 00 00 00 00 00 00 00 02";
  EXPECT_EQ(EncodeHex(Desc("map"), om), Hex(Message(entries)));

  struct Case {
    const char* label;
    ConstValueRef value;
    std::string want;
  };
  const AnyList dyn_entries{AnyMap{{"Key", "z"}, {"Value", Int(1)}}, AnyMap{{"Key", "a"}, {"Value", Int(2)}}};
  const std::vector<Entry<std::string, Int>> typed_entries{{"z", 1}, {"a", 2}};
  const AnyList not_entries{AnyMap{{"Key", "z"}, {"Value", Int(1)}}, Any(Int(3))};
  const std::vector<AnyMap> half_entry{AnyMap{{"Key", "z"}}};
  // An empty byte list under a "map" descriptor becomes an entry sequence of no entries, 0B 00,
  // and not TAG_BYTES.
  const Bytes no_bytes;
  const Case cases[] = {
      {"dynamic entries", ConstValueRef::Of(dyn_entries), "encoded " + Hex(Message(entries))},
      {"typed entries", ConstValueRef::Of(typed_entries), "encoded " + Hex(Message(entries))},
      {"empty bytes", ConstValueRef::Of(no_bytes), "encoded " + Hex(Message("0B 00"))},
      {"number element", ConstValueRef::Of(not_entries), "invalid entry sequence element at index 1"},
      {"no Value member", ConstValueRef::Of(half_entry), "invalid entry sequence element at index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeOutcome(Desc("map"), c.value), c.want) << c.label;
}

TEST(BinaryEncodeTest, NestedListsUnderMapDescriptorAreArrays) {
  const AnyMap m{{"l", AnyList{Any(Int(1))}}};
  // The inner list keeps TAG_ARRAY (09): the descriptor's "map" kind speaks for the outermost
  // value, and lists further in are not tested for being entries.
  EXPECT_EQ(EncodeHex(Desc("map"), m), Hex(Message("0A 01 01 6C 09 01 04 00 00 00 00 00 00 00 01")));
  const std::vector<Entry<std::string, AnyList>> entries{{"k", AnyList{Any(true)}}};
  EXPECT_EQ(EncodeHex(Desc("map"), entries), Hex(Message("0B 01 07 01 6B 09 01 02")));
}

TEST(BinaryEncodeTest, RefusesBeforeWriting) {
  auto view = kCodec.Encode(Desc("struct", "Order", 1), identity::CanonicalID(), Int(5));
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Text(), "type mismatch: schema \"Order\" expects struct, got int");
  const auto* rec = view.error().As<EncodeError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->schema_name, "Order");
  // The path is empty because the mismatch is in the outermost value itself.
  EXPECT_EQ(rec->path, "");
}

// A type with codec hooks of its own: written as the text "v<n>".
struct Version {
  std::int32_t n = 0;
};
ZARVO_RECORD(Version, "test", ZARVO_FIELD(n, "N", R"(json:"n")"));

base::Status WriteVersion(const void* v, std::string& out) {
  const std::string text = "v" + std::to_string(static_cast<const Version*>(v)->n);
  out.push_back(static_cast<char>(TAG_STRING));
  // One byte is enough for the length, as the longest possible text, "v" with an 11-character
  // number, stays far below 128, where a varint would need a second byte.
  out.push_back(static_cast<char>(text.size()));
  out += text;
  return {};
}

base::Status ReadVersion(void* v, std::string_view& in) {
  // The size test comes first so that the tag, the length and the leading letter can be read. A
  // failure leaves the input where it was.
  if (in.size() < 3 || in[0] != TAG_STRING || in[2] != 'v') return base::Fail(Error("not a version"));
  const std::size_t n = static_cast<unsigned char>(in[1]);
  // The length counts the "v", so the digits take n - 1 bytes. For 07 03 76 31 32, n is 3, the
  // digits are "12" and five bytes are consumed, which leaves the input at the next element.
  static_cast<Version*>(v)->n = std::stoi(std::string(in.substr(3, n - 1)));
  in.remove_prefix(2 + n);
  return {};
}

TEST(BinaryCodecTest, TypesWithHooksWriteThemselves) {
  static const schema::CodecHooks hooks{.write_binary = &WriteVersion, .read_binary = &ReadVersion};
  // The hooks are attached to the type, not to a codec, so they affect every use of Version until
  // the last line of this test takes them off. The table is passed by address, and being static it
  // outlives the registration.
  schema::SetCodecHooks(schema::TypeOf<Version>(), &hooks);
  const std::vector<Version> in{{12}, {3}};
  auto view = kCodec.Encode(Desc("array"), {}, in);
  ASSERT_TRUE(view);
  EXPECT_EQ(Hex(view->data), Hex(Message("09 02 07 03 76 31 32 07 02 76 33")));
  std::vector<Version> out;
  ASSERT_TRUE(kCodec.DecodeInto(*view, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].n, 12);
  // The single byte 02 is too short for the reader. Its own error comes back with the position of
  // the element in front.
  EXPECT_EQ(DecodeIntoError("09 01 02", out), "binary DecodeInto: [0]: not a version");
  schema::SetCodecHooks(schema::TypeOf<Version>(), nullptr);
}

Node Deep(int levels) {
  Node root;
  Node* at = &root;
  // Going down by pointer is sound because a list gets its one element before the pointer moves
  // into it and is not touched again. Deep(3) is a root, a child and a grandchild whose list is
  // empty.
  for (int i = 1; i < levels; ++i) at = &at->kids.emplace_back();
  return root;
}

TEST(BinaryEncodeTest, NestingDepthIsLimited) {
  // Each level is a record and a list.
  EXPECT_TRUE(kCodec.Encode(Desc("struct", "Node"), {}, Deep(kMaxDepth / 2)));
  // 256 nodes make 512 levels, exactly the limit, and encode above. One more node makes 514 and
  // fails.
  auto deep = kCodec.Encode(Desc("struct", "Node"), {}, Deep(kMaxDepth / 2 + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "binary encode: nesting depth exceeds 512");
  EXPECT_TRUE(deep.error().Is(kErrMaxDepth));
}

// ---------------------------------------------------------------------------
// Decoding: header, primitives and untyped values

struct DecodeFailCase {
  const char* label;
  // The whole message, header included, since some cases break the header itself.
  std::string data;
  std::string want;
};

TEST(BinaryDecodeTest, Failures) {
  // Header checks run in the order length, letters, version. A tenth varint byte may add just one
  // bit, so 02 there is invalid; ten continuation bytes are also invalid if an eleventh byte
  // follows, but count as cut off if the input ends there. Huge counts end in an ordinary
  // end-of-input error.
  const DecodeFailCase cases[] = {
      {"empty", "", "empty data"},
      {"short header", Unhex("54 42 43"), "binary decode: truncated header"},
      {"magic", Unhex("54 42 44 03 02"), "binary decode: invalid magic"},
      {"legacy", Unhex("54 42 43 02 00"), "binary decode: unsupported legacy wire version 2 (want 3)"},
      {"future", Unhex("54 42 43 04 00"), "binary decode: unsupported wire version 4 (want 3)"},
      {"trailing", Message("02 00"), "binary decode: trailing bytes"},
      {"no value", Message(""), "binary decode: unexpected EOF"},
      {"tag", Message("0D"), "binary decode: invalid tag 0x0d"},
      {"short int", Message("04 00 00"), "binary decode: unexpected EOF"},
      {"short text", Message("07 05 61"), "binary decode: unexpected EOF"},
      {"varint 10th byte 02", Message("07 FF FF FF FF FF FF FF FF FF 02"), "binary decode: invalid varint"},
      {"varint of 11 bytes", Message("07 FF FF FF FF FF FF FF FF FF FF 01"), "binary decode: invalid varint"},
      {"varint cut off", Message("07 FF FF"), "binary decode: unexpected EOF"},
      {"ten continuation bytes at the end", Message("07 FF FF FF FF FF FF FF FF FF FF"),
       "binary decode: unexpected EOF"},
      {"struct schema id", Message("0C"), "binary decode: : read schema id: unexpected EOF"},
      {"struct count", Message("0C 00"), "binary decode: : read field count: unexpected EOF"},
      {"struct name", Message("0C 00 02 01 61 02 05"), "binary decode: .field[1]: unexpected EOF"},
      {"hostile list count", Message("09 FF FF FF FF 0F"), "binary decode: unexpected EOF"},
      {"hostile map count", Message("0A FF FF FF FF FF FF FF FF 7F 01 61 02"), "binary decode: unexpected EOF"},
  };
  for (const auto& c : cases) {
    View v;
    v.data = c.data;
    auto got = kCodec.Decode(v);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().Text(), c.want) << c.label;
  }
}

TEST(BinaryDecodeTest, FailuresAreDecodeErrorRecords) {
  View v = ViewOf("0D", Desc("struct", "Order"));
  v.identity = identity::CanonicalID(identity::CanonicalID::ByteArray{1});
  auto got = kCodec.Decode(v);
  ASSERT_FALSE(got);
  const auto* rec = got.error().As<DecodeError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->schema_name, "Order");
  // The error record carries the view's schema name and identity, so a caller can tell which
  // message was bad without parsing the text.
  EXPECT_EQ(rec->identity, v.identity);
  EXPECT_EQ(rec->Error(), "binary decode: invalid tag 0x0d");

  v.data = Message("07 FF");
  EXPECT_TRUE(kCodec.Decode(v).error().Is(kErrUnexpectedEOF));
  v.data = Message("02 00");
  EXPECT_TRUE(kCodec.Decode(v).error().Is(kErrTrailingBytes));
}

TEST(BinaryDecodeTest, UntypedValues) {
  // The wire holds indexes and the untyped reader does not look up names, so 00 and 01 turn into
  // the keys "field_0" and "field_1".
  auto v = kCodec.Decode(ViewOf("0C 07 02 00 02 01 01"));  // a record sent by index
  ASSERT_TRUE(v) << v.error().Text();
  const AnyMap* m = v->Get<AnyMap>();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(*m->at("field_0").Get<bool>(), true);
  EXPECT_EQ(*m->at("field_1").Get<bool>(), false);

  v = kCodec.Decode(ViewOf("0B 01 07 01 6B 00"));  // one entry: "k" -> nil
  ASSERT_TRUE(v);
  const AnyList* l = v->Get<AnyList>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size(), 1u);
  const AnyMap* entry = (*l)[0].Get<AnyMap>();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry->at("Key").Get<std::string>(), "k");
  // A nil value is still stored, so an entry map has both members and at() finds "Value".
  EXPECT_TRUE(entry->at("Value").IsNil());

  v = kCodec.Decode(ViewOf("0A 02 01 61 02 01 61 01"));  // a repeated key: the last wins
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->Get<AnyMap>()->at("a").Get<bool>(), false);

  struct TypeCase {
    const char* payload;
    std::string_view type_name;
  };
  // These views name no kind, so each result keeps the type its tag stands for; nothing is
  // narrowed or widened.
  const TypeCase types[] = {{"00", "<nil>"},
                            {"03 00 00 00 01", "int32"},
                            {"04 00 00 00 00 00 00 00 01", "int64"},
                            {"05 00 00 00 00 00 00 00 01", "uint64"},
                            {"06 3F F8 00 00 00 00 00 00", "float64"},
                            {"07 00", "string"},
                            {"08 00", "[]uint8"},
                            {"09 00", "[]interface {}"},
                            {"0A 00", "map[string]interface {}"}};
  for (const auto& c : types) {
    auto got = kCodec.Decode(ViewOf(c.payload));
    ASSERT_TRUE(got) << c.payload;
    EXPECT_EQ(got->TypeName(), c.type_name) << c.payload;
  }
}

struct CanonicalCase {
  const char* label;
  TypeDesc desc;
  std::string payload;
  std::string want_type;  // of the result, or empty for a failure
  std::string want_error;
  // The two halves of the mismatch as the error record holds them; both are empty for a successful
  // case.
  std::string expected;
  std::string actual;
};

TEST(BinaryDecodeTest, Canonicalisation) {
  // Conversion is strict for some kinds and absent for others: text under "long" and a bool under
  // "class" pass unchanged. A plain list passes under "map" because an entry sequence also decodes
  // to a list. A media value needs both "mime" and "src".
  const CanonicalCase cases[] = {
      {"bool kept", Desc("scalar", "bool"), "02", "bool", "", "", ""},
      {"bool as string", Desc("scalar", "string"), "02", "", "binary decode: expected string, got bool", "string",
       "bool"},
      {"int from int32", Desc("scalar", "int"), "03 00 00 00 07", "int32", "", "", ""},
      {"int from uint64", Desc("scalar", "int"), "05 00 00 00 00 00 00 00 07", "int32", "", "", ""},
      {"int from text", Desc("scalar", "int"), "07 00", "", "binary decode: expected int-compatible scalar, got string",
       "int-compatible scalar", "string"},
      {"double from int32", Desc("scalar", "double"), "03 00 00 00 02", "float64", "", "", ""},
      {"float from bool", Desc("scalar", "float"), "02", "",
       "binary decode: expected float-compatible scalar, got bool", "float-compatible scalar", "bool"},
      {"bytes", Desc("scalar", "bytes"), "07 00", "", "binary decode: expected bytes, got string", "bytes", "string"},
      {"long as decoded", Desc("scalar", "long"), "07 00", "string", "", "", ""},
      {"array", Desc("array"), "0A 00", "", "binary decode: expected array, got map[string]interface {}", "array",
       "map[string]interface {}"},
      {"map from list", Desc("map"), "09 00", "[]interface {}", "", "", ""},
      {"map from nil", Desc("map"), "00", "", "binary decode: expected map or entry sequence, got <nil>",
       "map or entry sequence", "<nil>"},
      {"struct", Desc("struct", "Order"), "09 00", "", "binary decode: expected struct map, got []interface {}",
       "struct map", "[]interface {}"},
      {"media not a map", Desc("media"), "07 00", "", "binary decode: expected media map, got string", "media map",
       "string"},
      {"media invalid", Desc("media"), "0A 00", "",
       "binary decode: media value must carry \"mime\" and \"src\" string fields", "media", "invalid"},
      {"media", Desc("media"),
       "0A 02 04 6D 69 6D 65 07 0A 74 65 78 74 2F 70 6C 61 69 6E 03 73 72 63 07 06 " + Hex("data:x"),
       "map[string]interface {}", "", "", ""},
      {"class as decoded", Desc("class"), "02", "bool", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = kCodec.Decode(ViewOf(c.payload, c.desc));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().Text();
      EXPECT_EQ(got->TypeName(), c.want_type) << c.label;
      continue;
    }
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().Text(), c.want_error) << c.label;
    const auto* rec = got.error().As<DecodeError>();
    ASSERT_NE(rec, nullptr) << c.label;
    EXPECT_EQ(rec->expected, c.expected) << c.label;
    EXPECT_EQ(rec->actual, c.actual) << c.label;
  }

  // 5000000000 is 0x12A05F200. Cutting it to 32 bits leaves 0x2A05F200, which is 5000000000 -
  // 4294967296 = 705032704.
  auto narrowed = kCodec.Decode(ViewOf("04 00 00 00 01 2A 05 F2 00", Desc("scalar", "int")));  // 5000000000
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(*narrowed->Get<std::int32_t>(), 705032704);
}

TEST(BinaryDecodeTest, NestingDepthIsLimited) {
  // Builds one-element lists inside each other around a nil. The nil adds no level, so nested(512)
  // is still accepted.
  auto nested = [](int levels) {
    std::string payload;
    for (int i = 0; i < levels; ++i) payload += "09 01 ";
    return payload + "00";
  };
  EXPECT_TRUE(kCodec.Decode(ViewOf(nested(kMaxDepth))));
  auto deep = kCodec.Decode(ViewOf(nested(kMaxDepth + 1)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "binary decode: nesting depth exceeds 512");

  // Far deeper input than any stack could take fails just the same.
  View huge = ViewOf("");
  // No innermost value is added. The depth limit stops the decode long before the input ends, so
  // the error is about depth and not about missing bytes.
  for (int i = 0; i < 1000000; ++i) huge.data += "\x09\x01";
  EXPECT_TRUE(kCodec.Decode(huge).error().Is(kErrMaxDepth));

  Any any;
  // Reading into a dynamic target keeps the same limit. The colon standing alone in the message is
  // where the path would be; it is empty when no field or element is named.
  EXPECT_EQ(DecodeIntoError(nested(kMaxDepth + 1), any), "binary DecodeInto: : nesting depth exceeds 512");

  Node node;
  std::string typed;
  // Each round adds a record with the field "kids" and a one-element list, two levels, so the
  // input is 1024 levels deep, twice the limit.
  for (int i = 0; i < kMaxDepth; ++i) typed += "0C 00 01 04 6B 69 64 73 09 01 ";
  typed += "00";
  auto st = kCodec.DecodeInto(ViewOf(typed), node);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrMaxDepth));
}

// ---------------------------------------------------------------------------
// Decoding into typed targets

TEST(BinaryDecodeIntoTest, IntegersKeepTheLowBitsThatFit) {
  std::uint64_t u64 = 0;
  EXPECT_EQ(DecodeIntoError("03 FF FF FF FF", u64), "ok");
  // The four bytes are widened without a sign, giving 2^32 - 1, while the same bytes read into an
  // int8 give -1.
  EXPECT_EQ(u64, 4294967295u);
  std::int8_t i8 = 0;
  EXPECT_EQ(DecodeIntoError("03 FF FF FF FF", i8), "ok");
  EXPECT_EQ(i8, -1);
  EXPECT_EQ(DecodeIntoError("04 00 00 00 00 00 00 01 2C", i8), "ok");
  // 300 is 0x12C, and its low byte 0x2C is 44. The loss is not reported as an error.
  EXPECT_EQ(i8, 44);
  Int i = 0;
  EXPECT_EQ(DecodeIntoError("05 FF FF FF FF FF FF FF FF", i), "ok");
  EXPECT_EQ(i, -1);
  std::uint16_t u16 = 0;
  EXPECT_EQ(DecodeIntoError("05 00 00 00 00 00 01 00 05", u16), "ok");
  EXPECT_EQ(u16, 5);
  float f = 0;
  EXPECT_EQ(DecodeIntoError("06 3F F8 00 00 00 00 00 00", f), "ok");
  EXPECT_EQ(f, 1.5f);
}

TEST(BinaryDecodeIntoTest, WrongTags) {
  // Signed and unsigned targets differ: an unsigned one refuses TAG_INT64, yet takes TAG_INT32 as
  // shown above, and a signed one takes TAG_UINT64.
  std::uint64_t u = 0;
  EXPECT_EQ(DecodeIntoError("04 00 00 00 00 00 00 00 01", u), "binary DecodeInto: : expected uint tag, got 0x04");
  std::int32_t i = 0;
  EXPECT_EQ(DecodeIntoError("06 00 00 00 00 00 00 00 00", i), "binary DecodeInto: : expected int tag, got 0x06");
  bool b = false;
  EXPECT_EQ(DecodeIntoError("07 00", b), "binary DecodeInto: : expected TAG_BOOL, got 0x07");
  double d = 0;
  // Typed doubles accept no integer tag, although Decode under a "double" descriptor does convert
  // an int32.
  EXPECT_EQ(DecodeIntoError("03 00 00 00 00", d), "binary DecodeInto: : expected TAG_FLOAT64(0x06), got 0x03");
  std::string s;
  EXPECT_EQ(DecodeIntoError("02", s), "binary DecodeInto: : expected TAG_STRING(0x07), got 0x02");
  Bytes bytes;
  EXPECT_EQ(DecodeIntoError("07 00", bytes), "binary DecodeInto: : expected TAG_BYTES(0x08) for []byte, got 0x07");
  std::vector<Int> list;
  EXPECT_EQ(DecodeIntoError("0A 00", list),
            "binary DecodeInto: : expected TAG_ARRAY(0x09) or TAG_ENTRYSEQ(0x0B) for slice, got 0x0a");
  std::map<std::string, Int> map;
  EXPECT_EQ(DecodeIntoError("09 00", map), "binary DecodeInto: : expected TAG_MAP(0x0A) for map, got 0x09");
  Flags flags;
  EXPECT_EQ(DecodeIntoError("09 00", flags),
            "binary DecodeInto: : expected TAG_MAP(0x0A) or TAG_STRUCT(0x0C) for struct, got 0x09");
  std::array<Int, 2> fixed;
  // A fixed array can be encoded as a list but is refused as a target, whatever the tag.
  EXPECT_EQ(DecodeIntoError("09 00", fixed), "binary DecodeInto: : unsupported target kind array");
  std::map<Int, Int> int_keys;
  EXPECT_EQ(DecodeIntoError("0A 00", int_keys), "binary DecodeInto: : unsupported map key kind int");
  std::vector<Int> entries_into_ints;
  // The element type is checked before any entry is read, so even an empty sequence is refused for
  // a list of numbers.
  EXPECT_EQ(DecodeIntoError("0B 00", entries_into_ints),
            "binary DecodeInto: : entry sequence target element must have Key and Value fields, got int");
}

TEST(BinaryDecodeIntoTest, TargetAndHeaderChecks) {
  Flags* none = nullptr;
  auto st = kCodec.DecodeInto(ViewOf("02"), none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "binary DecodeInto: target must be a non-nil pointer");

  Flags flags;
  View empty;
  // Header failures start with "binary decode:" here too, not with "binary DecodeInto:".
  EXPECT_EQ(kCodec.DecodeInto(empty, flags).error().Text(), "binary decode: empty data");
  EXPECT_TRUE(kCodec.DecodeInto(empty, flags).error().Is(kErrEmptyData));
  View legacy;
  legacy.data = Unhex("54 42 43 02 00");
  EXPECT_EQ(kCodec.DecodeInto(legacy, flags).error().Text(),
            "binary decode: unsupported legacy wire version 2 (want 3)");
  // Three bytes are a complete record with id 0 and no fields; the fourth is left over.
  EXPECT_EQ(DecodeIntoError("0C 00 00 00", flags), "binary DecodeInto: trailing bytes");
}

TEST(BinaryDecodeIntoTest, PathsNameTheFailingPlace) {
  Order order;
  // {"items": [{"name":"a"}, {"name":"b"}, {"name": <cut off>}]}
  const std::string item = "0C 00 01 04 6E 61 6D 65 07 01 61 ";
  EXPECT_EQ(
      DecodeIntoError("0C 00 01 05 69 74 65 6D 73 09 03 " + item + item + "0C 00 01 04 6E 61 6D 65 07 05 61", order),
      "binary DecodeInto: .items[2].name: unexpected EOF");

  std::map<std::string, std::vector<Int>> by_key;
  EXPECT_EQ(DecodeIntoError("0A 01 01 6B 09 01 07 00", by_key),
            "binary DecodeInto: [k][0]: expected int tag, got 0x07");
  // The second key is cut off before it could be read, so the path gives its position, .key[1], in
  // place of the key text.
  EXPECT_EQ(DecodeIntoError("0A 02 01 6B 09 00 01", by_key), "binary DecodeInto: .key[1]: unexpected EOF");

  std::vector<Entry<std::string, Int>> entries;
  EXPECT_EQ(DecodeIntoError("0B 01 07 01 6B 02", entries), "binary DecodeInto: [0].Value: expected int tag, got 0x02");

  // A hostile count ends at the first element the input cannot hold.
  std::vector<std::string> texts;
  // The count is 2^63 - 1 with nothing behind it. Room is taken according to the remaining input,
  // so this ends quickly at element 0 instead of trying a giant allocation.
  EXPECT_EQ(DecodeIntoError("09 FF FF FF FF FF FF FF FF 7F", texts), "binary DecodeInto: [0]: unexpected EOF");
  EXPECT_EQ(DecodeIntoError("09 FF FF FF FF 0F 07 00 07 01", texts), "binary DecodeInto: [1]: unexpected EOF");
  std::vector<std::uint8_t> octets;
  // Bytes are read as one block, so the failure has no element index.
  EXPECT_EQ(DecodeIntoError("08 FF FF FF FF 0F 01", octets), "binary DecodeInto: : unexpected EOF");
}

TEST(BinaryDecodeIntoTest, RecordsByIndexAndByName) {
  Flags flags;
  EXPECT_EQ(DecodeIntoError("0C 07 00", flags, Desc("struct", "Flags", 9)),
            "binary DecodeInto: : schema mismatch: wire schemaID=7, expected ClassID=9");
  // A class id of 0 in the descriptor switches the comparison off, so wire id 7 is accepted. Index
  // 1 is b.
  EXPECT_EQ(DecodeIntoError("0C 07 01 01 02", flags, Desc("struct", "Flags", 0)), "ok");
  EXPECT_TRUE(flags.b);
  EXPECT_EQ(DecodeIntoError("0C 07 01 02 02", flags),
            "binary DecodeInto: .field[0]: field index 2 out of range (max 1)");
  // The index is compared at its full 64 bits; cut to a smaller type it could have landed on a
  // valid field.
  EXPECT_EQ(DecodeIntoError("0C 07 02 00 02 FF FF FF FF FF FF FF FF FF 01 02", flags),
            "binary DecodeInto: .field[1]: field index 18446744073709551615 out of range (max 1)");
  EXPECT_EQ(DecodeIntoError("0C 07 01 80", flags), "binary DecodeInto: .field[0]: unexpected EOF");

  // Unknown names are skipped, nested records included; a nil leaves the field.
  Flags skipped{.b = true, .a = false};
  // The fields are z, a nested record that Flags does not know, then a = true, then b = nil.
  // Skipping has to step over the nested record exactly, or a would be read from the wrong place.
  // b keeps the true it had.
  EXPECT_EQ(DecodeIntoError("0C 00 03 01 7A 0C 00 01 01 71 07 01 78 01 61 02 01 62 00", skipped), "ok");
  EXPECT_EQ(skipped, (Flags{.b = true, .a = true}));
  // A map sent for a record; a skipped value's failure passes up as it is.
  EXPECT_EQ(DecodeIntoError("0A 02 01 61 01 01 7A 09 01 0D", skipped), "binary DecodeInto: invalid tag 0x0d");
  EXPECT_FALSE(skipped.a);
}

TEST(BinaryDecodeIntoTest, NilsAndEmptyCollections) {
  std::vector<Int> ints{9, 9, 9};
  EXPECT_EQ(DecodeIntoError("09 02 00 04 00 00 00 00 00 00 00 07", ints), "ok");
  // The nil leaves a fresh element at zero, not at the old 9, because the list is built separately
  // from the one it replaces.
  EXPECT_EQ(ints, (std::vector<Int>{0, 7}));
  std::vector<std::string> texts{"old"};
  EXPECT_EQ(DecodeIntoError("09 00", texts), "ok");
  EXPECT_TRUE(texts.empty());
  std::optional<Int> maybe = 3;
  EXPECT_EQ(DecodeIntoError("00", maybe), "ok");
  EXPECT_EQ(maybe, 3);
  std::map<std::string, Int> counts{{"old", 1}};
  // "a" is first 1 and then nil. The second value starts out new, so the nil leaves 0 and not the
  // earlier 1.
  EXPECT_EQ(DecodeIntoError("0A 02 01 61 04 00 00 00 00 00 00 00 01 01 61 00", counts), "ok");
  EXPECT_EQ(counts, (std::map<std::string, Int>{{"a", 0}}));  // the repeated key starts from zero
}

// A container is read into a new value that replaces the target only when
// the whole container was read: a failure half-way leaves the old contents.
template <class T>
void ExpectKeptOnFailure(const char* label, std::string_view payload_hex, const T& before) {
  T target = before;
  auto st = kCodec.DecodeInto(ViewOf(payload_hex), target);
  // A non-fatal check, so the comparison below still runs and its message has to cope with an
  // unexpected success.
  EXPECT_FALSE(st) << label;
  EXPECT_TRUE(target == before) << label << ": " << (st ? "ok" : st.error().Text());
}

TEST(BinaryDecodeIntoTest, FailedContainersKeepTheirTarget) {
  // ["a", "b", <cut off>] over ["old"]
  ExpectKeptOnFailure("list", "09 03 07 01 61 07 01 62 07 05 63", std::vector<std::string>{"old"});
  // More elements than the input can hold ahead: the list grows past its
  // first room before failing.
  ExpectKeptOnFailure("list grown past its room", "09 05 07 00 07 00 07 00 07 00 0D", std::vector<std::string>{"old"});
  // {"a": "a", "b": <cut off>}
  ExpectKeptOnFailure("map", "0A 02 01 61 07 01 61 01 62 07 05 62", std::map<std::string, std::string>{{"old", "x"}});
  // [{"a", "a"}, {"b", true}]: the second value has the wrong tag.
  ExpectKeptOnFailure("entry sequence", "0B 02 07 01 61 07 01 61 07 01 62 02",
                      std::vector<Entry<std::string, std::string>>{{"old", "x"}});
  OrderedMap<std::string, std::string> ordered;
  ordered.Set("old", "x");
  ExpectKeptOnFailure("ordered map from entries", "0B 02 07 01 61 07 01 61 07 01 62 02", ordered);
  // An ordered map can be read from either form, and both ways build it aside before replacing the
  // target.
  ExpectKeptOnFailure("ordered map from a map", "0A 02 01 61 07 01 61 01 62 02", ordered);

  // As a record field: the fields read before the failure keep their new
  // values, the list field its old one.
  Order order{.id = "old", .items = {{.name = "old", .qty = 1}}, .flags = {}};
  const std::string item = "0C 00 01 04 6E 61 6D 65 07 01 61 ";
  EXPECT_EQ(DecodeIntoError("0C 00 02 02 69 64 07 01 6E 05 69 74 65 6D 73 09 03 " + item + item +
                                "0C 00 01 04 6E 61 6D 65 07 05 61",
                            order),
            "binary DecodeInto: .items[2].name: unexpected EOF");
  // The id was read before the list failed and stays changed; this is the mix of new and old
  // fields a caller can meet after an error.
  EXPECT_EQ(order.id, "n");
  EXPECT_EQ(order.items, (std::vector<Item>{{.name = "old", .qty = 1}}));

  // Success still replaces the whole container.
  std::vector<std::string> texts{"old", "older"};
  EXPECT_EQ(DecodeIntoError("09 01 07 01 61", texts), "ok");
  EXPECT_EQ(texts, std::vector<std::string>{"a"});
}

// 784 bytes in memory, two on the wire when empty ("0A 00").
struct Wide {
  std::string name;
  // Makes the record large in memory at no cost in input. No message here names this field, which
  // matters because a fixed array cannot be a target.
  std::array<std::uint8_t, 752> pad{};
};
ZARVO_RECORD(Wide, "test", ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(pad, "Pad", R"(json:"pad")"));
// The budgets below are worked out from this size, for example 10 * 784 = 7840 in an error text.
// It needs a std::string of 32 bytes, so a library with another string size stops the build here.
static_assert(sizeof(Wide) == 784);

std::string Varint(std::uint64_t v) {
  std::string out;
  // Emits the low seven bits with the top bit set while more remain: 300 gives AC, then 02. Zero
  // skips the loop and still yields its one byte, 00.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// A message of a list of n copies of `element_hex`.
std::string ListOf(std::uint64_t n, std::string_view element_hex) {
  std::string out = Message("09") + Varint(n);
  const std::string element = Unhex(element_hex);
  out.reserve(out.size() + n * element.size());
  for (std::uint64_t i = 0; i < n; ++i) out.append(element);
  return out;
}

TEST(BinaryDecodeTest, WhatADecodeBuildsIsBounded) {
  // 2 MiB of empty records would build about 800 MB of list.
  View view;
  // The list has 1048576 elements of two bytes each. At 784 bytes apiece in memory that is
  // 822083584 bytes, far over the default budget of 67108864.
  view.data = ListOf((2u << 20) / 2, "0A 00");
  std::vector<Wide> wide;
  auto st = kCodec.DecodeInto(view, wide);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDecodeBudget));
  EXPECT_TRUE(st.error().As<DecodeError>() != nullptr);
  // The count is one the input could hold, so it is refused before
  // anything is built.
  EXPECT_EQ(st.error().Text(),
            "binary DecodeInto: : decode budget exceeded: the decoded value needs more than 67108864 bytes");
  EXPECT_TRUE(wide.empty());

  // Untyped, each empty map costs a list slot and a map; here under a
  // budget such as a gateway derives from a 4 MiB message limit.
  const BinaryCodec gateway(4u << 20);
  auto untyped = gateway.Decode(view);
  ASSERT_FALSE(untyped);
  EXPECT_TRUE(untyped.error().Is(kErrDecodeBudget));
  EXPECT_EQ(untyped.error().Text(),
            "binary decode: decode budget exceeded: the decoded value needs more than 4194304 bytes");

  // A count the input cannot hold is charged element by element: the
  // budget still stops it before the input runs out.
  View lying;
  lying.data = Message("09") + Varint(std::uint64_t{1} << 40);
  for (int i = 0; i < 100; ++i) lying.data.append(Unhex("0A 00"));
  // Elements 0 to 9 use up exactly 7840 bytes, so the slot for element 10 is the first that does
  // not fit, and the path names it.
  auto cut = BinaryCodec(10 * sizeof(Wide)).DecodeInto(lying, wide);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(),
            "binary DecodeInto: [10]: decode budget exceeded: the decoded value needs more than 7840 bytes");
  // With room for all of them it ends where the input does.
  EXPECT_EQ(BinaryCodec(1000 * sizeof(Wide)).DecodeInto(lying, wide).error().Text(),
            "binary DecodeInto: [100]: unexpected EOF");

  // A caller sets its own budget; what fits decodes as before.
  struct Case {
    const char* label;
    std::size_t budget;
    std::uint64_t count;
    bool fits;
  };
  // The limit is inclusive: ten records fill the budget to the last byte and pass. A budget of 0
  // means that nothing may be built, not that there is no limit, and an empty list still decodes
  // under it.
  const Case cases[] = {
      {"ten records in room for ten", 10 * sizeof(Wide), 10, true},
      {"eleven records in room for ten", 10 * sizeof(Wide), 11, false},
      {"no budget at all", 0, 1, false},
      {"an empty list costs nothing", 0, 0, true},
  };
  for (const Case& c : cases) {
    const BinaryCodec codec(c.budget);
    View v;
    v.data = ListOf(c.count, "0A 00");
    std::vector<Wide> out;
    auto got = codec.DecodeInto(v, out);
    EXPECT_EQ(static_cast<bool>(got), c.fits) << c.label;
    if (c.fits) {
      EXPECT_EQ(out.size(), c.count) << c.label;
    } else {
      EXPECT_TRUE(got.error().Is(kErrDecodeBudget)) << c.label;
    }
  }

  // References, maps and ordered maps are charged as well.
  const BinaryCodec tight(64);
  // The budget of 64 bytes is smaller than one Wide, so a single referenced or mapped value is
  // already too much, however short the input.
  std::optional<Wide> maybe;
  EXPECT_TRUE(tight.DecodeInto(ViewOf("0A 00"), maybe).error().Is(kErrDecodeBudget));
  std::map<std::string, Wide> by_name;
  EXPECT_TRUE(tight.DecodeInto(ViewOf("0A 01 01 61 0A 00"), by_name).error().Is(kErrDecodeBudget));
  OrderedMap<std::string, Wide> ordered;
  EXPECT_TRUE(tight.DecodeInto(ViewOf("0B 01 07 01 61 0A 00"), ordered).error().Is(kErrDecodeBudget));
  EXPECT_TRUE(tight.Decode(ViewOf("0A 01 01 61 0A 00")).error().Is(kErrDecodeBudget));
  EXPECT_EQ(BinaryCodec().decode_budget(), kDefaultDecodeBudget);
}

TEST(BinaryDecodeIntoTest, RoundTrip) {
  AllKinds in;
  in.flag = true;
  in.i8 = -8;
  in.i16 = -16;
  in.i32 = -32;
  in.i = -64;
  // This is -2^62, far outside 32 bits, so a cut to a smaller integer on either side would show.
  in.i64 = std::int64_t{-1} << 62;
  in.u = 64;
  in.u8 = 8;
  in.u16 = 16;
  in.u32 = 32;
  in.u64 = ~std::uint64_t{0};
  in.f32 = 0.25f;
  in.f64 = -1e300;
  // The text holds a two-byte letter, so its length on the wire is 6 bytes for 5 characters.
  in.text = "héllo";
  in.bytes = Bytes{0, 255};
  // An offset of one hour east: the instant 22:13:20 UTC has to come back as 23:13:20+01:00, with
  // the offset kept as well as the moment.
  in.at = base::Time::Unix(1700000000, 123456789).In(3600);
  in.raw = RawJSON(std::string(R"({"a":1})"));
  in.role = Role("admin");
  in.maybe = 5;
  in.boxed = Item{.name = "box", .qty = 1};
  in.counts = {{"x", 1}, {"y", 2}};
  in.items = {{.name = "a", .qty = 1}, {.name = "b", .qty = 2}};
  in.octets = {1, 2, 3};
  // Added out of key order, so a round trip that sorted the entries would be noticed.
  in.ordered.Set("z", 26);
  in.ordered.Set("a", 1);

  // Id 0 sends the fields by name and 42 sends them by index; both forms must rebuild the same
  // record.
  for (std::uint64_t class_id : {std::uint64_t{0}, std::uint64_t{42}}) {
    auto view = kCodec.Encode(Desc("struct", "AllKinds", class_id), {}, in);
    ASSERT_TRUE(view) << view.error().Text();
    AllKinds out;
    auto st = kCodec.DecodeInto(*view, out);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(out, in) << class_id;
    EXPECT_EQ(out.at.FormatRFC3339Nano(), "2023-11-14T23:13:20.123456789+01:00");
    EXPECT_EQ(out.ordered.Entries().front().key, "z");

    auto untyped = kCodec.Decode(*view);
    ASSERT_TRUE(untyped) << untyped.error().Text();
    const AnyMap* m = untyped->Get<AnyMap>();
    ASSERT_NE(m, nullptr);
    // One member for each field of AllKinds, whether the keys are names or "field_<index>", so no
    // field was dropped or merged.
    EXPECT_EQ(m->size(), 24u);
  }

  // A dynamic target takes whatever the wire holds.
  Any any;
  // The item type is not on the wire, so a dynamic target gets a generic list in place of a list
  // of Item.
  auto view = kCodec.Encode(Desc("any"), {}, in.items);
  ASSERT_TRUE(view);
  ASSERT_TRUE(kCodec.DecodeInto(*view, any));
  EXPECT_EQ(any.TypeName(), "[]interface {}");
}

}  // namespace
}  // namespace zarvo::transport
