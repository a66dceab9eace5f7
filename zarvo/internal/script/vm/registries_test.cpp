/*
 * Checks how struct, enum and function definitions are registered and looked up by name or id, and
 * how struct instances are laid out and accessed on the VM heap. Struct and enum ids count up from
 * 1, so 0 can mean an unknown name. Registering a known name again keeps the first definition for
 * structs and enums, but replaces it for functions. The instance tests get a fresh VM with struct
 * S registered, and keep the handles they go on using in Roots.
 */
#include <gtest/gtest.h>

#include "zarvo/internal/script/vm/testing/vm_testing.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {
namespace {

using testing::FaultMessage;
using testing::Roots;

// Names follow the index, so Fields(3) gives f0, f1 and f2, and a test can reach the same field by
// position or by name.
std::vector<FieldDef> Fields(int n) {
  std::vector<FieldDef> out;
  for (int k = 0; k < n; ++k) out.push_back(FieldDef{"f" + std::to_string(k), 0, k + 1, nullptr});
  return out;
}

TEST(StructRegistryTest, AtMostThirtyTwoFields) {
  StructRegistry reg;
  EXPECT_EQ(reg.Register("Wide", Fields(32)), StructID{1});
  auto too_many = reg.Register("S", Fields(33));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().Text(), "struct S has 33 fields, exceeds maximum of 32");
  // A refused registration leaves no trace of the name.
  EXPECT_EQ(reg.GetStructID("S"), 0u);
  auto update = reg.UpdateStructFields("Wide", Fields(33));
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error().Text(), "struct Wide has 33 fields, exceeds maximum of 32");
  EXPECT_EQ(reg.GetStruct("Wide")->FieldCount(), 32);
}

TEST(StructRegistryTest, ANameRegistersOnceAndUpdatesReplaceFields) {
  StructRegistry reg;
  EXPECT_EQ(reg.Register("P", Fields(2)), StructID{1});
  // Not an error: the known name answers with its existing id and the five new fields are ignored.
  EXPECT_EQ(reg.Register("P", Fields(5)), StructID{1});
  EXPECT_EQ(reg.GetStruct("P")->FieldCount(), 2);
  auto before = reg.GetStruct("P");
  ASSERT_TRUE(reg.UpdateStructFields("P", Fields(3)).has_value());
  EXPECT_EQ(reg.GetStruct("P")->FieldCount(), 3);
  // The id outlives the update. Instance headers carry it, so it must go on naming the same
  // struct.
  EXPECT_EQ(reg.GetStructByID(1)->ID(), 1u);
  EXPECT_EQ(before->FieldCount(), 2);  // a held definition does not change
  EXPECT_EQ(reg.UpdateStructFields("Q", Fields(1)).error().Text(), "struct Q not found");
  // The failed update of Q used up no id, and an empty field list is accepted.
  EXPECT_EQ(reg.Register("Q", {}), StructID{2});
}

class StructInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vm_.StructReg().Register("S", Fields(3)).has_value()); }
  Vm vm_{VmOptions{1024, 16, 0}};
  // Declared after vm_ because it is built from it; members are destroyed in reverse order, so it
  // also goes first.
  Roots roots_{vm_};
};

TEST_F(StructInstanceTest, InstancesAreReadByPositionAndName) {
  const Value values[] = {EncodeInt(1), EncodeInt(2), EncodeInt(3)};
  Handle s = roots_.Keep(vm_.NewStructInstance("S", values));
  // The header packs the struct id above the low 32 bits and the field count below: id 1, 3
  // fields.
  EXPECT_EQ(vm_.MemoryAt(s), 0x4000000100000003ULL);
  EXPECT_TRUE(vm_.IsStruct(s));
  EXPECT_EQ(vm_.GetStructFieldByIndex(s, 1), EncodeInt(2));
  EXPECT_EQ(vm_.GetStructFieldByName(s, "f2"), EncodeInt(3));
  // Writes by name are read back by index and the reverse, which shows that both reach the same
  // slots.
  vm_.SetStructFieldByName(s, "f0", kTrueWord);
  vm_.SetStructField(s, 1, kFalseWord);
  EXPECT_EQ(vm_.GetStructFieldByIndex(s, 0), kTrueWord);
  EXPECT_EQ(vm_.GetStructFieldByName(s, "f1"), kFalseWord);
  EXPECT_EQ(FaultMessage([&] { (void)vm_.GetStructFieldByIndex(s, 3); }),
            "struct field index out of range: 3 (count: 3)");
  EXPECT_EQ(FaultMessage([&] { (void)vm_.GetStructFieldByIndex(s, -1); }),
            "struct field index out of range: -1 (count: 3)");
  EXPECT_EQ(FaultMessage([&] { (void)vm_.GetStructFieldByName(s, "g"); }), "field not found: g in struct S");
}

TEST_F(StructInstanceTest, CreationChecksNameIdAndCount) {
  const Value two[] = {EncodeInt(1), EncodeInt(2)};
  // An unknown name yields kNoHandle without a fault, so callers must test the result; a wrong
  // count or an unknown id faults.
  EXPECT_EQ(vm_.NewStructInstance("Nope", two), kNoHandle);
  EXPECT_EQ(FaultMessage([&] { (void)vm_.NewStructInstance("S", two); }), "struct S expects 3 fields, got 2");
  EXPECT_EQ(FaultMessage([&] { (void)vm_.NewStruct(77, two); }), "struct not found: 77");
}

TEST_F(StructInstanceTest, IsStructNeedsARegisteredStructHeader) {
  auto cls = NewClass("K");
  cls->AddField("a", 0);
  Handle obj = roots_.Keep(vm_.CreateObject(vm_.ClassReg().RegisterClass(cls)));
  EXPECT_FALSE(vm_.IsStruct(obj));
  // Far beyond the 1024-word heap: the answer must be false, not a fault.
  EXPECT_FALSE(vm_.IsStruct(99999));
  // The kind comes from the header word alone: id 5 is registered nowhere here.
  EXPECT_EQ(KindOfHeader(0x4000000500000001ULL), HeapKind::kStruct);
  EXPECT_EQ(KindOfHeader(0x4000000500000021ULL), HeapKind::kClassInstance);  // 33 fields: no struct
}

TEST(EnumRegistryTest, KnownNamesKeepTheirMembers) {
  EnumRegistry reg;
  EXPECT_EQ(reg.GetEnumID("Color"), 0u);
  EnumID id = reg.RegisterEnum("Color", {{"Red", 0}, {"Green", 5}});
  EXPECT_EQ(id, 1u);
  // Returns the first id and drops Blue, so neither its name nor its value 9 is found below.
  EXPECT_EQ(reg.RegisterEnum("Color", {{"Blue", 9}}), 1u);
  auto def = reg.GetEnum("Color");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->Members().size(), 2u);
  EXPECT_EQ(def->MemberValue("Green"), 5);
  EXPECT_EQ(def->MemberValue("Blue"), std::nullopt);
  EXPECT_TRUE(def->HasValue(0));
  EXPECT_FALSE(def->HasValue(9));
  EXPECT_EQ(reg.GetEnumByID(1), def);
  EXPECT_EQ(reg.RegisterEnum("Shape", {}), 2u);
  EXPECT_EQ(MakeEnumType(2), 0x5000000000000002ULL);
}

TEST(FunctionRegistryTest, FunctionsAreFoundByNameAndRun) {
  Vm vm(VmOptions{64, 16, 0});
  // The body reads two arguments without checking the count, so callers must pass at least two.
  auto body = NewBytecodeFunctionBody(
      [](Vm&, std::span<const Value> args) { return EncodeInt(DecodeInt(args[0]) + DecodeInt(args[1])); });
  vm.FuncReg().RegisterFunction(NewFunctionDef("math.add", {{"param0", 0}, {"param1", 0}}, 0, body));
  EXPECT_TRUE(vm.FuncReg().HasFunction("math.add"));
  EXPECT_FALSE(vm.FuncReg().HasFunction("math.sub"));
  const Value args[] = {EncodeInt(2), EncodeInt(3)};
  EXPECT_EQ(vm.FuncReg().GetFunction("math.add")->ExecuteBody(vm, args), EncodeInt(5));
  // The new body ignores its arguments, so a result of 0 instead of 5 proves that the later
  // definition runs.
  vm.FuncReg().RegisterFunction(
      NewFunctionDef("math.add", {}, 0, NewBytecodeFunctionBody([](Vm&, auto) { return EncodeInt(0); })));
  EXPECT_EQ(vm.FuncReg().GetFunction("math.add")->ExecuteBody(vm, args), EncodeInt(0));
}

}  // namespace
}  // namespace zarvo::internal::script::vm
