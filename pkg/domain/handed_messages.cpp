/*
 * Keeps message lists in a map under receiver and ticket, from Put until the first of three
 * events: TakeInto hands them to the pool, the lease forgets them, or Refuse drops all of a
 * receiver's entries. Whichever comes later finds nothing under the key. Random bytes are drawn
 * and lists are freed or copied outside the mutex, so it covers only short lookups and changes.
 */
#include "pkg/domain/handed_messages.h"

#include <sys/random.h>

#include <cstdint>
#include <utility>

namespace quillnest::domain {
namespace {

// 128 random bits as hex; empty when the kernel gives none.
std::string NewTicket() {
  std::uint8_t bytes[16];
  // A short read counts as failure too; Put then returns an empty lease and the sender keeps its
  // messages in the request.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

bool IsTicketed(const SendSessionMessageReq& req) {
  // The size is tested first, so an empty request never reaches the index.
  return req.Messages.size() == 1 && req.Messages[0].Role == HandedMessages::kTicketRole;
}

}  // namespace

HandedMessages& HandedMessages::Process() {
  static HandedMessages* const table = new HandedMessages();  // never destroyed: used until the process ends
  return *table;
}

void HandedMessages::Accept(const std::string& receiver) {
  std::lock_guard lock(mu_);
  receivers_.insert(receiver);
}

void HandedMessages::Refuse(const std::string& receiver) {
  std::vector<std::shared_ptr<const Messages>> dropped;  // freed once the lock is let go
  // Locals die in reverse order, so this must stay below `dropped` for the mutex to be released
  // first.
  std::lock_guard lock(mu_);
  if (auto it = receivers_.find(receiver); it != receivers_.end()) receivers_.erase(it);
  // Keys sort by receiver, then ticket, and the empty ticket sorts first, so this starts at the
  // receiver's first entry; for "pool" it stops at "pool2".
  for (auto it = waiting_.lower_bound(Key{receiver, {}}); it != waiting_.end() && it->first.first == receiver;) {
    dropped.push_back(std::move(it->second));
    it = waiting_.erase(it);
  }
}

bool HandedMessages::Accepts(std::string_view receiver) const {
  std::lock_guard lock(mu_);
  return receivers_.find(receiver) != receivers_.end();
}

HandedMessages::Lease HandedMessages::Put(const std::string& receiver,
                                          const std::shared_ptr<const Messages>& messages) {
  if (!messages) return Lease();
  std::string ticket = NewTicket();
  if (ticket.empty()) return Lease();
  Key key{receiver, std::move(ticket)};
  std::lock_guard lock(mu_);
  // Checked under the same lock as the insertion, so a Refuse cannot fall between them and leave
  // an entry behind.
  if (receivers_.find(receiver) == receivers_.end()) return Lease();
  if (!waiting_.try_emplace(key, messages).second) return Lease();  // 128 random bits: not seen
  return Lease(this, std::move(key));
}

zarvo::base::Status HandedMessages::TakeInto(const std::string& receiver, SendSessionMessageReq& req, Messages& out) {
  if (!IsTicketed(req)) {
    out = Share(std::exchange(req.Messages, {}));
    return {};
  }
  std::shared_ptr<const Messages> left;
  {
    std::lock_guard lock(mu_);
    // The arriving receiver is part of the key, so a ticket brought to another pool fails and its
    // entry stays.
    auto it = waiting_.find(Key{receiver, req.Messages[0].ID});
    if (it != waiting_.end()) {
      left = std::move(it->second);
      waiting_.erase(it);
    }
  }
  if (!left) return zarvo::base::Fail(std::string("the request's messages are no longer held for it"));
  // Copies the list of shared pointers, not the messages.
  out = *left;
  req.Messages.clear();
  return {};
}

void HandedMessages::Forget(const Key& key) {
  std::shared_ptr<const Messages> dropped;  // freed once the lock is let go
  std::lock_guard lock(mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  dropped = std::move(it->second);
  waiting_.erase(it);
}

std::size_t HandedMessages::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

ChatMessage HandedMessages::Lease::Ticket() const {
  ChatMessage m;
  m.ID = key_.second;
  m.Role = std::string(kTicketRole);
  return m;
}

}  // namespace quillnest::domain
