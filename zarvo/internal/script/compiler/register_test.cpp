// Registration of compiled programs with the virtual machine, and VM type
// ids of type names.
#include <gtest/gtest.h>

#include "zarvo/internal/script/compiler/compiler.h"
#include "zarvo/internal/script/frontend/parser.h"
#include "zarvo/internal/script/vm/classes.h"
#include "zarvo/internal/script/vm/vm.h"

namespace zarvo::internal::script::compiler {
namespace {

// Compiles small script sources, registers them in a real virtual machine and inspects the
// registries. The fixture's Load does the whole path from text to Register and installs a runner
// that interprets nothing: it notes the chunk's name in ran_, copies the arguments to args_ and
// returns 7. A test can thus tell which chunk a definition leads to and what it was handed. The
// tests after the fixture ones build their own machine or registries, because they need several
// modules, bare registries or control over destruction order.
class RegisterTest : public ::testing::Test {
 protected:
  // Compiles the source (which must compile) and registers it; the runner
  // records which chunks ran and returns the int 7.
  base::Status Load(const std::string& source) {
    frontend::ParseResult r = frontend::ParseModule(source);
    EXPECT_FALSE(r.error.has_value()) << source;
    // The tree is kept in the fixture because the compiler's class records point at its method
    // nodes, which Register still reads.
    program_ = std::move(r.program);
    auto chunk = compiler_.Compile(*program_);
    EXPECT_TRUE(chunk.has_value()) << (chunk ? "" : chunk.error().Text());
    // The runner captures the fixture, so registered bodies may run only while it exists. Names
    // pile up in ran_, whereas args_ holds just the latest call.
    return compiler_.Register(vm_, [this](vm::Vm&, const bytecode::Chunk& c, std::span<const vm::Value> args) {
      ran_.push_back(c.source_name);
      // The span is a view of the caller's values, so they are copied to be checked after the call
      // returns.
      args_ = std::vector<vm::Value>(args.begin(), args.end());
      return vm::EncodeInt(7);
    });
  }

  vm::Vm vm_{vm::VmOptions{1024, 16, 0}};
  Compiler compiler_;
  std::unique_ptr<frontend::Program> program_;
  std::vector<std::string> ran_;
  std::vector<vm::Value> args_;
};

TEST_F(RegisterTest, RegistersFunctionsButNotLambdas) {
  // The global's initializer is there to make the compiler produce a lambda chunk next to add.
  ASSERT_TRUE(Load("fun add(a: int, b: int, c: int) = a\nvar g: any = () => 1").has_value());
  auto add = vm_.FuncReg().GetFunction("add");
  ASSERT_NE(add, nullptr);
  ASSERT_EQ(add->parameters.size(), 3u);
  // The third parameter is called c in the source; the registered name is generated from its
  // index.
  EXPECT_EQ(add->parameters[2].name, "param2");
  EXPECT_EQ(add->return_type, 0u);
  EXPECT_FALSE(vm_.FuncReg().HasFunction("lambda$0"));
  const vm::Value args[] = {vm::EncodeInt(1), vm::EncodeInt(2), vm::EncodeInt(3)};
  // Seven is the runner's answer, not the 1 that add's own body would give, so it shows that the
  // call went through the runner.
  EXPECT_EQ(add->ExecuteBody(vm_, args), vm::EncodeInt(7));
  EXPECT_EQ(ran_, (std::vector<std::string>{"add"}));
}

TEST_F(RegisterTest, LinksClassesParentsFirst) {
  // B is written before its parent A, and N names an interface where a parent class would stand.
  ASSERT_TRUE(Load("class B : A { c: int, d: int\nfun m() {} }\n"
                   "open class A { a: int, b: int }\n"
                   "interface Named { fun m() }\nclass N : Named { fun m() {} }")
                  .has_value());
  auto a = vm_.ClassReg().GetClassByName("A");
  auto b = vm_.ClassReg().GetClassByName("B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Ids are handed out on registration, so a smaller id for A shows that the parent went first.
  EXPECT_LT(a->ID(), b->ID());
  EXPECT_EQ(b->Parent(), a);
  // Two inherited fields and two of its own. The parent's come first, so c is at index 2, and with
  // offsets counted from 1 it has offset 3.
  ASSERT_EQ(b->FieldCount(), 4);
  EXPECT_EQ(b->AllFields()[2].name, "c");
  EXPECT_EQ(b->AllFields()[2].offset, 3);
  EXPECT_EQ(vm_.IfaceReg().Implementers("Named"), (std::vector<std::string>{"N"}));

  // A method runs its function with the receiver first.
  auto m = b->GetMethod("m");
  ASSERT_TRUE(m.has_value());
  const vm::Value arg[] = {vm::EncodeInt(5)};
  // One argument is passed but two arrive, the first being the receiver. Calling with kNoHandle
  // makes that receiver encode to the null word.
  m->Call(vm_, vm::kNoHandle, arg);
  EXPECT_EQ(ran_, (std::vector<std::string>{"B.m"}));
  ASSERT_EQ(args_.size(), 2u);
  EXPECT_EQ(args_[0], vm::kNullWord);
}

TEST_F(RegisterTest, RegistersStructsAndEnums) {
  // The machine knows Old with member X before the program declares an Old with member Y, which
  // sets up the check that a known enum is left alone.
  vm_.EnumReg().RegisterEnum("Old", {{"X", 9}});
  // T is declared after S uses it, Unknown is declared nowhere, and Color belongs to the program
  // itself; these are the three cases where order or absence decides the field's type id.
  ASSERT_TRUE(Load("struct S { f: fun(int): int, t: T, u: Unknown, e: Color, a: array<int> }\nstruct T { x: int }\n"
                   "enum Color { Red }\nenum Old { Y }")
                  .has_value());
  auto s = vm_.StructReg().GetStruct("S");
  ASSERT_NE(s, nullptr);
  auto fields = s->Fields();
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].type_id, 15u);
  EXPECT_EQ(fields[1].type_id, 0x3000000000000000ULL | vm_.StructReg().GetStructID("T"));
  EXPECT_EQ(fields[2].type_id, 0u);
  EXPECT_EQ(fields[3].type_id, 0u);  // the program's enums are registered after its structs
  EXPECT_EQ(fields[4].type_id, 0x1000000000000006ULL);
  EXPECT_EQ(fields[4].offset, 5);
  EXPECT_NE(vm_.EnumReg().GetEnumID("Color"), 0u);
  // An enum the VM knows keeps its members.
  EXPECT_EQ(vm_.EnumReg().GetEnum("Old")->MemberValue("X"), 9);
  EXPECT_FALSE(vm_.EnumReg().GetEnum("Old")->MemberValue("Y").has_value());
}

TEST_F(RegisterTest, FailuresFailTheLoad) {
  std::string wide = "struct W {";
  // Builds f0 to f32, which is 33 fields and one more than a struct may have.
  for (int i = 0; i < 33; ++i) wide += " f" + std::to_string(i) + ": int";
  wide += " }\nclass A { fun m() {} }\nclass B : A { }\n";
  auto status = Load(wide);
  ASSERT_FALSE(status.has_value());
  // Both problems appear in one text because a failed class does not stop the struct step. Their
  // order is that of Register's steps, classes before structs.
  EXPECT_EQ(status.error().Text(),
            "compilation errors: [class \"B\" cannot inherit from non-open class \"A\"; "
            "struct W has 33 fields, exceeds maximum of 32]");
}

TEST(RegisterModulesTest, RegistersTheInterfacesOfEveryModule) {
  // The root's class implements the module's interface and takes its
  // default method.
  frontend::ParseResult lib = frontend::ParseModule(
      "interface Named { fun m()\nfun tag(): string { return \"t\" } }\nclass N : Named { fun m() {} }");
  frontend::ParseResult root = frontend::ParseModule("class R : Named { fun m() {} }");
  ASSERT_TRUE(lib.program && root.program);
  Compiler compiler;
  // The module and the root go through the same compiler, whose records accumulate, so one
  // Register call covers both.
  ASSERT_TRUE(compiler.CompileModule("lib", *lib.program).has_value());
  ASSERT_TRUE(compiler.Compile(*root.program).has_value());
  vm::Vm machine{vm::VmOptions{1024, 16, 0}};
  // Nothing is executed in this test, so the runner can return null.
  auto run = [](vm::Vm&, const bytecode::Chunk&, std::span<const vm::Value>) { return vm::kNullWord; };
  ASSERT_TRUE(compiler.Register(machine, run).has_value());
  ASSERT_NE(machine.IfaceReg().GetInterfaceByName("Named"), nullptr);
  EXPECT_EQ(machine.IfaceReg().Implementers("Named"), (std::vector<std::string>{"N", "R"}));
  // The default method tag is compiled under the name of the class that takes it.
  EXPECT_TRUE(compiler.GetFunctions().contains("R.tag"));
}

TEST(ResolveTypeIDTest, MapsTypeNames) {
  vm::StructRegistry structs;
  vm::EnumRegistry enums;
  // Numbers start at 1 in each registry, leaving 0 for "not found". P is therefore struct 1 and F,
  // the second enum, is 2.
  structs.RegisterStruct("P", {});
  enums.RegisterEnum("E", {});
  enums.RegisterEnum("F", {});
  // The array<F> row shows the packing: F is 0x5000000000000002, its kind 5 slides down four bits,
  // and the array kind 1 takes its place, giving 0x1500000000000002. The doubly and triply nested
  // arrays share an id because one element kind fits.
  const std::pair<std::string, vm::TypeID> cases[] = {
      {"bool", 2},
      {"int", 6},
      {"object", 14},
      {"media", 15},
      {"fun(int):int", 15},
      {"P", 0x3000000000000001ULL},
      {"F", 0x5000000000000002ULL},
      {"array<int>", 0x1000000000000006ULL},
      {"array<array<int>>", 0x1100000000000006ULL},
      {"array<array<array<int>>>", 0x1100000000000006ULL},
      {"array<F>", 0x1500000000000002ULL},
      {"array<>", 0x1000000000000000ULL},
      {"array<int", 0},
      {"Nope", 0},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(ResolveTypeID(name, structs, enums), id) << name;
}

// A program compiled into a VM's arena: its chunks and definitions are made
// there, and whatever still holds one keeps the arena alive after the VM,
// the compiler and the syntax tree are gone; the last one frees it.
TEST(RegisterArenaTest, DefinitionsKeepTheirArenaAliveUntilTheLastIsDropped) {
  auto machine = std::make_unique<vm::Vm>(vm::VmOptions{1024, 16, 0});
  // A weak pointer, so the test can watch the arena's lifetime without extending it.
  const std::weak_ptr<vm::ProgramArena> arena = machine->Arena();
  // Kept for comparing allocator addresses; it owns nothing and is not used to allocate.
  std::pmr::memory_resource* const memory = machine->Arena()->Resource();
  auto compiler = std::make_unique<Compiler>(machine->Arena());
  frontend::ParseResult parsed =
      frontend::ParseModule("fun add(a: int, b: int) = a\nfun two(): int { return add(1, 2) }");
  ASSERT_FALSE(parsed.error.has_value());
  ASSERT_TRUE(compiler->Compile(*parsed.program).has_value());
  std::vector<std::string> ran;
  ASSERT_TRUE(compiler
                  ->Register(*machine,
                             [&ran](vm::Vm&, const bytecode::Chunk& c, std::span<const vm::Value>) {
                               ran.push_back(c.source_name);
                               return vm::EncodeInt(7);
                             })
                  .has_value());
  // From here the test holds one definition and one chunk, the two handles whose release is
  // followed below.
  std::shared_ptr<const vm::FunctionDef> add = machine->FuncReg().GetFunction("add");
  ASSERT_NE(add, nullptr);
  std::shared_ptr<const bytecode::Chunk> two = compiler->GetFunctions().at("two");
  EXPECT_EQ(add->name.get_allocator().resource(), memory);
  EXPECT_EQ(add->parameters.get_allocator().resource(), memory);
  EXPECT_EQ(two->code.get_allocator().resource(), memory);
  EXPECT_EQ(compiler->GetFunctions().get_allocator().resource(), memory);

  // Machine, compiler and tree all go away, leaving add and two as the remaining holders of the
  // arena.
  compiler.reset();
  machine.reset();
  parsed.program.reset();
  ASSERT_FALSE(arena.expired());
  // A body takes its machine as an argument, so add can run on one that never registered it.
  vm::Vm other{vm::VmOptions{1024, 16, 0}};
  const vm::Value args[] = {vm::EncodeInt(1), vm::EncodeInt(2)};
  EXPECT_EQ(add->ExecuteBody(other, args), vm::EncodeInt(7));
  EXPECT_EQ(ran, (std::vector<std::string>{"add"}));
  EXPECT_EQ(add->name, "add");
  // The chunk of two refers to add's chunk directly, so the callee is reachable without a
  // registry.
  ASSERT_EQ(two->func_chunks.size(), 1u);
  EXPECT_EQ(two->func_chunks[0]->source_name, "add");

  add.reset();
  EXPECT_FALSE(arena.expired());  // the chunk of two still holds it
  two.reset();
  EXPECT_TRUE(arena.expired());
}

}  // namespace
}  // namespace zarvo::internal::script::compiler
