// A streaming call answered over plain HTTP as server-sent events: each
// chunk of the call becomes one event "data: <chunk JSON>", the end of the
// call the event {"done":true}, and a failure the event {"error": text},
// after which the stream stops. The routes that invoke any callable on a
// client's behalf (debug, peer) answer streaming calls this way.
#pragma once

#include <functional>

#include "wendrel/actor/ref.h"
#include "wendrel/gateway/http.h"

namespace wendrel::gateway {

// The answer that streams `call`'s chunks as events: status 200 with
// Content-Type "text/event-stream", "Cache-Control: no-cache" and
// "Connection: keep-alive". Once the stream has ended (the call ended or
// failed, or the client went away) the call is closed, which abandons what
// is left of it, and then `finish` runs. Cancelling the call when the
// request's context ends is the caller's part.
HttpResponse CallEventStream(actor::CallPtr call, std::function<void()> finish = {});

}  // namespace wendrel::gateway
