/*
 * Checks which text Convert produces for values with a renderer, with a failing one and with none,
 * and that lookups go by exact type. The registry is shared by the whole process and refuses a
 * second entry for a type, so the two local record types are registered only once.
 */
#include "pkg/converter/converter.h"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/converter/renderers.h"
#include "pkg/domain/gen/filesystem.h"

namespace quillnest::converter {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

struct Failing {
  std::string Name;
};
// The JSON name differs in case from the member, so the expected text {"name":"x"} can only come
// from the JSON fallback.
ZARVO_RECORD(Failing, "test", ZARVO_FIELD(Name, "Name", R"(json:"name")"));

struct Fine {
  int N = 0;
};
ZARVO_RECORD(Fine, "test", ZARVO_FIELD(N, "N", ""));

TEST(ConverterRegistryTest, ConvertFallsBackToJSON) {
  RegisterRenderers();
  // A static initialiser runs once per process. If the test body ran again and registered
  // directly, the second Register would abort the program.
  static const bool registered = [] {
    Register<Failing>([](const zs::Any&) -> zb::Result<std::string> { return zb::Fail(std::string("no")); });
    Register<Fine>(
        [](const zs::Any& v) -> zb::Result<std::string> { return "fine " + std::to_string(v.Get<Fine>()->N); });
    return true;
  }();
  ASSERT_TRUE(registered);

  domain::FileSystemEditHunk hunk;
  hunk.OldStart = 1;
  hunk.Lines = {"-a"};
  struct Case {
    std::string name;
    zs::Any value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nil", zs::Any(), "null"},
      {"no converter", zs::Any(hunk), R"({"Old_start":1,"Old_lines":0,"New_start":0,"New_lines":0,"Lines":["-a"]})"},
      {"converter", zs::Any(Fine{7}), "fine 7"},
      {"failing converter", zs::Any(Failing{"x"}), R"({"name":"x"})"},
      {"reference has none", zs::Any(std::optional<Fine>(Fine{2})), R"({"N":2})"},
      {"unencodable", zs::Any(std::nan("")), "{error: json: unsupported value: NaN}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.value), c.want) << c.name;
}

TEST(ConverterRegistryTest, LookupByExactType) {
  RegisterRenderers();
  EXPECT_TRUE(Lookup(zs::TypeOf<domain::FileSystemGlobResp>()));
  EXPECT_FALSE(Lookup(zs::TypeOf<std::optional<domain::FileSystemGlobResp>>()));
  // The hunk is a plain record without a renderer, which is why the JSON case above uses it.
  EXPECT_FALSE(Lookup(zs::TypeOf<domain::FileSystemEditHunk>()));
  EXPECT_TRUE(LookupValue(zs::Any(domain::FileSystemRmResp{})));
  EXPECT_FALSE(LookupValue(zs::Any()));
  EXPECT_FALSE(LookupValue(zs::Any(std::string("text"))));
}

TEST(ConverterRegistryDeathTest, SecondRegistrationStopsTheProgram) {
  RegisterRenderers();
  // The statement runs in a child process, so the abort ends that process and not the test run.
  EXPECT_DEATH(Register<domain::FileSystemGlobResp>([](const zs::Any&) -> zb::Result<std::string> { return ""; }),
               "converter: type gen.FileSystemGlobResp already registered");
}

}  // namespace
}  // namespace quillnest::converter
