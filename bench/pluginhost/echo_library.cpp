// The benchmark's in-process plug-in: its invoke export answers with the
// request, and a plain export does the same copy with nothing around it.
#include <cstdint>
#include <cstring>

extern "C" std::int32_t PluginInvoke(const std::uint8_t* req, std::uintptr_t req_len, std::uint8_t* out,
                                     std::uintptr_t cap, std::uintptr_t* len) {
  *len = req_len;
  if (req_len > cap) return 2;
  if (req_len > 0) std::memcpy(out, req, req_len);
  return 0;
}

extern "C" std::uintptr_t CopyBytes(const std::uint8_t* in, std::uintptr_t n, std::uint8_t* out) {
  std::memcpy(out, in, n);
  return n;
}
