// The embedded engine.
#include "pkg/actor/computeruse/internal/capture/ocr/internal.h"

namespace quillnest::computeruse::internal::capture::ocr {

namespace zb = zarvo::base;

Result<std::unique_ptr<PaddleEngine>> NewPaddleEngine(const PaddleConfig&) {
  return zb::Fail("paddle ocr init: the embedded engine is not built into this program");
}

}  // namespace quillnest::computeruse::internal::capture::ocr
