// How the workspace's calls reach other actors (projects, agents): one
// call awaited under its own time limit, and a reply read as a record
// whether the callee answered it typed or as JSON.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "wendrel/actor/context.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"
#include "zarvo/transport/json.h"

namespace quillnest::workspace {

// The actor id of the runtime's caller of this call; empty for a call from
// outside the actor tree.
inline std::string CallerOf(const wendrel::actor::PureContextPtr& ctx) {
  wendrel::actor::RefPtr caller = ctx->Caller();
  return caller ? caller->ID().String() : std::string();
}

// One call awaited under its own time limit, bounded by the workspace's
// lifetime; `sent` is false when the call could not even be made (the
// callee registers no such call, or is gone). An end of stream without a
// reply answers an empty value.
zarvo::base::Result<zarvo::schema::Any> CallWithin(const wendrel::actor::PureContextPtr& ctx,
                                                   const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                   const zarvo::schema::Any& payload, std::chrono::seconds limit,
                                                   bool& sent);

// A reply as T: held as one, or through its JSON.
template <class T>
zarvo::base::Result<T> ReplyValue(const zarvo::schema::Any& reply) {
  if (const T* typed = reply.Get<T>()) return *typed;
  std::string json;
  if (const zarvo::schema::Bytes* raw = reply.Get<zarvo::schema::Bytes>()) {
    json = raw->str();
  } else {
    zarvo::base::Result<std::string> encoded = zarvo::transport::MarshalJSON(reply);
    if (!encoded) return zarvo::base::Fail(encoded.error());
    json = std::move(*encoded);
  }
  T out{};
  if (zarvo::base::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) return zarvo::base::Fail(st.error());
  return out;
}

}  // namespace quillnest::workspace
