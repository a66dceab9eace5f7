// The clipboard calls as one wing: plain text, and every format (text,
// image, file list, HTML) with images carried as PNG in Base64. Reads run
// beside the owner lane, writes on it; the wing keeps no state of its own.
#pragma once

#include <string_view>

#include "pkg/domain/gen/computeruse_part1.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/error.h"

namespace quillnest::computeruse {

class ComputerUseCore;  // pkg/actor/computeruse/core/computeruse_core.h

class ClipboardWing {
 public:
  explicit ClipboardWing(ComputerUseCore& core) : core_(core) {}

  // The handlers of the four clipboard calls; empty for other calls.
  wendrel::actor::Handler HandlerFor(std::string_view call_id);

 private:
  zarvo::base::Result<domain::ComputerUseClipboardGetResp> HandleClipboardGet();
  zarvo::base::Result<domain::ComputerUseClipboardSetResp> HandleClipboardSet(
      const domain::ComputerUseClipboardSetReq& req);
  zarvo::base::Result<domain::ComputerUseClipboardRichGetResp> HandleClipboardGetRich();
  zarvo::base::Result<domain::ComputerUseClipboardRichSetResp> HandleClipboardSetRich(
      const domain::ComputerUseClipboardRichSetReq& req);

  ComputerUseCore& core_;
};

}  // namespace quillnest::computeruse
