// Compiling a linked load through the compiler's small linking interface.
#include "zarvo/internal/script/compiler/linked_program.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zarvo/internal/script/frontend/frontend.h"
#include "zarvo/internal/script/frontend/parser.h"

namespace zarvo::internal::script::compiler {
namespace {

// Checks the linking interface from two sides: records filled by hand, which fix the expected
// instructions and the first error, and a record built from a real front end link, which fixes
// module order and resolved import names. The parsed programs stay owned by the tests, since
// LinkedProgram holds bare pointers to them. A parse error here marks the test as failed but does
// not stop it.
std::unique_ptr<frontend::Program> ParseOrDie(const std::string& source) {
  frontend::ParseResult r = frontend::ParseModule(source);
  EXPECT_FALSE(r.error.has_value()) << source;
  return std::move(r.program);
}

TEST(LinkedProgramTest, CompilesModulesThenTheRootWithItsImports) {
  auto lib = ParseOrDie("export var limit: int = 3\nexport fun greet() = 1");
  auto root = ParseOrDie("var x: int = hi() + lim");
  LinkedProgram linked;
  linked.modules.push_back({"lib", lib.get()});
  linked.root = root.get();
  // The local names differ from the exported ones, so the root compiles only if the aliases are
  // followed. Each target joins a prefix, the module path and the exported name.
  linked.imports = {{ImportedName::Kind::kCallable, "hi", "__module_lib__greet", ""},
                    {ImportedName::Kind::kVariable, "lim", "__module_global_lib__limit", "int"}};
  Compiler compiler;
  auto chunk = CompileLinkedProgram(compiler, linked);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().Text();
  std::string listing;
  for (const auto& ins : (*chunk)->code) listing += std::string(bytecode::OpcodeName(ins.op)) + " ";
  // The first two instructions store 3 in the module's limit. The root then calls hi, loads lim,
  // adds and stores x. The body of greet is absent because it has a chunk of its own, and one HALT
  // closes both programs.
  EXPECT_EQ(listing, "LOAD_CONST_INT STORE_GLOBAL_POP CALL_DIRECT LOAD_GLOBAL ADD STORE_GLOBAL_POP HALT ");
  // The direct call must reach the very function compiled for the module, so the two pointers are
  // compared.
  EXPECT_EQ((*chunk)->func_chunks.at(0), compiler.GetFunctions().at("__module_lib__greet"));
}

TEST(LinkedProgramTest, StopsAtTheFirstFailingModule) {
  auto bad = ParseOrDie("var a: int = missing");
  auto root = ParseOrDie("var b: int = 1");
  LinkedProgram linked{{{"bad", bad.get()}}, root.get(), {}, {}};
  Compiler compiler;
  auto chunk = CompileLinkedProgram(compiler, linked);
  ASSERT_FALSE(chunk.has_value());
  // The root is valid by itself, so the error can only come from the module.
  EXPECT_EQ(chunk.error().Text(), "undefined variable: missing");
}

// lib/far uses a struct of lib/core, which it reaches through lib/relay:
// compiled before lib/core, it would not know the struct.
class Modules : public frontend::ModuleResolver {
 public:
  base::Result<std::string> ResolveModule(std::string_view path) override {
    static const std::map<std::string, std::string, std::less<>> kSources = {
        {"lib/core",
         "export fun greet(): int { return 1 }\nexport var limit: int = 3\n"
         "export struct Point { x: int }\n"},
        {"lib/relay",
         "export greet from \"lib/core\"\nexport limit from \"lib/core\"\n"
         "export Point from \"lib/core\"\n"},
        {"lib/far", "export * from \"lib/relay\"\nfun px(): int { var p: Point = Point{x: 5}\n return p.x }\n"},
    };
    // The map's transparent comparator lets find take the string_view without building a string.
    auto it = kSources.find(path);
    if (it == kSources.end()) return base::Fail("no module " + std::string(path));
    return it->second;
  }
};

TEST(LinkedProgramTest, BuiltFromWhatTheFrontEndLinked) {
  frontend::Frontend f;
  f.SetModuleResolver(std::make_shared<Modules>());
  // Neither name is declared in lib/far: both pass through its export of lib/relay, which takes
  // them from lib/core.
  const std::string source = "import { greet, limit } from \"lib/far\"\nvar x: int = greet() + limit";
  auto d = f.LinkSource(source);
  auto root = ParseOrDie(source);  // the link keeps its own parse of the root
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  const LinkedProgram linked = LinkedProgramFromDeclarations(*d, *root);
  std::vector<std::string> modules;
  for (const auto& m : linked.modules) modules.push_back(m.path);
  // The root names only lib/far, yet all three modules must be listed, with lib/core first.
  EXPECT_EQ(modules, (std::vector<std::string>{"lib/core", "lib/relay", "lib/far"}));
  std::vector<std::string> imports;
  for (const auto& i : linked.imports) {
    imports.push_back(std::to_string(int(i.kind)) + " " + i.local_name + " " + i.target_name + " " + i.type);
  }
  // The leading number is the enum value, 0 for a callable and 1 for a variable. The targets name
  // lib/core, where the symbols are declared, with its slash turned into an underscore. A callable
  // has no type, hence the trailing space.
  EXPECT_EQ(imports, (std::vector<std::string>{"0 greet __module_lib_core__greet ",
                                               "1 limit __module_global_lib_core__limit int"}));
  Compiler compiler;
  auto chunk = CompileLinkedProgram(compiler, linked);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().Text();
}

}  // namespace
}  // namespace zarvo::internal::script::compiler
