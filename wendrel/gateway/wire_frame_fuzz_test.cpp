// Seeded, bounded mutation fuzzing of the frame decoder, the payload
// decompressor and the JSON text frame reader, with the same mutator as the value codecs' fuzz run. Every
// input must end in a frame or a fixed frame error, and a decoded frame must
// encode back to bytes that decode to the same frame; a crash, a hang or a
// sanitizer report fails the test. A failure prints the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "wendrel/gateway/compression.h"
#include "wendrel/gateway/text_frame.h"
#include "wendrel/gateway/wire_frame.h"
#include "zarvo/transport/testing/mutator.h"

namespace wendrel::gateway {
namespace {

using zarvo::transport::fuzz::Mutator;

std::vector<std::string> FrameSeeds() {
  std::vector<std::string> seeds;
  seeds.emplace_back();
  MarshalWireFrameTo(seeds.back(), WireFrame{});

  WireFrame call;
  call.type = FrameType::kSubscribe;
  call.cor_id = 77;
  call.seq = 3;
  call.trans_id = 9;
  call.call_id = "workspace.list";
  call.sub_id = "s1";
  call.target = std::string(32, 'a');
  call.from = std::string(32, 'b');
  call.payload = R"({"limit":10})";
  call.headers = {{"trace", "abc"}, {"lang", "en"}};
  seeds.emplace_back();
  MarshalWireFrameTo(seeds.back(), call);

  WireFrame reply;
  reply.type = FrameType::kChunk;
  reply.flags = Flags::Of(PayloadEncoding::kBinary, PayloadCompression::kGzip);
  reply.payload = Compress("TBC" + std::string(600, 'r')).value().bytes;
  reply.error_msg = "partial";
  seeds.emplace_back();
  MarshalWireFrameTo(seeds.back(), reply);
  return seeds;
}

// Small enough that a hostile stream cannot make a run slow.
constexpr std::size_t kFuzzLimit = std::size_t{1} << 16;
constexpr int kFrameInputs = 100000;
constexpr int kGzipInputs = 30000;
constexpr int kTextInputs = 30000;

TEST(WireFrameFuzzTest, DecodeEndsInAFrameOrAFrameError) {
  Mutator mutator(0xF4A3E5EED, FrameSeeds(), false);
  for (int n = 0; n < kFrameInputs; ++n) {
    const std::string input = mutator.Next();
    zarvo::base::Result<WireFrame> got = zarvo::base::Fail(kErrTruncatedFrame);
    ASSERT_NO_THROW(got = UnmarshalWireFrame(input)) << fmt::format("{:?}", input);
    if (!got) {
      EXPECT_TRUE(got.error().Is(kErrTruncatedFrame) || got.error().Is(kErrMalformedFrame))
          << got.error().Text() << " on " << fmt::format("{:?}", input);
      continue;
    }
    std::string again;
    MarshalWireFrameTo(again, *got);
    auto twice = UnmarshalWireFrame(again);
    ASSERT_TRUE(twice) << fmt::format("{:?}", input);
    EXPECT_EQ(*twice, *got) << fmt::format("{:?}", input);
    ASSERT_NO_THROW({
      auto payload = Decompress(got->payload, got->flags.Compression(), kFuzzLimit);
      if (payload) {
        EXPECT_LE(payload->size(), std::max(kFuzzLimit, got->payload.size()));
      }
    }) << fmt::format("{:?}", input);
  }
}

TEST(WireFrameFuzzTest, DecompressEndsInBytesOrAnError) {
  std::vector<std::string> seeds;
  for (const std::string& text :
       {std::string(5000, 'x'), std::string(300, 'y') + std::string(300, 'z'), std::string(1 << 15, '\0')}) {
    seeds.push_back(Compress(text).value().bytes);
  }
  seeds.push_back(seeds[0] + seeds[1]);
  Mutator mutator(0x6215EED, seeds, false);
  for (int n = 0; n < kGzipInputs; ++n) {
    const std::string input = mutator.Next();
    ASSERT_NO_THROW({
      auto got = Decompress(input, 1, kFuzzLimit);
      if (got) {
        EXPECT_LE(got->size(), kFuzzLimit);
      } else {
        EXPECT_FALSE(got.error().Text().empty());
      }
    }) << fmt::format("{:?}", input);
  }
}

TEST(WireFrameFuzzTest, TextFrameEndsInAFrameOrAnError) {
  const std::vector<std::string> seeds = {
      R"({"type":"ping"})",
      R"({"type":"subscribe","reqId":-1,"callID":"a.b","subId":"s","sinceSeqNo":41,"payload":{"x":[1,2.5,"t",null]}})",
      R"({"TYPE":"invoke","target":"0123456789abcdef0123456789abcdef","timeoutMs":100,"payload":"text"})"};
  Mutator mutator(0x7E47F5EED, seeds, true);
  for (int n = 0; n < kTextInputs; ++n) {
    const std::string input = mutator.Next();
    ASSERT_NO_THROW({
      auto got = ParseWsFrame(input);
      if (got) {
        auto wire = WsFrameToWireFrame(*got);
        EXPECT_TRUE(wire) << wire.error().Text();
      } else {
        EXPECT_FALSE(got.error().Text().empty());
      }
    }) << fmt::format("{:?}", input);
  }
}

}  // namespace
}  // namespace wendrel::gateway
