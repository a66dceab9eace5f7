// A generic OpenAI-style media endpoint: one image or video job posted as
// JSON, the media taken from the reply or from the task it names (polled
// every 2 s on `clock` until it fails, yields media or `ctx` ends). Replies
// are not read against one schema: task ids, statuses, base64 data and
// media URLs are looked for under fixed keys at any depth up to 5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wendrel/concurrency/clock.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::media::endpoint {

struct Params {
  std::string Kind;  // "image" or "video"
  std::string Prompt;
  std::string Model;
  std::string BaseURL;  // without the operation path; required
  std::string APIKey;
  std::int64_t Duration = 0;  // seconds; 0 leaves it out
  std::string AspectRatio;
  std::string Size;
  std::string Resolution;  // images only
  std::vector<std::string> ReferenceImages;
  std::vector<std::string> ReferenceAudios;  // videos only
  std::string UserAgent;
  std::string Proxy;
  // Local addresses the media's download may still reach (tests that serve
  // it on loopback); the program passes none.
  std::vector<std::string> AllowedAddresses;
};

struct Result {
  std::string Data;
  std::string MimeType;
  std::string URL;  // empty when the reply carried the media inline
};

zarvo::base::Result<Result> Generate(const wendrel::concurrency::ContextPtr& ctx, const Params& params,
                                     wendrel::concurrency::Clock& clock);

}  // namespace quillnest::media::endpoint
