// The ZIP writer and reader over zlib's raw deflate.
#include "pkg/archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pkg/archive/errors.h"

namespace quillnest::archive {

namespace zb = zarvo::base;

namespace {

// Builds and reads ZIP archives held wholly in memory, with every multi-byte field little-endian.
// On the writing side each entry is compressed and appended to body_ behind its local header, and
// Finish copies body_ and puts the central directory and end record after it. On the reading side
// Open works backwards: it finds the end record, follows it to the directory, and lists the
// entries without touching their data. Read then goes from a listed entry to its local header and
// inflates or copies what follows. Offsets and sizes taken from the archive are checked against
// its length before bytes are read through them.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kVersion = 20;       // 2.0: deflate
constexpr uint16_t kFlagUTF8 = 0x0800;  // the name is UTF-8
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
// All ones in a 32-bit field is how ZIP says that the real value is in a ZIP64 record, so the
// writer stays below it and the reader refuses it.
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// Deflate gives at most 258 bytes for two bits of input (a longest match
// with one-bit codes): no stream inflates beyond 1032 times its size, plus
// the few literals and block heads a small stream holds.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Low byte first: 0x04034b50 goes out as 50 4b 03 04.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The index is not checked here, so callers first make sure that at + 1 lies inside b. The casts
// to unsigned char keep a byte such as 0xff from being sign-extended into the upper half.
uint16_t Get16(std::string_view b, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t Get32(std::string_view b, std::size_t at) {
  return static_cast<uint32_t>(Get16(b, at)) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Compresses in a single deflate call. That works because deflateBound, asked after deflateInit2
// has set the parameters, gives the largest size the output can take, so Z_FINISH has room to
// reach the stream's end.
zb::Result<std::string> Deflate(std::string_view name, std::string_view in) {
  z_stream zs{};
  // Negative window bits select raw deflate, without the zlib header and trailer, which is what a
  // ZIP entry holds.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtZipDeflate), name, "init failed"));
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return zb::Fail(fmt::format(fmt::runtime(kFmtZipDeflate), name, rc));
  return out;
}

}  // namespace

// Every check that can fail comes before the first write to body_, so a refused entry leaves the
// archive as it was.
zb::Status ZipWriter::Add(std::string_view name, std::string_view bytes) {
  if (name.empty()) return zb::Fail(std::string(kErrZipEmptyName));
  if (name.back() == '/') return zb::Fail(fmt::format(fmt::runtime(kFmtZipFolderName), name));
  if (bytes.size() >= kMax32 || name.size() > 0xffff) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtZipTooLarge), name));
  }
  auto packed = Deflate(name, bytes);
  if (!packed) return zb::Fail(packed.error());
  // Keeps this entry's offset and compressed size within 32 bits, so the casts below lose nothing.
  if (body_.size() + kLocalHeaderSize + name.size() + packed->size() >= kMax32) {
    return zb::Fail(std::string(kErrZipArchiveTooLarge));
  }
  Entry e;
  e.name = std::string(name);
  e.crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  e.compressed = static_cast<uint32_t>(packed->size());
  e.size = static_cast<uint32_t>(bytes.size());
  // Taken before the header is appended, so it points at the local signature.
  e.offset = static_cast<uint32_t>(body_.size());
  Put32(body_, kLocalSig);
  Put16(body_, kVersion);
  Put16(body_, IsASCII(name) ? 0 : kFlagUTF8);
  Put16(body_, kMethodDeflate);
  Put16(body_, 0);  // time
  Put16(body_, 0);  // date
  Put32(body_, e.crc);
  Put32(body_, e.compressed);
  Put32(body_, e.size);
  Put16(body_, static_cast<uint16_t>(name.size()));
  Put16(body_, 0);  // extra field
  body_.append(name);
  body_.append(*packed);
  entries_.push_back(std::move(e));
  return {};
}

zb::Result<std::string> ZipWriter::Finish() const {
  if (entries_.size() > 0xffff) return zb::Fail(std::string(kErrZipArchiveTooLarge));
  // Working on a copy leaves body_ without a directory, so more entries may be added and Finish
  // called again.
  std::string out = body_;
  const std::size_t dir_start = out.size();
  for (const Entry& e : entries_) {
    Put32(out, kCentralSig);
    Put16(out, kVersion);  // made by: MS-DOS, so no attributes are implied
    Put16(out, kVersion);
    Put16(out, IsASCII(e.name) ? 0 : kFlagUTF8);
    Put16(out, kMethodDeflate);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, e.crc);
    Put32(out, e.compressed);
    Put32(out, e.size);
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, 0);  // extra
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, e.offset);
    out.append(e.name);
  }
  const std::size_t dir_size = out.size() - dir_start;
  if (out.size() >= kMax32) return zb::Fail(std::string(kErrZipArchiveTooLarge));
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(entries_.size()));
  Put16(out, static_cast<uint16_t>(entries_.size()));
  Put32(out, static_cast<uint32_t>(dir_size));
  Put32(out, static_cast<uint32_t>(dir_start));
  Put16(out, 0);  // comment
  return out;
}

zb::Result<ZipReader> ZipReader::Open(std::string_view bytes) {
  if (bytes.size() < kEndSize) return zb::Fail(std::string(kErrZipNoDirectory));
  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  std::size_t end = std::string_view::npos;
  const std::size_t lowest = bytes.size() > kEndSize + 0xffff ? bytes.size() - kEndSize - 0xffff : 0;
  // Searches from the last possible position down to and including lowest. For 100 bytes at starts
  // at 79, the decrement makes the first position tried 78, and the last is 0 without the unsigned
  // index being used after wrapping.
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    // The comment length must lead exactly to the end of the archive, so signature bytes that
    // merely turn up inside a comment are passed over unless their length field also fits.
    if (Get32(bytes, at) == kEndSig && at + kEndSize + Get16(bytes, at + 20) == bytes.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return zb::Fail(std::string(kErrZipNoDirectory));
  const uint16_t count = Get16(bytes, end + 10);
  const uint32_t dir_size = Get32(bytes, end + 12);
  const uint32_t dir_start = Get32(bytes, end + 16);
  if (count == 0xffff || dir_size == kMax32 || dir_start == kMax32) return zb::Fail(std::string(kErrZip64));
  // The sum is taken in 64 bits so that two large 32-bit values cannot wrap round to a small one.
  if (static_cast<uint64_t>(dir_start) + dir_size > end) return zb::Fail(std::string(kErrZipBadDirectory));

  ZipReader reader;
  reader.bytes_ = bytes;
  std::size_t at = dir_start;
  const std::size_t dir_end = static_cast<std::size_t>(dir_start) + dir_size;
  for (uint16_t i = 0; i < count; ++i) {
    if (at + kCentralHeaderSize > dir_end || Get32(bytes, at) != kCentralSig) {
      return zb::Fail(std::string(kErrZipBadDirectory));
    }
    ZipEntry e;
    e.CreatorOS = static_cast<uint16_t>(Get16(bytes, at + 4) >> 8);
    e.Method = Get16(bytes, at + 10);
    e.CRC32 = Get32(bytes, at + 16);
    e.CompressedSize = Get32(bytes, at + 20);
    e.Size = Get32(bytes, at + 24);
    const std::size_t name_len = Get16(bytes, at + 28);
    const std::size_t extra_len = Get16(bytes, at + 30);
    const std::size_t comment_len = Get16(bytes, at + 32);
    e.ExternalAttrs = Get32(bytes, at + 38);
    e.LocalOffset = Get32(bytes, at + 42);
    if (e.CompressedSize == kMax32 || e.Size == kMax32 || e.LocalOffset == kMax32) {
      return zb::Fail(std::string(kErrZip64));
    }
    const std::size_t next = at + kCentralHeaderSize + name_len + extra_len + comment_len;
    if (next > dir_end) return zb::Fail(std::string(kErrZipBadDirectory));
    e.Name = std::string(bytes.substr(at + kCentralHeaderSize, name_len));
    reader.entries_.push_back(std::move(e));
    at = next;
  }
  // Every entry owns its stretch of the archive, local header and data. Two
  // central records that share one (a known way to make a small archive
  // inflate many times over) are refused.
  struct Span {
    uint64_t from, to;
    const std::string* name;
  };
  std::vector<Span> spans;
  spans.reserve(reader.entries_.size());
  for (const ZipEntry& e : reader.entries_) {
    uint64_t to = e.LocalOffset + kLocalHeaderSize + e.CompressedSize;
    // The name and extra lengths come from the local header because Read uses those to find the
    // data. If that header lies outside the archive they are left out, and Read refuses the entry.
    if (e.LocalOffset + kLocalHeaderSize <= bytes.size()) {
      to += Get16(bytes, e.LocalOffset + 26) + Get16(bytes, e.LocalOffset + 28);
    }
    spans.push_back({e.LocalOffset, to, &e.Name});
  }
  // Equal offsets keep their directory order, so the error names the later record. Once sorted,
  // comparing neighbours is enough: if no span begins before the one ahead of it ends, no two
  // overlap. Spans that just touch, such as 0 to 50 and 50 to 90, pass.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].from < spans[i - 1].to) return zb::Fail(fmt::format(fmt::runtime(kFmtZipOverlap), *spans[i].name));
  }
  return reader;
}

zb::Result<std::string> ZipReader::Read(const ZipEntry& entry, uint64_t max_size) const {
  const std::size_t at = entry.LocalOffset;
  if (at + kLocalHeaderSize > bytes_.size() || Get32(bytes_, at) != kLocalSig) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtZipBadLocal), entry.Name));
  }
  const std::size_t data = at + kLocalHeaderSize + Get16(bytes_, at + 26) + Get16(bytes_, at + 28);
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (data > bytes_.size() || entry.CompressedSize > bytes_.size() - data) {
    return zb::Fail(fmt::format(fmt::runtime(kFmtZipBadLocal), entry.Name));
  }
  if (entry.Size > max_size) return zb::Fail(fmt::format(fmt::runtime(kFmtZipEntryLimit), entry.Name, max_size));
  std::string_view packed = bytes_.substr(data, entry.CompressedSize);
  std::string out;
  if (entry.Method == kMethodStore) {
    out.assign(packed);
  } else if (entry.Method == kMethodDeflate) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
      return zb::Fail(fmt::format(fmt::runtime(kFmtZipInflate), entry.Name, "init failed"));
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    // The declared size alone never sizes the output: it starts at what
    // the compressed bytes can possibly inflate to, so a few bytes that
    // declare gigabytes cost a few kilobytes, while an honest entry gets
    // its whole size at once. It stops one byte past the declared size,
    // which is enough to show a stream that holds more than it said.
    const uint64_t most = entry.Size + 1;
    // 100 compressed bytes start with at most 104224 bytes of output. The result is at least 1
    // even for an empty entry, so doubling it later does grow it.
    out.resize(static_cast<std::size_t>(std::min<uint64_t>(most, packed.size() * kMaxDeflateRatio + kInflateSlack)));
    int rc = Z_OK;
    while (zs.total_out < most) {
      if (zs.total_out == out.size()) {
        out.resize(static_cast<std::size_t>(std::min<uint64_t>(most, out.size() * 2)));
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
      zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
      rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible, so it goes on to the test of
      // avail_out: no room left means grow and try again.
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
      // The whole input was given, so room left over means it ran out
      // before the stream's end.
      if (zs.avail_out != 0) break;
    }
    const uLong produced = zs.total_out;
    inflateEnd(&zs);
    out.resize(produced);
    if (rc != Z_STREAM_END || produced != entry.Size) {
      return zb::Fail(
          fmt::format(fmt::runtime(kFmtZipInflate), entry.Name, rc == Z_STREAM_END ? "size mismatch" : "corrupt data"));
    }
  } else {
    return zb::Fail(fmt::format(fmt::runtime(kFmtZipMethod), entry.Method, entry.Name));
  }
  // An inflated entry has already met this test; it is for stored entries, whose length is
  // CompressedSize and may differ from Size.
  if (out.size() != entry.Size) return zb::Fail(fmt::format(fmt::runtime(kFmtZipChecksum), entry.Name));
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())));
  if (crc != entry.CRC32) return zb::Fail(fmt::format(fmt::runtime(kFmtZipChecksum), entry.Name));
  return out;
}

}  // namespace quillnest::archive
