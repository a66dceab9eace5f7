#include "wendrel/message/held_value.h"

#include <atomic>
#include <utility>

namespace wendrel::message {

HeldValue::~HeldValue() = default;

zarvo::schema::Any TakeHeldValue(Frame& frame) {
  std::shared_ptr<HeldValue> held = std::move(frame.Held);
  if (!held) return {};
  if (held.use_count() == 1) {
    // No other frame shares the value, and none can come to: every copy
    // that was ever made has let go (the fence pairs with the release of
    // its count), so the value is ours to move.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(held->value_);
  }
  return held->value_;
}

void MaterializeBody(Frame& frame) {
  if (!frame.Held) return;
  const std::shared_ptr<HeldValue> held = std::move(frame.Held);
  if (zarvo::base::Status st = held->EncodeInto(frame); !st) {
    frame.Kind = FrameKind::kError;
    frame.Seq = 0;
    frame.SchemaID = 0;
    frame.PayloadMode = PayloadMode::kValue;
    frame.Encoding = Encoding::kNone;
    frame.Body = st.error().Text();
  }
}

}  // namespace wendrel::message
