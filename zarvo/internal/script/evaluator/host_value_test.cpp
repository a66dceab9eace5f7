#include "zarvo/internal/script/evaluator/host_value.h"

#include <gtest/gtest.h>

#include "zarvo/base/time.h"
#include "zarvo/internal/script/interp/interpreter.h"

namespace zarvo::internal::script::evaluator::host_value_test {
namespace {

using schema::Any;
using schema::Int;

struct Point {
  std::int64_t x = 0;
  std::string hidden;
  std::string skipped;
  std::string plain;
};
ZARVO_RECORD(Point, "evaltest", ZARVO_FIELD(x, "X", R"(json:"x,omitempty")"),
             ZARVO_FIELD(hidden, "hidden", R"(json:"hidden")"), ZARVO_FIELD(skipped, "Skipped", R"(json:"-")"),
             ZARVO_FIELD(plain, "Plain", R"(json:",omitempty")"));

class HostValueTest : public ::testing::Test {
 protected:
  HostValueTest() : vm_(vm::VmOptions{.memory_words = 1 << 16}) {}

  // The conversion error's code and path, or empty texts on success.
  std::pair<std::string, std::string> Failure(const Any& v, std::string_view path = "root") {
    auto r = HostAnyToVMValue(nullptr, vm_, v, path);
    if (r) return {};
    const auto* rec = r.error().As<interp::RuntimeError>();
    if (rec == nullptr) return {"no runtime error", r.error().Text()};
    EXPECT_EQ(rec->category, "runtime");
    EXPECT_EQ(rec->callable, "");
    return {rec->code, rec->path};
  }

  Any RoundTrip(const Any& v) {
    auto r = HostAnyToVMValue(nullptr, vm_, v, "root");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? HostVMValueToAny(nullptr, vm_, *r) : Any();
  }

  vm::Vm vm_;
};

TEST_F(HostValueTest, ScalarsToVM) {
  EXPECT_EQ(*HostAnyToVMValue(nullptr, vm_, Any(Int(2147483647)), "p"), vm::EncodeInt(2147483647));
  EXPECT_EQ(*HostAnyToVMValue(nullptr, vm_, Any(), "p"), vm::kNullWord);
  EXPECT_EQ(*HostAnyToVMValue(nullptr, vm_, Any(true), "p"), vm::kTrueWord);
  EXPECT_EQ(*HostAnyToVMValue(nullptr, vm_, Any(1.5f), "p"), vm::EncodeFloat(1.5f));

  auto big = ToVMArgs(nullptr, vm_, {Any(Int(2147483648))});
  ASSERT_FALSE(big.has_value());
  const auto* rec = big.error().As<interp::RuntimeError>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->code, "value_out_of_range");
  EXPECT_EQ(rec->path, "vm/evaluator/argument/0");
  EXPECT_EQ(big.error().Text(), "int value 2147483648 exceeds script int32 range");

  struct Case {
    const char* name;
    Any value;
    const char* message;
  };
  const Case refused[] = {
      {"uint32", Any(std::uint32_t{1}), "unsupported VM argument type uint32"},
      {"uint8", Any(std::uint8_t{1}), "unsupported VM argument type uint8"},
      {"int16", Any(std::int16_t{1}), "unsupported VM argument type int16"},
      {"reference to record", Any(std::make_shared<Point>()), "unsupported VM argument type *evaltest.Point"},
      {"map with int keys", Any(std::map<std::int64_t, Int>{{1, 1}}), nullptr},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = HostAnyToVMValue(nullptr, vm_, c.value, "root");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().As<interp::RuntimeError>()->code, "unsupported_vm_argument_type");
    EXPECT_EQ(r.error().As<interp::RuntimeError>()->path, "root");
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().Text(), c.message);
    }
  }
}

TEST_F(HostValueTest, PathsOfNestedFailures) {
  std::map<std::string, Any> arg{{"items", Any(std::vector<Any>{Any(Int(1)), Any(Int(2)), Any(std::uint8_t{3})})}};
  auto r = ToVMArgs(nullptr, vm_, {Any(Int(0)), Any(arg)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().As<interp::RuntimeError>()->path, "vm/evaluator/argument/1/items/2");
  EXPECT_EQ(VMArgPath(9), "vm/evaluator/argument/9");

  EXPECT_EQ(Failure(Any(Point{})), std::make_pair(std::string("unsupported_vm_argument_type"),
                                                  std::string("root/struct-not-registered:Point")));
  vm_.StructReg().RegisterStruct("Point", {vm::FieldDef{.name = "x"}});
  Point p;
  p.x = 7;
  auto ok = HostAnyToVMValue(nullptr, vm_, Any(p), "root");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  Any back = HostVMValueToAny(nullptr, vm_, *ok);
  const auto* fields = back.Get<std::map<std::string, Any>>();
  ASSERT_NE(fields, nullptr);
  EXPECT_EQ(*fields->at("x").Get<std::int64_t>(), 7);

  vm_.StructReg().RegisterStruct("Other", {vm::FieldDef{.name = "hidden"}});
  ASSERT_TRUE(vm_.StructReg().UpdateStructFields("Point", {vm::FieldDef{.name = "missing"}}).has_value());
  EXPECT_EQ(Failure(Any(p)).second, "root/field-missing-not-found");
}

TEST_F(HostValueTest, TimesAsRFC3339Text) {
  base::Time half = base::Time::Unix(1704164645, 500000000);  // 2024-01-02T03:04:05.5Z
  EXPECT_EQ(*RoundTrip(Any(half)).Get<std::string>(), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(*RoundTrip(Any(base::Time::Unix(1704164645))).Get<std::string>(), "2024-01-02T03:04:05Z");
}

TEST_F(HostValueTest, VMToHost) {
  struct Case {
    const char* name;
    Value v;
    Any want;
  };
  const Case cases[] = {
      {"int32", vm::EncodeInt(-5), Any(Int(-5))},
      {"float32", vm::EncodeFloat(1.5f), Any(1.5)},
      {"double", vm::EncodeDouble(2.25), Any(2.25)},
      {"bool", vm::kTrueWord, Any(true)},
      {"enum", vm::EncodeEnumValue(1, 2), Any()},
      {"closure", vm::EncodeClosureIndex(3), Any()},
      {"cell", vm::EncodeCellIndex(3), Any()},
      {"null", vm::kNullWord, Any()},
      {"boxed long", vm::EncodeLong(std::int64_t{1} << 60, vm_), Any(std::int64_t{1} << 60)},
      {"inline ulong", vm::EncodeULong(5, vm_), Any(std::uint64_t{5})},
      {"dead handle", vm::EncodeHandle(123456), Any()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Any got = HostVMValueToAny(nullptr, vm_, c.v);
    EXPECT_EQ(got.Type(), c.want.Type()) << got.TypeName();
    if (c.want.Is<Int>()) {
      EXPECT_EQ(got.Get<Int>()->v, c.want.Get<Int>()->v);
    }
    if (c.want.Is<double>()) {
      EXPECT_EQ(*got.Get<double>(), *c.want.Get<double>());
    }
    if (c.want.Is<std::int64_t>()) {
      EXPECT_EQ(*got.Get<std::int64_t>(), *c.want.Get<std::int64_t>());
    }
  }

  vm::Handle m = vm_.NewMap(0, 0, 2);
  vm_.MapSet(m, vm::EncodeInt(1), vm::EncodeInt(10));
  vm_.MapSet(m, vm_.EncodeString(""), vm::EncodeInt(20));
  Any map = HostVMValueToAny(nullptr, vm_, vm::EncodeHandle(m));
  const auto* entries = map.Get<std::map<std::string, Any>>();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->at("").Get<Int>()->v, 20);

  // An array holding itself is cut off instead of recursing without end.
  vm::Handle self = vm_.NewArray(0, 0);
  vm_.ArrayPush(self, vm::EncodeHandle(self));
  EXPECT_TRUE(HostVMValueToAny(nullptr, vm_, vm::EncodeHandle(self)).Is<std::vector<Any>>());
}

TEST_F(HostValueTest, ContainersSurviveCollections) {
  // Small enough that the conversion's own allocations collect: the array's
  // storage is reallocated as it grows and the old storage is garbage.
  vm::Vm small(vm::VmOptions{.memory_words = 1800});
  std::vector<Any> longs;
  for (int i = 0; i < 300; ++i) longs.push_back(Any((std::int64_t{1} << 60) + i));
  std::map<std::string, Any> m{{"longs", Any(longs)}, {"name", Any(std::string("a long enough text"))}};
  auto r = HostAnyToVMValue(nullptr, small, Any(m), "root");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_GT(small.Collections(), 0);
  std::array<Value, 1> keep{*r};
  vm::TemporaryRoot root = small.AddTemporaryRoot(keep);
  small.Collect();
  Any back = HostVMValueToAny(nullptr, small, keep[0]);
  const auto& got = *back.Get<std::map<std::string, Any>>();
  const auto& list = *got.at("longs").Get<std::vector<Any>>();
  ASSERT_EQ(list.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(*list[std::size_t(i)].Get<std::int64_t>(), (std::int64_t{1} << 60) + i);
  EXPECT_EQ(*got.at("name").Get<std::string>(), "a long enough text");
}

class OneObject : public HostInterfaceResolver {
 public:
  std::optional<vm::Handle> HostInterfaceHandleForValue(const Any& v) override {
    if (v.Is<Point>()) return vm::Handle(42);
    return std::nullopt;
  }
  std::optional<Any> HostInterfaceObjectForHandle(vm::Handle h) override {
    if (h == 42) return Any(std::string("the object"));
    return std::nullopt;
  }
};

TEST_F(HostValueTest, ResolverComesFirst) {
  OneObject resolver;
  EXPECT_EQ(*HostAnyToVMValue(&resolver, vm_, Any(Point{}), "p"), vm::EncodeHandle(42));
  EXPECT_EQ(*HostVMValueToAny(&resolver, vm_, vm::EncodeHandle(42)).Get<std::string>(), "the object");
}

TEST(ProjectNativeResultTest, PlainData) {
  Point p;
  p.x = 3;
  p.plain = "pl";
  Any projected = ProjectNativeResult(Any(p));
  const auto& m = *projected.Get<std::map<std::string, Any>>();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(*m.at("x").Get<std::int64_t>(), 3);
  EXPECT_EQ(*m.at("Plain").Get<std::string>(), "pl");

  EXPECT_TRUE(ProjectNativeResult(Any(std::shared_ptr<Point>())).IsNil());
  using Fields = std::map<std::string, Any>;
  EXPECT_TRUE(ProjectNativeResult(Any(std::make_shared<Point>(p))).Is<Fields>());
  EXPECT_EQ(*ProjectNativeResult(Any(std::vector<std::uint8_t>{'a', 'b'})).Get<schema::Bytes>(), schema::Bytes("ab"));
  Any list = ProjectNativeResult(Any(std::vector<Point>{p}));
  EXPECT_TRUE((*list.Get<std::vector<Any>>())[0].Is<Fields>());
  EXPECT_EQ(*ProjectNativeResult(Any(std::int8_t{4})).Get<std::int8_t>(), 4);
}

TEST(DecodeHostValueTest, Targets) {
  std::int8_t small = 0;
  ASSERT_TRUE(DecodeHostValue(&small, Any(Int(300))).has_value());
  EXPECT_EQ(small, 44);
  std::string text = "kept";
  EXPECT_EQ(DecodeHostValue(&text, Any(Int(1))).error().Text(), "DecodeInto: cannot decode int into string target");
  EXPECT_EQ(text, "kept");
  bool flag = false;
  EXPECT_EQ(DecodeHostValue(&flag, Any()).error().Text(), "DecodeInto: cannot decode nil into bool target");
  Point p;
  EXPECT_EQ(DecodeHostValue(&p, Any(Int(1))).error().Text(), "DecodeInto does not support target type *evaltest.Point");
  std::uint64_t u = 0;
  ASSERT_TRUE(DecodeHostValue(&u, Any(1e19)).has_value());
  EXPECT_EQ(u, 10000000000000000000ULL);
  ASSERT_TRUE(DecodeHostValue(&u, Any(Int(-1))).has_value());
  EXPECT_EQ(u, ~std::uint64_t{0});
  float f = 0;
  ASSERT_TRUE(DecodeHostValue(&f, Any(std::uint8_t{3})).has_value());
  EXPECT_EQ(f, 3.0f);
  EXPECT_EQ(DecodeHostValue(&f, Any(std::string("x"))).error().Text(),
            "DecodeInto: cannot decode string into number target");
  Any any;
  ASSERT_TRUE(DecodeHostValue(&any, Any(true)).has_value());
  EXPECT_TRUE(any.Is<bool>());
}

TEST(ConstantReadersTest, Table) {
  EXPECT_EQ(ToUInt64(Any(std::int32_t{-1})), 18446744073709551615ULL);
  EXPECT_EQ(ToInt32(Any(std::int64_t{4294967297})), 1);
  EXPECT_EQ(ToFloat64(Any(std::string("1.5"))), 0);
  EXPECT_EQ(ToFloat64(Any(1.5f)), 1.5);
  EXPECT_EQ(ToInt64(Any(std::int32_t{-2})), -2);
  EXPECT_EQ(ToFloat32(Any(Int(3))), 3.0f);
  EXPECT_EQ(ToInt32(Any()), 0);
}

}  // namespace
}  // namespace zarvo::internal::script::evaluator::host_value_test
