#include "wendrel/message/held_value.h"

#include <utility>

namespace wendrel::message {

HeldValue::~HeldValue() = default;

void HeldRef::Adopt(std::shared_ptr<HeldValue> value) {
  if (value) value->holders_.fetch_add(1, std::memory_order_relaxed);
  p_ = std::move(value);
}

void HeldRef::Release() {
  // Release: what this holder read of the value happens before the last
  // holder takes it.
  if (p_) p_->holders_.fetch_sub(1, std::memory_order_release);
  p_.reset();
}

HeldRef::HeldRef(const HeldRef& o) { Adopt(o.p_); }

HeldRef& HeldRef::operator=(const HeldRef& o) {
  if (this != &o) {
    std::shared_ptr<HeldValue> keep = o.p_;
    Release();
    Adopt(std::move(keep));
  }
  return *this;
}

bool HeldRef::Sole() const { return p_ && p_->holders_.load(std::memory_order_acquire) == 1; }

zarvo::schema::Any TakeHeldValue(Frame& frame) {
  HeldRef held = std::move(frame.Held);
  if (!held) return {};
  // No other handle is left, and none can come: the value is ours to move.
  if (held.Sole()) return std::move(held->value_);
  return held->value_;
}

void MaterializeBody(Frame& frame) {
  if (!frame.Held) return;
  const HeldRef held = std::move(frame.Held);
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
