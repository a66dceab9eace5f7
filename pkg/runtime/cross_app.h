// Telling peer runtimes which services they may call: every service whose
// actor registered cross-app calls under its own name is exposed to all
// peers, in the protocol namespace "system", with the schemas those calls
// take, return and stream.
#pragma once

#include "zarvo/base/error.h"

namespace wendrel::app {
class App;
}
namespace quillnest::protocol {
class Manager;
}

namespace quillnest::runtime {

// Walks the registered services in name order. A service counts only with
// at least one cross-app call whose id begins with its name and a dot; its
// schemas are those of every such call's parameters, results and stream
// pieces that the container's schema set names. Fails with
// "expose service %q: %w" on the first service the manager refuses.
zarvo::base::Status CollectCrossAppServices(wendrel::app::App& app, protocol::Manager& manager);

}  // namespace quillnest::runtime
