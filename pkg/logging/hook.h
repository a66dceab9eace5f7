// The actor runtime's log hook that feeds the ring: lines from "info"
// upward, message and text fields made valid UTF-8, stamped in UTC.
#pragma once

#include <memory>

#include "wendrel/actor/logger.h"

namespace quillnest::logging {

class Ring;

wendrel::actor::LogHook NewRingLogHook(std::shared_ptr<Ring> ring);

}  // namespace quillnest::logging
