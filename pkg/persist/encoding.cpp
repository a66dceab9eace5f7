#include "pkg/persist/encoding.h"

#include "zarvo/transport/json.h"

namespace quillnest::persist {

namespace {
// Spelled out rather than left to the defaults: stored bytes must not change
// if the writer's defaults ever do.
constexpr zarvo::transport::JSONWriteOptions kWrite{
    .mode = zarvo::transport::JSONMode::kClassic,
    .escape_html = true,
    .indent = false,
    .trailing_newline = false,
};
}  // namespace

zarvo::base::Result<std::string> Encode(zarvo::transport::ConstValueRef value) {
  return zarvo::transport::MarshalJSON(value.type, value.ptr, kWrite);
}

zarvo::base::Status Decode(std::string_view bytes, zarvo::transport::ValueRef target) {
  zarvo::transport::JSONReadOptions read;
  read.mode = zarvo::transport::JSONMode::kClassic;
  return zarvo::transport::UnmarshalJSON(bytes, target.type, target.ptr, read);
}

}  // namespace quillnest::persist
