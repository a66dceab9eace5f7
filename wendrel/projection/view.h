// The view of one component as projections carry it. Cells fill only Fields;
// the projection store compares and copies Fields and carries Schema and
// Identity along unchanged.
#pragma once

#include <map>
#include <string>

#include "zarvo/identity/canonical_id.h"
#include "zarvo/schema/descriptors.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::projection {

struct ViewProjection {
  zarvo::schema::ObjectDesc Schema;
  zarvo::identity::CanonicalID Identity;
  std::map<std::string, zarvo::schema::Any> Fields;
};

// Component views by component name.
using ComponentViews = std::map<std::string, ViewProjection>;

// True when both Fields maps hold the same keys with deeply equal values
// (Schema and Identity are not compared).
bool ViewsEqual(const ViewProjection& a, const ViewProjection& b);

}  // namespace wendrel::projection
