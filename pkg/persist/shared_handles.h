// The process-wide table through which the stores of a network backend share
// one client per connection identity (NetHandleKey): the first store opened
// with a key creates the client, later ones take another reference, and the
// last one to close closes it. A later open with the same key then creates a
// fresh client.
//
// Handle is the backend's shared record; it needs an `int refs` member,
// which only this table touches (under its mutex), and a `client` with
// Close(). The mutex is held while a new client dials and checks its server,
// so opens and closes of one backend wait for each other meanwhile; it is
// never held while a client closes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zarvo/base/error.h"

namespace quillnest::persist {

template <class Handle>
class SharedHandles {
 public:
  using Ref = std::shared_ptr<Handle>;

  // The handle under key with one reference more, or the one `make` returns
  // (a zarvo::base::Result<Ref> with refs == 1), recorded under key. A
  // failure of `make` is returned unchanged and leaves the table as it was.
  template <class Make>
  zarvo::base::Result<Ref> Acquire(const std::string& key, Make&& make) {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(key); it != open_.end()) {
      ++it->second->refs;
      return it->second;
    }
    zarvo::base::Result<Ref> h = make();
    if (h) open_.emplace(key, *h);
    return h;
  }

  // Gives one reference back; with the last one the handle leaves the table
  // and its client is closed.
  void Release(const Ref& h, const std::string& key) {
    {
      std::lock_guard lock(mu_);
      if (h->refs > 1) {
        --h->refs;
        return;
      }
      if (auto it = open_.find(key); it != open_.end() && it->second == h) open_.erase(it);
      h->refs = 0;
    }
    h->client.Close();
  }

  // How many handles are open.
  std::size_t size() {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Ref> open_;  // guarded by mu_
};

}  // namespace quillnest::persist
