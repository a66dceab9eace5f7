// The gzip rule for frame payloads, over zlib with pooled streams.
#include "wendrel/gateway/compression.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zarvo/base/no_destructor.h"

namespace wendrel::gateway {

using zarvo::base::Error;
using zarvo::base::Fail;
using zarvo::base::Result;

const Error& kErrPayloadTooLarge = *new Error("gateway: payload exceeds message limit");

namespace {

// zlib's window bits for a gzip wrapper (RFC 1952) rather than a zlib one.
constexpr int kGzipWindowBits = 15 + 16;
// zlib counts input in 32-bit units; frames are far smaller than this.
constexpr std::size_t kLargestStreamInput = std::numeric_limits<uInt>::max() / 2;
// How much output one inflate step may write at most.
constexpr std::size_t kInflateStep = 64 * 1024;

Error GzipError(const z_stream& zs, int code, std::string_view fallback) {
  if (zs.msg != nullptr) return zarvo::base::Errorf("gzip: {}", zs.msg);
  return zarvo::base::Errorf("gzip: {} ({})", fallback, code);
}

// A pool of initialised zlib streams of one direction. Streams are reset
// before each use, so their internal tables are allocated once and reused.
// `mu_` guards `idle_`; a stream taken out is touched by its taker alone.
class StreamPool {
 public:
  explicit StreamPool(bool deflater) : deflater_(deflater) {}
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  struct Release {
    bool deflater;
    void operator()(z_stream* zs) const {
      if (deflater) {
        deflateEnd(zs);
      } else {
        inflateEnd(zs);
      }
      delete zs;
    }
  };
  using Stream = std::unique_ptr<z_stream, Release>;

  // A stream ready for a fresh input, or nullptr when zlib could not set one
  // up (out of memory).
  Stream Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Stream zs = std::move(idle_.back());
        idle_.pop_back();
        return zs;
      }
    }
    auto* zs = new z_stream{};
    const int rc = deflater_
                       ? deflateInit2(zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY)
                       : inflateInit2(zs, kGzipWindowBits);
    if (rc != Z_OK) {
      delete zs;
      return Stream(nullptr, Release{deflater_});
    }
    return Stream(zs, Release{deflater_});
  }

  // Resets `zs` and keeps it for the next taker; a stream that cannot be
  // reset is dropped.
  void Put(Stream zs) {
    if (!zs) return;
    const int rc = deflater_ ? deflateReset(zs.get()) : inflateReset(zs.get());
    if (rc != Z_OK) return;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(zs));
  }

 private:
  const bool deflater_;
  std::mutex mu_;
  std::vector<Stream> idle_;  // guarded by mu_
};

StreamPool& Deflaters() {
  static zarvo::base::NoDestructor<StreamPool> pool(true);
  return *pool;
}
StreamPool& Inflaters() {
  static zarvo::base::NoDestructor<StreamPool> pool(false);
  return *pool;
}

// Puts a taken stream back on every way out of a call.
class Borrowed {
 public:
  explicit Borrowed(StreamPool& pool) : pool_(pool), zs_(pool.Take()) {}
  ~Borrowed() { pool_.Put(std::move(zs_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  z_stream* get() const { return zs_.get(); }

 private:
  StreamPool& pool_;
  StreamPool::Stream zs_;
};

Bytef* In(std::string_view bytes) {
  // zlib never writes through next_in; its API just predates const.
  return reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
}

}  // namespace

Result<CompressedPayload> Compress(std::string_view payload) {
  if (payload.size() < kCompressThreshold) return CompressedPayload{std::string(payload), false};
  if (payload.size() > kLargestStreamInput) return Fail(Error("gzip: payload too large to compress"));
  Borrowed zs(Deflaters());
  if (zs.get() == nullptr) return Fail(Error("gzip: cannot create compressor"));
  // A fresh stream writes a gzip header with modification time zero and no
  // file name or comment.
  std::string out(deflateBound(zs.get(), payload.size()), '\0');
  zs.get()->next_in = In(payload);
  zs.get()->avail_in = static_cast<uInt>(payload.size());
  zs.get()->next_out = reinterpret_cast<Bytef*>(out.data());
  zs.get()->avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(zs.get(), Z_FINISH);
  if (rc != Z_STREAM_END) return Fail(GzipError(*zs.get(), rc, "compression failed"));
  out.resize(zs.get()->total_out);
  if (out.size() < payload.size()) return CompressedPayload{std::move(out), true};
  return CompressedPayload{std::string(payload), false};
}

Result<std::string> Decompress(std::string_view payload, std::uint8_t compression, std::size_t limit) {
  if (compression == 0 || payload.empty()) return std::string(payload);
  if (payload.size() > kLargestStreamInput) return Fail(kErrPayloadTooLarge);
  Borrowed zs(Inflaters());
  if (zs.get() == nullptr) return Fail(Error("gzip: cannot create decompressor"));
  z_stream& s = *zs.get();
  s.next_in = In(payload);
  s.avail_in = static_cast<uInt>(payload.size());
  std::string out;
  for (;;) {
    // Grow by at most one step and never past the limit plus one byte: one
    // byte beyond the limit is enough to know it was passed.
    const std::size_t room = std::min(kInflateStep, limit - out.size()) + 1;
    const std::size_t had = out.size();
    out.resize(had + room);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    s.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&s, Z_NO_FLUSH);
    out.resize(had + room - s.avail_out);
    if (out.size() > limit) return Fail(kErrPayloadTooLarge);
    if (rc == Z_STREAM_END) {
      if (s.avail_in == 0) return out;
      // Another gzip member follows; its bytes are appended to the output.
      if (inflateReset(&s) != Z_OK) return Fail(GzipError(s, Z_STREAM_ERROR, "cannot reset decompressor"));
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && s.avail_in == 0) return Fail(Error("gzip: unexpected end of stream"));
    return Fail(GzipError(s, rc, "decompression failed"));
  }
}

PackedText PackText(std::string_view text) {
  Result<CompressedPayload> packed = Compress(text);
  if (!packed || !packed->compressed) return PackedText{std::string(text), 0};
  return PackedText{std::move(packed->bytes), text.size()};
}

Result<std::string> UnpackText(std::string_view bytes, std::size_t size) {
  if (size == 0) return std::string(bytes);
  Result<std::string> text = Decompress(bytes, 1, size);
  if (text && text->size() != size) return Fail(Error("gzip: packed text is shorter than its size"));
  return text;
}

}  // namespace wendrel::gateway
