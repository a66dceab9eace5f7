// The cookie bridge's HTTP server: one loopback listener whose connections
// are served asynchronously on one event loop, run as a single job. Request
// headers must arrive within 5 seconds; bodies are cut at 32 MiB. Each
// connection carries one request and is closed after its answer, which may
// come later from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/actor/cookiebridge/endpoints/endpoints.h"
#include "zarvo/base/error.h"

namespace quillnest::cookiebridge {

// Receives every request with the function that answers it; the function
// may be called from any thread, once.
using Handler = std::function<void(Request, Respond)>;

class Listener {
 public:
  // Binds `addr` ("host:port") and serves until Stop.
  static zarvo::base::Result<std::unique_ptr<Listener>> Start(const std::string& addr, Handler handler);
  ~Listener();
  // The bound address as host:port.
  std::string Addr() const;
  // Stops accepting, drops the open connections and waits up to 5 s for the
  // event loop to end.
  void Stop();

  struct Impl;

 private:
  explicit Listener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillnest::cookiebridge
