// The gateway server behind the container's view of it: what a component
// that serves sessions of its own (the desktop window's channel) needs of a
// container whose gateway AsGatewayServer made.
#pragma once

#include <memory>

namespace wendrel::app {
class GatewayServer;  // wendrel/app/options.h
}

namespace wendrel::gateway {

class Server;

// The server `gateway` was made from by AsGatewayServer; null for a null
// gateway and for one made otherwise (a test's stand-in).
std::shared_ptr<Server> ServerOf(const std::shared_ptr<app::GatewayServer>& gateway);

}  // namespace wendrel::gateway
