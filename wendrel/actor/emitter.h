// The chunk emitter of a streaming handler: a handler that takes an
// EmitterPtr parameter streams its answer chunk by chunk through it.
#pragma once

#include <memory>

#include "wendrel/concurrency/signal.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// Shared and safe from any thread; it may be kept by tasks the handler
// starts. Once the consumer has gone (the call was cancelled or closed) Done
// is set and Send fails, so producers stop.
class Emitter {
 public:
  virtual ~Emitter() = default;

  // Set when the call is cancelled or the stream has ended.
  virtual concurrency::Signal Done() = 0;
  // Delivers one chunk.
  virtual zarvo::base::Status Send(const zarvo::schema::Any& value) = 0;
};

using EmitterPtr = std::shared_ptr<Emitter>;

}  // namespace wendrel::actor
