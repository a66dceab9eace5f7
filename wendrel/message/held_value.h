// Answer values handed over inside the process without encoding.
//
// A reply frame between two actors of one process may carry its value
// itself (Frame::Held) instead of the bytes that value encodes to. Its kind,
// correlation id, sequence number, schema id, payload mode and encoding are
// those the encoded frame has; only Body stays empty until somebody needs
// the bytes: a frame that leaves the process, or a reader of the body
// (MaterializeBody), has the value encoded then, exactly as the sender
// would have encoded it.
//
// A held value is never changed once attached, so a frame copied to several
// threads shares it safely. The one holder of a frame that was never copied
// takes the value out without a copy (TakeHeldValue); every other taker gets
// a copy.
#pragma once

#include <atomic>
#include <memory>

#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::message {

class HeldValue {
 public:
  virtual ~HeldValue();
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;

  const zarvo::schema::Any& Value() const { return value_; }

  // Sets `frame`'s Body, PayloadMode and Encoding to the encoded value. A
  // failure's text is the error frame body the sender would have answered.
  virtual zarvo::base::Status EncodeInto(Frame& frame) const = 0;

 protected:
  explicit HeldValue(zarvo::schema::Any value) : value_(std::move(value)) {}

 private:
  friend class HeldRef;
  friend zarvo::schema::Any TakeHeldValue(Frame& frame);
  zarvo::schema::Any value_;
  // The HeldRef handles on this value; the last one may move it out.
  std::atomic<int> holders_{0};
};

// The value `frame` holds (nil without one); the frame holds none after.
zarvo::schema::Any TakeHeldValue(Frame& frame);

// Gives a frame that holds a value its bytes form and lets the value go; a
// frame without one is left as it is. A value that does not encode turns the
// frame into the error frame the sender would have sent.
void MaterializeBody(Frame& frame);

}  // namespace wendrel::message
