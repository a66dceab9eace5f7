// The in-process transport: how actors of one process reach each other.
//
// Local is a table from actor id to the receiving operation of that actor's
// cell. The application container registers each cell's entry operation when
// the cell is built, looks receivers up to deliver envelopes, unregisters them
// when actors end and closes the transport when it shuts down. It has no queue
// of its own: Send calls the receiver directly on the sender's task.
//
// Receivers are always called with no lock of the transport held, so a
// receiver may itself register, unregister, send or close on the same
// transport.
//
// A sender usually sends to the same receiver many times in a row, so each
// thread remembers its last look-up (weakly: it never keeps a receiver
// alive) and uses it while the table has not changed since.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "wendrel/concurrency/bounded_queue.h"
#include "wendrel/id/actor_id.h"
#include "wendrel/actor/envelope.h"
#include "wendrel/message/frame.h"
#include "zarvo/base/error.h"

namespace wendrel::transport {

// The receiving operation of one actor's cell. It must not wait for the actor
// to handle the envelope: it queues it (or refuses it) and returns. It takes
// the envelope by reference, so that handing one over moves it once less.
using Receiver = std::function<zarvo::base::Status(actor::Envelope&&)>;
// Receivers are shared, so that a lookup hands one out without copying the
// callable and a sender can call it after the transport's lock is released.
using ReceiverPtr = std::shared_ptr<const Receiver>;

// Send on a transport after Close.
extern const zarvo::base::Error& kErrClosed;  // "wendrel/transport: transport is closed"

class Local {
 public:
  // An open transport without receivers.
  Local();
  ~Local();
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // Stores the receiver for `id`, replacing an earlier one. Also after Close:
  // a closed transport keeps what is registered later, but never hands it out.
  void Register(const id::ActorID& id, Receiver receiver);
  // Forgets the receiver for `id`, if any.
  void Unregister(const id::ActorID& id);
  // The receiver for `id`; null when there is none or the transport is closed.
  ReceiverPtr Lookup(const id::ActorID& id) const;

  // Hands `frame` to the receiver of frame.To in an envelope that carries the
  // frame and nothing else (no sender, no payload, no enqueue time), and
  // returns the receiver's answer. Fails with kErrClosed after Close and with
  // "wendrel/transport: target <id> not registered" (the id as 32 lower-case
  // hexadecimal digits) when nobody is registered for frame.To.
  zarvo::base::Status Send(message::Frame frame) const;

  // The transport never delivers through a queue: always null.
  std::shared_ptr<concurrency::BoundedQueue<actor::Envelope>> Receive() const { return nullptr; }

  // Marks the transport closed and forgets every receiver. Always succeeds.
  zarvo::base::Status Close();

 private:
  ReceiverPtr LookupLocked(const id::ActorID& id) const;
  // Call with mu_ held exclusively, after changing the table.
  void ChangedLocked();

  mutable std::shared_mutex mu_;
  // A value no other transport ever had, renewed by every change of the
  // table: a thread's remembered look-up holds while it is unchanged.
  std::atomic<std::uint64_t> generation_;
  // The receivers by actor id: an open-addressing table, so that a cell's
  // registration is one slot rather than a node of its own (its type stays
  // in local.cpp, since its header is costly to compile).
  struct Table;
  std::unique_ptr<Table> recvs_;
  bool closed_ = false;
};

// A new open transport without receivers.
std::shared_ptr<Local> NewLocal();

}  // namespace wendrel::transport
