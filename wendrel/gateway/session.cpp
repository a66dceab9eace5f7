// Gateway sessions: one client connection served frame by frame.
#include "wendrel/gateway/server.h"

namespace wendrel::gateway {

void Server::ServeSession(const concurrency::ContextPtr& /*ctx*/, FrameConnPtr /*conn*/, SessionOptions /*options*/) {}

}  // namespace wendrel::gateway
