// The developer loop explained by the system itself: the structured guide
// of "appmanager.dev_guide" and the reference of the developer calls of
// "appmanager.callable_info". Fixed content, except the guide's capability
// overview, which is built from the capability catalogue at every call.
//
// Pure functions over read-only tables; any thread may call them.
#pragma once

#include <string>

#include "pkg/domain/gen/appmanager_dev.h"

namespace quillnest::appmanager::devloop {

// The guide filtered by topic ("prerequisites", "workflow", "host_api",
// "security", "errors", in any letter case); any other topic gives it all.
domain::AppManagerDevGuideResp DevGuide(const domain::AppManagerDevGuideReq& req);

// The reference entries whose id or description holds the query (letter
// case ignored), in table order; all of them for an empty query.
domain::AppManagerCallableInfoResp CallableInfo(const domain::AppManagerCallableInfoReq& req);

// Every grantable capability in id order with its risk level and English
// title and description, "; "-separated and ended with ".".
std::string CapabilityQuickReference();

}  // namespace quillnest::appmanager::devloop
