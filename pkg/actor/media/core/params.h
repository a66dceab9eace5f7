// The requests and results of image and video generation, and the rules
// every image provider applies alike to reference images and to the
// download of a provider's image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/llmclient/http.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::core {

// One image request. Every member is optional text; `Protocol` chooses the
// provider (the image front's table).
struct ImageParams {
  std::string Prompt;
  std::string Model;    // empty: the provider's default
  std::string BaseURL;  // empty: the provider's default host
  std::string Protocol;
  std::string APIKey;
  std::string UserAgent;  // empty: the default user agent
  std::string Proxy;      // empty: the shared plain client
  std::string Quality;    // "fast", "balanced", "quality"
  std::string Size;       // "1K", "2K", "4K"
  std::string AspectRatio;
  std::string InputImage;
  std::vector<std::string> ReferenceImages;

  // `InputImage` first when it is set, then `ReferenceImages`.
  std::vector<std::string> referenceImages() const;
};

struct ImageResult {
  std::string Data;
  std::string MimeType;  // never empty
};

// One video request; read by the video providers as their parts say.
struct VideoParams {
  std::string Prompt;
  std::string Model;
  std::string BaseURL;
  std::string APIKey;
  std::string Protocol;
  std::int64_t Duration = 0;  // seconds; 0: not given
  std::string AspectRatio;
  std::vector<std::string> ReferenceImages;
  std::vector<std::string> ReferenceVideos;
  std::vector<std::string> ReferenceAudios;
  bool GenerateAudio = false;
  bool Watermark = false;
  std::string UserAgent;
  std::string Proxy;
  // Local addresses the finished video's download may still reach (tests
  // that serve it on loopback); the program passes none.
  std::vector<std::string> AllowedAddresses;
};

struct VideoResult {
  std::string Data;
  std::string MimeType;
  std::string URL;  // where it was fetched from; empty when it came inline
};

// A reference image split for sending inline.
struct SplitImage {
  std::string payload;  // base64
  std::string mime;
  bool inlinable = false;
};
// A data URL gives its payload and type (inlinable when something follows
// the comma); an http(s) URL is not inlinable; any other text is bare
// base64 of a PNG.
SplitImage SplitReferenceImage(std::string_view image);
// The type named by a data URL's header (before its first ";"), else
// "image/png".
std::string MimeFromDataURLPrefix(std::string_view header);
// A reference as a provider that takes URLs or data URLs wants it: data
// and http(s) URLs unchanged, anything else as a PNG data URL.
std::string AsImageURL(std::string_view image);

// Fetches a provider's image with a plain GET (no key), guarded: off the
// origin of `endpoint` (the provider's own) no hop reaches a local, private
// or this machine's own address. Errors "download image: build request:
// %w", "download image: %w", "download image: http %d", "download image:
// read body: %w"; an answer past the image cap fails with "<label>:
// response exceeds %d bytes". The type is the answer's "Content-Type" when
// it begins "image/", else "image/jpeg".
zarvo::base::Result<ImageResult> DownloadImage(const wendrel::concurrency::ContextPtr& ctx,
                                               const llmclient::HttpClient& client, std::string_view url,
                                               std::string_view endpoint, std::string_view label);

}  // namespace quillnest::media::core

namespace quillnest::media::core {

// How one video provider speaks HTTP: its error prefix ("videogen/ark"),
// the header that carries the key on every request and the headers added
// to a POST.
struct VideoDialect {
  std::string prefix;
  std::string key_header;  // "Authorization" (sent as "Bearer " + key) or "x-goog-api-key"
  bool bearer = true;
  std::vector<std::pair<std::string, std::string>> post_headers;
};

// One submit ("POST" with a JSON body) or poll ("GET") of a video job. The
// reply body of a status below 400; else "P: %s http %d: %s". Transport
// failures read "P: %s: %w", read failures "P: %s read: %w", a refused
// proxy "videogen: %w".
zarvo::base::Result<std::string> VideoRoundtrip(const wendrel::concurrency::ContextPtr& ctx, const VideoParams& p,
                                                const VideoDialect& d, std::string_view method, std::string url,
                                                std::string body);
// Fetches a finished video: "User-Agent" always, the key only when the
// video is served by `endpoint`'s host; guarded as DownloadImage is. Errors
// as VideoRoundtrip's, with the label "download".
zarvo::base::Result<VideoResult> DownloadVideo(const wendrel::concurrency::ContextPtr& ctx, const VideoParams& p,
                                               const VideoDialect& d, const std::string& url,
                                               std::string_view endpoint);

}  // namespace quillnest::media::core
