// The frame format of a plug-in process: how the host and a child plug-in
// exchange invocations, replies, reverse calls, chunks, logs and fatal
// errors over the child's standard input and output.
//
// One frame on the wire (integers big-endian):
//
//   +--------+------+--------+---------+---------+
//   | L (4)  | type | C (2)  | call id | payload |
//   +--------+------+--------+---------+---------+
//            ^ type | 0x80    <- C ->   <- P ->
//   L = 2 + C + P, the bytes after the type byte.
//
// Forward calls (0x01 out, 0x08 chunks and 0x02 reply in) carry an empty
// call id: at most one is in flight per process. Reverse calls are matched
// by the call id the plug-in chose on its 0x03, repeated on every 0x07
// chunk and the final 0x04.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace quillnest::pluginhost::transport {

// Frame types, before the call-id flag is ORed in.
inline constexpr std::uint8_t kMsgInvokeReq = 0x01;
inline constexpr std::uint8_t kMsgInvokeResp = 0x02;
inline constexpr std::uint8_t kMsgReverseReq = 0x03;
inline constexpr std::uint8_t kMsgReverseResp = 0x04;
inline constexpr std::uint8_t kMsgLog = 0x05;
inline constexpr std::uint8_t kMsgError = 0x06;
inline constexpr std::uint8_t kMsgReverseChunk = 0x07;
inline constexpr std::uint8_t kMsgForwardChunk = 0x08;
inline constexpr std::uint8_t kMsgReverseCancel = 0x09;

inline constexpr std::uint8_t kMsgFlagCallID = 0x80;
inline constexpr std::size_t kMaxCallIDLen = 64;
inline constexpr std::size_t kMaxProcessFrameLen = 67108864;

// "unexpected EOF": the stream ended inside a frame. The end between two
// frames is zarvo::base::kEOF.
extern const zarvo::base::Error& kErrUnexpectedEOF;

struct Frame {
  std::uint8_t Type = 0;
  std::string CallID;
  // The payload, in storage of its own, which a reply's reader takes over.
  std::string Body;
  std::string_view Payload() const { return Body; }
};

// A source of bytes; one reader at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads exactly `n` bytes. At the end of the stream before any byte:
  // kEOF; within: kErrUnexpectedEOF; other failures as they come.
  virtual zarvo::base::Status ReadFull(char* out, std::size_t n) = 0;
  // A descriptor that polls readable when ReadFull has input to take, or
  // -1 when the reader has none; with one, a caller may wait for input
  // itself instead of blocking inside ReadFull.
  virtual int PollFd() const { return -1; }
  // Whether input already taken off the descriptor waits in the reader,
  // which no poll of PollFd() shows.
  virtual bool Buffered() const { return false; }
};

// A sink of bytes; the caller serialises writers.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` as one operation.
  virtual zarvo::base::Status Write(std::string_view data) = 0;
};

// Writes one whole frame in a single write. Refuses a call id over 64
// bytes, a payload over 64 MiB, and a frame whose length field would exceed
// what a reader accepts; nothing is written then.
zarvo::base::Status WriteTransportFrame(ByteWriter& w, std::uint8_t type, std::string_view call_id,
                                        std::string_view payload);
// The frame as WriteTransportFrame would write it.
zarvo::base::Result<std::string> EncodeTransportFrame(std::uint8_t type, std::string_view call_id,
                                                      std::string_view payload);
// Reads one whole frame: its 5-byte head, then its body (the correlation
// header and the payload apart). Any error leaves the stream at an unknown
// place.
zarvo::base::Result<Frame> ReadTransportFrame(ByteReader& r);

}  // namespace quillnest::pluginhost::transport
