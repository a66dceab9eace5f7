// The current thread's unary call, for AnswerLater.
#include "wendrel/actor/answer_later.h"

#include <utility>

namespace wendrel::actor {

const zarvo::base::Error& kErrAnswerDropped =
    *new zarvo::base::Error("wendrel.handler.answer_dropped: answer function dropped");

namespace {

thread_local detail::AnswerSlot* tls_slot = nullptr;

}  // namespace

AnswerFunc AnswerLater() { return tls_slot != nullptr ? tls_slot->Take() : nullptr; }

namespace detail {

AnswerSlot* SwapAnswerSlot(AnswerSlot* slot) { return std::exchange(tls_slot, slot); }

}  // namespace detail

}  // namespace wendrel::actor
