// What the runtime event store keeps about an actor: one Record per
// lifecycle change, incoming call or emitted application event.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "wendrel/events/watch_kind.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"
#include "zarvo/base/time.h"

namespace wendrel::events {

// Fields a producer does not fill stay zero.
struct Record {
  std::uint64_t SeqNo = 0;  // number within its actor, from 1; set by the store
  WatchKind Kind{};
  zarvo::base::Time Timestamp;  // the producer's clock
  id::ActorID ActorID{};        // the actor the record belongs to
  id::ActorID Caller{};         // caller of an incoming call
  std::string CallID{};
  std::string ErrorMsg{};  // error text of a failed call
  id::ActorID Target{};    // target of an outgoing call
  std::string Event{};     // kind of an emitted application event
  std::string SchemaNS{};
  std::uint32_t SchemaID = 0;
  id::CorID CorID = 0;
  std::chrono::nanoseconds Duration{0};
  std::string Reason{};
  id::ActorID ChildID{};

  friend bool operator==(const Record&, const Record&) = default;
};

// The record of an incoming call starting or ending, of one actor; a
// record's other fields stay zero.
struct CallFields {
  WatchKind Kind{};
  zarvo::base::Time Timestamp;
  id::ActorID Caller{};
  std::string_view CallID;
  std::string_view ErrorMsg;
};

}  // namespace wendrel::events
