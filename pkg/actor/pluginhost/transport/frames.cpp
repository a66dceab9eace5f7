// The frame format's writer and reader.
#include "pkg/actor/pluginhost/transport/frames.h"

#include <algorithm>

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
  // The header was read, so the end of the stream is inside a frame.
  auto inside = [](const zb::Error& e) { return e.Is(zb::kEOF) ? kErrUnexpectedEOF : e; };
  // The body is read in parts, the correlation header apart from the
  // payload, so that the payload lands in storage of its own: a large
  // reply is neither zero-filled before the read nor moved down past the
  // call id after it. The whole body is read before it is checked.
  Frame f;
  char corr[2];
  const std::size_t corr_read = std::min<std::size_t>(length, sizeof corr);
  if (corr_read > 0) {
    if (auto st = r.ReadFull(corr, corr_read); !st) return zb::Fail(inside(st.error()));
  }
  const auto* u = reinterpret_cast<const unsigned char*>(corr);
  const std::size_t c = length < 2 ? 0 : (std::size_t{u[0]} << 8) | u[1];
  const bool corr_fits = length >= 2 && 2 + c <= length;
  zb::Status st;
  if (corr_fits) {
    f.CallID.resize(c);
    if (c > 0) st = r.ReadFull(f.CallID.data(), c);
    if (st) {
      // Reserved first: g++ 12's resize_and_overwrite hands the callback
      // the grown capacity instead of the size when it has to grow.
      f.Body.reserve(length - 2 - c);
      f.Body.resize_and_overwrite(length - 2 - c, [&](char* out, std::size_t n) {
        if (n > 0) st = r.ReadFull(out, n);
        return st ? n : 0;
      });
    }
  } else if (length > corr_read) {
    std::string rest(length - corr_read, '\0');
    st = r.ReadFull(rest.data(), rest.size());
  }
  if (!st) return zb::Fail(inside(st.error()));
  const auto type_byte = static_cast<std::uint8_t>(head[4]);
  if ((type_byte & kMsgFlagCallID) == 0) {
    return zb::Fail(zb::Errorf("frame type 0x{:02x} missing callID flag", type_byte));
  }
  f.Type = static_cast<std::uint8_t>(type_byte & ~kMsgFlagCallID);
  if (length < 2) return zb::Fail(zb::Errorf("frame 0x{:02x} correlation header truncated", f.Type));
  if (!corr_fits) return zb::Fail(zb::Errorf("frame 0x{:02x} invalid callID length {}", f.Type, c));
  return f;
}

}  // namespace quillnest::pluginhost::transport
