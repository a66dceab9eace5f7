/*
 * Checks how option lists resolve: zero values for an empty list, later options over earlier ones,
 * and parameter maps that merge. Settings that have no builder are reached with hand-written
 * lambdas on RegCfg, which are options like any other. The last test covers the choice of lane
 * from mode and loop together.
 */
#include "wendrel/actor/options.h"

#include <gtest/gtest.h>

namespace wendrel::actor {
namespace {

// A described record that serves only as a chunk type; Streaming needs a type the schema can
// describe.
struct Chunk {
  std::string Line;
};
ZARVO_RECORD(Chunk, "actor_test", ZARVO_FIELD(Line, "Line", ""));

TEST(Resolve, ZeroSettingsWithoutOptions) {
  const RegisterOptions none;
  EXPECT_EQ(ResolveVisibility(none), kVisibilityInternal);
  EXPECT_EQ(ResolveDescription(none), "");
  EXPECT_TRUE(ResolveParamDescs(none).empty());
  EXPECT_EQ(ResolveFinalDesc(none), "");
  EXPECT_EQ(ResolveChunkDesc(none), "");
  EXPECT_EQ(ResolveMode(none), std::nullopt);
  EXPECT_FALSE(ResolveCrossApp(none));
  EXPECT_EQ(ResolveLoop(none), "");
  EXPECT_EQ(ResolveEffect(none), "");
  EXPECT_EQ(ResolveToolName(none), "");
  EXPECT_EQ(ResolveStreamingChunkType(none), nullptr);
}

TEST(Resolve, AppliesOptionsInOrderSkippingEmptyOnes) {
  // The empty option sits between real ones, so the test also shows that the options after it
  // still run. Visibility and description each occur twice, and the second must win: admin gives
  // way to public.
  const RegisterOptions options{
      WithVisibility(kVisibilityAdmin), RegisterOption{}, WithDescription("first"),          WithEffect("mutating"),
      WithToolName("write_file"),       WithLoop("io"),   WithVisibility(kVisibilityPublic), WithDescription("second"),
  };
  EXPECT_EQ(ResolveVisibility(options), kVisibilityPublic);
  EXPECT_EQ(ResolveDescription(options), "second");
  EXPECT_EQ(ResolveEffect(options), "mutating");
  EXPECT_EQ(ResolveToolName(options), "write_file");
  EXPECT_EQ(ResolveLoop(options), "io");
}

TEST(Resolve, ParamsAccumulateAndALaterNameWins) {
  const RegisterOptions options{
      WithParams({{"path", "file to read"}, {"limit", "max bytes"}}),
      WithParams({{"offset", "first byte"}, {"path", "absolute path"}}),
  };
  // "path" occurs in both options and ends with the later text, "limit" survives from the first
  // and "offset" is added by the second, which leaves three entries.
  const std::map<std::string, std::string> want{
      {"limit", "max bytes"}, {"offset", "first byte"}, {"path", "absolute path"}};
  EXPECT_EQ(ResolveParamDescs(options), want);
}

TEST(Resolve, ModeOnlyWhenExplicitlySet) {
  // Sets the flag together with the mode, since ResolveMode reports nothing while the flag is
  // false.
  const RegisterOptions options{[](RegCfg& cfg) {
    cfg.mode_set = true;
    cfg.mode = kStateless;
  }};
  EXPECT_EQ(ResolveMode(options), kStateless);
}

TEST(Resolve, StreamingRecordsTheChunkType) {
  const RegisterOptions typed{Streaming<Chunk>()};
  // Compares pointers, so it relies on TypeOf giving the same object for the same type on every
  // call.
  EXPECT_EQ(ResolveStreamingChunkType(typed), zarvo::schema::TypeOf<Chunk>());
  const RegisterOptions untyped{Streaming<zarvo::schema::Any>()};
  EXPECT_EQ(ResolveStreamingChunkType(untyped), zarvo::schema::TypeOf<zarvo::schema::Any>());
  // A chunk type without the streaming flag is not a streaming registration.
  const RegisterOptions flagless{[](RegCfg& cfg) { cfg.stream_chunk_type = zarvo::schema::TypeOf<Chunk>(); }};
  EXPECT_EQ(ResolveStreamingChunkType(flagless), nullptr);
}

TEST(ResolveLoopOrDefault, DefaultsByModeUnlessALoopIsGiven) {
  struct Case {
    HandlerMode mode;
    RegisterOptions options;
    std::string_view loop;
  };
  // The rows cover both defaults, an unnamed mode that takes the owner lane, an explicit loop that
  // beats the mode, and an empty loop that counts as not given.
  const Case cases[] = {
      {kStateless, {}, "pure"},
      {kStateful, {}, "owner"},
      {HandlerMode(7), {}, "owner"},
      {kStateless, {WithLoop("io")}, "io"},
      {kStateful, {WithLoop("")}, "owner"},
  };
  for (const Case& c : cases) {
    // The mode's text labels a failure; it is empty for the row with mode 7.
    EXPECT_EQ(ResolveLoopOrDefault(c.mode, c.options), c.loop) << String(c.mode);
  }
}

}  // namespace
}  // namespace wendrel::actor
