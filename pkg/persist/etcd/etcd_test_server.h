// A single-member etcd on loopback for the etcd backend's test programs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/persist/testing/server_process.h"
#include "zarvo/base/error.h"

namespace quillnest::persist::etcd::testing {

// Starts etcd with `more_args` after its own, on free client and peer
// ports, and returns once it answers its health check: it accepts
// connections well before it has elected itself and serves, and a request
// sent in that gap waits out part of its own deadline (on a loaded machine,
// all of it).
zarvo::base::Result<std::unique_ptr<persist::testing::ServerProcess>> StartEtcd(
    const std::vector<std::string>& more_args = {});

}  // namespace quillnest::persist::etcd::testing
