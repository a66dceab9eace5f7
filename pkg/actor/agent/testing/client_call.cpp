#include "pkg/actor/agent/testing/client_call.h"

namespace quillnest::agent::testing {

zarvo::base::Result<zarvo::schema::Any> ClientCallAny(wendrel::app::App& app, const wendrel::actor::RefPtr& caller,
                                                      const wendrel::actor::RefPtr& target, std::string_view call_id,
                                                      const zarvo::schema::Any& payload) {
  zarvo::base::Result<zarvo::schema::Any> v =
      app.InvokeAsCaller(caller, target, call_id, payload)->Final(wendrel::concurrency::Background());
  // A call answered without a value ends with the end-of-stream mark.
  if (!v && v.error().Is(zarvo::base::kEOF)) v = zarvo::schema::Any();
  if (!v) return zarvo::base::Fail(wendrel::app::testing::WithoutHandlerErrorPrefix(v.error().Text()));
  return v;
}

zarvo::base::Status DecodeReply(const zarvo::schema::Any& v, const zarvo::schema::NativeType* t, void* target) {
  const zarvo::schema::Bytes* bytes = v.Get<zarvo::schema::Bytes>();
  const std::string json = bytes ? bytes->str() : *zarvo::transport::MarshalJSON(v);
  if (zarvo::base::Status st = zarvo::transport::UnmarshalJSON(json, t, target); !st) {
    return zarvo::base::Fail("decode " + json + ": " + st.error().Text());
  }
  return {};
}

}  // namespace quillnest::agent::testing
