// A call made the way a gateway client makes it, with its reply read back as
// a record: what the tests that drive a running agent through its
// registered calls share. The call and the decoding are compiled once, in
// this library; the template only names the record's type.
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

// `call_id` of `target` called on behalf of `caller` and its final answer;
// a call answered without a value reads as an empty value. A failure is the
// error's text without the handler's prefix.
zarvo::base::Result<zarvo::schema::Any> ClientCallAny(wendrel::app::App& app, const wendrel::actor::RefPtr& caller,
                                                      const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                      const zarvo::schema::Any& payload);

// Reads a reply into *target of type `t` through its JSON text (the raw
// bytes when the reply holds them), as a client reads it; the failure names
// the text.
zarvo::base::Status DecodeReply(const zarvo::schema::Any& v, const zarvo::schema::NativeType* t, void* target);

// `call_id` of `target` called on behalf of `caller`, its reply decoded as
// Resp (zarvo::schema::Any: as it came; a call answered without a value
// reads as Resp's zero value), or the error's text without the handler's
// prefix.
template <class Resp>
zarvo::base::Result<Resp> ClientCall(wendrel::app::App& app, const wendrel::actor::RefPtr& caller,
                                     const wendrel::actor::RefPtr& target, std::string_view call_id,
                                     const zarvo::schema::Any& payload) {
  zarvo::base::Result<zarvo::schema::Any> v = ClientCallAny(app, caller, target, call_id, payload);
  if (!v) return zarvo::base::Fail(v.error());
  if constexpr (std::is_same_v<Resp, zarvo::schema::Any>) {
    return *v;
  } else {
    Resp out{};
    if (zarvo::base::Status st = DecodeReply(*v, zarvo::schema::TypeOf<Resp>(), &out); !st) {
      return zarvo::base::Fail(st.error());
    }
    return out;
  }
}

}  // namespace quillnest::agent::testing
