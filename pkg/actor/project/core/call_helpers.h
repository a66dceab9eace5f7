// Small helpers the project's calls to other actors share: a context bounded
// by a time limit, the project's own actor id, and a reply read as a record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace wendrel::actor {
class PureContext;
}  // namespace wendrel::actor

namespace quillnest::project {

// A context bounded by `limit` on the runtime's clock (the real one where the
// actor has none), under the actor's lifetime, with the function that ends it
// early.
std::pair<wendrel::concurrency::ContextPtr, wendrel::concurrency::CancelFunc> LimitedContextWithRelease(
    const std::shared_ptr<wendrel::actor::PureContext>& ctx, wendrel::concurrency::Duration limit);

// The same context that only the limit (or the actor's end) ends: releasing
// it early could cancel a call that was sent but not yet taken up.
wendrel::concurrency::ContextPtr LimitedContext(const std::shared_ptr<wendrel::actor::PureContext>& ctx,
                                                wendrel::concurrency::Duration limit);

// The actor's own id, "" when it has no reference to itself.
std::string SelfActorID(const std::shared_ptr<wendrel::actor::PureContext>& ctx);

// A reply as `T`: used as it is, else through its JSON form (a reply from
// another process arrives encoded); nullopt when neither reads.
template <class T>
std::optional<T> ReplyAs(const zarvo::schema::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  std::string json;
  if (const zarvo::schema::Bytes* b = v.Get<zarvo::schema::Bytes>()) {
    json = b->str();
  } else if (zarvo::base::Result<std::string> j = zarvo::transport::MarshalJSON(v); j) {
    json = std::move(*j);
  } else {
    return std::nullopt;
  }
  T out{};
  if (!zarvo::transport::UnmarshalJSON(json, out)) return std::nullopt;
  return out;
}

}  // namespace quillnest::project
