// Message frames: the one record actors exchange inside the runtime.
//
// A call travels to the callee's cell as a "call" frame; every answer to it
// (reply values, an error, the end of the answer) travels back as further
// frames carrying the call's correlation id, and a "cancel" frame with that
// id stops the running call. A frame is an in-memory record; the body is a
// byte string that this module never interprets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"

namespace wendrel::message {

class HeldValue;  // wendrel/message/held_value.h

// A frame's handle on a held value. Copies share the value and are counted,
// so that the last holder may take it (TakeHeldValue) while a holder on
// another thread may still be reading it; a move hands the handle over.
class HeldRef {
 public:
  HeldRef() = default;
  HeldRef(std::nullptr_t) {}  // NOLINT: implicit like a pointer's
  template <class T>
  HeldRef(std::shared_ptr<T> value) {  // NOLINT: implicit like a pointer's
    Adopt(std::move(value));
  }
  HeldRef(const HeldRef& o);
  HeldRef(HeldRef&& o) noexcept = default;
  HeldRef& operator=(const HeldRef& o);
  // Inline for the empty handle, which almost every frame has: a frame is
  // moved and ended several times on its way.
  HeldRef& operator=(HeldRef&& o) noexcept {
    if (this != &o) {
      if (p_) Release();
      p_ = std::move(o.p_);
    }
    return *this;
  }
  ~HeldRef() {
    if (p_) Release();
  }

  HeldValue* get() const { return p_.get(); }
  HeldValue* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  // True when no other handle holds the value.
  bool Sole() const;

  friend bool operator==(const HeldRef& a, const HeldRef& b) { return a.p_ == b.p_; }
  friend bool operator==(const HeldRef& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  void Adopt(std::shared_ptr<HeldValue> value);
  void Release();
  std::shared_ptr<HeldValue> p_;
};

// What a frame is. 0 is no valid kind; cells drop such frames.
enum class FrameKind : std::uint8_t {
  kCall = 1,    // an invocation of CallID on To
  kReply = 2,   // one value of the answer (one chunk of a stream)
  kError = 3,   // the call failed; Body is the error text in UTF-8
  kEnd = 4,     // the answer is complete; carries only CorID
  kCancel = 5,  // cancels the running call with this CorID
  kSystem = 6,  // a system message between runtimes, in the container's JSON form
};

// How the body is to be read.
enum class PayloadMode : std::uint8_t {
  kValue = 0,  // the body is the value itself (a byte string); no codec applies
  kRaw = 1,    // an encoded value: Encoding names the codec, SchemaID the schema
};

// The codec of an encoded body.
enum class Encoding : std::uint8_t {
  kNone = 0,
  kJSON = 1,
  kBinary = 2,
};

inline constexpr std::string_view kFrameKindCall = "call";
inline constexpr std::string_view kFrameKindReply = "reply";
inline constexpr std::string_view kFrameKindError = "error";
inline constexpr std::string_view kFrameKindEnd = "end";
inline constexpr std::string_view kFrameKindCancel = "cancel";
inline constexpr std::string_view kFrameKindSystem = "system";
inline constexpr std::string_view kPayloadModeValue = "value";
inline constexpr std::string_view kPayloadModeRaw = "raw";
inline constexpr std::string_view kEncodingNone = "none";
inline constexpr std::string_view kEncodingJSON = "json";
inline constexpr std::string_view kEncodingBinary = "binary";

// The names of the three enumerations; empty for a value outside them
// (including FrameKind 0).
std::string_view String(FrameKind kind);
std::string_view String(PayloadMode mode);
std::string_view String(Encoding encoding);

// Header keys the runtime itself writes or reads. All values are text.
// The caller's Role; its presence subjects the call to the policy store.
inline constexpr std::string_view kHeaderCallerRole = "wendrel.caller_role";
// The caller's IdentityKind name ("token" or "app_certificate").
inline constexpr std::string_view kHeaderCallerKind = "wendrel.caller_kind";
// The caller's Subject.
inline constexpr std::string_view kHeaderCallerSubject = "wendrel.caller_subject";
// The lane an actor asks for on a call to itself.
inline constexpr std::string_view kHeaderLoop = "wendrel.loop";
// "binary" when the caller wants encoded answers in the binary encoding.
inline constexpr std::string_view kHeaderReplyEncoding = "wendrel.reply_encoding";
// The peer's id, on calls that arrive from another runtime over the peer link.
inline constexpr std::string_view kHeaderPeerID = "wendrel.peer_id";
// The service such a peer call addressed.
inline constexpr std::string_view kHeaderPeerService = "wendrel.peer_service";

// Call metadata; looked up with string_view keys without a copy.
using Headers = std::map<std::string, std::string, std::less<>>;

struct Frame {
  id::ActorID From{};  // the sending actor
  id::ActorID To{};    // the receiving actor
  FrameKind Kind{};
  // Taken from the application's counter when the call is sent, copied into
  // every answer frame.
  id::CorID CorID = 0;
  // Position of a streamed chunk within its answer, from 0; 0 on other frames.
  std::uint32_t Seq = 0;
  std::string CallID{};    // the call id invoked (call frames)
  std::string SchemaNS{};  // namespace of the body's schema
  std::uint64_t SchemaID = 0;
  message::PayloadMode PayloadMode{};
  message::Encoding Encoding{};
  std::string Body{};  // bytes, not necessarily text
  message::Headers Headers{};
  // An answer's value handed over in-process in place of Body, which then
  // stays empty until the value is encoded (held_value.h); null otherwise.
  HeldRef Held{};

  // The value of a header, empty when absent.
  std::string_view Header(std::string_view key) const {
    auto it = Headers.find(key);
    return it == Headers.end() ? std::string_view() : std::string_view(it->second);
  }

  // A value-mode frame with an empty body and schema id 0 carries no value at
  // all, which readers keep apart from an empty byte string.
  bool CarriesNoValue() const { return PayloadMode == message::PayloadMode::kValue && Body.empty() && SchemaID == 0; }

  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace wendrel::message

template <>
struct fmt::formatter<wendrel::message::FrameKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(wendrel::message::FrameKind v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(wendrel::message::String(v), ctx);
  }
};

template <>
struct fmt::formatter<wendrel::message::PayloadMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(wendrel::message::PayloadMode v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(wendrel::message::String(v), ctx);
  }
};

template <>
struct fmt::formatter<wendrel::message::Encoding> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(wendrel::message::Encoding v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(wendrel::message::String(v), ctx);
  }
};
