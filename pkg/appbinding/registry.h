// The host-call registry: the read-only questions every other part asks of
// the catalogue (which capability admits a host call, under which service
// call id it is forwarded, its budget, its SDK view, which calls the plug-in
// host serves itself, which capabilities an app needs). None of them fails:
// an unknown id gives an empty answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/appbinding/catalogue.h"

namespace quillnest::appbinding {

// The capability that admits the call: its registration first, else the
// longest registered prefix that begins it (a command prefix only for the
// ids it admits); empty when none does.
std::string HostCallCapability(std::string_view call_id);
// The ids of every locally served host call, sorted by bytes.
std::vector<std::string> LocalHostCallIDs();
// The service call id the call is forwarded under; the id itself when it
// has no other.
std::string ResolveHostCall(std::string_view call_id);
bool IsSDKHostCallAlias(std::string_view call_id);
bool LookupSDKCall(std::string_view call_id, SDKCall& out);
// Whether a stream route serves the call.
bool IsSDKCallStreaming(std::string_view call_id);
bool IsStreamingCallable(std::string_view call_id);
// The call's own budget; zero when it has none.
std::chrono::milliseconds HostCallBudget(std::string_view call_id);
// The capabilities an app needs for the host call ids it declares, sorted,
// each once; bundle call ids, unknown ids and capability ids pass through.
std::vector<std::string> DerivedCapabilities(const std::vector<std::string>& ids);

}  // namespace quillnest::appbinding
