// The accessibility helper's wire: one compact JSON object per line, at
// most 8 MiB of JSON a line, requests from the main process and one
// response to each, in order. Shared by the client and the helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse::internal::capture::a11y {

inline constexpr std::size_t kMaxFrame = 8 * 1024 * 1024;

// "uia frame exceeds size limit": a frame over kMaxFrame, written or read.
extern const zarvo::base::Error& kFrameTooLarge;
// A read that ran past its deadline; the client turns it into its time-out
// text.
extern const zarvo::base::Error& kFrameTimedOut;

struct Request {
  std::uint64_t ID = 0;
  std::string Op;  // "list", "info", "click", "focus" or "set_value"
  std::int64_t WindowID = 0;
  std::int64_t MaxDepth = 0;
  std::int64_t MaxResults = 0;
  std::string NameContains;
  std::string ControlType;
  std::string ElementID;
  std::string Button;  // carried, never used
  std::string Value;
};

struct Response {
  std::uint64_t ID = 0;
  std::string Error;
  std::vector<ElementNode> Nodes;
  std::optional<ElementNode> Node;
  bool Fallback = false;
};

// Compact JSON; members that are zero or empty are left out (id and op of
// a request and id of a response always present).
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
// Fail with the decoder's message.
Result<Request> DecodeRequest(const std::string& json);
Result<Response> DecodeResponse(const std::string& json);

// Writes the JSON and a line feed in one go; nothing at all when the JSON
// is over kMaxFrame.
Status WriteFrame(int fd, const std::string& json);

// Reads frames from a descriptor through a 4096-byte buffer. Not
// thread-safe: one reader per descriptor.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame without its line feed. kEOF when the input ends before
  // a frame's first byte; "unexpected EOF" inside one; kFrameTooLarge
  // (wrapped, with the count read) past `limit`; kFrameTimedOut once
  // `deadline` passes.
  Result<std::string> Read(std::size_t limit,
                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  int fd_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace quillnest::computeruse::internal::capture::a11y
