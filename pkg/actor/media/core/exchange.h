// What every media generation client shares: the HTTP client chosen by the
// caller's proxy, one exchange read whole under a size cap, the quoting of
// answers in error texts, the 2 s wait between task polls, and the small
// URL and base64 rules the providers apply alike.
//
// Everything here is stateless and safe from any task. An exchange is bound
// only by the caller's context: its deadline or cancellation ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/llmclient/http.h"
#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::core {

// Answers are read whole; past these sizes an exchange fails rather than
// hold an unbounded body in memory.
inline constexpr std::size_t kJSONLimit = std::size_t{32} << 20;
inline constexpr std::size_t kImageLimit = std::size_t{64} << 20;
inline constexpr std::size_t kVideoLimit = std::size_t{1} << 30;

// The pause before every poll of a provider's task.
inline constexpr std::chrono::seconds kPollInterval{2};

// The code of the error an oversized answer gives.
inline constexpr std::string_view kCodeTooLarge = "media.response_too_large";

struct Request {
  std::string method = "POST";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Set for an address a provider's answer named (a download): then every
  // hop, redirects included, that is not at the origin of `trusted` (the
  // provider's own endpoint, which an administrator configured) must
  // resolve only to addresses the address guard lets through, and connect
  // only to such an address, so that an answer cannot turn the program
  // against local services.
  bool guarded = false;
  std::string trusted{};
  std::vector<std::string> allowed{};  // local addresses it may still reach (tests)
};

struct Response {
  int status = 0;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // The first header of that name, letter case ignored; empty when absent.
  std::string Header(std::string_view name) const;
};

// The shared plain client when `proxy` is empty, else the kept client of
// that proxy text (its error as the model clients give it).
zarvo::base::Result<llmclient::HttpClientPtr> ClientFor(std::string_view proxy);

// Sends `request` and reads the whole answer, following up to 10
// redirects (a 307 or 308 repeats the request, the others fetch the target
// with GET; a hop to another host carries no key). A guarded request's hop
// to a refused address fails before it is sent, with the guard's text. A
// transport failure (the end of `ctx` included) is returned as the
// transport gives it; an answer
// longer than `limit` fails with "<label>: response exceeds %d bytes"
// (code kCodeTooLarge), which callers pass on unwrapped. Any other status
// is a response.
zarvo::base::Result<Response> Send(const wendrel::concurrency::ContextPtr& ctx, const llmclient::HttpClient& client,
                                   Request request, std::size_t limit, std::string_view label);
bool IsTooLarge(const zarvo::base::Error& e);

// "User-Agent" of every provider request: `user_agent`, else "QuillNest/"
// followed by the program's version.
std::string UserAgent(std::string_view user_agent);

// A body quoted in an error text: its first 512 bytes, then "..." when it
// was longer. The cut counts bytes.
std::string Truncate(std::string_view text);

// Waits one poll interval on `clock`. The context's error when `ctx` ended
// first (the wait then stops at once); none when the interval passed.
std::optional<zarvo::base::Error> WaitPoll(const wendrel::concurrency::ContextPtr& ctx,
                                           wendrel::concurrency::Clock& clock);

// Begins "http://" or "https://" (letter case counts).
bool IsURL(std::string_view text);
// The host of a URL without its port; empty when the text does not parse
// or names no host. White space around the text is ignored.
std::string HostOf(std::string_view url);
// Both hosts are non-empty and equal byte for byte; schemes and ports are
// not compared.
bool SameHost(std::string_view a, std::string_view b);

std::string TrimSpace(std::string_view s);
std::string TrimRightSlashes(std::string_view s);
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
bool EndsWithFold(std::string_view s, std::string_view suffix);

// Standard base64 with padding, strictly.
std::optional<std::string> DecodeStdBase64(std::string_view text);
// White space trimmed, then the standard alphabet, the URL-safe one, the
// standard one without padding and the URL-safe one without padding in
// turn; the first that decodes wins. Fails "invalid base64 payload".
zarvo::base::Result<std::string> DecodeAnyBase64(std::string_view text);

// The image type the bytes' signature names (PNG, JPEG, GIF, WebP, BMP,
// ICO), as content sniffing reads an unlabelled body; empty for others.
std::string SniffImageType(std::string_view bytes);

}  // namespace quillnest::media::core
