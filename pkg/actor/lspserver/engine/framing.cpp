// The Content-Length framing: header text and the frame reader.
#include "pkg/actor/lspserver/engine/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "zarvo/base/text.h"

namespace quillnest::lspserver::engine {

namespace zb = zarvo::base;

namespace {
constexpr std::size_t kBufferSize = 4096;
constexpr std::string_view kLengthHeader = "Content-Length:";
}  // namespace

const zb::Error& kErrStreamClosed = *new zb::Error("stdout closed");

std::string FrameHeader(std::size_t body_size) { return fmt::format("Content-Length: {}\r\n\r\n", body_size); }

bool FrameReader::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
    pos_ = 0;
  }
  std::optional<std::string> piece = source_(kBufferSize);
  if (!piece || piece->empty()) return false;
  buf_ += *piece;
  return true;
}

zb::Result<std::string> FrameReader::ReadLine() {
  for (;;) {
    const std::size_t nl = buf_.find('\n', std::max(pos_, scanned_));
    if (nl != std::string::npos) {
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      scanned_ = pos_;
      return line;
    }
    scanned_ = buf_.size();
    if (buf_.size() - pos_ > kMaxHeaderLineBytes) {
      return zb::Fail(zb::Errorf("lsp stdio: header line exceeds {} bytes", kMaxHeaderLineBytes));
    }
    if (!Fill()) return zb::Fail(kErrStreamClosed);
  }
}

zb::Result<std::string> FrameReader::Next() {
  std::optional<std::int64_t> length;
  for (;;) {
    zb::Result<std::string> line = ReadLine();
    if (!line) return zb::Fail(line.error());
    std::string& l = *line;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    if (l.empty()) {
      if (!length) return zb::Fail("lsp stdio: message missing Content-Length header");
      break;
    }
    if (!l.starts_with(kLengthHeader)) continue;
    const std::string rest = l.substr(kLengthHeader.size());
    const std::string_view num = zb::TrimSpace(rest);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || ec != std::errc() || end != num.data() + num.size() || n < 0) {
      return zb::Fail(zb::Errorf("lsp stdio: invalid Content-Length {}", zb::Quote(rest)));
    }
    length = n;
  }
  if (*length > kMaxFrameBytes) {
    return zb::Fail(zb::Errorf("lsp stdio: Content-Length {} exceeds limit {}", *length, kMaxFrameBytes));
  }
  const auto want = static_cast<std::size_t>(*length);
  std::string body;
  body.reserve(want);
  while (body.size() < want) {
    if (pos_ >= buf_.size() && !Fill()) return zb::Fail(zb::Error("unexpected EOF"));
    const std::size_t take = std::min(want - body.size(), buf_.size() - pos_);
    body.append(buf_, pos_, take);
    pos_ += take;
  }
  scanned_ = pos_;
  return body;
}

}  // namespace quillnest::lspserver::engine
