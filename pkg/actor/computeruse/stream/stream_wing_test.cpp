// The stream call through the computer-use actor over a scripted backend:
// the keyframe, the changed tile sent once, a minimised window's hidden
// chunks and the target's errors.
#include "pkg/actor/computeruse/testing/computeruse_fixture.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "wendrel/message/frame.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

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

TEST_F(ComputerUseTest, StreamSendsAKeyframeThenOnlyTheChangedTile) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wa::CallPtr call = booted_->app->InvokeAsCaller(
      nullptr, service_, kCallStream,
      zs::Any(domain::ComputerUseStreamReq{
          .Target = domain::ComputerUseWindowTarget{.Region = domain::ComputerUseRegion{0, 0, 256, 128}},
          .MaxFPS = 60}),
      admin);
  // The target's region without a mode is a display stream. The screen
  // changes once two chunks have arrived; frames already captured before
  // then still show the old screen, so heartbeats may come first, and the
  // first chunk that is no heartbeat is the one changed tile.
  std::vector<domain::ComputerUseStreamChunk> chunks;
  while (chunks.size() < 30) {
    Result<zs::Any> next = call->Next(wendrel::concurrency::Background());
    if (!next) break;
    chunks.push_back(As<domain::ComputerUseStreamChunk>(*next));
    if (chunks.size() == 2) script_->marked = true;
    if (chunks.size() > 2 && chunks.back().Kind != "heartbeat") break;
  }
  call->Cancel();
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Kind, "keyframe");
  EXPECT_EQ(chunks[0].FrameWidth, 1920);
  ASSERT_EQ(chunks[0].Tiles.size(), 1u);
  EXPECT_EQ(chunks[0].Tiles[0].Width, 1920);
  for (std::size_t k = 1; k + 1 < chunks.size(); ++k) EXPECT_EQ(chunks[k].Kind, "heartbeat") << k;
  for (std::size_t k = 0; k < chunks.size(); ++k) EXPECT_EQ(chunks[k].FrameIndex, std::int64_t(k + 1)) << k;
  const domain::ComputerUseStreamChunk& changed = chunks.back();
  EXPECT_EQ(changed.Kind, "delta");
  ASSERT_EQ(changed.Tiles.size(), 1u);
  EXPECT_EQ(changed.Tiles[0].X, 64);
  EXPECT_EQ(changed.Tiles[0].Y, 0);
  EXPECT_EQ(changed.Tiles[0].Width, 64);
  EXPECT_TRUE(changed.Tiles[0].ImageBytes.str().starts_with("\xff\xd8"));
  // The consumer has gone: the handler ends without error, so the actor's
  // stop at teardown does not wait on it.
}

// A change is sent once: the frame it came in becomes the one the next
// ticks are compared with, so an unchanged screen after it gives
// heartbeats, not the same tile again.
TEST_F(ComputerUseTest, StreamSendsAChangeOnceThenHeartbeats) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  wa::CallPtr call = booted_->app->InvokeAsCaller(nullptr, service_, kCallStream,
                                                  zs::Any(domain::ComputerUseStreamReq{.MaxFPS = 60}), admin);
  std::vector<std::string> kinds;
  std::size_t changed_at = 0;
  while (kinds.size() < 40) {
    Result<zs::Any> next = call->Next(wendrel::concurrency::Background());
    if (!next) break;
    kinds.push_back(As<domain::ComputerUseStreamChunk>(*next).Kind);
    if (kinds.size() == 2) script_->marked = true;
    if (changed_at == 0 && kinds.size() > 2 && kinds.back() == "delta") changed_at = kinds.size();
    if (changed_at != 0 && kinds.size() == changed_at + 4) break;
  }
  call->Cancel();
  ASSERT_NE(changed_at, 0u) << "no delta came";
  ASSERT_EQ(kinds.size(), changed_at + 4);
  for (std::size_t k = changed_at; k < kinds.size(); ++k) EXPECT_EQ(kinds[k], "heartbeat") << k;
}

TEST_F(ComputerUseTest, AMinimisedWindowStreamsHiddenChunksThenAKeyframe) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  script_->minimised = true;
  wa::CallPtr call = booted_->app->InvokeAsCaller(
      nullptr, service_, kCallStream,
      zs::Any(domain::ComputerUseStreamReq{
          .Target = domain::ComputerUseWindowTarget{.Mode = "window", .WindowTitle = "notes"}, .MaxFPS = 60}),
      admin);
  // The window is restored once two chunks have arrived; ticks already
  // taken before then still find it hidden, so the first chunk that is not
  // "window_hidden" is the keyframe.
  std::vector<domain::ComputerUseStreamChunk> chunks;
  while (chunks.size() < 30) {
    Result<zs::Any> next = call->Next(wendrel::concurrency::Background());
    if (!next) break;
    chunks.push_back(As<domain::ComputerUseStreamChunk>(*next));
    if (chunks.size() == 2) script_->minimised = false;
    if (chunks.size() > 2 && chunks.back().Kind != "window_hidden") break;
  }
  call->Cancel();
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Message, "target window is not visible");
  for (std::size_t k = 0; k + 1 < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].Kind, "window_hidden") << k;
    EXPECT_EQ(chunks[k].FrameIndex, std::int64_t(k + 1)) << k;
  }
  EXPECT_EQ(chunks.back().Kind, "keyframe");
  EXPECT_EQ(chunks.back().WindowOriginX, 300);
  EXPECT_EQ(chunks.back().FrameWidth, 400);
}

TEST_F(ComputerUseTest, StreamTargetErrors) {
  Boot();
  const std::vector<wendrel::message::Headers> admin{{{std::string(wendrel::message::kHeaderCallerRole), "admin"}}};
  const struct {
    domain::ComputerUseWindowTarget target;
    std::string want;
  } cases[] = {
      {{.Mode = "region"}, "computeruse.stream: resolve target: region is required for mode=region"},
      {{.Mode = "display", .WindowTitle = "absent"}, "computeruse.stream: window not found: absent"},
      {{.Mode = "screen"}, "computeruse.stream: unknown stream target mode: screen"},
      {{.Mode = "window"}, "computeruse.stream: windowID or windowTitle is required for mode=window"},
      {{.Mode = "window_region", .WindowID = 12}, "computeruse.stream: region is required for mode=window_region"},
  };
  for (const auto& c : cases) {
    wa::CallPtr call = booted_->app->InvokeAsCaller(nullptr, service_, kCallStream,
                                                    zs::Any(domain::ComputerUseStreamReq{.Target = c.target}), admin);
    Result<zs::Any> first = call->Next(wendrel::concurrency::Background());
    ASSERT_FALSE(first) << c.want;
    EXPECT_EQ(wt::WithoutHandlerErrorPrefix(first.error().Text()), c.want);
  }
}

}  // namespace
}  // namespace quillnest::computeruse
