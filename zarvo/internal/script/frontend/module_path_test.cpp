// Module path checks and the linked names of module members.
#include "zarvo/internal/script/frontend/module_path.h"

#include <gtest/gtest.h>

#include <string>

#include "zarvo/diagnostics/descriptor.h"
#include "zarvo/diagnostics/diagnostic.h"

namespace zarvo::internal::script::frontend {
namespace {

// Fixes which module paths are accepted, the exact message for each kind of refusal, and the shape
// of linked names. One table drives the refusals: each row is compared with the error's own text
// and then with the descriptor that FromError builds from it, which shows that the payload travels
// with the error. The last test calls the naming functions directly, without validating first.
TEST(ModulePathTest, AcceptsRelativeNamesOfTheAllowedCharacters) {
  // "./lib" passes because a single dot followed by a slash breaks no rule.
  for (const char* path : {"lib", "./lib", "ui/form-kit.base", "Vendor/@scope/pkg_1", "a.b/c-d"}) {
    EXPECT_FALSE(ValidateModulePath(path).has_value()) << path;
  }
}

TEST(ModulePathTest, RefusesBrokenPathsWithTheFirstBrokenRule) {
  struct Case {
    std::string path;
    std::string message;
  };
  // Quoting doubles a backslash in the message, but positions count bytes of the raw path: in
  // "lib\\a" the backslash is at 3. Rows that break two rules show which check comes first.
  const Case cases[] = {
      {"", "module path cannot be empty"},
      {"/lib", R"(module path "/lib" must not be absolute)"},
      {"\\lib", R"(module path "\\lib" must not be absolute)"},
      // Absolute wins over traversal, traversal over double slashes.
      {"/../a", R"(module path "/../a" must not be absolute)"},
      {"lib/a..b", R"(module path "lib/a..b" contains invalid '..' traversal)"},
      {"a//..", R"(module path "a//.." contains invalid '..' traversal)"},
      {"a//b", R"(module path "a//b" contains consecutive slashes)"},
      {"lib/", R"(module path "lib/" must not end with a slash)"},
      {"lib\\", R"(module path "lib\\" must not end with a slash)"},
      {"lib\\a", R"(module path "lib\\a" contains invalid character '\\' at position 3)"},
      {"my lib", R"(module path "my lib" contains invalid character ' ' at position 2)"},
      {"ab\xc3\xa9z", "module path \"ab\xc3\xa9z\" contains invalid character '\xc3\xa9' at position 2"},
      {"a'b", R"(module path "a'b" contains invalid character '\'' at position 1)"},
      {"a\tb", R"(module path "a\tb" contains invalid character '\t' at position 1)"},
      {"ab\xff", R"(module path "ab\xff" contains invalid character '�' at position 2)"},
  };
  for (const Case& c : cases) {
    std::optional<base::Error> err = ValidateModulePath(c.path);
    // Stops the test here on a missing error, since the lines below dereference it.
    ASSERT_TRUE(err.has_value()) << c.path;
    EXPECT_EQ(err->Text(), c.message);
    diagnostics::Descriptor d = diagnostics::FromError(&*err);
    EXPECT_EQ(d.code, "invalid_module_path");
    EXPECT_EQ(std::string(d.category), "load");
    EXPECT_EQ(d.path, "frontend/link/import");
    EXPECT_EQ(d.message, c.message);
    EXPECT_TRUE(d.expected.empty() && d.actual.empty() && d.cause == nullptr);
  }
}

TEST(ModulePathTest, SanitisesAndFormsMemberNames) {
  EXPECT_EQ(SanitizeModulePath("ui/form-kit.base"), "ui_form_kit_base");
  // A backslash is replaced even though ValidateModulePath would refuse such a path; '@' stays.
  EXPECT_EQ(SanitizeModulePath("a\\b@c"), "a_b@c");
  // Different paths can share a sanitised form; the linker refuses the clash.
  EXPECT_EQ(SanitizeModulePath("a-b"), SanitizeModulePath("a.b"));
  // Path parts are joined by one underscore, while two separate the path from the member's name.
  EXPECT_EQ(ModuleCallableName("ui/form-kit", "render"), "__module_ui_form_kit__render");
  EXPECT_EQ(ModuleGlobalName("lib/state", "count"), "__module_global_lib_state__count");
}

}  // namespace
}  // namespace zarvo::internal::script::frontend
