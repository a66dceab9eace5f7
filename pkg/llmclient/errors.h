// The fixed texts and error values of the model clients, in one place, and the
// error payloads that carry a rejected call's status or a network failure's
// nature through any wrapping. Tests refer to these names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "zarvo/base/error.h"

namespace quillnest::llmclient {

// Sent in an "error" event when a body ends before the protocol's end marker.
extern const zarvo::base::Error& ErrStreamClosedUnexpectedly;  // "llmclient: stream closed unexpectedly"
// What a consumer reports when a stream stalls past its idle limit.
extern const zarvo::base::Error& ErrStreamIdleTimeout;  // "llmclient: stream idle timeout"

namespace msg {
inline constexpr std::string_view kRegisterNil = "llmclient: register into nil registry";
inline constexpr std::string_view kMissingProtocol = "llmclient: descriptor missing Protocol";
inline constexpr std::string_view kMissingFactory = "llmclient: descriptor {} missing Factory";
inline constexpr std::string_view kUnsupportedProtocol = "unsupported protocol {}";
inline constexpr std::string_view kProxyForProtocol = "llmclient: proxy for protocol {}: {}";
inline constexpr std::string_view kEmptyProxy = "llmclient: empty proxy url";
inline constexpr std::string_view kParseProxy = "llmclient: parse proxy url {}: {}";
inline constexpr std::string_view kProxyScheme = "llmclient: unsupported proxy scheme {} in {}";
inline constexpr std::string_view kRetrying = "llmclient: retrying stream open";
inline constexpr std::string_view kReadClosedBody = "http: read on closed response body";

inline constexpr std::string_view kOpenAIModelRequired = "openai: model is required";
inline constexpr std::string_view kOpenAIDecodeChunk = "openai: decode chunk: {}";
inline constexpr std::string_view kOpenAIRequestFailed = "openai: request failed";
inline constexpr std::string_view kOpenAIToolCallNoName = "openai: tool call {} ({}) has no name";
inline constexpr std::string_view kOpenAIToolCallsIncomplete =
    "openai: stream ended with {} tool call(s) not completed (finish reason {})";
}  // namespace msg

// A provider's rejection of a call. Attached to the Error as its detail, so
// that err.As<UpstreamError>() finds it through any wrapping; the error's
// text is Text() and can be read back by ExtractHTTPStatus and
// ExtractErrorCodeType after it crossed an actor boundary.
struct UpstreamError : zarvo::base::ErrorDetail {
  int status_code = 0;
  std::string code;
  std::string type;
  std::string message;
  std::chrono::nanoseconds retry_after{0};

  // "http %d [%s/%s]: %s" with type and code, or "http %d: %s".
  std::string Text() const;
  zarvo::base::Error ToError() const;
};

// A plain status failure: "http %d: %s".
struct HTTPError : zarvo::base::ErrorDetail {
  HTTPError() = default;
  HTTPError(int status, std::string text) : status_code(status), body(std::move(text)) {}
  int status_code = 0;
  std::string body;

  std::string Text() const;
  zarvo::base::Error ToError() const;
};

// A failure of the network layer. Every transport error carries one, so the
// classifiers can tell time-outs, temporary failures and failures of a socket
// operation (connect, read, write) from other errors.
struct NetError : zarvo::base::ErrorDetail {
  bool timeout = false;
  bool temporary = false;
  bool socket_op = false;
  NetError(bool t, bool temp, bool op) : timeout(t), temporary(temp), socket_op(op) {}
};

// Go's http.StatusText: the standard reason phrase, or "" for an unknown code.
std::string_view StatusText(int status);

}  // namespace quillnest::llmclient
