// Tests of loading a library and the framed invoke's one-time retry, on a
// real shared library built beside the test.
#include "pkg/pluginloader/library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace quillnest::pluginloader {
namespace {

using CallsFn = int();
using CapacityFn = std::uintptr_t(int);
using ResetFn = void();

// Pointers into the plug-in's own code, valid only while the library stays mapped.
struct Probe {
  CallsFn* calls = nullptr;
  CapacityFn* capacity = nullptr;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
// void.
Library OpenTestPlugin(Probe& probe) {
  zarvo::base::Result<Library> lib = Library::Open(QN_TEST_INPROC_PLUGIN);
  EXPECT_TRUE(lib) << lib.error().Text();
  ResetFn* reset = nullptr;
  EXPECT_TRUE(lib->Symbol("TestReset", reset));
  EXPECT_TRUE(lib->Symbol("TestCalls", probe.calls));
  EXPECT_TRUE(lib->Symbol("TestCapacity", probe.capacity));
  // Opening the same path again in one process yields the library already mapped, with its
  // counters as the previous test left them.
  reset();
  return *lib;
}

struct InvokeCase {
  std::string name;
  std::string script;
  std::int64_t capacity;
  std::string error;  // empty: success
  // Counts how often the host entered InvokeScripted, the retry included.
  int calls;
  std::uintptr_t second_capacity;  // of the retry; 0: none
  // CTest names each case after what gtest prints for it: the name, not
  // the struct's bytes, which hold addresses that change with every run.
  friend void PrintTo(const InvokeCase& c, std::ostream* os) { *os << c.name; }
};

class InvokeRetry : public ::testing::TestWithParam<InvokeCase> {};

// The script travels as the request text, so the plug-in picks its answer from the bytes it
// receives.
TEST_P(InvokeRetry, CallsAgainOnlyWithTheSizeAskedFor) {
  const InvokeCase& c = GetParam();
  Probe probe;
  Library lib = OpenTestPlugin(probe);
  zarvo::base::Result<std::string> out = lib.Invoke("InvokeScripted", c.script, c.capacity);
  if (c.error.empty()) {
    EXPECT_TRUE(out) << out.error().Text();
  } else {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.error);
  }
  EXPECT_EQ(probe.calls(), c.calls);
  // The index counts from 0, so 1 is the retry; the plug-in answers 0 when it recorded no second
  // call.
  EXPECT_EQ(probe.capacity(1), c.second_capacity);
}

// NeedsOneMore: the first call has 100 bytes and asks for 101, and the retry with 101 succeeds.
// TooSmallTwice: 16 asks for 17, 17 asks for 18, and the host gives up with status 2. The two max
// cases sit on either side of the limit, which is itself allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokeRetry,
    ::testing::Values(InvokeCase{"NeedsOneMore", "need=cap+1", 100, "", 2, 101},
                      InvokeCase{"NeedsTheCapacity", "need=cap", 100,
                                 "plugin InvokeScripted: reported buffer too small but needed 100 <= capacity 100", 1,
                                 0},
                      InvokeCase{"NeedsTheMax", "need=67108864", 16, "", 2, 67108864},
                      InvokeCase{"NeedsMoreThanTheMax", "need=67108865", 16,
                                 "plugin InvokeScripted: requested 67108865 bytes, exceeds max 67108864", 1, 0},
                      InvokeCase{"TooSmallTwice", "always2", 16, "plugin InvokeScripted returned status 2", 2, 17},
                      InvokeCase{"FailureStatus", "status=7", 16, "plugin InvokeScripted returned status 7", 1, 0},
                      InvokeCase{"LengthOverCapacity", "over", 16,
                                 "plugin InvokeScripted returned response length 17 over capacity 16", 1, 0},
                      InvokeCase{"EmptyBuffer", "status=0", 0, "", 1, 0}),
    [](const ::testing::TestParamInfo<InvokeCase>& info) { return info.param.name; });

TEST(Library, InvokeReturnsWhatThePluginWrote) {
  Probe probe;
  Library lib = OpenTestPlugin(probe);
  zarvo::base::Result<std::string> out = lib.Invoke("PluginInvoke", "hello", 64);
  ASSERT_TRUE(out) << out.error().Text();
  // The result is cut to the 5 bytes reported, not the 64 offered.
  EXPECT_EQ(*out, "hello");
}

TEST(Library, RefusesANegativeCapacityAndAMissingExport) {
  Probe probe;
  Library lib = OpenTestPlugin(probe);
  // The capacity is checked before the export is looked up, so this call never reaches the
  // plug-in.
  zarvo::base::Result<std::string> neg = lib.Invoke("PluginInvoke", "x", -1);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "plugin response capacity cannot be negative");
  zarvo::base::Result<std::string> missing = lib.Invoke("NoSuchExport", "x", 16);
  ASSERT_FALSE(missing);
  // Only the start is compared, since the rest is the system loader's own wording.
  EXPECT_EQ(missing.error().Text().rfind("lookup symbol NoSuchExport: ", 0), 0u) << missing.error().Text();
}

TEST(Library, OpenNamesThePathAsGivenAndAClosedLibraryRefusesLookups) {
  zarvo::base::Result<Library> bad = Library::Open("no/such/plugin.so");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("open plugin no/such/plugin.so: ", 0), 0u) << bad.error().Text();

  // A default-constructed Library has a null handle, the same state Release leaves behind.
  Library closed;
  zarvo::base::Result<void*> addr = closed.Lookup("PluginInvoke");
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Text(), "plugin library is closed");
}

TEST(Library, ReleaseUnmapsTheLibrary) {
  // Needs a library that no other test here holds open: dlopen counts its opens, and one left over
  // would keep the file mapped after Release.
  zarvo::base::Result<Library> lib = Library::Open(QN_TEST_INPROC_MINIMAL);
  ASSERT_TRUE(lib) << lib.error().Text();
  const std::string path = lib->Path();
  EXPECT_EQ(path.front(), '/');
  lib->Release();
  EXPECT_TRUE(lib->Closed());
  // RTLD_NOLOAD loads nothing and returns a handle only if the library is still mapped, so null
  // shows that it is gone.
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace quillnest::pluginloader
