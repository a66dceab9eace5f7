// How many agent model slots the manager last reported per provider,
// refreshed in the background and read by the standard strategy without
// waiting. mu_ guards the map; a refresh replaces it whole.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::aiaggregator {

class AssignmentCache {
 public:
  // 0 for a provider the manager did not name.
  std::int64_t Count(const std::string& provider) const;
  void Store(std::map<std::string, std::int64_t> counts);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::int64_t> counts_;
};

// The counts in a reply of "aimanager.provider_assignments": the record with
// its Counts, or a bare map of provider to number (integers kept, fractions
// cut toward zero, other entries dropped). Anything else gives no counts.
std::map<std::string, std::int64_t> AssignmentCounts(const zarvo::schema::Any& reply);

}  // namespace quillnest::aiaggregator
