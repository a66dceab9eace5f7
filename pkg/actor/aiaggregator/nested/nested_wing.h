// The nested pools wing of the pool actor: finding the actor of a child
// pool and opening the child's own dispatch as a stream (nested.h). It owns
// the cache of the manager's answers about child pools, which guards
// itself.
#pragma once

#include <string>

#include "pkg/actor/aiaggregator/nested/nested.h"
#include "pkg/actor/aiaggregator/units/callable_unit.h"
#include "pkg/domain/gen/aigen_part1.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::aiaggregator {

class Core;

class NestedWing {
 public:
  explicit NestedWing(Core& core) : core_(core) {}
  NestedWing(const NestedWing&) = delete;
  NestedWing& operator=(const NestedWing&) = delete;

  zarvo::base::Result<wendrel::actor::RefPtr> ResolveChildAggregatorRef(const std::string& id);
  // The child pool's dispatch of `req`, open once the child announced its
  // unit; the caller releases it on every path.
  zarvo::base::Result<NestedStreamPtr> TryDispatchNestedAggregator(const wendrel::actor::PureContextPtr& hctx,
                                                                   const wendrel::concurrency::ContextPtr& dctx,
                                                                   const CallableUnit& unit,
                                                                   const domain::SendSessionMessageReq& req);

 private:
  Core& core_;
  ChildRefCache child_refs_;
};

}  // namespace quillnest::aiaggregator
