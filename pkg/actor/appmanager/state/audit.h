// The audit ring: the newest 10,000 audit records, oldest first, and the
// count of records appended since the state document was last written.
// Not synchronised: the actor's mutex guards it.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "pkg/appbinding/bindings.h"

namespace quillnest::appmanager::state {

inline constexpr std::size_t kAuditCapacity = 10000;
// Every 64th record appended asks for a write of the document.
inline constexpr int kAuditSaveEvery = 64;

class AuditRing {
 public:
  // Appends (dropping the oldest past the capacity) and answers whether the
  // document should now be written. A record without a time is stamped
  // with `now`.
  bool Append(appbinding::AuditRecord record, zarvo::base::Time now);
  // A write of the document took the ring: the count starts again.
  void Written() { pending_ = 0; }
  // Oldest first.
  std::vector<appbinding::AuditRecord> Ordered() const;
  // Hands the records to `visit`, newest first, until it answers false.
  void VisitNewestFirst(const std::function<bool(const appbinding::AuditRecord&)>& visit) const;
  void Replace(std::vector<appbinding::AuditRecord> records);
  std::size_t size() const { return buf_.size(); }
  // Moves on with every change, for watchers of the ring.
  std::size_t Revision() const { return revision_; }

 private:
  std::vector<appbinding::AuditRecord> buf_;  // a ring once full: head_ is the oldest
  std::size_t head_ = 0;
  int pending_ = 0;
  std::size_t revision_ = 0;
};

}  // namespace quillnest::appmanager::state
