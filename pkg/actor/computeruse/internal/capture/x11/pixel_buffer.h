// Screen-sized pixel buffers that are cheap to fill. The program gives a
// buffer of a megabyte or more pages of its own, so a frame's buffer
// would otherwise be faulted in page by page, thousands of times per
// frame; these ask for huge pages where the system grants them on
// request. Internal to this folder.
#pragma once

#include <cstddef>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse::internal::capture::x11 {

// `size` zero bytes.
Bytes ZeroPixels(std::size_t size);
// A copy of `src`.
Bytes CopyPixels(const Bytes& src);

}  // namespace quillnest::computeruse::internal::capture::x11
