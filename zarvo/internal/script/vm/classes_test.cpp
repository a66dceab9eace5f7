/*
 * Checks field layout, vtables, override rules, method dispatch, instance tests and type names
 * against a small Vm. Every test starts from the registered chain A, B, C; some add further
 * classes beside it. Methods answer fixed integers, so a result shows which implementation ran.
 * Handles that must survive a collection go through roots_, and expected faults are compared by
 * their text.
 */
#include <gtest/gtest.h>

#include "zarvo/internal/script/vm/testing/vm_testing.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::vm {
namespace {

using testing::FaultMessage;
using testing::Roots;

// A method that answers a fixed tag, so a test sees which one ran.
MethodImpl Answer(std::int32_t tag) {
  // The tag is captured by value and all three arguments are ignored, so the method can run
  // without a receiver.
  return [tag](Vm&, Handle, std::span<const Value>) { return EncodeInt(tag); };
}

// Calls each vtable entry in slot order with no receiver, which suits only methods made by Answer.
// For B the result 11, 2, 12 reads as slot 0 overridden, slot 1 inherited, slot 2 new.
std::vector<std::int32_t> VTableTags(Vm& vm, const ClassDef& def) {
  std::vector<std::int32_t> tags;
  for (const MethodDef& m : def.VTable()) tags.push_back(DecodeInt(m.Call(vm, kNoHandle, {})));
  return tags;
}

class ClassesTest : public ::testing::Test {
 protected:
  // A (x, y; open m = 1, n = 2), B : A (z; overrides m = 11, new k = 12),
  // C : B (new p = 21, own m through its parent).
  void SetUp() override {
    a_ = NewClass("A");
    a_->AddField("x", 0);
    a_->AddField("y", 0);
    a_->AddOpenMethod("m", Answer(1));
    a_->AddMethod("n", Answer(2));
    b_ = NewClass("B");
    b_->SetParent(a_);
    b_->AddField("z", 0);
    b_->OverrideMethod("m", Answer(11));
    b_->AddMethod("k", Answer(12));
    c_ = NewClass("C");
    c_->SetParent(b_);
    c_->AddMethod("p", Answer(21));
    // Parents go first, because registering a class builds on its parent's finished layout and
    // vtable. The ids become 1, 2 and 3.
    for (const auto& def : {a_, b_, c_}) vm_.ClassReg().RegisterClass(def);
  }

  // Declared before roots_, which is built from it and must be destroyed first.
  Vm vm_{VmOptions{1024, 16, 0}};
  Roots roots_{vm_};
  std::shared_ptr<ClassDef> a_, b_, c_;
};

TEST_F(ClassesTest, FieldsOfTheParentComeFirst) {
  ASSERT_EQ(b_->FieldCount(), 3);
  const char* names[] = {"x", "y", "z"};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(b_->AllFields()[std::size_t(k)].name, names[k]);
    // Offset 0 is the header word, so x, y and z sit at 1, 2 and 3.
    EXPECT_EQ(b_->AllFields()[std::size_t(k)].offset, k + 1);
  }
  // An inherited field keeps the class that declared it as its owner.
  EXPECT_EQ(b_->AllFields()[0].owner, a_.get());
  EXPECT_EQ(b_->AllFields()[2].owner, b_.get());
  Handle obj = roots_.Keep(vm_.CreateObject(b_->ID()));
  // The header holds the class id in the high 32 bits and the size in words below: one header plus
  // three fields makes 4.
  EXPECT_EQ(vm_.MemoryAt(obj), (Value(b_->ID()) << 32) | 4);
  vm_.SetField(obj, "x", EncodeInt(7));
  EXPECT_EQ(vm_.MemoryAt(obj + 1), EncodeInt(7));
  EXPECT_EQ(vm_.GetField(obj, "x"), EncodeInt(7));
  EXPECT_EQ(vm_.GetField(obj, "z"), 0u);  // new fields are the zero word
  EXPECT_EQ(FaultMessage([&] { (void)vm_.GetField(obj, "nope"); }), kFieldNotFound);
  // Indexes count fields from 0, unlike offsets: z is index 2 at offset 3, so index 3 is already
  // past the end.
  EXPECT_EQ(FaultMessage([&] { (void)vm_.GetFieldByIndex(obj, 3); }), kFieldIndexOutOfBounds);
  EXPECT_EQ(FaultMessage([&] { (void)vm_.GetField(99999, "x"); }), kInvalidObjectHandle);
  EXPECT_EQ(FaultMessage([&] { (void)vm_.CreateObject(999); }), kClassNotFound);
}

TEST_F(ClassesTest, VTablesKeepInheritedSlotsFirst) {
  EXPECT_EQ(VTableTags(vm_, *a_), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(VTableTags(vm_, *b_), (std::vector<std::int32_t>{11, 2, 12}));
  // C overrides nothing, so slot 0 still holds B's 11 rather than A's 1.
  EXPECT_EQ(VTableTags(vm_, *c_), (std::vector<std::int32_t>{11, 2, 12, 21}));
}

TEST_F(ClassesTest, VTableOfAnOverrideWithoutOtherInheritedMethods) {
  // A2 (open m), B2 : A2 (overrides m, new k), C2 : B2 (new p).
  auto a2 = NewClass("A2");
  a2->AddOpenMethod("m", Answer(1));
  auto b2 = NewClass("B2");
  b2->SetParent(a2);
  b2->OverrideMethod("m", Answer(11));
  b2->AddMethod("k", Answer(12));
  auto c2 = NewClass("C2");
  c2->SetParent(b2);
  c2->AddMethod("p", Answer(21));
  for (const auto& def : {a2, b2, c2}) vm_.ClassReg().RegisterClass(def);
  // The override reuses slot 0 and adds none, so k follows directly in slot 1.
  EXPECT_EQ(VTableTags(vm_, *b2), (std::vector<std::int32_t>{11, 12}));
  EXPECT_EQ(VTableTags(vm_, *c2), (std::vector<std::int32_t>{11, 12, 21}));
}

TEST_F(ClassesTest, OverridesNeedAnOpenParentMethod) {
  // A grandparent's open method that the parent leaves alone may be overridden.
  auto d = NewClass("D");
  d->SetParent(c_);
  // The search from C finds B's override of m, which is not open even though A's m is. The message
  // names the direct parent C, not the class where the method was found.
  EXPECT_EQ(FaultMessage([&] { d->OverrideMethod("m", Answer(31)); }),
            R"(cannot override method "m": parent method in class "C" is not open)");
  EXPECT_EQ(FaultMessage([&] { d->OverrideMethod("n", Answer(31)); }),
            R"(cannot override method "n": parent method in class "C" is not open)");
  EXPECT_EQ(FaultMessage([&] { d->OverrideMethod("q", Answer(31)); }),
            R"(cannot override method "q": method not found in parent class "C")");
  auto e = NewClass("E");
  auto f = NewClass("F");
  f->SetParent(e);
  // Added after F took E as its parent; the override below still finds it, since the chain is
  // searched at that moment.
  e->AddOpenMethod("g", Answer(1));
  auto g = NewClass("G");
  g->SetParent(f);
  EXPECT_EQ(FaultMessage([&] { g->OverrideMethod("g", Answer(2)); }), "<no fault>");
  EXPECT_TRUE(g->GetMethod("g")->is_override);
  EXPECT_FALSE(g->GetMethod("g")->is_open);
}

TEST_F(ClassesTest, CallsDispatchByNameAndSuperStartsAtTheReceiversParent) {
  // A3, B3 and C3 all define m; the super call on a C3 instance runs B3's.
  auto a3 = NewClass("A3");
  a3->AddOpenMethod("m", Answer(1));
  auto b3 = NewClass("B3");
  b3->SetParent(a3);
  // Declared open again rather than as an override, because an override is not open and C3 could
  // not override it.
  b3->AddOpenMethod("m", Answer(2));
  auto c3 = NewClass("C3");
  c3->SetParent(b3);
  c3->OverrideMethod("m", Answer(3));
  for (const auto& def : {a3, b3, c3}) vm_.ClassReg().RegisterClass(def);
  Handle obj = roots_.Keep(vm_.CreateObject(c3->ID()));
  EXPECT_EQ(vm_.CallMethod(obj, "m", {}), EncodeInt(3));
  // The receiver's class is C3, so the search begins at B3 and stops there, before A3's 1.
  EXPECT_EQ(vm_.CallSuperMethod(obj, "m", {}), EncodeInt(2));

  Handle b = roots_.Keep(vm_.CreateObject(b_->ID()));
  EXPECT_EQ(vm_.CallMethod(b, "n", {}), EncodeInt(2));
  EXPECT_EQ(vm_.CallSuperMethod(b, "m", {}), EncodeInt(1));
  EXPECT_EQ(FaultMessage([&] { (void)vm_.CallMethod(b, "zz", {}); }), R"(method "zz" not found on class "B")");
  // B's own k is skipped and A has none; the message names the receiver's class.
  EXPECT_EQ(FaultMessage([&] { (void)vm_.CallSuperMethod(b, "k", {}); }),
            R"(super method "k" not found on parent of class "B")");
  Handle a = roots_.Keep(vm_.CreateObject(a_->ID()));
  EXPECT_EQ(FaultMessage([&] { (void)vm_.CallSuperMethod(a, "m", {}); }),
            R"(cannot call super method "m": class "A" has no parent)");
  // An array is a live object whose header names no registered class, so the call faults on the
  // class and not on the method.
  Handle arr = roots_.Keep(vm_.NewArray(0, 1));
  EXPECT_EQ(FaultMessage([&] { (void)vm_.CallMethod(arr, "m", {}); }),
            R"(cannot call method "m": object class not found)");
}

TEST_F(ClassesTest, InstanceOfFollowsParentsAndInterfaces) {
  vm_.IfaceReg().RegisterInterface(NewInterfaceDef("I", {{"m", 0}}));
  // Only B is recorded. C gains the interface through its parent, while A does not, although it
  // has a method m.
  vm_.IfaceReg().RegisterImplementation("B", "I");
  Handle c = roots_.Keep(vm_.CreateObject(c_->ID()));
  Handle a = roots_.Keep(vm_.CreateObject(a_->ID()));
  const struct {
    Handle h;
    const char* type;
    bool want;
  } cases[] = {
      {c, "C", true},  {c, "B", true},  {c, "A", true}, {c, "I", true},
      {a, "I", false}, {a, "B", false}, {a, "A", true}, {99999, "A", false},
  };
  // Class and interface names are accepted alike, and a handle to no object gives false instead of
  // a fault.
  for (const auto& k : cases) EXPECT_EQ(vm_.IsInstanceOf(k.h, k.type), k.want) << k.h << " " << k.type;
  EXPECT_TRUE(vm_.IfaceReg().IsInstanceOfInterface("C", "I", vm_.ClassReg()));
  EXPECT_FALSE(vm_.IfaceReg().IsInstanceOfInterface("A", "I", vm_.ClassReg()));
}

TEST_F(ClassesTest, TypeNames) {
  ASSERT_TRUE(vm_.StructReg().Register("S", {FieldDef{"f", 0, 1, nullptr}}).has_value());
  Value f = EncodeInt(1);
  Handle s = roots_.Keep(vm_.NewStructInstance("S", std::span<const Value>(&f, 1)));
  Handle a = roots_.Keep(vm_.CreateObject(a_->ID()));
  // Left out of roots_ so that Collect frees it; nothing is allocated before the check, so no new
  // object can take its place.
  Handle freed = vm_.CreateObject(a_->ID());
  vm_.Collect();
  EXPECT_EQ(vm_.GetObjectTypeName(a), "A");
  EXPECT_EQ(vm_.GetObjectTypeName(s), "<unknown>");
  EXPECT_EQ(vm_.GetObjectTypeName(freed), "<non-object>");
  // GetField on a struct instance reads the struct's field by name.
  EXPECT_EQ(vm_.GetField(s, "f"), EncodeInt(1));
}

TEST_F(ClassesTest, AClassWithoutFieldsMakesOneWordInstances) {
  auto empty = NewClass("Empty");
  ClassID id = vm_.ClassReg().RegisterClass(empty);
  std::int64_t top = vm_.MemTop();
  Handle obj = vm_.CreateObject(id);
  // Without fields only the header word is allocated, and its size part is 1.
  EXPECT_EQ(vm_.MemTop(), top + 1);
  EXPECT_EQ(vm_.MemoryAt(obj), (Value(id) << 32) | 1);
  EXPECT_EQ(vm_.ClassReg().GetClassByName("Empty"), empty);
  EXPECT_EQ(a_->ID(), 1u);
  // Ids follow registration order, so the fixture's three classes leave 4 for this one.
  EXPECT_EQ(id, 4u);
}

}  // namespace
}  // namespace zarvo::internal::script::vm
