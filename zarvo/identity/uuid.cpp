// Version 4 UUIDs from the system's cryptographic random source.
#include "zarvo/identity/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace zarvo::identity {

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  // The process cannot go on without a working random source: every
  // secret of the system depends on it.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace zarvo::identity
