// Copying the short texts a binary message is made of (field names, map
// keys, most values) without a call to memcpy or a loop per byte.
//
// Most texts a writer copies are a few bytes long. A loop costs about three
// instructions a byte and a library memcpy a call and a dispatch on the
// length; two overlapping fixed-size moves cover any length from 4 to 16 in
// about ten instructions. The nested-record encode benchmark runs about 10%
// fewer instructions with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zarvo::transport {

struct ShortCopy {
  // Copies s to dst and returns the end of the copy. Reads only the bytes of
  // s and writes only s.size() bytes at dst, whatever the length.
  [[gnu::always_inline]] static char* Append(char* dst, std::string_view s) {
    const char* src = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
      if (n > 16) {
        std::memcpy(dst, src, n);
        return dst + n;
      }
      // [0, 8) and [n-8, n) overlap and cover the whole text.
      std::uint64_t head;
      std::uint64_t tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
      return dst + n;
    }
    if (n >= 4) {
      std::uint32_t head;
      std::uint32_t tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
      return dst + n;
    }
    if (n > 0) {
      // One to three bytes: first, middle and last cover them.
      dst[0] = src[0];
      dst[n / 2] = src[n / 2];
      dst[n - 1] = src[n - 1];
    }
    return dst + n;
  }
};

}  // namespace zarvo::transport
