// Answering a unary call after its handler has returned, so that a call
// waiting on something that completes by callback (a provider's stream, a
// watch) holds no thread meanwhile: the unary counterpart of
// Emitter::Detach.
//
//   ctx->Register("svc.ask", [](PureContextPtr ctx, AskReq req) -> Result<AskResp> {
//     auto answer = AnswerLaterAs<AskResp>();
//     if (!answer) return Ask(req);              // not answerable later: answer here
//     StartAsk(req, std::move(answer));          // calls answer(...) once, from any thread
//     return AskResp{};                          // ignored: the answer comes later
//   });
//
// The call stays open after the handler returns and is answered (reply and
// end, or error and end) when the function is first called; later calls do
// nothing. A failure the handler returns, or a fault it throws, answers the
// call at once and the function then does nothing. The caller's cancel and
// the actor's stop end a call still waiting with "context canceled", and a
// function dropped without being called ends it with kErrAnswerDropped, so
// an answer that never comes cannot hold the actor's stop.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// What a call whose answer function was dropped uncalled is answered with.
extern const zarvo::base::Error& kErrAnswerDropped;  // "wendrel.handler.answer_dropped: answer function dropped"

// Answers the call once; safe from any thread. The value is of the
// handler's result type (nil for a handler without a value result).
using AnswerFunc = std::function<void(zarvo::base::Result<zarvo::schema::Any>)>;

// Called by a unary handler on its own thread while it runs. Null where the
// call cannot be answered later: outside a unary handler, on another
// thread. Calling it more than once in a handler gives functions that share
// the one answer.
AnswerFunc AnswerLater();

// AnswerLater for a handler whose result is T (Result<T> or T).
template <class T>
std::function<void(zarvo::base::Result<T>)> AnswerLaterAs() {
  AnswerFunc answer = AnswerLater();
  if (!answer) return nullptr;
  return [answer = std::move(answer)](zarvo::base::Result<T> r) {
    if (!r) {
      answer(std::unexpected(std::move(r).error()));
    } else {
      answer(zarvo::schema::Any(std::move(*r)));
    }
  };
}

namespace detail {

// The call the current thread's unary handler serves, as the runtime puts
// it in place around the handler.
class AnswerSlot {
 public:
  virtual AnswerFunc Take() = 0;

 protected:
  ~AnswerSlot() = default;
};

// Makes `slot` the current thread's (null: none) and returns the one it
// replaces, which the caller puts back afterwards.
AnswerSlot* SwapAnswerSlot(AnswerSlot* slot);

}  // namespace detail

}  // namespace wendrel::actor
