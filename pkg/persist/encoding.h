// How document values are stored: compact JSON with Go's rules, the same for
// every backend. Writing uses the records' JSON field names, no indentation,
// no trailing newline, and escapes <, > and & as \u003c, \u003e, \u0026;
// reading matches keys ignoring case, ignores unknown keys and leaves the
// fields a document lacks as they were.
#pragma once

#include <string>
#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/transport/codec.h"

namespace quillnest::persist {

zarvo::base::Result<std::string> Encode(zarvo::transport::ConstValueRef value);
zarvo::base::Status Decode(std::string_view bytes, zarvo::transport::ValueRef target);

}  // namespace quillnest::persist
