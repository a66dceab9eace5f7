// System messages between runtimes.
//
// Inside one process a system message travels to a cell as a value inside an
// envelope. For an actor of another runtime it has to cross the remote
// transport as a frame of kind "system" whose body is one small JSON object:
//
//   {"k":"watch","w":"<watcher id>","kinds":["terminated","stopped"]}
//   {"k":"unwatch","w":"<watcher id>"}
//   {"k":"terminated","o":"<id of the actor that ended>"}
//
// Only these three messages cross; the others drive the lifecycle of local
// cells and never leave the process. Decoded messages name the remote actor
// through a SysRef, which carries its id and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wendrel/actor/ref.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/actor/envelope.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"

namespace wendrel::app {

// The "k" values of the JSON body.
inline constexpr std::string_view kSysKindWatch = "watch";
inline constexpr std::string_view kSysKindUnwatch = "unwatch";
inline constexpr std::string_view kSysKindTerminated = "terminated";

// A placeholder for an actor of another runtime: its id, no service, and no
// way to call it (Invoke yields no call and sends nothing).
class SysRef final : public actor::Ref {
 public:
  explicit SysRef(id::ActorID id) : id_(id) {}
  id::ActorID ID() const override { return id_; }
  zarvo::base::Result<actor::CallPtr> Invoke(const concurrency::ContextPtr& ctx, std::string_view call_id,
                                             const zarvo::schema::Any& payload,
                                             const std::vector<message::Headers>& headers) const override;
  std::optional<std::string> Service() const override { return std::nullopt; }

 private:
  id::ActorID id_;
};

// The JSON body of a Watch, Unwatch or Terminated message. A watch kind
// without a name of its own (a combination of bits other than all of them)
// is left out of "kinds". Every other message, and no message at all, fails
// with "app: unsupported system message <type>".
zarvo::base::Result<std::string> EncodeSystemMsg(const actor::SystemMsg* msg);

// The message a body names; its actors are SysRefs. Fails with the JSON
// reader's error, "app: parse watcher id: ...", "app: parse terminated id:
// ...", `app: unknown watch kind "<name>"` or `app: unknown system message
// kind "<k>"`.
zarvo::base::Result<actor::SystemMsg> DecodeSystemMsg(std::string_view body);

// The frame that carries an encoded system message to `to`.
message::Frame SystemFrame(const id::ActorID& to, std::string body);

}  // namespace wendrel::app
