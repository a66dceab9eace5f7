// The gzip rule for frame payloads.
//
// A payload of 256 bytes or more is gzip-compressed, and the compressed form
// is kept only when it is strictly shorter. Reading inflates a gzip stream
// (consecutive members are concatenated) and refuses to inflate past a size
// limit: a few kilobytes of gzip can expand to gigabytes, so the limit is
// what keeps a hostile client from exhausting memory.
//
// All functions may run on any thread at once. Compressors and decompressors
// come from shared pools; each call takes one, uses it alone and puts it back
// on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace wendrel::gateway {

// Payloads shorter than this are never compressed.
inline constexpr std::size_t kCompressThreshold = 256;

// The largest message a session takes in; also the default size past which a
// payload may not inflate.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{32} << 20;

// Fixed error, recognised with err.Is(...): "gateway: payload exceeds message limit".
extern const zarvo::base::Error& kErrPayloadTooLarge;

struct CompressedPayload {
  std::string bytes;        // what to send
  bool compressed = false;  // whether `bytes` is a gzip stream
};

// Applies the gzip rule to `payload`. A compressor failure is the error.
zarvo::base::Result<CompressedPayload> Compress(std::string_view payload);

// Returns `payload` uncompressed. `compression` is the frame's compression
// value (Flags::Compression()): 0 returns the payload as it is, any other
// value reads it as gzip. An empty payload is returned unchanged. Inflating
// past `limit` bytes fails with kErrPayloadTooLarge; a damaged stream fails
// with the decompressor's error.
zarvo::base::Result<std::string> Decompress(std::string_view payload, std::uint8_t compression,
                                            std::size_t limit = kMaxMessageBytes);

// A text a holder keeps in memory and reads back rarely, under the gzip
// rule: `size` is the text's size when `bytes` is its gzip stream, and 0
// when `bytes` is the text itself (short, incompressible, or the compressor
// failed, so that keeping it never fails).
struct PackedText {
  std::string bytes;
  std::size_t size = 0;
};
PackedText PackText(std::string_view text);
// The text PackText kept, from its bytes and size. Fails when the stream is
// damaged or does not inflate to exactly `size` bytes.
zarvo::base::Result<std::string> UnpackText(std::string_view bytes, std::size_t size);

}  // namespace wendrel::gateway
