/*
 * Checks the JSON writer and reader against exact text, decoded values, error messages and JSON
 * pointers, using small records registered with ZARVO_RECORD. Most writer tests go through Write
 * or WriteError, which call MarshalJSON and record a test failure when the outcome is the
 * unexpected one. Reader tests call UnmarshalJSON, then look at the target, the returned status
 * and, through PointerOf, the place of the failure. The round trips join both directions. The last
 * two tests register functions for a type and must unregister them at the end, because the
 * registration belongs to the type and not to one call.
 */
#include "zarvo/transport/json.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zarvo/transport/codec.h"
#include "zarvo/transport/json_own_writer.h"

namespace zarvo::transport {
namespace {

using schema::Any;
using schema::Box;
using schema::Bytes;
using schema::RawJSON;

struct Item {
  std::string name;
  std::int64_t qty = 0;
  // RoundTrips compares whole ordered maps of items, which needs this field-by-field equality.
  friend bool operator==(const Item&, const Item&) = default;
};
ZARVO_RECORD(Item, "shop", ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(qty, "Qty", R"(json:"qty")"));

// Holds a list of records, an optional list, a map and a floating-point number, so that failures
// can be placed at paths such as /items/0/qty and /counts/a.
struct Order {
  std::string id;
  std::vector<Item> items;
  std::optional<std::vector<std::string>> tags;  // may be absent: null
  std::map<std::string, std::int32_t> counts;
  double score = 0;
};
ZARVO_RECORD(Order, "shop", ZARVO_FIELD(id, "ID", R"(json:"id")"), ZARVO_FIELD(items, "Items", R"(json:"items")"),
             ZARVO_FIELD(tags, "Tags", R"(json:"tags")"), ZARVO_FIELD(counts, "Counts", R"(json:"counts")"),
             ZARVO_FIELD(score, "Score", R"(json:"score")"));

// Has a field for each tag option. The omitempty group covers scalars, containers, a reference, a
// dynamic value, a record and a time, because being empty means something different for each.
struct Options {
  bool flag = false;
  std::int32_t n = 0;
  std::string s;
  std::vector<int> list;
  std::map<std::string, int> map;
  std::shared_ptr<Item> ref;
  Any any;
  Item record;
  base::Time when;
  // Starts non-empty so that a read can be seen to leave it alone.
  std::string skipped = "x";
  std::string dash;
  std::int64_t as_text = 0;
  std::string str_text;
};
// The tag "-" keeps a field out of the JSON altogether, while "-," gives it the key "-". The
// string option puts the value's JSON inside a JSON string, so a text field ends up quoted twice.
ZARVO_RECORD(Options, "shop", ZARVO_FIELD(flag, "Flag", R"(json:"flag,omitempty")"),
             ZARVO_FIELD(n, "N", R"(json:"n,omitempty")"), ZARVO_FIELD(s, "S", R"(json:"s,omitempty")"),
             ZARVO_FIELD(list, "List", R"(json:"list,omitempty")"), ZARVO_FIELD(map, "Map", R"(json:"map,omitempty")"),
             ZARVO_FIELD(ref, "Ref", R"(json:"ref,omitempty")"), ZARVO_FIELD(any, "Any", R"(json:"any,omitempty")"),
             ZARVO_FIELD(record, "Record", R"(json:"record,omitempty")"),
             ZARVO_FIELD(when, "When", R"(json:"when,omitempty")"), ZARVO_FIELD(skipped, "Skipped", R"(json:"-")"),
             ZARVO_FIELD(dash, "Dash", R"(json:"-,")"), ZARVO_FIELD(as_text, "AsText", R"(json:"as_text,string")"),
             ZARVO_FIELD(str_text, "StrText", R"(json:"str_text,string")"));

// Embedding: Outer promotes Inner's fields; `Name` at depth 1 beats Inner's
// `Name`; `Tie` appears untagged in both Left and Right at depth 2 and is
// dropped; `Won` is tagged in Left only and wins the tie.
struct Left {
  std::string tie;
  std::string won;
  std::string name;
};
ZARVO_RECORD(Left, "emb", ZARVO_FIELD(tie, "Tie", ""), ZARVO_FIELD(won, "Won", R"(json:"Won")"),
             ZARVO_FIELD(name, "Name", ""));
struct Right {
  std::string tie;
  std::string won;
  std::string only;
};
// Won has no tag here, unlike in Left, and that is what settles the clash between the two. Only
// clashes with nothing and is promoted as it stands.
ZARVO_RECORD(Right, "emb", ZARVO_FIELD(tie, "Tie", ""), ZARVO_FIELD(won, "Won", ""), ZARVO_FIELD(only, "Only", ""));
struct Outer {
  std::string name;
  Left left;
  // A reference, so that the embedded record can be absent on writing and has to be created on
  // reading.
  std::shared_ptr<Right> right;
  std::string last;
};
ZARVO_RECORD(Outer, "emb", ZARVO_FIELD(name, "Name", ""), ZARVO_EMBED(left, ""), ZARVO_EMBED(right, ""),
             ZARVO_FIELD(last, "Last", R"(json:"last")"));

// The two keys differ only in case, which shows whether an exact match is preferred to a folded
// one.
struct Cased {
  int lower = 0;
  int upper = 0;
};
ZARVO_RECORD(Cased, "shop", ZARVO_FIELD(lower, "Lower", R"(json:"a")"), ZARVO_FIELD(upper, "Upper", R"(json:"A")"));

// Can refer to itself, which gives the writer a value without an end.
struct Node {
  std::shared_ptr<Node> next;
};
ZARVO_RECORD(Node, "shop", ZARVO_FIELD(next, "Next", R"(json:"next")"));

// A failed write is recorded without stopping the test, and the caller then compares against
// "<error>". The streamed message is evaluated only when the check fails, so r.error() is not
// touched after a success.
template <class T>
std::string Write(const T& v, JSONWriteOptions o = {}) {
  auto r = MarshalJSON(v, o);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or("<error>");
}

// The counterpart of Write for values that must be refused. An unexpected success gives a
// placeholder error, so the caller's checks on text or pointer fail too instead of asking a good
// result for its error.
template <class T>
base::Error WriteError(const T& v, JSONWriteOptions o = {}) {
  auto r = MarshalJSON(v, o);
  EXPECT_FALSE(r.has_value());
  return r ? base::Error("<no error>") : r.error();
}

// An empty pointer means the whole document and is a valid answer, so an error without JSONError
// detail gets a text of its own.
std::string PointerOf(const base::Error& e) {
  const JSONError* d = e.As<JSONError>();
  return d ? d->pointer : "<no detail>";
}

// ---------------------------------------------------------------------------
// Writer

TEST(JSONWriterTest, StringEscaping) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"\x01\b\f\n\r\t\"\\\x1f\x7f", true, "\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\\\u001f\x7f\""},
      {"a\u2028b\u2029c", false, R"("a\u2028b\u2029c")"},
      {"h\xffi\xe2\x82", true, R"("h\ufffdi\ufffd\ufffd")"},
      {"caf\u00e9 \U0001F600", true, "\"caf\u00e9 \U0001F600\""},
  };
  for (const Case& c : cases) {
    JSONWriteOptions o;
    o.escape_html = c.html;
    EXPECT_EQ(Write(c.in, o), c.want) << c.in;
  }
}

// Raw JSON is written compacted: white space goes outside strings only, a
// string's escapes stay as they were, and the HTML form escapes what it
// escapes in strings written from values.
TEST(JSONWriterTest, RawCompaction) {
  struct Case {
    std::string raw;
    bool html;
    std::string want;
  };
  // Raw text differs from a string value in two ways: U+2028 stays unescaped without the HTML
  // form, and a broken byte such as the lone \xE2 passes through unreplaced. U+20AC begins with
  // that same byte as U+2028, so the writer has to look past the first byte before it escapes.
  const Case cases[] = {
      {" {\n\t\"a b\" :\r[ 1 , \"x y\" ] } ", true, R"({"a b":[1,"x y"]})"},
      {R"(["a\"  b", "c\\", " ", "\u0041 \n"])", true, R"(["a\"  b","c\\"," ","\u0041 \n"])"},
      {R"({"h":"<a&b>"})", true, R"({"h":"\u003ca\u0026b\u003e"})"},
      {R"({"h":"<a&b>"})", false, R"({"h":"<a&b>"})"},
      {"[\"a\u2028b\u2029c\u20acd\"]", true,
       R"(["a\u2028b\u2029c)"
       "\u20ac"
       R"(d"])"},
      {"[\"a\u2028b\"]", false, "[\"a\u2028b\"]"},
      {"\"\xE2\"", true, "\"\xE2\""},
      {"[true ,false, null,-1.5e3 ,{}]", true, "[true,false,null,-1.5e3,{}]"},
  };
  for (const Case& c : cases) {
    JSONWriteOptions o;
    o.escape_html = c.html;
    EXPECT_EQ(Write(Any(RawJSON(c.raw)), o), c.want) << c.raw;
  }
  // The object is cut off after its colon, so the write fails instead of passing broken text on.
  EXPECT_FALSE(MarshalJSON(Any(RawJSON(std::string(R"({"a":)"))))) << "raw JSON is checked before it is written";
}

TEST(JSONWriterTest, Numbers) {
  struct Case {
    Any v;
    std::string want;
  };
  // Exponents appear below 1e-6 and from 1e21 upwards: 0.000001 and 1e20 are written out, 1e-7 and
  // 1e+21 are not. A float gets the shortest digits that identify it as a float, so 0.1f is "0.1"
  // and not the longer digits of its double value. A JSONNumber keeps its own spelling, with the
  // empty one written as 0.
  const Case cases[] = {
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123.456, "123.456"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1f, "0.1"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e+38"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::int8_t{-7}, "-7"},
      {JSONNumber("1.50"), "1.50"},
      {JSONNumber(""), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.v), c.want) << c.want;

  // JSON has no spelling for NaN or the infinities, so these values are refused.
  EXPECT_EQ(WriteError(std::nan("")).Text(), "json: unsupported value: NaN");
  EXPECT_EQ(WriteError(-INFINITY).Text(), "json: unsupported value: -Inf");
  // The text of a JSONNumber is checked as a literal before it is written, and a leading zero is
  // not valid JSON.
  EXPECT_EQ(WriteError(JSONNumber("01")).Text(), R"(json: invalid number literal "01")");
}

TEST(JSONWriterTest, ValueForms) {
  struct Case {
    std::string name;
    Any v;
    std::string want;
  };
  // The map holds these keys as -1, 9, 10, but they are written in the order of their text: "-1",
  // "10", "9".
  std::map<std::int64_t, int> by_int{{10, 1}, {9, 2}, {-1, 3}};
  // y goes in before x, so a writer that sorted the entries would be noticed.
  schema::OrderedMap<std::string, int> ordered;
  ordered.Set("y", 1);
  ordered.Set("x", 2);
  // An absent optional is null, while an empty list, map or byte string keeps its own form. Lists
  // of bytes are written as base64, so 0xFF becomes "/w==". The time case lies two hours east of
  // UTC: 22:13:20 on the 14th becomes 00:13:20 on the 15th, and 120000000 ns shortens to ".12".
  const Case cases[] = {
      {"raw compacted", RawJSON(std::string(R"( { "a" : [1, 2],"b":"<" } )")), R"({"a":[1,2],"b":"\u003c"})"},
      {"empty raw", RawJSON(), "null"},
      {"zero time", base::Time(), R"("0001-01-01T00:00:00Z")"},
      {"time", base::Time::Unix(1700000000, 120000000).In(7200), R"("2023-11-15T00:13:20.12+02:00")"},
      {"bytes", Bytes{1, 2, 3}, R"("AQID")"},
      {"empty bytes", Bytes(), R"("")"},
      {"absent bytes", std::optional<Bytes>(), "null"},
      {"byte list", std::vector<std::uint8_t>{0xFF}, R"("/w==")"},
      {"empty list", std::vector<std::string>(), "[]"},
      {"absent list", std::optional<std::vector<std::string>>(), "null"},
      {"empty map", std::map<std::string, int>(), "{}"},
      {"map order", std::map<std::string, int>{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {"int keys sort as text", by_int, R"({"-1":3,"10":1,"9":2})"},
      {"ordered map", ordered, R"([{"Key":"y","Value":1},{"Key":"x","Value":2}])"},
      {"dynamic", AnyMap{{"x", AnyList{1.0, "s", nullptr, true}}}, R"({"x":[1,"s",null,true]})"},
      {"nil any", Any(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.v), c.want) << c.name;
}

TEST(JSONWriterTest, RecordFieldOptions) {
  // With everything at its default, the omitempty fields vanish except record and when: a record
  // and a time do not count as empty, so they are written even at their zero values.
  Options empty;
  EXPECT_EQ(Write(empty),
            R"({"record":{"name":"","qty":0},"when":"0001-01-01T00:00:00Z","-":"","as_text":"0","str_text":"\"\""})");

  Options full;
  full.flag = true;
  full.n = 1;
  full.s = "s";
  full.list = {1};
  full.map = {{"k", 1}};
  full.ref = std::make_shared<Item>(Item{"r", 2});
  full.any = 3.0;
  full.dash = "d";
  full.as_text = -5;
  full.str_text = "<q>";
  EXPECT_EQ(Write(full), R"({"flag":true,"n":1,"s":"s","list":[1],"map":{"k":1},"ref":{"name":"r","qty":2},"any":3,)"
                         R"("record":{"name":"","qty":0},"when":"0001-01-01T00:00:00Z","-":"d","as_text":"-5",)"
                         R"("str_text":"\"\\u003cq\\u003e\""})");
}

TEST(JSONWriterTest, EmbeddedRecordsPromoteFieldsByGoRules) {
  Outer o;
  o.name = "outer";
  // Of these three values only "lw" is written: Tie is dropped because of the clash, and Outer's
  // own Name hides "ln".
  o.left = Left{"lt", "lw", "ln"};
  EXPECT_EQ(Write(o), R"({"Name":"outer","Won":"lw","last":""})");  // nil embedded reference: its fields vanish
  // Tie stays out although both sides now hold a value. Only appears between Won and last, the
  // place where Right is embedded.
  o.right = std::make_shared<Right>(Right{"rt", "rw", "ro"});
  EXPECT_EQ(Write(o), R"({"Name":"outer","Won":"lw","Only":"ro","last":""})");

  Outer back;
  // Promoted keys are read in any order. Tie names no field after the clash, so it is skipped like
  // an unknown member and left.tie stays empty.
  ASSERT_TRUE(UnmarshalJSON(R"({"Won":"w","Name":"n","Tie":"t","Only":"o"})", back));
  EXPECT_EQ(back.left.won, "w");
  EXPECT_EQ(back.name, "n");
  EXPECT_EQ(back.left.tie, "");
  ASSERT_TRUE(back.right);  // made on the way to a promoted field
  EXPECT_EQ(back.right->only, "o");
}

TEST(JSONWriterTest, IndentAndTrailingNewline) {
  JSONWriteOptions o;
  o.indent = true;
  o.trailing_newline = true;
  // The string holds a comma, a colon and a brace, which must not cause line breaks inside it. The
  // empty map and list stay closed on their own line.
  const AnyMap v{{"a", AnyList{1.0, "x,:{"}}, {"b", AnyMap{}}, {"c", AnyList{}}};
  EXPECT_EQ(Write(v, o), "{\n  \"a\": [\n    1,\n    \"x,:{\"\n  ],\n  \"b\": {},\n  \"c\": []\n}\n");
  // The final newline does not depend on indentation.
  o.indent = false;
  EXPECT_EQ(Write(std::string("a"), o), "\"a\"\n");
}

TEST(JSONWriterTest, FailuresCarryTheirPointer) {
  Order o;
  // The item is valid, and the failure comes later, in score. The pointer must therefore be plain
  // "/score", with nothing left over from the walk through items.
  o.items = {Item{"a/b~", 1}};
  o.score = NAN;
  base::Error err = WriteError(o);
  EXPECT_EQ(PointerOf(err), "/score");

  // A slash inside a key is written ~1 in a JSON pointer, so key "a/b" and index 1 give "/a~1b/1".
  std::map<std::string, std::vector<Any>> bad{{"a/b", {1.0, INFINITY}}};
  err = WriteError(bad);
  EXPECT_EQ(err.Text(), "json: unsupported value: +Inf");
  EXPECT_EQ(PointerOf(err), "/a~1b/1");

  JSONWriteOptions strict;
  strict.mode = JSONMode::kStrict;
  err = WriteError(std::vector<std::string>{"ok", "bad\xff"}, strict);
  EXPECT_TRUE(err.Is(kErrJSONInvalidUTF8));
  EXPECT_EQ(PointerOf(err), "/1");

  // The message names both the raw type and the syntax error found inside its text.
  err = WriteError(RawJSON(std::string("{x}")));
  EXPECT_EQ(err.Text(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' looking for beginning "
            "of object key string");

  // A map key has to become an object's member name, and bool is not supported for that. C++ int
  // appears as int32 in type names.
  err = WriteError(std::map<bool, int>{{true, 1}});
  EXPECT_EQ(err.Text(), "json: unsupported type: map[bool]int32");
}

TEST(JSONWriterTest, CyclicReferencesStopAtTheDepthLimit) {
  auto n = std::make_shared<Node>();
  n->next = n;
  // The text already in the output has to survive a failed append, whatever was written before the
  // depth limit was met.
  std::string out = "keep";
  auto st = AppendJSON(out, schema::TypeOf<Node>(), n.get());
  // Breaks the cycle before the first ASSERT, which can leave the test early. The node would
  // otherwise keep itself alive and leak.
  n->next.reset();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrJSONMaxDepth));
  EXPECT_EQ(out, "keep");
}

// ---------------------------------------------------------------------------
// Reader

JSONReadOptions Strict() {
  JSONReadOptions o;
  o.mode = JSONMode::kStrict;
  return o;
}

TEST(JSONReaderTest, ClassicRules) {
  Cased c;
  // Each key also matches the other field when case is ignored. Exact matches win, so 1 goes to
  // upper and 2 to lower, in whichever order the members come.
  ASSERT_TRUE(UnmarshalJSON(R"({"A":1,"a":2})", c));
  EXPECT_EQ(c.upper, 1);
  EXPECT_EQ(c.lower, 2);

  // Starts with values in both fields, so that replaced and kept ones can be told apart. The
  // nested value of the unknown member is skipped as a whole.
  Item item{"keep", 7};
  ASSERT_TRUE(UnmarshalJSON(R"({"NAME":"x","unknown":{"deep":[1,{"y":null}]},"Name":"last"})", item));
  EXPECT_EQ(item.name, "last");  // folded match, then the last duplicate wins
  EXPECT_EQ(item.qty, 7);        // missing: kept

  std::string s;
  ASSERT_TRUE(UnmarshalJSON("\"a\xff\\ud800\\ud83d\\ude00\\u00e9\\/\"", s));
  EXPECT_EQ(s, "a\uFFFD\uFFFD\U0001F600\u00e9/");
}

// Plain text is skipped several bytes at a time: a special byte reads the
// same wherever it falls in a long text, and a raw control byte is refused
// there too.
TEST(JSONReaderTest, ATextReadsTheSameWhereverItsSpecialBytesFall) {
  // written is the form inside the JSON text and read is what the target must hold. "~" is
  // ordinary text and serves as the control.
  const struct {
    std::string written, read;
  } specials[] = {
      {"\\\"", "\""},     {"\\n", "\n"}, {"\\u00e9", "\u00e9"}, {"\u00e9", "\u00e9"}, {"\U0001F600", "\U0001F600"},
      {"\xff", "\uFFFD"}, {"~", "~"},
  };
  // Head and tail together are 19 characters, so the special item moves through positions 0 to 19
  // while the plain text around it keeps its total length.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string head(at, 'h');
    const std::string tail(19 - at, 't');
    for (const auto& k : specials) {
      std::string s;
      ASSERT_TRUE(UnmarshalJSON("\"" + head + k.written + tail + "\"", s)) << at << " " << k.written;
      EXPECT_EQ(s, head + k.read + tail) << at << " " << k.written;
    }
    std::string s;
    EXPECT_FALSE(UnmarshalJSON("\"" + head + "\x01" + tail + "\"", s)) << at;
    // With no closing quote, the text runs to the end of the input at each of these lengths,
    // including an opening quote with nothing after it.
    EXPECT_FALSE(UnmarshalJSON("\"" + head, s)) << at << ": unterminated";
  }
}

TEST(JSONReaderTest, StrictRules) {
  Cased c;
  // The inner "A" belongs to the unknown member X and must not reach the field of that name, so
  // upper stays 0.
  ASSERT_TRUE(UnmarshalJSON(R"({"a":1,"X":{"A":1}})", c, Strict()));
  EXPECT_EQ(c.lower, 1);
  EXPECT_EQ(c.upper, 0);

  Item item;
  auto st = UnmarshalJSON(R"({"name":"a","qty":1,"name":"b"})", item, Strict());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(json: duplicate object member name "name")");
  EXPECT_EQ(PointerOf(st.error()), "/name");

  Any any;
  // Duplicates are found inside dynamic values too, and the pointer leads through the array index
  // to the repeated key.
  st = UnmarshalJSON(R"({"x":[{"k":1,"k":2}]})", any, Strict());
  ASSERT_FALSE(st);
  EXPECT_EQ(PointerOf(st.error()), "/x/0/k");
  st = UnmarshalJSON(R"({"u":{"k":1,"k":2}})", item, Strict());  // unknown members are checked too
  ASSERT_FALSE(st);
  // Names outside the record's fields are kept apart from the fields' own.
  st = UnmarshalJSON(R"({"zz":1,"name":"a","zz":2})", item, Strict());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(json: duplicate object member name "zz")");
  EXPECT_EQ(PointerOf(st.error()), "/zz");
  // Two different unknown names are no duplicate, even though they share their first letter.
  EXPECT_TRUE(UnmarshalJSON(R"({"zz":1,"name":"a","zy":2})", item, Strict()));

  std::string s;
  st = UnmarshalJSON("\"a\xff\"", s, Strict());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrJSONInvalidUTF8));
}

TEST(JSONReaderTest, Failures) {
  struct Case {
    std::string json;
    std::string text;
    std::string pointer;
  };
  // An error between members or elements points to the enclosing container, such as "/items"; one
  // inside a value points to that value. In "01" the number ends after the 0, so the 1 is reported
  // as a stray character after the pair. Type errors name the innermost record and the path of
  // fields, while array indexes and map keys appear in the pointer alone. The literal is quoted
  // when a number does not fit, but not when a number is the wrong kind of value.
  const Case cases[] = {
      {"", "unexpected end of JSON input", ""},
      {R"({"id":"a",)", "unexpected end of JSON input", ""},
      {"{} x", "invalid character 'x' after top-level value", ""},
      {R"({"id" 1})", "invalid character '1' after object key", ""},
      {R"({"items":[{"name":"a"} {}]})", "invalid character '{' after array element", "/items"},
      {R"({"score":01})", "invalid character '1' after object key:value pair", ""},
      {R"({"score":1.e5})", "invalid character 'e' after decimal point in numeric literal", "/score"},
      {R"({"id":"a\qb"})", "invalid character 'q' in string escape code", "/id"},
      {"{\"id\":\"a\nb\"}", "invalid character '\\n' in string literal", "/id"},
      {R"({"id":tru})", "invalid character '}' in literal true (expecting 'e')", "/id"},
      {R"({"items":[{"name":1}]})", "json: cannot unmarshal number into Go struct field Item.items.name of type string",
       "/items/0/name"},
      {R"({"items":[{"qty":1.5}]})",
       "json: cannot unmarshal number 1.5 into Go struct field Item.items.qty of type int64", "/items/0/qty"},
      {R"({"counts":{"a":3000000000}})",
       "json: cannot unmarshal number 3000000000 into Go struct field Order.counts of type int32", "/counts/a"},
      {R"({"score":1e999})", "json: cannot unmarshal number 1e999 into Go struct field Order.score of type float64",
       "/score"},
      {R"({"tags":{}})", "json: cannot unmarshal object into Go struct field Order.tags of type []string", "/tags"},
      {R"([1])", "json: cannot unmarshal array into Go value of type shop.Order", ""},
  };
  for (const Case& c : cases) {
    // A new target for each case, since a failed read may already have filled some fields.
    Order o;
    auto st = UnmarshalJSON(c.json, o);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.text) << c.json;
    EXPECT_EQ(PointerOf(st.error()), c.pointer) << c.json;
  }

  Any deep;
  // One bracket more than the limit fails because of depth, before the missing closing brackets
  // matter. Exactly the limit, properly closed, is accepted below.
  const std::string nested(kJSONMaxDepth + 1, '[');
  auto st = UnmarshalJSON(nested, deep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrJSONMaxDepth));
  EXPECT_TRUE(UnmarshalJSON(std::string(kJSONMaxDepth, '[') + std::string(kJSONMaxDepth, ']'), deep));

  // A null target is reported even though the JSON is valid, and the message includes the type
  // when one is given.
  EXPECT_EQ(UnmarshalJSON("1", nullptr, nullptr).error().Text(), "json: Unmarshal(nil)");
  EXPECT_EQ(UnmarshalJSON("1", schema::TypeOf<Item>(), nullptr).error().Text(), "json: Unmarshal(nil *shop.Item)");
}

// Both fields start at 7, so a refused number can be seen to leave its field alone and an
// underflow can be seen to write 0.
struct Gauge {
  double wide = 7;
  float narrow = 7;
};
ZARVO_RECORD(Gauge, "shop", ZARVO_FIELD(wide, "Wide", R"(json:"wide")"),
             ZARVO_FIELD(narrow, "Narrow", R"(json:"narrow")"));

// A number whose exponent does not fit a machine word still has a value:
// too large fails as out of range, too small rounds to zero. Both modes,
// typed and untyped, read it the same way.
TEST(JSONReaderTest, NumbersWithHugeExponents) {
  struct Case {
    std::string literal;
    bool fits;
    double value;  // when it fits
  };
  // The first exponent is the largest int64 and the next two are far beyond it. "0.0000001e400"
  // has an ordinary exponent, but its value, 1e393, is beyond a double. A zero mantissa stays zero
  // whatever the exponent, and "-1e-99999999999999999999" rounds to zero but keeps its sign.
  const Case cases[] = {
      {"1e9223372036854775807", false, 0},
      {"0.1e99999999999999999999", false, 0},
      {"-12.5e+184467440737095516160000", false, 0},
      {"0.0000001e400", false, 0},
      {"1e-9223372036854775808", true, 0},
      {"0.1e-99999999999999999999", true, 0},
      {"-1e-99999999999999999999", true, -0.0},
      {"0e99999999999999999999", true, 0},
      {"1e308", true, 1e308},
  };
  for (JSONMode mode : {JSONMode::kClassic, JSONMode::kStrict}) {
    JSONReadOptions options;
    options.mode = mode;
    for (const Case& c : cases) {
      const std::string where = c.literal + (mode == JSONMode::kStrict ? " strict" : " classic");
      Gauge g;
      auto st = UnmarshalJSON(R"({"wide":)" + c.literal + "}", g, options);
      // The literal is wrapped in an array, so the untyped result is found as element 0 of an
      // AnyList.
      Any any;
      auto untyped = UnmarshalJSON("[" + c.literal + "]", any, options);
      if (!c.fits) {
        ASSERT_FALSE(st) << where;
        EXPECT_EQ(st.error().Text(),
                  "json: cannot unmarshal number " + c.literal + " into Go struct field Gauge.wide of type float64")
            << where;
        EXPECT_EQ(g.wide, 7) << where;
        ASSERT_FALSE(untyped) << where;
        // The literal is well-formed JSON whose value does not fit, so the error counts as
        // semantic.
        EXPECT_EQ(st.error().As<JSONError>()->kind, JSONError::Kind::kSemantic) << where;
        EXPECT_FALSE(UnmarshalJSON(R"({"narrow":)" + c.literal + "}", g, options)) << where;
        continue;
      }
      ASSERT_TRUE(st) << where << ": " << st.error().Text();
      EXPECT_EQ(g.wide, c.value) << where;
      // Equality treats -0.0 and 0.0 as the same, so the sign is checked separately.
      EXPECT_EQ(std::signbit(g.wide), std::signbit(c.value)) << where;
      ASSERT_TRUE(untyped) << where << ": " << untyped.error().Text();
      EXPECT_EQ(*(*any.Get<AnyList>())[0].Get<double>(), c.value) << where;
    }
  }
  // A float32 target has its own range.
  Gauge g;
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. 1e-50 is below the smallest
  // float and rounds to zero.
  EXPECT_FALSE(UnmarshalJSON(R"({"narrow":1e39})", g));
  EXPECT_TRUE(UnmarshalJSON(R"({"narrow":1e-50})", g));
  EXPECT_EQ(g.narrow, 0);
}

// 784 bytes in memory, three bytes of JSON when empty ("{},").
struct Wide {
  std::string name;
  std::array<std::uint8_t, 752> pad{};
};
ZARVO_RECORD(Wide, "shop", ZARVO_FIELD(name, "Name", R"(json:"name")"), ZARVO_FIELD(pad, "Pad", R"(json:"pad")"));
// The 784 bytes are 752 of padding and a 32-byte std::string. The element size decides which index
// exhausts the budget, so a standard library with another string size has to stop the build here.
static_assert(sizeof(Wide) == 784);

// Joins n copies of element with commas: 2 and "{}" give "[{},{}]", and 0 gives "[]". The reserved
// size is an upper bound, here 8 for 7 characters, so the text grows without reallocating.
std::string ArrayOf(std::size_t n, std::string_view element) {
  std::string out = "[";
  out.reserve(n * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.append(element);
  }
  out.push_back(']');
  return out;
}

TEST(JSONReaderTest, WhatAReadBuildsIsBounded) {
  // 3 MiB of empty objects would build about 800 MB of list.
  // JSON declares no counts, so the read stops where the budget runs out.
  const std::string objects = ArrayOf((3u << 20) / 3, "{}");
  // The input has 1048576 elements of 784 bytes each, about 822 million bytes if the read were to
  // finish.
  std::vector<Wide> wide;
  auto st = UnmarshalJSON(objects, wide);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDecodeBudget));
  EXPECT_EQ(st.error().Text(), "decode budget exceeded: the decoded value needs more than 67108864 bytes");
  EXPECT_EQ(st.error().As<JSONError>()->kind, JSONError::Kind::kSemantic);
  // The pointer names the first element that no longer fits. 67108864 / 784 is 85598 with 32 bytes
  // left over, so elements 0 to 85597 fit and the read stops at index 85598.
  EXPECT_EQ(PointerOf(st.error()), fmt::format("/{}", kDefaultDecodeBudget / sizeof(Wide)));

  // Both modes, typed and untyped, under a budget such as a gateway derives
  // from a 4 MiB message limit.
  for (JSONMode mode : {JSONMode::kClassic, JSONMode::kStrict}) {
    JSONReadOptions options;
    options.mode = mode;
    // 4194304 bytes leave room for 5349 of these records, far fewer than the input holds.
    options.decode_budget = 4u << 20;
    std::vector<Wide> fresh;
    EXPECT_TRUE(UnmarshalJSON(objects, fresh, options).error().Is(kErrDecodeBudget));
    Any any;
    EXPECT_TRUE(UnmarshalJSON(objects, any, options).error().Is(kErrDecodeBudget));
  }

  // A caller sets its own budget; what fits reads as before.
  struct Case {
    const char* label;
    std::size_t budget;
    std::size_t count;
    bool fits;
  };
  // The limit is inclusive: ten records need exactly 7840 bytes and pass, while an eleventh would
  // bring the need to 8624. A budget of 0 still admits a list that holds nothing.
  const Case cases[] = {
      {"ten records in room for ten", 10 * sizeof(Wide), 10, true},
      {"eleven records in room for ten", 10 * sizeof(Wide), 11, false},
      {"an empty list costs nothing", 0, 0, true},
  };
  for (const Case& c : cases) {
    JSONReadOptions options;
    options.decode_budget = c.budget;
    std::vector<Wide> out;
    auto got = UnmarshalJSON(ArrayOf(c.count, "{}"), out, options);
    EXPECT_EQ(static_cast<bool>(got), c.fits) << c.label;
    if (c.fits) {
      EXPECT_EQ(out.size(), c.count) << c.label;
    } else {
      EXPECT_TRUE(got.error().Is(kErrDecodeBudget)) << c.label;
    }
  }

  // References, maps, ordered maps and dynamic values are charged as well.
  JSONReadOptions tight;
  // Less than one 784-byte record, so a single optional value or map entry is already too much.
  tight.decode_budget = 64;
  std::optional<Wide> maybe;
  EXPECT_TRUE(UnmarshalJSON("{}", maybe, tight).error().Is(kErrDecodeBudget));
  std::map<std::string, Wide> by_name;
  EXPECT_TRUE(UnmarshalJSON(R"({"a":{}})", by_name, tight).error().Is(kErrDecodeBudget));
  schema::OrderedMap<std::string, Wide> ordered;
  EXPECT_TRUE(UnmarshalJSON(R"([{"Key":"a","Value":{}}])", ordered, tight).error().Is(kErrDecodeBudget));
  Any any;
  EXPECT_TRUE(UnmarshalJSON(R"({"a":1,"b":2})", any, tight).error().Is(kErrDecodeBudget));
  // The budget starts afresh with each call: the same options that just failed now admit one
  // element, though not two.
  EXPECT_TRUE(UnmarshalJSON("[1]", any, tight));
  EXPECT_TRUE(UnmarshalJSON("[1,2]", any, tight).error().Is(kErrDecodeBudget));
}

TEST(JSONReaderTest, Values) {
  Options o;
  // Longer than the list to be read, so that a leftover third element would show.
  o.list = {9, 9, 9};
  o.s = "keep";
  ASSERT_TRUE(
      UnmarshalJSON(R"({"flag":true,"n":-3,"list":[1,2],"map":{"k":1},"ref":{"name":"r"},"any":{"a":[1,"x",null]},
      "when":"2023-11-15T00:13:20.12+02:00","s":null,"Skipped":"no","-":"dash","as_text":"42","str_text":"\"q\""})",
                    o));
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.n, -3);
  EXPECT_EQ(o.list, (std::vector<int>{1, 2}));
  EXPECT_EQ(o.map.at("k"), 1);
  ASSERT_TRUE(o.ref);
  EXPECT_EQ(o.ref->name, "r");
  const AnyMap* m = o.any.Get<AnyMap>();
  ASSERT_NE(m, nullptr);
  const AnyList* l = m->at("a").Get<AnyList>();
  ASSERT_NE(l, nullptr);
  // Numbers in dynamic values are read as double, even when written as integers.
  EXPECT_EQ(*(*l)[0].Get<double>(), 1.0);
  EXPECT_EQ(*(*l)[1].Get<std::string>(), "x");
  EXPECT_TRUE((*l)[2].IsNil());
  // The text carries a +02:00 offset and the expected time was made without one; they compare
  // equal because they are the same instant.
  EXPECT_EQ(o.when, base::Time::Unix(1700000000, 120000000));
  EXPECT_EQ(o.s, "keep");  // null leaves a string alone
  EXPECT_EQ(o.skipped, "x");
  EXPECT_EQ(o.dash, "dash");
  EXPECT_EQ(o.as_text, 42);
  EXPECT_EQ(o.str_text, "q");

  // Unlike the string above, a list, a reference and a dynamic value are cleared by null.
  ASSERT_TRUE(UnmarshalJSON(R"({"list":null,"ref":null,"any":null})", o));
  EXPECT_TRUE(o.list.empty());
  EXPECT_FALSE(o.ref);
  EXPECT_TRUE(o.any.IsNil());

  // A field with the string option takes only a quoted value, so the bare number is refused
  // although its type would fit.
  auto st = UnmarshalJSON(R"({"as_text":42})", o);
  EXPECT_EQ(st.error().Text(),
            "json: invalid use of ,string struct tag, trying to unmarshal unquoted value into int64");
  // The quoted text has to be a number as a whole; "4x" is not read as 4.
  st = UnmarshalJSON(R"({"as_text":"4x"})", o);
  EXPECT_EQ(st.error().Text(), R"(json: invalid use of ,string struct tag, trying to unmarshal "4x" into int64)");

  JSONReadOptions use_number;
  // Keeps a number's literal text instead of converting it. As a double, 1.50 would lose its last
  // zero and 12345678901234567890 would be rounded.
  use_number.use_number = true;
  Any n;
  ASSERT_TRUE(UnmarshalJSON("[1.50, 12345678901234567890]", n, use_number));
  const AnyList* nums = n.Get<AnyList>();
  ASSERT_NE(nums, nullptr);
  EXPECT_EQ(*(*nums)[0].Get<JSONNumber>(), "1.50");
  EXPECT_EQ(*(*nums)[1].Get<JSONNumber>(), "12345678901234567890");
  EXPECT_EQ((*nums)[1].TypeName(), "json.Number");
}

TEST(JSONReaderTest, RoundTrips) {
  Order o;
  // Uses characters that the writer escapes, so the trip covers both escaping and its reversal.
  // The control byte in an item's name and the smallest int64 do the same for their kinds.
  o.id = "<id>\u2028";
  o.items = {Item{"a", std::numeric_limits<std::int64_t>::min()}, Item{"b\x01", 2}};
  o.counts = {{"x", -1}};
  o.score = 0.1;
  std::string text = Write(o);
  Order back;
  ASSERT_TRUE(UnmarshalJSON(text, back));
  // Order has no equality operator, so the second text stands in for comparing the two records.
  EXPECT_EQ(Write(back), text);
  EXPECT_FALSE(back.tags.has_value());
  // Makes the list present but empty, which is written as [] where an absent one is null.
  o.tags.emplace();
  ASSERT_TRUE(UnmarshalJSON(Write(o), back));
  ASSERT_TRUE(back.tags.has_value());  // [] stays present, null stays absent

  // Integer keys become member names and have to be parsed back, minus sign included. The empty
  // Bytes must return as an empty value.
  std::map<std::int32_t, Bytes> keyed{{-4, Bytes{0, 1, 2, 3}}, {7, Bytes()}};
  std::map<std::int32_t, Bytes> keyed_back;
  ASSERT_TRUE(UnmarshalJSON(Write(keyed), keyed_back));
  EXPECT_EQ(keyed_back, keyed);

  schema::OrderedMap<std::string, Item> om;
  // z goes in before a. The order survives because an ordered map is written as an array of Key
  // and Value pairs.
  om.Set("z", Item{"first", 1});
  om.Set("a", Item{"second", 2});
  schema::OrderedMap<std::string, Item> om_back;
  ASSERT_TRUE(UnmarshalJSON(Write(om), om_back));
  EXPECT_EQ(om_back, om);

  RawJSON raw;
  ASSERT_TRUE(UnmarshalJSON(R"({"a" : [1, 2]})", raw));
  // A raw value keeps its text as read, spaces included; compaction happens when it is written.
  EXPECT_EQ(raw.text(), R"({"a" : [1, 2]})");

  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(UnmarshalJSON(R"("/w==")", bytes));
  EXPECT_EQ(bytes, std::vector<std::uint8_t>{0xFF});
  // The padding is one character short. Offset 3 is the end of the three-character text, where the
  // second "=" is missing.
  auto st = UnmarshalJSON(R"("/w=")", bytes);
  EXPECT_EQ(st.error().Text(), "illegal base64 data at input byte 3");
}

// Per-type hooks replace the engine for their type, in both directions.
struct Celsius {
  double deg = 0;
};
ZARVO_RECORD(Celsius, "shop", ZARVO_FIELD(deg, "Deg", ""));

TEST(JSONHooksTest, CustomTypesWriteAndReadTheirOwnJSON) {
  // Static storage keeps the table alive for as long as its address is registered.
  static const schema::CodecHooks hooks{
      .write_json = [](const void* v, std::string& out) -> base::Status {
        // The hook writes a complete JSON value and so has to supply the quotes itself.
        out += fmt::format("\"{} C\"", static_cast<const Celsius*>(v)->deg);
        return {};
      },
      .read_json = [](void* v, std::string_view json) -> base::Status {
        // The hook receives the value's JSON with its quotes but without the spaces around it, as
        // the read of [ "3 C" ] below shows. Testing the size first keeps size() - 3 from wrapping
        // around on short input such as "1".
        if (json.size() < 4 || json.substr(json.size() - 3) != " C\"") return base::Fail("bad celsius");
        // Skips the opening quote. std::stod then stops at the space, so the rest, 3 C", gives 3.
        static_cast<Celsius*>(v)->deg = std::stod(std::string(json.substr(1)));
        return {};
      },
  };
  schema::SetCodecHooks(schema::TypeOf<Celsius>(), &hooks);
  std::vector<Celsius> temps{{21.5}};
  EXPECT_EQ(Write(temps), R"(["21.5 C"])");
  std::vector<Celsius> back;
  ASSERT_TRUE(UnmarshalJSON(R"([ "3 C" ])", back));
  EXPECT_EQ(back.at(0).deg, 3);
  auto st = UnmarshalJSON(R"([1])", back);
  EXPECT_EQ(st.error().Text(), "bad celsius");
  // The hook knows nothing of its position in the list; the engine adds the pointer and leaves the
  // hook's message as it was.
  EXPECT_EQ(PointerOf(st.error()), "/0");
  // Returns the type to the engine's own form, so that the hooks do not outlast this test.
  schema::SetCodecHooks(schema::TypeOf<Celsius>(), nullptr);
}

// A type with a writer of its own: it writes the short labels itself and
// leaves every other value to the engine.
struct Label {
  std::string text;
};
ZARVO_RECORD(Label, "shop", ZARVO_FIELD(text, "Text", R"(json:"text")"));

// Returns true when it has written the value and false to leave it to the engine. Text of up to
// three bytes is written as an array instead of an object, so the output shows which of the two
// produced it, and the word html or plain shows that the caller's options arrived.
bool WriteShortLabel(const void* v, std::string& out, const JSONWriteOptions& o) {
  const std::string& text = static_cast<const Label*>(v)->text;
  if (text.size() > 3) {
    out += "junk";  // dropped, since the writer declines
    return false;
  }
  out += fmt::format("[\"own {} {}\"]", text, o.escape_html ? "html" : "plain");
  return true;
}

TEST(JSONOwnWriterTest, TheTypesWriterIsUsedWithTheOptionsAndMayLeaveValuesToTheEngine) {
  SetJSONOwnWriter(schema::TypeOf<Label>(), &WriteShortLabel);
  struct Case {
    std::vector<Label> labels;
    bool escape_html;
    std::string want;
  };
  // The outer brackets are the list and the inner ones come from WriteShortLabel. "a<b>c" has five
  // bytes, so the engine writes it as an object and applies the HTML setting itself. The last case
  // mixes both kinds within one list.
  const Case cases[] = {
      {{{"ab"}}, true, R"([["own ab html"]])"},
      {{{"ab"}, {"cd"}}, false, R"([["own ab plain"],["own cd plain"]])"},
      {{{"a<b>c"}}, true, R"([{"text":"a\u003cb\u003ec"}])"},
      {{{"x"}, {"a<b>c"}}, false, R"([["own x plain"],{"text":"a<b>c"}])"},
  };
  for (const Case& c : cases) {
    JSONWriteOptions o;
    o.escape_html = c.escape_html;
    EXPECT_EQ(Write(c.labels, o), c.want);
  }
  // A value the writer leaves fails as the engine fails it, at its place.
  JSONWriteOptions strict;
  strict.mode = JSONMode::kStrict;
  // "ok" is short enough for the type's writer, while the five bytes of the second label go to the
  // engine. The pointer still counts the first element, so it reads "/1/text".
  const base::Error err = WriteError(std::vector<Label>{{"ok"}, {"bad \xff"}}, strict);
  EXPECT_TRUE(err.Is(kErrJSONInvalidUTF8)) << err.Text();
  EXPECT_EQ(PointerOf(err), "/1/text");

  // Once the writer is removed, even a short label is written by the engine again.
  SetJSONOwnWriter(schema::TypeOf<Label>(), nullptr);
  EXPECT_EQ(Write(std::vector<Label>{{"ab"}}), R"([{"text":"ab"}])");
}

}  // namespace
}  // namespace zarvo::transport
