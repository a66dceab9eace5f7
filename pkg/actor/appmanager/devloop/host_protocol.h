// The host call surface a native plug-in can reach: for every host call id
// a plug-in may declare, the system call behind it, its service, whether it
// streams and the schema ids of its messages. It is computed from the
// program's own schema manifest (only its callables are read) joined with
// the capability catalogue's host call tables, and answers the read-only
// discovery call "appmanager.host_protocol".
//
// Pure functions over read-only tables; any thread may call them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/codegen/hostproto/hostproto.h"
#include "pkg/domain/gen/appmanager_hostprotocol.h"
#include "zarvo/base/error.h"

namespace quillnest::appmanager::devloop {

// Host call id to the schema of the system call that serves it.
using HostCallSurface = std::map<std::string, codegen::hostproto::HostCallSchema>;

// The surface of the manifest text ("parse wendrel manifest: ..." when it
// does not decode).
zarvo::base::Result<HostCallSurface> ResolveHostCalls(std::string_view manifest_json);

// The answer to "appmanager.host_protocol" over a resolved surface.
domain::AppManagerHostProtocolResp AnswerHostProtocol(const HostCallSurface& surface,
                                                      const domain::AppManagerHostProtocolReq& req);

}  // namespace quillnest::appmanager::devloop
