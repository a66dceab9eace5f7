// The JSON form of the system messages that cross between runtimes.
#include "wendrel/app/system_msg.h"

#include <array>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "wendrel/actor/kinds.h"
#include "zarvo/base/text.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace wendrel::app {

namespace zb = zarvo::base;
using actor::WatchKind;

namespace {

// The body of a system frame; empty members are left out.
struct SysMsgWire {
  std::string Kind;
  std::string Watcher;
  std::string Of;
  std::vector<std::string> Kinds;
};
// The keys "k", "w", "o" and "kinds" are what the other runtime reads, so renaming one breaks the
// exchange. "k" has no omitempty and is written whatever it holds; an Unwatch yields "k" and "w"
// with no trace of the other two.
ZARVO_RECORD(SysMsgWire, "app", ZARVO_FIELD(Kind, "Kind", R"(json:"k")"),
             ZARVO_FIELD(Watcher, "Watcher", R"(json:"w,omitempty")"), ZARVO_FIELD(Of, "Of", R"(json:"o,omitempty")"),
             ZARVO_FIELD(Kinds, "Kinds", R"(json:"kinds,omitempty")"));

// Every watch kind with a name of its own.
constexpr std::array kNamedKinds = {
    WatchKind::kTerminated,
    WatchKind::kStarted,
    WatchKind::kRestarted,
    WatchKind::kInvokeInStarted,
    WatchKind::kInvokeInEnded,
    WatchKind::kInvokeInPanicked,
    WatchKind::kInvokeOutStarted,
    WatchKind::kInvokeOutEnded,
    WatchKind::kInvokeOutCancelled,
    WatchKind::kChildSpawned,
    WatchKind::kChildTerminated,
    WatchKind::kStopped,
    WatchKind::kAll,
};

// The reverse of actor::String, found by comparing the name of each entry in kNamedKinds. A kind
// that String can name but the table lacks would still be encoded, and then refused by the
// decoder, so a new kind has to be added there too.
std::optional<WatchKind> KindByName(std::string_view name) {
  for (WatchKind k : kNamedKinds) {
    if (actor::String(k) == name) return k;
  }
  return std::nullopt;
}

// The "%T" name of a system message.
std::string_view TypeName(const actor::SystemMsg& msg) {
  // Indexed by the variant's index, so the order here must follow the alternatives of
  // actor::SystemMsg: Stop has index 2 and reads "message.Stop". A new alternative without an
  // entry still compiles and gets an empty name.
  static constexpr std::array<std::string_view, std::variant_size_v<actor::SystemMsg>> kNames = {
      "message.Start",     "message.Init",       "message.Stop",   "message.Idle",
      "message.Destroy",   "message.Suspend",    "message.Resume", "message.RefreshProjection",
      "message.Restart",   "message.Terminated", "message.Watch",  "message.Unwatch",
      "message.Escalated",
  };
  return kNames[msg.index()];
}

zb::Error Unsupported(const actor::SystemMsg* msg) {
  return zb::Errorf("app: unsupported system message {}", msg == nullptr ? "<nil>" : TypeName(*msg));
}

// A null ref gives empty text, which omitempty then drops from the body. Encoding such a message
// succeeds, but DecodeSystemMsg refuses it because the missing id does not parse.
std::string IDText(const actor::RefPtr& ref) { return ref ? ref->ID().String() : std::string(); }

// Wraps the parser's error, so the cause stays attached while the text says which id was bad; what
// is the word put in front of "id".
zb::Result<actor::RefPtr> ParseRef(const std::string& text, std::string_view what) {
  zb::Result<id::ActorID> id = id::Parse(text);
  if (!id) return zb::Fail(zb::Wrapf(id.error(), "app: parse {} id: {}", what, id.error().Text()));
  return std::make_shared<SysRef>(*id);
}

}  // namespace

// The result is a success holding a null call. Callers have to test the pointer as well as the
// result before using it.
zb::Result<actor::CallPtr> SysRef::Invoke(const concurrency::ContextPtr&, std::string_view, const zarvo::schema::Any&,
                                          const std::vector<message::Headers>&) const {
  return actor::CallPtr();
}

zb::Result<std::string> EncodeSystemMsg(const actor::SystemMsg* msg) {
  if (msg == nullptr) return zb::Fail(Unsupported(msg));
  SysMsgWire wire;
  if (const auto* watch = std::get_if<actor::Watch>(msg)) {
    wire.Kind = kSysKindWatch;
    wire.Watcher = IDText(watch->Watcher);
    // Kinds keep their order. If no kind has a name, the list stays empty and "kinds" is omitted,
    // so the receiver cannot tell this from a Watch sent without kinds.
    for (WatchKind k : watch->Kinds) {
      if (std::string_view name = actor::String(k); !name.empty()) wire.Kinds.emplace_back(name);
    }
  } else if (const auto* unwatch = std::get_if<actor::Unwatch>(msg)) {
    wire.Kind = kSysKindUnwatch;
    wire.Watcher = IDText(unwatch->Watcher);
  } else if (const auto* terminated = std::get_if<actor::Terminated>(msg)) {
    wire.Kind = kSysKindTerminated;
    wire.Of = IDText(terminated->Of);
  } else {
    return zb::Fail(Unsupported(msg));
  }
  return zarvo::transport::MarshalJSON(wire);
}

// Members that the named kind does not use are ignored: a "terminated" body carrying its id under
// "w" fails, since "o" is what gets parsed.
zb::Result<actor::SystemMsg> DecodeSystemMsg(std::string_view body) {
  SysMsgWire wire;
  if (zb::Status st = zarvo::transport::UnmarshalJSON(body, wire); !st) return zb::Fail(st.error());
  if (wire.Kind == kSysKindWatch) {
    zb::Result<actor::RefPtr> watcher = ParseRef(wire.Watcher, "watcher");
    if (!watcher) return zb::Fail(watcher.error());
    actor::Watch watch{*watcher, {}};
    for (const std::string& name : wire.Kinds) {
      std::optional<WatchKind> kind = KindByName(name);
      // One unknown name rejects the whole message, unlike the encoder, which skips a kind it
      // cannot name and carries on.
      if (!kind) return zb::Fail(zb::Errorf("app: unknown watch kind {}", zb::Quote(name)));
      watch.Kinds.push_back(*kind);
    }
    return actor::SystemMsg(std::move(watch));
  }
  if (wire.Kind == kSysKindUnwatch) {
    zb::Result<actor::RefPtr> watcher = ParseRef(wire.Watcher, "watcher");
    if (!watcher) return zb::Fail(watcher.error());
    return actor::SystemMsg(actor::Unwatch{*watcher});
  }
  if (wire.Kind == kSysKindTerminated) {
    zb::Result<actor::RefPtr> of = ParseRef(wire.Of, "terminated");
    if (!of) return zb::Fail(of.error());
    return actor::SystemMsg(actor::Terminated{*of});
  }
  return zb::Fail(zb::Errorf("app: unknown system message kind {}", zb::Quote(wire.Kind)));
}

// The body is moved in unchecked; callers pass the text that EncodeSystemMsg returned.
message::Frame SystemFrame(const id::ActorID& to, std::string body) {
  message::Frame frame;
  frame.To = to;
  frame.Kind = message::FrameKind::kSystem;
  frame.PayloadMode = message::PayloadMode::kValue;
  frame.Encoding = message::Encoding::kNone;
  frame.Body = std::move(body);
  return frame;
}

}  // namespace wendrel::app
