// The frame format's writer and reader.
#include "pkg/actor/pluginhost/transport/frames.h"

#include <fmt/format.h>

#include "zarvo/base/text.h"

namespace quillnest::pluginhost::transport {

namespace zb = zarvo::base;

const zb::Error& kErrUnexpectedEOF = *new zb::Error("unexpected EOF");

namespace {

// Go's %q of a call id, enough for the texts of this format.
std::string Quote(std::string_view s) { return zb::Quote(s); }

void PutU32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>((v >> 24) & 0xff);
  p[1] = static_cast<char>((v >> 16) & 0xff);
  p[2] = static_cast<char>((v >> 8) & 0xff);
  p[3] = static_cast<char>(v & 0xff);
}

std::uint32_t U32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

}  // namespace

zb::Result<std::string> EncodeTransportFrame(std::uint8_t type, std::string_view call_id, std::string_view payload) {
  if (call_id.size() > kMaxCallIDLen) {
    return zb::Fail(zb::Errorf("frame callID {} exceeds max {}", Quote(call_id), kMaxCallIDLen));
  }
  if (payload.size() > kMaxProcessFrameLen) {
    return zb::Fail(zb::Errorf("frame payload {} exceeds max {}", payload.size(), kMaxProcessFrameLen));
  }
  // The reader refuses a length field over the limit, so a frame it could
  // never read is not written either.
  const std::size_t length = 2 + call_id.size() + payload.size();
  if (length > kMaxProcessFrameLen) {
    return zb::Fail(zb::Errorf("frame payload {} exceeds max {}", length, kMaxProcessFrameLen));
  }
  std::string buf(5 + length, '\0');
  PutU32(buf.data(), static_cast<std::uint32_t>(length));
  buf[4] = static_cast<char>(type | kMsgFlagCallID);
  buf[5] = static_cast<char>((call_id.size() >> 8) & 0xff);
  buf[6] = static_cast<char>(call_id.size() & 0xff);
  if (!call_id.empty()) buf.replace(7, call_id.size(), call_id);
  if (!payload.empty()) buf.replace(7 + call_id.size(), payload.size(), payload);
  return buf;
}

zb::Status WriteTransportFrame(ByteWriter& w, std::uint8_t type, std::string_view call_id, std::string_view payload) {
  auto buf = EncodeTransportFrame(type, call_id, payload);
  if (!buf) return zb::Fail(buf.error());
  return w.Write(*buf);
}

zb::Result<Frame> ReadTransportFrame(ByteReader& r) {
  char head[5];
  if (auto st = r.ReadFull(head, sizeof head); !st) return zb::Fail(st.error());
  const std::uint32_t length = U32(head);
  if (length > kMaxProcessFrameLen) {
    return zb::Fail(zb::Errorf("frame payload {} exceeds max {}", length, kMaxProcessFrameLen));
  }
  Frame f;
  f.Body.resize(length);
  if (length > 0) {
    if (auto st = r.ReadFull(f.Body.data(), length); !st) {
      // The header was read, so the end of the stream is inside a frame.
      if (st.error().Is(zb::kEOF)) return zb::Fail(kErrUnexpectedEOF);
      return zb::Fail(st.error());
    }
  }
  const auto type_byte = static_cast<std::uint8_t>(head[4]);
  if ((type_byte & kMsgFlagCallID) == 0) {
    return zb::Fail(zb::Errorf("frame type 0x{:02x} missing callID flag", type_byte));
  }
  f.Type = static_cast<std::uint8_t>(type_byte & ~kMsgFlagCallID);
  if (length < 2) return zb::Fail(zb::Errorf("frame 0x{:02x} correlation header truncated", f.Type));
  const auto* u = reinterpret_cast<const unsigned char*>(f.Body.data());
  const std::size_t c = (std::size_t{u[0]} << 8) | u[1];
  if (2 + c > length) return zb::Fail(zb::Errorf("frame 0x{:02x} invalid callID length {}", f.Type, c));
  f.CallID.assign(f.Body.data() + 2, c);
  f.PayloadOffset = 2 + c;
  return f;
}

}  // namespace quillnest::pluginhost::transport
