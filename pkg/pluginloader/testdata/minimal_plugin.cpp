// A shared library that exports only the invoke function: it answers with
// the request it got.
#include <cstdint>
#include <cstring>

extern "C" std::int32_t PluginInvoke(const std::uint8_t* req, std::uintptr_t req_len, std::uint8_t* out,
                                     std::uintptr_t cap, std::uintptr_t* len) {
  *len = req_len;
  if (req_len > cap) return 2;
  if (req_len > 0) std::memcpy(out, req, req_len);
  return 0;
}
