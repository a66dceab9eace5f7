/*
 * Compares a descriptor's fixed-order JSON and its key/value envelope with exact expected values,
 * and checks that copies share nothing with their source. Full fills every field; its JSON is
 * compared byte for byte, and the copy test later changes a clone of it. With builds the table
 * entries that set a single field.
 */
#include "zarvo/diagnostics/descriptor.h"

#include <gtest/gtest.h>

namespace zarvo::diagnostics {
namespace {

Descriptor Full() {
  Descriptor d;
  d.category = "schema";
  d.code = "c1";
  d.message = "msg";
  d.callable = "fn";
  d.stage = "compile";
  d.span = {{1, 2}, {3, 4}};
  d.path = "a/b";
  d.identity = "id";
  d.expected = "int";
  d.actual = "string";
  d.hint = "fix it";
  // The zero column and zero end are left out, giving "span":{"start":{"line":5}}, while the
  // wholly empty second frame stays in the list as {}.
  d.stack = {Frame{"outer", "run", {{5, 0}, {}}}, Frame{}};
  d.cause = std::make_unique<Descriptor>();
  d.cause->message = "inner";
  return d;
}

struct JsonCase {
  const char* name;
  Descriptor d;
  const char* json;
};

// Descriptor declares constructors, so its fields cannot be filled by braces inside a table entry;
// a captureless lambda converts to this function pointer and sets them.
Descriptor With(void (*fill)(Descriptor&)) {
  Descriptor d;
  fill(d);
  return d;
}

TEST(Descriptor, MarshalJSON) {
  JsonCase cases[] = {
      {"empty gets the default category", {}, R"({"category":"runtime"})"},
      {"every member in fixed order; the cause keeps its empty category", Full(),
       R"({"category":"schema","code":"c1","message":"msg","callable":"fn","stage":"compile",)"
       R"("span":{"start":{"line":1,"column":2},"end":{"line":3,"column":4}},"path":"a/b",)"
       R"("identity":"id","expected":"int","actual":"string","hint":"fix it",)"
       R"("stack":[{"callable":"outer","stage":"run","span":{"start":{"line":5}}},{}],)"
       R"("cause":{"message":"inner"}})"},
      {"span with only an end line", With([](Descriptor& d) { d.span.end.line = 7; }),
       R"({"category":"runtime","span":{"end":{"line":7}}})"},
      {"negative numbers are written as integers", With([](Descriptor& d) { d.span.start.column = -3; }),
       R"({"category":"runtime","span":{"start":{"column":-3}}})"},
      {"escaping as Go's encoder with HTML escaping", With([](Descriptor& d) {
         d.message = "<a&b> \"q\" \\ \n\r\t\b\f\x01\x7f \xe2\x80\xa8\xe2\x80\xa9 \xff \xc3\xa9 \xf0\x9f\x98\x80";
       }),
       R"({"category":"runtime","message":"\u003ca\u0026b\u003e \"q\" \\ \n\r\t\b\f\u0001)"
       "\x7f"
       R"( \u2028\u2029 \ufffd )"
       "\xc3\xa9 \xf0\x9f\x98\x80"
       R"("})"},
      {"a truncated sequence becomes one replacement per byte", With([](Descriptor& d) { d.path = "\xe2\x80"; }),
       R"({"category":"runtime","path":"\ufffd\ufffd"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.MarshalJSON(), c.json) << c.name;
  }
}

TEST(Descriptor, EnvelopeLeavesOutEmptiesAndDefaultsOnlyTheTopCategory) {
  Descriptor d;
  d.message = "top";
  d.span.end.line = 7;
  d.stack = {Frame{"f", "", {}}, Frame{}};
  d.cause = std::make_unique<Descriptor>();
  d.cause->code = "inner";
  d.cause->span.start = {2, 3};

  Value::Map want{
      {"category", "runtime"},
      {"message", "top"},
      {"span", Value::Map{{"end", Value::Map{{"line", int64_t{7}}}}}},
      {"stack", Value::List{Value::Map{{"callable", "f"}}, Value::Map{}}},
      {"cause", Value::Map{{"code", "inner"},
                           {"span", Value::Map{{"start", Value::Map{{"line", int64_t{2}}, {"column", int64_t{3}}}}}}}},
  };
  EXPECT_EQ(d.Envelope(), want);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(Descriptor{}.Envelope(), (Value::Map{{"category", "runtime"}}));
}

TEST(Descriptor, ValueJSONSortsKeys) {
  // Keys given as stage, actual, cause come out as actual, cause, stage, and the empty map is
  // still written, as {}.
  Value v = Value::List{Value::Map{{"stage", "s"}, {"actual", "<"}, {"cause", Value::Map{}}}, int64_t{-5}};
  EXPECT_EQ(MarshalJSON(v), R"([{"actual":"\u003c","cause":{},"stage":"s"},-5])");
}

TEST(Descriptor, CloneCopiesStackAndCauseChain) {
  Descriptor original = Full();
  original.cause->cause = std::make_unique<Descriptor>();
  original.cause->cause->message = "deepest";

  Descriptor copy = Clone(original);
  ASSERT_EQ(copy, original);
  // One change in the stack and one two levels down the cause chain: a copy sharing either part
  // would alter the original too.
  copy.stack[0].callable = "changed";
  copy.cause->cause->message = "changed";
  EXPECT_EQ(original.stack[0].callable, "outer");
  EXPECT_EQ(original.cause->cause->message, "deepest");
  EXPECT_NE(copy, original);

  Descriptor assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  // Equal by value but at different addresses, since each descriptor owns its own cause.
  EXPECT_NE(assigned.cause.get(), original.cause.get());
}

}  // namespace
}  // namespace zarvo::diagnostics
