// The records the agent's read-only queries (queries.cpp) answer beside the
// catalogue's.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

// One middleware a turn runs at a hook; none is installed today.
struct MiddlewareEntry {
  std::string Hook;
  std::string Middleware;
  std::map<std::string, std::string> Params;
};
ZARVO_RECORD_DECLARE(MiddlewareEntry);

// The answer of "turn_middleware".
struct TurnMiddlewareResp {
  std::vector<MiddlewareEntry> Entries;
};
ZARVO_RECORD_DECLARE(TurnMiddlewareResp);

}  // namespace quillnest::agent
