// A model request's messages handed to a pool of this process beside the
// call, not through the codec.
//
// A call's request is encoded to JSON and decoded again on its way to
// another actor. A model request carries the session's whole history, so
// every request of a long session wrote and read again some hundreds of
// kilobytes of text, and the plan that runs the call kept one more copy of
// the history while the answer streamed. The sender leaves the messages
// here, shared (pkg/domain/shared_messages.h): the pool reads the
// session's own messages, and neither side copies one. It sends the
// request with a ticket in their place: one message of
// the role kTicketRole whose id is 128 random bits. The pool's handler
// exchanges the ticket for the messages before anything reads the request.
// Only the sender knows the ticket, so no other caller can take (or be
// answered with) another's history, and each ticket names one call, so no
// call takes or forgets what another left. Only a pool that said it takes
// them (Accept) is sent a ticket: any other receiver, and a pool of another
// process, gets the request whole.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/shared_messages.h"
#include "zarvo/base/error.h"

namespace quillnest::domain {

// Process-wide; safe from any thread. One mutex guards the receivers and
// the waiting messages; nothing is called and no list is freed while it is
// held.
class HandedMessages {
 public:
  using Messages = SharedMessages;

  // The role of the one message a ticketed request carries.
  static constexpr std::string_view kTicketRole = "handed-messages-ticket";

  // The one table of the process.
  static HandedMessages& Process();

  // `receiver` (a pool's actor id) takes messages handed beside its calls
  // from now on.
  void Accept(const std::string& receiver);
  // `receiver` takes none any longer; what still waits for it is dropped.
  void Refuse(const std::string& receiver);
  bool Accepts(std::string_view receiver) const;

  class Lease;
  // Leaves `messages` for one request about to be sent to `receiver`; the
  // request carries the lease's Ticket instead of them. The lease forgets
  // them when it goes, however the call ended (a call that reached the
  // pool took them already). An empty lease, and nothing left, when the
  // receiver does not take handed messages: the request must then carry
  // its messages itself.
  [[nodiscard]] Lease Put(const std::string& receiver, const std::shared_ptr<const Messages>& messages);
  // Exchanges the ticket of a request that came to `receiver` for the
  // messages left under it, which then wait no longer: `out` gets them and
  // the request carries none. A request without a ticket gives its own
  // messages, moved. A ticket nothing waits under (its sender gave up on
  // the call, or the pool is leaving) fails: the request must not go on
  // without its history.
  zarvo::base::Status TakeInto(const std::string& receiver, SendSessionMessageReq& req, Messages& out);

  // How many requests' messages wait; for tests.
  std::size_t Waiting() const;

 private:
  using Key = std::pair<std::string, std::string>;  // receiver, ticket
  void Forget(const Key& key);

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> receivers_;            // guarded by mu_
  std::map<Key, std::shared_ptr<const Messages>> waiting_;  // guarded by mu_
};

// What one sender left for one request, forgotten when the lease goes.
// Movable, not copyable; one owner at a time.
class HandedMessages::Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)) {}
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      Forget();
      table_ = std::exchange(o.table_, nullptr);
      key_ = std::move(o.key_);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Forget(); }

  // True while something left waits under this lease, or was taken.
  explicit operator bool() const { return table_ != nullptr; }
  // The message the request carries in place of the messages.
  ChatMessage Ticket() const;
  // Forgets now what still waits; the lease is empty afterwards.
  void Forget() {
    if (table_ != nullptr) std::exchange(table_, nullptr)->Forget(key_);
  }

 private:
  friend class HandedMessages;
  Lease(HandedMessages* table, Key key) : table_(table), key_(std::move(key)) {}

  HandedMessages* table_ = nullptr;
  Key key_;
};

}  // namespace quillnest::domain
