// Delivery envelopes and system messages: what a cell receives.
//
// The frame (wendrel/message) is the unit on the wire and knows nothing of
// actors; an envelope is its in-memory form on the actor layer. An Envelope
// wraps a Frame with what only exists in memory: the sender's
// reference (answers go back to it), the sender's context, a decoded payload
// and the time the cell queued it. A payload is either a system message, which drives the
// receiving actor's lifecycle and always goes to the cell's system lane
// whatever the frame says, or a call value handed over without encoding
// (an actor's timer calls to itself).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/events/watch_kind.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"
#include "zarvo/base/time.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {

// The system messages, a closed family.
struct Start {};
struct Init {};
struct Stop {};
struct Idle {};
struct Destroy {};
struct Suspend {};
struct Resume {};
struct RefreshProjection {};
struct Restart {
  zarvo::base::Error Reason;
};
struct Terminated {
  RefPtr Of{};  // the actor that ended
};
struct Watch {
  RefPtr Watcher{};  // absent: the request changes nothing
  std::vector<events::WatchKind> Kinds{};
};
struct Unwatch {
  RefPtr Watcher{};
};
struct Escalated {
  RefPtr Child{};
  zarvo::base::Error Reason;
};

using SystemMsg = std::variant<Start, Init, Stop, Idle, Destroy, Suspend, Resume, RefreshProjection, Restart,
                               Terminated, Watch, Unwatch, Escalated>;

namespace detail {
template <class T, class Variant>
struct IsAlternative;
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// True for the record types of the system message family.
template <class T>
inline constexpr bool kIsSystemMsg = detail::IsAlternative<std::remove_cvref_t<T>, SystemMsg>::value;

// A dynamic value that may be absent. Any system message record stored in it
// is kept as a SystemMsg, so `Payload p = Stop{}` is recognised as a system
// message exactly like `Payload p = SystemMsg(Stop{})`.
class Payload {
 public:
  Payload() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Payload>)
      Payload(T&& value) {  // implicit on purpose: any value is a payload
    if constexpr (kIsSystemMsg<T> || std::is_same_v<std::remove_cvref_t<T>, SystemMsg>) {
      value_.template emplace<SystemMsg>(std::forward<T>(value));
    } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, zarvo::schema::Any>) {
      value_.template emplace<zarvo::schema::Any>(std::forward<T>(value));
    } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, std::any>) {
      // A system message the caller boxed is held as one too.
      if (const auto* msg = std::any_cast<SystemMsg>(&value)) {
        value_.template emplace<SystemMsg>(*msg);
      } else {
        value_.template emplace<std::any>(std::forward<T>(value));
      }
    } else {
      value_.template emplace<std::any>(std::forward<T>(value));
    }
  }

  bool HasValue() const {
    if (const auto* other = std::get_if<std::any>(&value_)) return other->has_value();
    return value_.index() != 0;
  }

  // The system message held, or nullptr.
  const SystemMsg* System() const { return std::get_if<SystemMsg>(&value_); }

  // The value held as a T, or nullptr. For a system message record type the
  // record inside the held SystemMsg.
  template <class T>
  const T* As() const {
    if constexpr (kIsSystemMsg<T>) {
      const SystemMsg* msg = System();
      return msg ? std::get_if<T>(msg) : nullptr;
    } else if constexpr (std::is_same_v<T, SystemMsg>) {
      return System();
    } else if constexpr (std::is_same_v<T, zarvo::schema::Any>) {
      return std::get_if<zarvo::schema::Any>(&value_);
    } else {
      const auto* other = std::get_if<std::any>(&value_);
      return other != nullptr ? std::any_cast<T>(other) : nullptr;
    }
  }
  // The value held as a T, or nullptr, for the one who may take it.
  template <class T>
  requires(!kIsSystemMsg<T>) T* As() { return const_cast<T*>(std::as_const(*this).template As<T>()); }

 private:
  // A dynamic value, the common payload of a call, is held in place: boxed
  // in a std::any it would cost an allocation by the sender and a free by
  // the receiving thread on every call. So is a system message, for 8 bytes
  // more per payload (it is 48 bytes, the dynamic value 40): every actor's
  // life takes at least three of them (init, start, destroy). Anything else
  // goes in the std::any.
  std::variant<std::monostate, zarvo::schema::Any, SystemMsg, std::any> value_;
};

struct Envelope {
  RefPtr Sender{};  // the sending actor; answers are delivered back to it
  message::Frame Frame{};
  // The context the sender passed with a call made in this process; null
  // when none was given. A call the receiving cell holds before queuing it
  // (while a restart drains, or while its admission waits) is answered with
  // this context's error as soon as it ends, and never runs.
  concurrency::ContextPtr Context{};
  actor::Payload Payload{};
  zarvo::base::Time EnqueuedAt{};  // stamped by the cell when it queues the envelope; zero until then
  // A reply frame after which its call's answer is complete: the receiver
  // takes it as the reply followed by the call's end frame. Only between
  // parts of one process that say they take it (DeliveryHost::
  // TakesEndingReplies); a frame that leaves the process goes as the two.
  bool EndsAnswer = false;
  // A call whose sender waits for no answer and opened no call in its
  // pending-call table (a tell): a cell never counts its sender as waiting
  // on it and sends no answer once it ran (neither a success nor a
  // failure); a refusal before it runs is still sent. Whatever answer does
  // reach the sender (a refusal, or the full answer of a receiver that
  // ignores the mark, such as another runtime, whose frame leaves without
  // it) finds no open call there and ends. Cancelling the call works as for
  // any call.
  bool AwaitsNoAnswer = false;

  // The system message this envelope carries, or nullptr.
  const SystemMsg* System() const { return Payload.System(); }
};

}  // namespace wendrel::actor
