// The Content-Length framing of the language server protocol on a byte
// stream: the header the engine writes, and the reader of the frames a
// server sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::lspserver::engine {

// The largest body a server may announce. The whole announced length is
// reserved before the body is read, so without a bound one header could
// exhaust the memory.
inline constexpr std::int64_t kMaxFrameBytes = std::int64_t{64} << 20;
// The longest header line (or stray output line between frames) kept while
// its end is awaited; a longer one ends the stream.
inline constexpr std::size_t kMaxHeaderLineBytes = std::size_t{1} << 20;

// End of the stream (also a read from a closed stream).
extern const zarvo::base::Error& kErrStreamClosed;  // "stdout closed"

// "Content-Length: <n>\r\n\r\n"; the only header the engine writes.
std::string FrameHeader(std::size_t body_size);

// Reads frames through a buffer of 4096 bytes from a source that returns
// the next piece of bytes, or nullopt at the end of the stream.
class FrameReader {
 public:
  using Source = std::function<std::optional<std::string>(std::size_t max)>;
  explicit FrameReader(Source source) : source_(std::move(source)) {}

  // One body. Header lines end with a line feed; trailing carriage returns
  // and line feeds are dropped; "Content-Length:" (this case) gives the
  // length, the last one winning; other lines are ignored; an empty line
  // ends the block. A line longer than kMaxHeaderLineBytes fails the read
  // ("lsp stdio: header line exceeds %d bytes") and so ends the stream.
  zarvo::base::Result<std::string> Next();

 private:
  bool Fill();
  zarvo::base::Result<std::string> ReadLine();

  Source source_;
  std::string buf_;
  std::size_t pos_ = 0;
  // Where the search for the current line's end goes on: the bytes from
  // pos_ up to here hold no line feed, so each read is searched once.
  std::size_t scanned_ = 0;
};

}  // namespace quillnest::lspserver::engine
