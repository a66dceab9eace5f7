// The WHATWG byte-pattern tables: a pattern matches where every byte of
// the data, masked, equals the pattern's byte; leading white space is not
// skipped for any binary type.
#include "pkg/util/mime_sniff.h"

#include <array>

namespace quillnest::util {

namespace {

struct Pattern {
  std::string_view bytes;
  std::string_view mask;  // empty: every byte compared whole
  std::string_view type;
};

using namespace std::string_view_literals;

// In the standard's order: images, then audio and video, then archives,
// fonts and documents.
constexpr std::array kPatterns{
    Pattern{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Pattern{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Pattern{"BM"sv, {}, "image/bmp"},
    Pattern{"GIF87a"sv, {}, "image/gif"},
    Pattern{"GIF89a"sv, {}, "image/gif"},
    Pattern{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Pattern{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Pattern{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    Pattern{"FORM\x00\x00\x00\x00"
            "AIFF"sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Pattern{"ID3"sv, {}, "audio/mpeg"},
    Pattern{"OggS\x00"sv, {}, "application/ogg"},
    Pattern{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Pattern{"RIFF\x00\x00\x00\x00"
            "AVI "sv,
            "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Pattern{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    Pattern{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    Pattern{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Pattern{"PK\x03\x04"sv, {}, "application/zip"},
    Pattern{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    Pattern{"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    Pattern{"wOFF"sv, {}, "font/woff"},
    Pattern{"wOF2"sv, {}, "font/woff2"},
    Pattern{"OTTO"sv, {}, "font/otf"},
    Pattern{"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    Pattern{"%PDF-"sv, {}, "application/pdf"},
    Pattern{"%!PS-Adobe-"sv, {}, "application/postscript"},
};

bool Matches(std::string_view data, const Pattern& p) {
  if (data.size() < p.bytes.size()) return false;
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    const auto mask = p.mask.empty() ? 0xFFu : static_cast<unsigned char>(p.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(p.bytes[i])) return false;
  }
  return true;
}

// An MP4 container: a box size at the start, "ftyp", and a brand "mp4"
// among the major and compatible brands.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::size_t box = (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
                          (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
  if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  for (std::size_t at = 16; at + 3 <= box; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffMimeType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), kSniffLength));
  for (const Pattern& p : kPatterns) {
    if (Matches(data, p)) return p.type;
  }
  if (IsMP4(data)) return "video/mp4";
  return kOctetStream;
}

}  // namespace quillnest::util
