#include "wendrel/message/held_value.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace wendrel::message {
namespace {

namespace zs = zarvo::schema;

constexpr id::CorID kHeldCor = 7;

// A value of text that encodes as itself, or fails to.
class TextValue final : public HeldValue {
 public:
  TextValue(std::string text, bool fails) : HeldValue(zs::Any(std::move(text))), fails_(fails) {}
  zarvo::base::Status EncodeInto(Frame& frame) const override {
    if (fails_) return zarvo::base::Fail(zarvo::base::Error("wendrel.handler.codec_encode: cannot"));
    frame.Body = *Value().Get<std::string>();
    frame.PayloadMode = PayloadMode::kValue;
    frame.Encoding = Encoding::kNone;
    return {};
  }

 private:
  const bool fails_;
};

Frame HeldReply(bool fails) {
  Frame f;
  f.Kind = FrameKind::kReply;
  f.CorID = kHeldCor;
  f.Seq = 3;
  f.SchemaID = 99;
  f.PayloadMode = PayloadMode::kRaw;
  f.Encoding = Encoding::kJSON;
  f.Held = std::make_shared<TextValue>("hi", fails);
  return f;
}

TEST(HeldValueTest, MaterializingGivesTheBytesAndLetsTheValueGo) {
  Frame f = HeldReply(false);
  MaterializeBody(f);
  EXPECT_EQ(f.Held, nullptr);
  EXPECT_EQ(f.Body, "hi");
  EXPECT_EQ(f.Kind, FrameKind::kReply);
  EXPECT_EQ(f.Seq, 3u);
  EXPECT_EQ(f.PayloadMode, PayloadMode::kValue);
  // A frame without a value is left as it is.
  Frame plain = f;
  MaterializeBody(plain);
  EXPECT_EQ(plain, f);
}

TEST(HeldValueTest, ATakenValueLeavesEveryCopyWhole) {
  Frame f = HeldReply(false);
  Frame copy = f;
  EXPECT_EQ(*TakeHeldValue(copy).Get<std::string>(), "hi");
  EXPECT_EQ(copy.Held, nullptr);
  EXPECT_TRUE(TakeHeldValue(copy).IsNil());
  EXPECT_EQ(*TakeHeldValue(f).Get<std::string>(), "hi");
}

// A value that fails to encode when its bytes are asked for after all turns
// its frame into the error the sender would have answered.
TEST(HeldValueTest, AFailedEncodeBecomesTheSendersError) {
  Frame f = HeldReply(true);
  MaterializeBody(f);
  Frame want;
  want.Kind = FrameKind::kError;
  want.CorID = kHeldCor;
  want.Body = "wendrel.handler.codec_encode: cannot";
  EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace wendrel::message
