// The chunk emitter of a streaming handler: a handler that takes an
// EmitterPtr parameter streams its answer chunk by chunk through it.
#pragma once

#include <functional>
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

  // Ends a detached stream with its outcome. Safe from any thread; only
  // the first call counts.
  using EndFunc = std::function<void(zarvo::base::Status)>;
  // Keeps the stream open after the handler returns: it then ends when the
  // returned function is called, with the outcome given there (a failure the
  // handler itself returns ends it at once). For a producer that waits by
  // callback (a subscription, a watch), so that an open stream holds no
  // thread. Null where the stream cannot outlive its handler; the handler
  // then produces on its own task as usual.
  virtual EndFunc Detach() { return nullptr; }
};

using EmitterPtr = std::shared_ptr<Emitter>;

}  // namespace wendrel::actor
