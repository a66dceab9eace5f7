// What the routing of an invocation reads from the app's runtime: a script
// child's reply, as bytes, in either of the two forms a reply frame takes.
#pragma once

#include <string_view>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::appmanager::access {

// The payload of a script child's ZarvoAppInvokeResp: none for an empty
// reply; read with the binary value codec against that record's schema
// when the reply is a binary value (at least four bytes beginning "TBC");
// its JSON form otherwise (three bytes "TBC" alone are JSON, and fail).
zarvo::base::Result<zarvo::schema::Bytes> DecodeZarvoAppInvokeResp(std::string_view raw);

}  // namespace quillnest::appmanager::access
