// The text recognition calls as one wing: reading the text of a captured
// area (beside the owner lane), and installing the embedded engine's models
// with their digests checked (on the set-up lane, recording the outcome in
// the core's settings). The wing keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/computeruse_part2.h"
#include "wendrel/actor/context.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

class ComputerUseCore;  // pkg/actor/computeruse/core/computeruse_core.h

class RecognitionWing {
 public:
  explicit RecognitionWing(ComputerUseCore& core) : core_(core) {}

  // The handlers of "computeruse.ocr" and "computeruse.setup_ocr"; empty
  // for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  zarvo::base::Result<domain::ComputerUseOcrResp> HandleOcr(const domain::ComputerUseOcrReq& req);
  zarvo::base::Result<domain::ComputerUseSetupOcrResp> HandleSetupOcr(const wendrel::actor::ContextPtr& ctx,
                                                                      const domain::ComputerUseSetupOcrReq& req);

  ComputerUseCore& core_;
};

}  // namespace quillnest::computeruse
