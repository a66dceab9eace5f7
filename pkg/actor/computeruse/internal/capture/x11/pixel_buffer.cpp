// Pixel buffers backed by huge pages where the system allows it.
#include "pkg/actor/computeruse/internal/capture/x11/pixel_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace quillnest::computeruse::internal::capture::x11 {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Reserves `size` bytes in `out` and, for a buffer spanning huge pages,
// asks for them before anything touches its memory. A refusal only
// leaves the usual pages.
void Reserve(Bytes& out, std::size_t size) {
  out.reserve(size);
  if (size < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

Bytes ZeroPixels(std::size_t size) {
  Bytes out;
  Reserve(out, size);
  out.resize(size);
  return out;
}

Bytes CopyPixels(const Bytes& src) {
  Bytes out;
  Reserve(out, src.size());
  out.assign(src.begin(), src.end());
  return out;
}

}  // namespace quillnest::computeruse::internal::capture::x11
