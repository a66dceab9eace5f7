// The reverse-call entry of an in-process plug-in: a C function pointer,
// bound to one plug-in's host bridge, that the library calls with a call
// id, a request and a result buffer, on any thread of its own. Every call
// is served through the bridge's checks; a failure reaches the plug-in as
// the host-error envelope, never as the return value, which is the reply's
// length or -1 when the buffer cannot hold it and its terminating NUL.
//
// A reply that did not fit is kept for the calling thread, and a retry of
// the same call id and request that comes next from that thread is
// answered with it without running the call again: a plug-in that grows
// its buffer must not repeat the call's effect. `mu_` guards the kept
// replies; it is never held while a call runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/actor/pluginhost/bridge/bridge.h"
#include "zarvo/base/error.h"

namespace wendrel::actor {
class Logger;
}

namespace quillnest::pluginhost::bridge {

// The C signature of the callback.
using HostInvokeFn = std::int32_t (*)(const char* call_id, const char* req, char* out, std::int32_t out_len);

class CallbackServer {
 public:
  // `logger` may be null: a panic is then only answered, not logged.
  CallbackServer(std::shared_ptr<HostBridge> bridge, std::shared_ptr<wendrel::actor::Logger> logger);

  // The callback's body. Null pointers read as empty texts.
  std::int32_t Serve(const char* call_id, const char* req, char* out, std::int32_t out_len);
  // The reply bytes of one call: the reply, "{}" for an empty one, or the
  // host-error envelope; a panic in the call is caught and answered.
  std::string DispatchPayload(std::string_view call_id, std::string_view req);

 private:
  struct Kept {
    std::string call_id;
    std::string req;
    std::string reply;
  };
  const std::shared_ptr<HostBridge> bridge_;
  const std::shared_ptr<wendrel::actor::Logger> logger_;
  std::mutex mu_;
  std::map<std::thread::id, Kept> kept_;  // guarded by mu_
};

// A new C function pointer that calls `server`. The pointer and the server
// stay valid until the process exits: a library may keep the pointer
// after its plug-in was unloaded.
zarvo::base::Result<HostInvokeFn> MakeCallback(std::shared_ptr<CallbackServer> server);

}  // namespace quillnest::pluginhost::bridge
