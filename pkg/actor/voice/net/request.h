// The HTTP routines the speech provider functions share: one POST read
// whole under a size cap and a 60 s bound, through the account's proxy;
// the multipart form that carries a recording; and the common reading of a
// transcript from a JSON answer.
//
// Everything here is stateless and safe from any task. A request is not
// tied to its caller's cancellation: the time limit alone ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo/base/error.h"

struct sockaddr;

namespace quillnest::voice::net {

// Answers are read whole; past these sizes the exchange fails rather than
// holding an unbounded body in memory.
inline constexpr std::size_t kJSONLimit = 32u << 20;
inline constexpr std::size_t kAudioLimit = 64u << 20;
inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};

// The default hosts of the services; the only paths fixed are the
// provider functions'. Tests point them at loopback.
struct Hosts {
  std::string glm = "https://open.bigmodel.cn";
  std::string openai = "https://api.openai.com";
  std::string mimo = "https://api.xiaomimimo.com";
  std::string minimax = "https://api.minimaxi.com";
  std::string dashscope = "https://dashscope.aliyuncs.com";
  std::string baidu_oauth = "https://aip.baidubce.com";
  std::string baidu_speech = "https://vop.baidu.com";
  std::string volcengine = "https://openspeech.bytedance.com";
  // The wait before each query of a recognition task; tests make it 0.
  std::chrono::milliseconds task_poll_interval{2000};
  // Local addresses an audio download a provider's answer names may still
  // reach (tests that serve it on loopback); the program passes none.
  std::vector<std::string> allowed_addresses{};
};

struct Request {
  std::string method = "POST";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Set for an address someone else named: judges the address of each
  // connection before it is made (llmclient::FetchRequest::check_connect).
  std::function<zarvo::base::Status(const sockaddr*)> check_connect{};
};

struct Response {
  int status = 0;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // The first header of that name, letter case ignored; empty when absent.
  std::string Header(std::string_view name) const;
};

// Sends `request` (a POST unless it says otherwise) through the client for `proxy` (empty: direct) and reads
// the whole answer. Errors: "voice: %w" for a refused proxy text, "http: %w"
// for a transport failure or time-out, "response exceeds %d bytes" when the
// body is larger than `limit`. Any status is a response.
zarvo::base::Result<Response> Post(const Request& request, std::string_view proxy, std::size_t limit,
                                   std::chrono::milliseconds timeout = kRequestTimeout);

// A body quoted in an error text: its first 512 bytes, then "..." when it
// was longer.
std::string QuoteBody(std::string_view body);
// "http %d: %s" with the quoted body.
zarvo::base::Error StatusError(const Response& r);

// `base` without its trailing "/"; `fallback` when nothing is left.
std::string TrimBase(std::string_view base, std::string_view fallback);

struct Multipart {
  std::string body;
  std::string content_type;  // "multipart/form-data; boundary=..."
};
// A form of the text `fields` and one file part "file" named "recording"
// with the extension the format names ("aac" and "m4a" ".m4a", "mp3",
// "ogg", "pcm", "webm" their own, anything else ".wav").
Multipart BuildMultipartBody(std::string_view audio, std::string_view format,
                             const std::map<std::string, std::string>& fields);

// A form of the text `fields` and one file part "file" under `file_name`.
Multipart BuildFileForm(std::string_view data, std::string_view file_name,
                        const std::map<std::string, std::string>& fields);

// The transcript of a JSON answer: the top-level "text" when it is a
// non-empty string, else "text" inside an object "data". A candidate that
// is blank or "#" is no text: "stt error: %s" with a top-level "error"
// string, else "stt returned no text".
zarvo::base::Result<std::string> ExtractTextFromJSON(std::string_view body);

// Posts a recognition request and reads its transcript; only status 200
// succeeds. An oversized answer fails with "<label>: response exceeds %d
// bytes".
zarvo::base::Result<std::string> DoSTTRequest(const Request& request, std::string_view proxy, std::string_view label);

// Standard Base64 with "=" fill.
std::string Base64(std::string_view data);
// `s` without white space at either end.
std::string_view Trim(std::string_view s);

// "Bearer <key>" and the other headers every provider request carries.
std::pair<std::string, std::string> Bearer(std::string_view key);
// "QuillNest/<version>".
const std::string& UserAgent();

}  // namespace quillnest::voice::net
