// A call made the way a gateway client makes it, with its reply read back as
// a record: what the tests that drive a running agent through its
// registered calls share.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "wendrel/app/app.h"
#include "wendrel/app/testing/inspect.h"
#include "wendrel/concurrency/context.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/error.h"
#include "zarvo/transport/json.h"

namespace quillnest::agent::testing {

// `call_id` of `target` called on behalf of `caller`, its reply decoded as
// Resp (zarvo::schema::Any: as it came; a call answered without a value
// reads as Resp's zero value), or the error's text without the handler's
// prefix.
template <class Resp>
zarvo::base::Result<Resp> ClientCall(wendrel::app::App& app, const wendrel::actor::RefPtr& caller,
                                     const wendrel::actor::RefPtr& target, std::string_view call_id,
                                     const zarvo::schema::Any& payload) {
  zarvo::base::Result<zarvo::schema::Any> v =
      app.InvokeAsCaller(caller, target, call_id, payload)->Final(wendrel::concurrency::Background());
  // A call answered without a value ends with the end-of-stream mark.
  if (!v && v.error().Is(zarvo::base::kEOF)) v = zarvo::schema::Any();
  if (!v) return zarvo::base::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
  if constexpr (std::is_same_v<Resp, zarvo::schema::Any>) {
    return *v;
  } else {
    const zarvo::schema::Bytes* bytes = v->Get<zarvo::schema::Bytes>();
    const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(*v);
    Resp out{};
    if (zarvo::base::Status st = zarvo::transport::UnmarshalJSON(json, out); !st) {
      return zarvo::base::Fail("decode " + json + ": " + st.error().Text());
    }
    return out;
  }
}

}  // namespace quillnest::agent::testing
