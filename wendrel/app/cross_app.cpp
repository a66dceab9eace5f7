// Reading the cross-app calls out of a cell's handler table.
#include "wendrel/app/cross_app.h"

#include <algorithm>

#include "wendrel/internal/handler/table.h"

namespace wendrel::app {

std::vector<CrossAppCallable> CrossAppCallables(const actor::HandlerTablePtr& table) {
  // A dynamic_cast of a null pointer gives null, so the one check below covers both a null table
  // and one of another kind.
  const auto* cells = dynamic_cast<const internal::handler::Table*>(table.get());
  if (cells == nullptr) return {};
  std::vector<CrossAppCallable> out;
  for (internal::handler::CrossAppCallable& c : cells->CrossAppCallables()) {
    out.push_back(CrossAppCallable{.CallID = std::move(c.CallID),
                                   .ParamSchemaIDs = std::move(c.ParamSchemaIDs),
                                   .ReturnSchemaIDs = std::move(c.ReturnSchemaIDs),
                                   .ChunkSchemaID = c.ChunkSchemaID});
  }
  // Sorted here, so that the result does not depend on the order in which the table lists its
  // calls.
  std::ranges::sort(out, {}, &CrossAppCallable::CallID);
  return out;
}

}  // namespace wendrel::app
