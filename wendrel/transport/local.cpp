#include "wendrel/transport/local.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace wendrel::transport {

using zarvo::base::Error;
using zarvo::base::Errorf;
using zarvo::base::Fail;
using zarvo::base::Status;

const Error kErrClosed("wendrel/transport: transport is closed");

namespace {

Error TargetNotRegistered(const id::ActorID& target) {
  return Errorf("wendrel/transport: target {} not registered", target);
}

}  // namespace

// Replaced and removed receivers are destroyed only after the lock is
// released: whatever they capture (a cell) may call back into the transport
// from its destructor.

void Local::Register(const id::ActorID& id, Receiver receiver) {
  auto fresh = std::make_shared<const Receiver>(std::move(receiver));
  ReceiverPtr old;
  {
    std::unique_lock lk(mu_);
    ReceiverPtr& slot = recvs_[id];
    old = std::exchange(slot, std::move(fresh));
  }
}

void Local::Unregister(const id::ActorID& id) {
  ReceiverPtr old;
  {
    std::unique_lock lk(mu_);
    auto it = recvs_.find(id);
    if (it == recvs_.end()) return;
    old = std::move(it->second);
    recvs_.erase(it);
  }
}

ReceiverPtr Local::Lookup(const id::ActorID& id) const {
  std::shared_lock lk(mu_);
  if (closed_) return nullptr;
  auto it = recvs_.find(id);
  return it == recvs_.end() ? nullptr : it->second;
}

Status Local::Send(message::Frame frame) const {
  ReceiverPtr receiver;
  {
    std::shared_lock lk(mu_);
    if (closed_) return Fail(kErrClosed);
    auto it = recvs_.find(frame.To);
    if (it == recvs_.end()) return Fail(TargetNotRegistered(frame.To));
    receiver = it->second;
  }
  message::Envelope envelope;
  envelope.Frame = std::move(frame);
  return (*receiver)(std::move(envelope));
}

Status Local::Close() {
  std::unordered_map<id::ActorID, ReceiverPtr> old;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    old.swap(recvs_);
  }
  return {};
}

std::shared_ptr<Local> NewLocal() { return std::make_shared<Local>(); }

}  // namespace wendrel::transport
