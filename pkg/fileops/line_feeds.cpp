// Line feed counting: sixteen bytes a step where the processor has SSE2,
// a byte loop elsewhere.
#include "pkg/fileops/line_feeds.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillnest::fileops {

std::size_t CountLineFeeds(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  std::size_t count = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (left >= 16) {
    // Up to 255 steps of byte-wide sums (each lane counts at most one a
    // step), then folded into the total.
    __m128i acc = _mm_setzero_si128();
    std::size_t steps = left / 16 < 255 ? left / 16 : 255;
    left -= steps * 16;
    for (; steps > 0; --steps, p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(bytes, nl));
    }
    const __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; left > 0; --left, ++p) count += *p == '\n' ? 1 : 0;
  return count;
}

}  // namespace quillnest::fileops
