// The computer-use actor in a real container over a scripted backend: the
// capability report, the one shared backend, the guard around a throwing
// handler and the stop. Each wing's calls are tested beside the wing.
#include "pkg/actor/computeruse/testing/computeruse_fixture.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/persist/document/testing/unreadable.h"

namespace quillnest::computeruse {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace cap = internal::capture;
using testing::As;
using testing::ComputerUseTest;
using zb::Result;

std::vector<std::string> Keys(const domain::ComputerUseCapabilitiesResp& r) {
  std::vector<std::string> keys;
  for (const auto& i : r.Items) keys.push_back(i.Key);
  return keys;
}

constexpr const char* kGatedKeys[] = {
    "callable.computeruse.clipboard_get", "callable.computeruse.clipboard_get_rich",
    "callable.computeruse.clipboard_set", "callable.computeruse.clipboard_set_rich",
    "callable.computeruse.interact",      "callable.computeruse.stream",
};

TEST_F(ComputerUseTest, CapabilitiesWithoutABackendSayWhyAndStillListTheGates) {
  Boot([]() -> Result<std::unique_ptr<cap::Capturer>> { return zb::Fail("cannot open display"); });
  auto [resp, err] = Call<domain::ComputerUseCapabilitiesResp>(kCallCapabilities, domain::ComputerUseCapabilitiesReq{});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Platform, "linux");
  EXPECT_EQ(resp.Backend, "unavailable");
  ASSERT_EQ(resp.Items.size(), 9u);
  EXPECT_EQ(resp.Items[0].Key, "backend.init");
  EXPECT_FALSE(resp.Items[0].Supported);
  EXPECT_EQ(resp.Items[0].Detail, "capture backend unavailable: computeruse: init capturer: cannot open display");
  EXPECT_EQ(resp.Items[1].Key, "ocr.paddle");
  EXPECT_EQ(resp.Items[2].Key, "ocr.tesseract");
  EXPECT_EQ(resp.Items[2].Detail, "external tesseract CLI on PATH");
  for (std::size_t i = 0; i < 6; ++i) {
    const domain::ComputerUseCapability& item = resp.Items[3 + i];
    EXPECT_EQ(item.Key, kGatedKeys[i]);
    EXPECT_TRUE(item.Supported);
    EXPECT_TRUE(item.Scope.starts_with("computeruse.")) << item.Key;
    EXPECT_FALSE(item.Detail.empty());
  }
  EXPECT_EQ(resp.Items[3].Scope, "computeruse.clipboard_read");
  EXPECT_EQ(resp.Items[7].Scope, "computeruse.input_control");
  EXPECT_EQ(resp.Items[8].Scope, "computeruse.continuous_capture");
  // Every call that needs the backend says why it has none.
  EXPECT_EQ(Shot({}).second, "computeruse: init capturer: cannot open display");
}

TEST_F(ComputerUseTest, CapabilitiesCarryTheBackendsItemsFirst) {
  Boot();
  auto [resp, err] = Call<domain::ComputerUseCapabilitiesResp>(kCallCapabilities, domain::ComputerUseCapabilitiesReq{});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Backend, "fake");
  const std::vector<std::string> keys = Keys(resp);
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys[0], "capture.screen");
  EXPECT_TRUE(resp.Items[0].Scope.empty());
  EXPECT_EQ(keys.back(), "callable.computeruse.stream");
}

TEST_F(ComputerUseTest, AThrowingHandlerFailsOnlyItsCall) {
  Boot();
  script_->throw_on_capture = true;
  EXPECT_EQ(Shot({}).second, "computeruse: screenshot panic recovered: boom");
  EXPECT_EQ(Shot({}).second, "");
}

TEST_F(ComputerUseTest, ConcurrentFirstCallsMakeOneBackend) {
  Boot();
  std::string e1, e2;
  std::thread a([&] {
    e1 = Call<domain::ComputerUseDisplaysResp>(kCallListDisplays, domain::ComputerUseListDisplaysReq{}).second;
  });
  std::thread b([&] {
    e2 = Call<domain::ComputerUseCursorPosResp>(kCallCursorPosition, domain::ComputerUseCursorPositionReq{}).second;
  });
  a.join();
  b.join();
  EXPECT_EQ(e1 + e2, "");
  EXPECT_EQ(script_->made.load(), 1);
}

// Settings that cannot be read keep the service up failed: its calls (the
// setup, which records its outcome, included) answer the cause naming the
// file, and neither the setup nor the stop writes over it.
TEST_F(ComputerUseTest, AnUnreadableDocumentFailsTheServiceAndIsNeverWrittenOver) {
  const std::string file = dir_ / ("computeruse/" + std::string(testing::kActorID) + ".json");
  persist::document::testing::ForEachUnreadable(kServiceName, file, [&](const std::string& cause) {
    Boot();
    persist::document::testing::ExpectCause(
        Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = dir_ / "models"})
            .second,
        cause, "setup");
    persist::document::testing::ExpectCause(Shot({}).second, cause, "screenshot");
    booted_.reset();
  });
  EXPECT_EQ(script_->made.load(), 0);
}

TEST_F(ComputerUseTest, StoppingWithoutABackendOnlySavesTheSettings) {
  Boot();
  booted_.reset();
  EXPECT_EQ(script_->made.load(), 0);
  std::size_t docs = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) docs += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(docs, 1u);
}

}  // namespace
}  // namespace quillnest::computeruse
