#include "wendrel/transport/local.h"

#include <functional>
#include <mutex>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

namespace wendrel::transport {

struct Local::Table {
  boost::unordered_flat_map<id::ActorID, ReceiverPtr, std::hash<id::ActorID>> map;
};

using zarvo::base::Error;
using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Status;

const Error& kErrClosed = *new Error("wendrel/transport: transport is closed");

namespace {

Error TargetNotRegistered(const id::ActorID& target) {
  return Errorf("wendrel/transport: target {} not registered", target);
}

// Shared by every transport, so that a transport made at the address of a
// destroyed one never matches what a thread remembers of the old one.
std::atomic<std::uint64_t> g_generations{0};

std::uint64_t NextGeneration() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

// One of this thread's last successful look-ups.
struct LastLookup {
  const Local* transport = nullptr;
  std::uint64_t generation = 0;
  id::ActorID id{};
  std::weak_ptr<const Receiver> receiver;
};
// The last two: a thread that runs both ends of a call (a sender serving its
// own call in place) sends the call to one actor and the answer to another,
// turn about.
struct LastLookups {
  LastLookup entries[2];
  unsigned newest = 0;  // the entry written last; the other goes next
};
thread_local LastLookups tls_last;

}  // namespace

Local::Local() : generation_(NextGeneration()), recvs_(std::make_unique<Table>()) {}

Local::~Local() = default;

void Local::ChangedLocked() { generation_.store(NextGeneration(), std::memory_order_release); }

ReceiverPtr Local::LookupLocked(const id::ActorID& id) const {
  auto it = recvs_->map.find(id);
  return it == recvs_->map.end() ? nullptr : it->second;
}

// Replaced and removed receivers are destroyed only after the lock is
// released: whatever they capture (a cell) may call back into the transport
// from its destructor.

void Local::Register(const id::ActorID& id, Receiver receiver) {
  auto fresh = std::make_shared<const Receiver>(std::move(receiver));
  ReceiverPtr old;
  {
    std::unique_lock lk(mu_);
    ReceiverPtr& slot = recvs_->map[id];
    old = std::exchange(slot, std::move(fresh));
    ChangedLocked();
  }
}

void Local::Unregister(const id::ActorID& id) {
  ReceiverPtr old;
  {
    std::unique_lock lk(mu_);
    auto it = recvs_->map.find(id);
    if (it == recvs_->map.end()) return;
    old = std::move(it->second);
    recvs_->map.erase(it);
    ChangedLocked();
  }
}

ReceiverPtr Local::Lookup(const id::ActorID& id) const {
  LastLookups& last = tls_last;
  // A change of the table renews the generation before its lock is
  // released, so a match means this thread's answer is still the table's.
  for (const LastLookup& seen : last.entries) {
    if (seen.transport == this && seen.id == id && seen.generation == generation_.load(std::memory_order_acquire)) {
      if (ReceiverPtr recv = seen.receiver.lock()) return recv;
      break;
    }
  }
  ReceiverPtr recv;
  std::uint64_t generation = 0;
  {
    std::shared_lock lk(mu_);
    if (closed_) return nullptr;
    recv = LookupLocked(id);
    generation = generation_.load(std::memory_order_relaxed);
  }
  if (recv) {
    // Over an outdated look-up of the same id, else over the older one.
    const LastLookup& other = last.entries[last.newest ^ 1u];
    const bool same = last.entries[last.newest].transport == this && last.entries[last.newest].id == id;
    if (!same || (other.transport == this && other.id == id)) last.newest ^= 1u;
    last.entries[last.newest] = LastLookup{this, generation, id, recv};
  }
  return recv;
}

Status Local::Send(message::Frame frame) const {
  ReceiverPtr receiver;
  {
    std::shared_lock lk(mu_);
    if (closed_) return Fail(kErrClosed);
    receiver = LookupLocked(frame.To);
    if (!receiver) return Fail(TargetNotRegistered(frame.To));
  }
  actor::Envelope envelope;
  envelope.Frame = std::move(frame);
  return (*receiver)(std::move(envelope));
}

Status Local::Close() {
  Table old;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    old.map.swap(recvs_->map);
    ChangedLocked();
  }
  return {};
}

std::shared_ptr<Local> NewLocal() { return std::make_shared<Local>(); }

}  // namespace wendrel::transport
