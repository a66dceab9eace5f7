/*
 * Pins down how host values reach a C++ function and how its outcome comes back. The conversion
 * tests call BindNativeFunctionArg directly, first with a table of scalars, text, bytes and lists,
 * then with maps bound to the Sample record. The later tests wrap lambdas in HostFunction, check
 * the type it reports, and run the whole path through InvokeNativeFunction: count check, binding,
 * call, results. Error texts are compared word for word, so rewording a message in the binding
 * means changing it here too. Only the texts that end in a stack are matched by their beginning.
 */
#include "zarvo/binding/host_function.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

#include "zarvo/schema/describe.h"

// Tables of cases name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvo::binding::host_function_test {
namespace {

using schema::Any;
using schema::TypeOf;

// The record that the map tests bind to. `small` is 16 bits wide so that 70000 can overflow it,
// and `data` is a byte list so that a text value has to be converted on its way in.
struct Sample {
  std::string name;
  std::int16_t small = 0;
  std::vector<std::uint8_t> data;
  std::vector<std::string> tags;
  std::string hidden;
};
// Map keys are matched against the json names, not the capitalised ones: "name" binds, while
// "Name" is refused. `hidden` carries "-", which leaves it without an external name, so the key
// "hidden" is refused as well.
ZARVO_RECORD(Sample, "bindtest", ZARVO_FIELD(name, "Name", R"(json:"name")"),
             ZARVO_FIELD(small, "Small", R"(json:"small")"), ZARVO_FIELD(data, "Data", R"(json:"data")"),
             ZARVO_FIELD(tags, "Tags", R"(json:"tags,omitempty")"), ZARVO_FIELD(hidden, "Hidden", R"(json:"-")"));

TEST(BindNativeFunctionArgTest, Conversions) {
  struct Case {
    const char* name;
    const schema::NativeType* target;
    Any value;
    Any want;  // when `error` is null
    const char* error;
  };
  // Rows that expect success leave out `error`, which aggregate initialisation then sets to null;
  // the loop chooses its branch by that. Some neighbouring rows differ on purpose: int8 -1 becomes
  // uint8 255 because the width is the same, but int32 -1 to uint16 is an overflow. Likewise -2.9
  // gives -2, so the fraction is dropped towards zero and not rounded down to -3.
  const Case cases[] = {
      {"int64 300 to uint8",
       TypeOf<std::uint8_t>(),
       Any(std::int64_t{300}),
       {},
       "value 300 overflows target type uint8"},
      {"int64 200 to uint8", TypeOf<std::uint8_t>(), Any(std::int64_t{200}), Any(std::uint8_t{200})},
      {"float 3.0 to int32", TypeOf<std::int32_t>(), Any(3.0), Any(std::int32_t{3})},
      {"float 2.9 truncates", TypeOf<std::int32_t>(), Any(-2.9), Any(std::int32_t{-2})},
      {"float 1e300 to float32", TypeOf<float>(), Any(1e300), {}, "value 1e+300 overflows target type float32"},
      {"negative to uint16",
       TypeOf<std::uint16_t>(),
       Any(std::int32_t{-1}),
       {},
       "value -1 overflows target type uint16"},
      {"uint64 above int32",
       TypeOf<std::int32_t>(),
       Any(std::uint64_t{1} << 40),
       {},
       "value 1099511627776 overflows target type int32"},
      {"same width changes sign", TypeOf<std::uint8_t>(), Any(std::int8_t{-1}), Any(std::uint8_t{255})},
      {"widening", TypeOf<std::int64_t>(), Any(std::int8_t{-5}), Any(std::int64_t{-5})},
      {"platform int to int64", TypeOf<std::int64_t>(), Any(schema::Int{9}), Any(std::int64_t{9})},
      {"int to double", TypeOf<double>(), Any(std::int64_t{7}), Any(7.0)},
      {"text to byte list", TypeOf<std::vector<std::uint8_t>>(), Any(std::string("hi")),
       Any(std::vector<std::uint8_t>{'h', 'i'})},
      {"text to bytes", TypeOf<schema::Bytes>(), Any(std::string("hi")), Any(schema::Bytes("hi"))},
      {"bytes to text", TypeOf<std::string>(), Any(schema::Bytes("hi")), Any(std::string("hi"))},
      {"any is opened", TypeOf<std::int64_t>(), Any(Any(std::int64_t{4})), Any(std::int64_t{4})},
      {"reference made", TypeOf<std::optional<std::string>>(), Any(std::string("x")),
       Any(std::optional<std::string>("x"))},
      {"any list to int32 list", TypeOf<std::vector<std::int32_t>>(),
       Any(std::vector<Any>{Any(std::int64_t{1}), Any(), Any(2.0)}), Any(std::vector<std::int32_t>{1, 0, 2})},
      {"list element overflow",
       TypeOf<std::vector<std::int8_t>>(),
       Any(std::vector<std::int64_t>{1, 1000}),
       {},
       "slice element 1: value 1000 overflows target type int8"},
      {"list element not storable",
       TypeOf<std::vector<std::int8_t>>(),
       Any(std::vector<std::string>{"a"}),
       {},
       "slice element 0: value type string is not assignable to int8"},
      {"unrelated left unchanged", TypeOf<std::int64_t>(), Any(std::string("x")), Any(std::string("x"))},
      {"nil stays nil", TypeOf<std::int64_t>(), Any(), Any()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BindNativeFunctionArg(c.target, c.value);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Types must agree before the values are read. The "left unchanged" row depends on this: its
    // result still has to be a string although the target was int64.
    ASSERT_EQ(got->Type(), c.want.Type()) << got->TypeName();
    // Each branch compares one expected type. A row whose expected type has no branch here is
    // checked for its type alone, so a new result type needs a branch of its own.
    if (c.want.Is<std::uint8_t>()) {
      EXPECT_EQ(*got->Get<std::uint8_t>(), *c.want.Get<std::uint8_t>());
    }
    if (c.want.Is<std::int32_t>()) {
      EXPECT_EQ(*got->Get<std::int32_t>(), *c.want.Get<std::int32_t>());
    }
    if (c.want.Is<std::int64_t>()) {
      EXPECT_EQ(*got->Get<std::int64_t>(), *c.want.Get<std::int64_t>());
    }
    if (c.want.Is<double>()) {
      EXPECT_EQ(*got->Get<double>(), *c.want.Get<double>());
    }
    if (c.want.Is<std::string>()) {
      EXPECT_EQ(*got->Get<std::string>(), *c.want.Get<std::string>());
    }
    if (c.want.Is<schema::Bytes>()) {
      EXPECT_EQ(*got->Get<schema::Bytes>(), *c.want.Get<schema::Bytes>());
    }
    if (c.want.Is<std::vector<std::uint8_t>>()) {
      EXPECT_EQ(*got->Get<std::vector<std::uint8_t>>(), *c.want.Get<std::vector<std::uint8_t>>());
    }
    if (c.want.Is<std::vector<std::int32_t>>()) {
      EXPECT_EQ(*got->Get<std::vector<std::int32_t>>(), *c.want.Get<std::vector<std::int32_t>>());
    }
    if (c.want.Is<std::optional<std::string>>()) {
      EXPECT_EQ(*got->Get<std::optional<std::string>>(), *c.want.Get<std::optional<std::string>>());
    }
  }
}

// Covers a record built by value, one built behind a shared_ptr, the refusals, and a map whose
// values are plain integers instead of Any.
TEST(BindNativeFunctionArgTest, RecordFromTextKeyedMap) {
  std::map<std::string, Any> m{{"name", Any(std::string("ann"))},
                               {"small", Any(std::uint64_t{5})},
                               {"data", Any(std::string("ab"))},
                               {"tags", Any(std::vector<Any>{Any(std::string("t"))})}};
  auto got = BindNativeFunctionArg(TypeOf<Sample>(), Any(m));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Sample* s = got->Get<Sample>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, "ann");
  EXPECT_EQ(s->small, 5);
  EXPECT_EQ(s->data, (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(s->tags, std::vector<std::string>{"t"});

  // Two conversions in one step: the map becomes a Sample, and the Sample is then put behind the
  // reference the target asks for.
  auto ref = BindNativeFunctionArg(TypeOf<std::shared_ptr<Sample>>(),
                                   Any(std::map<std::string, Any>{{"name", Any(std::string("bo"))}}));
  ASSERT_TRUE(ref.has_value()) << ref.error().Text();
  EXPECT_EQ((*ref->Get<std::shared_ptr<Sample>>())->name, "bo");

  struct Case {
    const char* key;
    Any value;
    const char* error;
  };
  // Errors inside a field carry its external name as a prefix, while an unknown key names the
  // record type. Nil is refused for a field, unlike in a list, where the table above expects a nil
  // element to become 0.
  const Case failures[] = {
      {"Name", Any(std::string("x")), "struct field Name is not defined on bindtest.Sample"},
      {"hidden", Any(std::string("x")), "struct field hidden is not defined on bindtest.Sample"},
      {"small", Any(std::int64_t{70000}), "field small: value 70000 overflows target type int16"},
      {"name", Any(std::int64_t{1}), "field name: payload type \"int64\" does not match result schema \"string\""},
      {"name", Any(), "field name: value is nil"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.error);
    auto bad = BindNativeFunctionArg(TypeOf<Sample>(), Any(std::map<std::string, Any>{{c.key, c.value}}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), c.error);
  }
  // The values need not be wrapped in Any: a map to int64 binds too, and 3 is narrowed to the
  // int16 field.
  auto typed = BindNativeFunctionArg(TypeOf<Sample>(), Any(std::map<std::string, std::int64_t>{{"small", 3}}));
  ASSERT_TRUE(typed.has_value()) << typed.error().Text();
  EXPECT_EQ(typed->Get<Sample>()->small, 3);
}

TEST(HostFunctionTest, TypeListsParametersAndResults) {
  // The reference and const on `b` are stripped before its type is looked up, so it is listed as a
  // plain string. The Result return adds an error after float64.
  HostFunction fn = [](std::int64_t a, const std::string& b) -> base::Result<double> { return double(a) + b.size(); };
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn.Type()->kind, schema::Kind::kFunc);
  EXPECT_EQ(fn.Type()->written_name, "func(int64, string) (float64, error)");
  auto desc = schema::DescribeNativeFunction("m.f", fn.Type());
  ASSERT_TRUE(desc.has_value()) << desc.error().Text();
  EXPECT_EQ(desc->parameters.size(), 2u);
  EXPECT_TRUE(desc->has_error);
  EXPECT_FALSE(HostFunction());
  EXPECT_FALSE(HostFunction(nullptr));
}

TEST(InvokeNativeFunctionTest, ResultsErrorsAndFaults) {
  HostFunction add = [](std::int32_t a, std::int32_t b) { return std::int64_t{a} + b; };
  // Neither argument has the parameter's type: int64 2 and uint8 3 are both converted to int32
  // before the call, and the int64 result is 5.
  auto sum = InvokeNativeFunction(add, {Any(std::int64_t{2}), Any(std::uint8_t{3})});
  ASSERT_TRUE(sum.has_value()) << sum.error().Text();
  ASSERT_EQ(sum->size(), 1u);
  EXPECT_EQ(*(*sum)[0].Get<std::int64_t>(), 5);

  // An error the function returns itself arrives with its text unchanged; only exceptions get the
  // "host function panic" prefix.
  HostFunction failing = [](std::string s) -> base::Result<std::string> { return base::Fail("bad " + s); };
  EXPECT_EQ(InvokeNativeFunction(failing, {Any(std::string("x"))}).error().Text(), "bad x");

  HostFunction none = [](std::string) {};
  auto empty = InvokeNativeFunction(none, {Any(std::string("x"))});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  HostFunction throwing = [](std::string) -> std::string { throw std::runtime_error("kaboom"); };
  auto fault = InvokeNativeFunction(throwing, {Any(std::string("x"))});
  ASSERT_FALSE(fault.has_value());
  EXPECT_TRUE(fault.error().Text().starts_with("host function panic: kaboom\n")) << fault.error().Text();

  // A value the binding leaves unconverted makes the call itself fault.
  auto mismatch = InvokeNativeFunction(none, {Any(true)});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().Text().starts_with("host function panic: call using bool as type string\n"))
      << mismatch.error().Text();

  // Binding fails before the function runs, so the message names the argument's position instead
  // of reporting a panic.
  auto overflow = InvokeNativeFunction(add, {Any(std::int64_t{1} << 40), Any(std::int64_t{0})});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().Text(), "host function arg 0: value 1099511627776 overflows target type int32");
  // BindNativeFunctionArg passes nil through unchanged, but InvokeNativeFunction refuses it for an
  // int32 parameter.
  EXPECT_EQ(InvokeNativeFunction(add, {Any(), Any(std::int64_t{0})}).error().Text(),
            "host function arg 0: bound value is invalid");
  EXPECT_EQ(InvokeNativeFunction(add, {Any(std::int64_t{0})}).error().Text(), "host function expects 2 args, got 1");

  // One argument is enough for this two-parameter function, since the context is supplied by the
  // call. The "!" appears only if the cancelled context really reached the lambda.
  HostFunction with_ctx = [](invoke::RunContext ctx, std::string s) { return ctx.Done() ? s + "!" : s; };
  invoke::RunContext cancelled{std::make_shared<std::atomic<bool>>(true), std::nullopt};
  auto got = InvokeNativeFunction(with_ctx, {Any(std::string("a"))}, cancelled);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*(*got)[0].Get<std::string>(), "a!");
}

}  // namespace
}  // namespace zarvo::binding::host_function_test
