// A lane's memory of the invoker it looked up last.
//
// A lane usually serves the same call id many times in a row. Looking its
// handler up for each call takes the table's read lock, whose word the
// senders write for every call they admit, and a counted reference to the
// invoker; both move a cache line between the sending and the serving
// thread with every message. The cache keeps the invoker of the last call id
// for as long as the table keeps the version it was read at: while the
// version holds, the table has not changed, so the kept invoker is exactly
// what a fresh lookup would return (Table::Version says so).
//
// One thread at a time (a lane's serving thread); no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wendrel/internal/handler/table.h"

namespace wendrel::internal::handler {

class InvokerCache {
 public:
  // The invoker under `call_id` in `table` now (null when none is
  // registered), as Table::Lookup returns it. Valid until the next Find or
  // Clear.
  const InvokerPtr& Find(const Table& table, std::string_view call_id) {
    // Read before the lookup: an invoker found after it stays current while
    // the table reports the same version.
    const std::uint64_t version = table.Version();
    if (!filled_ || version != version_ || call_id != call_id_) {
      invoker_ = table.Lookup(call_id);
      call_id_.assign(call_id);
      version_ = version;
      filled_ = true;
      ++lookups_;
    }
    return invoker_;
  }
  // Forgets what it kept (and lets go of the invoker).
  void Clear() {
    invoker_ = nullptr;
    call_id_.clear();
    filled_ = false;
  }
  // Lookups made in the table so far (for tests).
  std::uint64_t Lookups() const { return lookups_; }

 private:
  bool filled_ = false;
  std::uint64_t version_ = 0;
  std::string call_id_;
  InvokerPtr invoker_;
  std::uint64_t lookups_ = 0;
};

}  // namespace wendrel::internal::handler
