// The bounded audit ring.
#include "pkg/actor/appmanager/state/audit.h"

namespace quillnest::appmanager::state {

// Keeps audit records in a vector that grows to its capacity and then overwrites the oldest slot;
// the readers start from head_ to restore time order.
bool AuditRing::Append(appbinding::AuditRecord record, zarvo::base::Time now) {
  if (record.Time.IsZero()) record.Time = now;
  if (buf_.size() < kAuditCapacity) {
    buf_.push_back(std::move(record));
  } else {
    buf_[head_] = std::move(record);
    head_ = (head_ + 1) % buf_.size();
  }
  ++revision_;
  // The 64th append since the last reset returns true and restarts the count.
  if (++pending_ < kAuditSaveEvery) return false;
  pending_ = 0;
  return true;
}

std::vector<appbinding::AuditRecord> AuditRing::Ordered() const {
  std::vector<appbinding::AuditRecord> out;
  out.reserve(buf_.size());
  for (std::size_t i = 0; i < buf_.size(); ++i) out.push_back(buf_[(head_ + i) % buf_.size()]);
  return out;
}

void AuditRing::VisitNewestFirst(const std::function<bool(const appbinding::AuditRecord&)>& visit) const {
  // Counting down from size avoids unsigned wrap-around, and an empty ring visits nothing.
  for (std::size_t i = buf_.size(); i > 0; --i) {
    if (!visit(buf_[(head_ + i - 1) % buf_.size()])) return;
  }
}

void AuditRing::Replace(std::vector<appbinding::AuditRecord> records) {
  // Keeps the newest: of 10,250 records the first 250 go.
  if (records.size() > kAuditCapacity) records.erase(records.begin(), records.end() - kAuditCapacity);
  buf_ = std::move(records);
  head_ = 0;
  ++revision_;
}

}  // namespace quillnest::appmanager::state
