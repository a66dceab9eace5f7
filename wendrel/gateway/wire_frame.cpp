// Encoding and decoding of the binary wire frame (layout in wire_frame.h).
#include "wendrel/gateway/wire_frame.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace wendrel::gateway {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;

const Error& kErrTruncatedFrame = *new Error("gateway: truncated frame");
const Error& kErrMalformedFrame = *new Error("gateway: malformed frame");

namespace {

constexpr std::array<char, 4> kMagic = {'W', 'D', 'X', '\x01'};
constexpr std::uint8_t kVersion = 2;
// The longest varint of a 64-bit value.
constexpr int kMaxVarintBytes = 10;

constexpr std::array<std::string_view, 12> kTypeNames = {
    "", "invoke", "reply", "error", "chunk", "end", "subscribe", "unsubscribe", "auth", "auth_ok", "ping", "pong"};

void PutBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::uint64_t GetBigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

Result<std::string_view> Take(ByteReader& in, std::size_t n) {
  if (in.rest.size() < n) return Fail(kErrTruncatedFrame);
  std::string_view got = in.rest.substr(0, n);
  in.rest.remove_prefix(n);
  return got;
}

}  // namespace

std::string_view FrameTypeName(FrameType type) {
  const auto n = static_cast<std::size_t>(type);
  return n < kTypeNames.size() ? kTypeNames[n] : std::string_view();
}

void WriteUvarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void WriteUvarintBytes(std::string& out, std::string_view bytes) {
  WriteUvarint(out, bytes.size());
  out.append(bytes);
}

Result<std::uint64_t> ReadUvarint(ByteReader& in) {
  std::uint64_t value = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (static_cast<std::size_t>(i) >= in.rest.size()) return Fail(kErrTruncatedFrame);
    const auto b = static_cast<unsigned char>(in.rest[static_cast<std::size_t>(i)]);
    // The tenth byte holds only the top bit of a 64-bit value.
    if (i == kMaxVarintBytes - 1 && b > 1) return Fail(kErrTruncatedFrame);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      in.rest.remove_prefix(static_cast<std::size_t>(i) + 1);
      return value;
    }
  }
  return Fail(kErrTruncatedFrame);
}

Result<std::string> ReadUvarintBytes(ByteReader& in) {
  ByteReader probe = in;
  auto len = ReadUvarint(probe);
  if (!len) return Fail(len.error());
  // Checked before copying, so a hostile length allocates nothing.
  if (*len > probe.rest.size()) return Fail(kErrTruncatedFrame);
  std::string bytes(probe.rest.substr(0, static_cast<std::size_t>(*len)));
  probe.rest.remove_prefix(static_cast<std::size_t>(*len));
  in = probe;
  return bytes;
}

void MarshalWireFrameTo(std::string& out, const WireFrame& frame) {
  out.append(kMagic.data(), kMagic.size());
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(frame.flags.bits));
  out.push_back(static_cast<char>(frame.type));
  PutBigEndian(out, frame.cor_id, 8);
  PutBigEndian(out, frame.seq, 4);
  PutBigEndian(out, frame.trans_id, 8);
  WriteUvarintBytes(out, frame.call_id);
  WriteUvarintBytes(out, frame.sub_id);
  WriteUvarintBytes(out, frame.target);
  WriteUvarintBytes(out, frame.error_msg);
  WriteUvarintBytes(out, frame.payload);
  // std::map iterates in ascending byte order (char_traits compares bytes as
  // unsigned), which is the order the layout requires.
  WriteUvarint(out, frame.headers.size());
  for (const auto& [key, value] : frame.headers) {
    WriteUvarintBytes(out, key);
    WriteUvarintBytes(out, value);
  }
  WriteUvarintBytes(out, frame.from);
}

Result<WireFrame> UnmarshalWireFrame(std::string_view data) {
  ByteReader in{data};
  auto magic = Take(in, kMagic.size());
  if (!magic) return Fail(magic.error());
  if (*magic != std::string_view(kMagic.data(), kMagic.size())) {
    return Fail(zarvo::base::Wrapf(kErrMalformedFrame, "{}: invalid magic", kErrMalformedFrame.Text()));
  }
  auto fixed = Take(in, 3);
  if (!fixed) return Fail(fixed.error());
  const auto version = static_cast<unsigned char>((*fixed)[0]);
  if (version != kVersion) {
    return Fail(zarvo::base::Wrapf(kErrMalformedFrame, "{}: unsupported version {}", kErrMalformedFrame.Text(),
                                   static_cast<unsigned>(version)));
  }
  WireFrame frame;
  frame.flags.bits = static_cast<std::uint8_t>((*fixed)[1]);
  frame.type = static_cast<FrameType>(static_cast<unsigned char>((*fixed)[2]));
  auto ids = Take(in, 20);
  if (!ids) return Fail(ids.error());
  frame.cor_id = GetBigEndian(ids->substr(0, 8));
  frame.seq = static_cast<std::uint32_t>(GetBigEndian(ids->substr(8, 4)));
  frame.trans_id = GetBigEndian(ids->substr(12, 8));

  for (std::string* field : {&frame.call_id, &frame.sub_id, &frame.target, &frame.error_msg, &frame.payload}) {
    auto bytes = ReadUvarintBytes(in);
    if (!bytes) return Fail(bytes.error());
    *field = std::move(*bytes);
  }

  auto count = ReadUvarint(in);
  if (!count) return Fail(count.error());
  // Every pair takes at least two bytes (two empty lengths), so a count
  // beyond half of what remains is cut short whatever follows.
  if (*count > in.rest.size() / 2) return Fail(kErrTruncatedFrame);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto key = ReadUvarintBytes(in);
    if (!key) return Fail(key.error());
    auto value = ReadUvarintBytes(in);
    if (!value) return Fail(value.error());
    // A later duplicate key overwrites an earlier one.
    frame.headers.insert_or_assign(std::move(*key), std::move(*value));
  }

  // From is optional: frames from senders that predate it end here, and a
  // damaged From leaves it empty instead of failing the frame.
  if (!in.rest.empty()) {
    if (auto from = ReadUvarintBytes(in)) frame.from = std::move(*from);
  }
  return frame;
}

}  // namespace wendrel::gateway
