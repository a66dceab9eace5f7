// The bootstrap over plain HTTP, POST "/api/glass_interact.bootstrap", for
// glasses that have no gateway session yet. It answers with the call's
// reply, or a status and a fixed message; the call's own error text never
// reaches the client.
#pragma once

#include <string>
#include <string_view>

#include "wendrel/gateway/http.h"

namespace wendrel::app {
class App;
}

namespace quillnest::glassinteract {

// The largest body the route reads.
inline constexpr std::size_t kBootstrapBodyLimit = 16384;

// The status and message for a failed bootstrap call with `error_text`.
int BootstrapErrorStatus(std::string_view error_text);
std::string BootstrapErrorMessage(std::string_view error_text);

// The route's handler; `app` must outlive it. It never blocks the
// listener's thread: the answer is written when the call ends, or after
// 15 s without one.
wendrel::gateway::HttpHandler BootstrapHandler(wendrel::app::App& app);

}  // namespace quillnest::glassinteract
