#include "wendrel/projection/view.h"

#include "wendrel/projection/snapshot.h"

namespace wendrel::projection {

bool ViewsEqual(const ViewProjection& a, const ViewProjection& b) {
  if (a.Fields.size() != b.Fields.size()) return false;
  for (const auto& [key, value] : a.Fields) {
    auto it = b.Fields.find(key);
    if (it == b.Fields.end() || !DeepEqual(value, it->second)) return false;
  }
  return true;
}

}  // namespace wendrel::projection
