// Asking a copy of the program that already runs to stop, so that a new
// start can take its gateway address: the request a local administrator
// would send to "/debug/shutdown", then waiting for its gateway to go quiet.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillnest::runtime {

struct PreviousInstanceTimes {
  std::chrono::milliseconds request{3000};  // the stop request
  std::chrono::milliseconds poll{200};      // between two "/healthz" checks
  std::chrono::milliseconds wait{5000};     // how long the old copy may take
};

// How the attempt ended.
enum class PreviousInstance {
  kNone,      // nothing answered, or it refused: start-up goes on at once
  kStopped,   // it agreed and its gateway went quiet
  kTimedOut,  // it agreed but still answered after the wait
};

// Sends POST /debug/shutdown to `gateway_addr` ("host:port"; a bare ":port"
// means localhost) with an administrator token of the installation's
// secret, then polls "/healthz" until it stops answering.
PreviousInstance ClosePreviousInstance(std::string_view gateway_addr, const PreviousInstanceTimes& times = {});

}  // namespace quillnest::runtime
