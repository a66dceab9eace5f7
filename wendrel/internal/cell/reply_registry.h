// The reply registry of a cell: while the actor streams the answer to a call,
// the operation that stops that stream, kept under the call's correlation id
// so that the caller's cancel frame can reach it, and so that the cell can
// stop every such stream at once when the actor goes idle or is destroyed.
//
// A stream is stopped only on behalf of the caller that opened the call: each
// registration remembers the caller, and a cancel from anyone else is
// ignored.
//
// Every operation is safe from any thread. Stored operations always run
// outside the lock, so one may unregister itself without blocking.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "wendrel/id/actor_id.h"
#include "wendrel/id/cor_id.h"

namespace wendrel::cell {

class ReplyRegistry {
 public:
  using CancelFunc = std::function<void()>;

  // Stores `cancel` for call `cor` opened by `caller`, replacing an earlier
  // registration under the id.
  void Register(id::CorID cor, const id::ActorID& caller, CancelFunc cancel);
  // Removes the registration of `cor`, if any.
  void Unregister(id::CorID cor);
  // Takes out and runs the operation of `cor` when `from` opened that call;
  // true when one ran. A cancel from another actor leaves it in place.
  bool Cancel(id::CorID cor, const id::ActorID& from);
  // Takes out every operation and runs each once, in no particular order.
  void Clear();
  std::size_t Len() const;

 private:
  struct Entry {
    id::ActorID caller;
    CancelFunc cancel;
  };
  using Map = std::unordered_map<id::CorID, Entry>;

  mutable std::mutex mu_;
  Map entries_;
  // Nodes of removed entries, reused by later registrations: most calls
  // register and unregister once, and this spares them an allocation each.
  std::vector<Map::node_type> spare_;
};

}  // namespace wendrel::cell
