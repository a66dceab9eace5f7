// Gemini videos: the long-running prediction, its polls, and the search of
// the finished operation for the video (inline base64 or a URL).
#include <fmt/format.h>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/json_read.h"
#include "pkg/actor/media/gemini/gemini.h"
#include "zarvo/base/text.h"

namespace quillnest::media::gemini {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;
using core::Str;

namespace {

constexpr int kMaxSearchDepth = 6;
constexpr std::string_view kBase64Keys[] = {"bytesBase64Encoded", "b64_json", "b64", "base64"};
constexpr std::string_view kURLKeys[] = {"uri", "url", "video_url", "download_url", "videoUri", "gcsUri"};
constexpr std::string_view kMimeKeys[] = {"mimeType", "mime_type", "contentType", "content_type"};
constexpr std::string_view kNestedKeys[] = {
    "generateVideoResponse", "generatedSamples", "video", "videos", "response", "data", "results", "output", "result"};

const core::VideoDialect& GeminiDialect() {
  static const core::VideoDialect d{.prefix = "videogen/gemini",
                                    .key_header = "x-goog-api-key",
                                    .bearer = false,
                                    .post_headers = {{"Content-Type", "application/json"}}};
  return d;
}

bool IsVideoRef(std::string_view s) { return core::IsURL(s) || s.starts_with("gs://"); }

struct Find {
  std::string payload, url, mime;
  bool found = false;
};

Find DirectKeys(const json::object& o) {
  Find f;
  for (std::string_view k : kBase64Keys) {
    if (std::string v = Str(&o, k); !v.empty()) {
      f.payload = v;
      break;
    }
  }
  for (std::string_view k : kURLKeys) {
    if (std::string v = Str(&o, k); IsVideoRef(v)) {
      f.url = v;
      break;
    }
  }
  if (f.payload.empty() && f.url.empty()) return f;
  f.found = true;
  for (std::string_view k : kMimeKeys) {
    if (std::string v = Str(&o, k); !v.empty()) {
      f.mime = v;
      break;
    }
  }
  return f;
}

Find SearchValue(const json::value& v, int depth) {
  if (depth > kMaxSearchDepth) return {};
  if (v.is_object()) {
    const json::object& o = v.as_object();
    if (Find f = DirectKeys(o); f.found) return f;
    for (std::string_view k : kNestedKeys) {
      if (const json::value* nested = o.if_contains(k)) {
        if (Find f = SearchValue(*nested, depth + 1); f.found) return f;
      }
    }
    return {};
  }
  if (v.is_array()) {
    for (const json::value& e : v.as_array()) {
      if (Find f = SearchValue(e, depth + 1); f.found) return f;
    }
    return {};
  }
  if (v.is_string() && IsVideoRef(v.as_string()))
    return Find{.payload = {}, .url = std::string(v.as_string()), .mime = {}, .found = true};
  return {};
}

zb::Result<core::VideoResult> Resolve(const wc::ContextPtr& ctx, const core::VideoParams& p, const json::object& op) {
  if (std::string message = Str(core::Obj(&op, "error"), "message"); !message.empty()) {
    return zb::Fail(fmt::format("videogen/gemini: operation failed: {}", message));
  }
  const json::value* response = op.if_contains("response");
  const std::string text = core::JSONText(response != nullptr ? *response : json::value(op));
  Find f;
  if (std::optional<json::value> parsed = core::ParseJSON(text)) f = SearchValue(*parsed, 0);
  if (!f.found)
    return zb::Fail(fmt::format("videogen/gemini: no video in operation response: {}", core::Truncate(text)));
  const std::string mime = f.mime.empty() ? std::string("video/mp4") : f.mime;
  if (!f.payload.empty()) {
    zb::Result<std::string> bytes = core::DecodeAnyBase64(f.payload);
    if (!bytes) return zb::Fail(zb::Wrapf(bytes.error(), "videogen/gemini: decode base64: {}", bytes.error().Text()));
    return core::VideoResult{.Data = std::move(*bytes), .MimeType = mime, .URL = {}};
  }
  if (core::IsURL(f.url)) {
    // The key goes only to the host the caller named as the endpoint.
    zb::Result<core::VideoResult> got = core::DownloadVideo(ctx, p, GeminiDialect(), f.url, p.BaseURL);
    if (!got) return got;
    got->MimeType = mime;
    return got;
  }
  if (f.url.starts_with("gs://")) {
    return zb::Fail(fmt::format(
        "videogen/gemini: operation returned a gs:// URI ({}) which requires GCS credentials; configure Veo to return "
        "base64 or an HTTP URL",
        f.url));
  }
  return zb::Fail("videogen/gemini: no resolvable video artifact");
}

}  // namespace

zb::Result<core::VideoResult> GenerateVideo(const wc::ContextPtr& ctx, const core::VideoParams& p, wc::Clock& clock) {
  if (p.Model.empty()) return zb::Fail("videogen/gemini: model is required");
  const std::string endpoint = NormalizeEndpoint(p.BaseURL);
  json::object parameters;
  if (!p.AspectRatio.empty()) parameters["aspectRatio"] = p.AspectRatio;
  if (p.Duration != 0) parameters["durationSeconds"] = p.Duration;
  parameters["personGeneration"] = "dont_allow";
  const json::object body{{"instances", json::array{json::object{{"prompt", p.Prompt}}}},
                          {"parameters", std::move(parameters)}};
  zb::Result<std::string> submitted = core::VideoRoundtrip(
      ctx, p, GeminiDialect(), "POST",
      fmt::format("{}/v1beta/models/{}:predictLongRunning", endpoint, PathSegment(p.Model)), core::JSONText(body));
  if (!submitted) return zb::Fail(submitted.error());
  zb::Result<json::object> op = core::DecodeObject(*submitted);
  if (!op) return zb::Fail(zb::Wrapf(op.error(), "videogen/gemini: decode submit: {}", op.error().Text()));
  if (core::Bool(&*op, "done")) return Resolve(ctx, p, *op);
  const std::string name = Str(&*op, "name");
  if (name.empty()) return zb::Fail("videogen/gemini: submit returned no operation name");
  const std::string poll_url = fmt::format("{}/v1beta/{}", endpoint, name);
  for (;;) {
    if (std::optional<zb::Error> ended = core::WaitPoll(ctx, clock)) {
      return zb::Fail(zb::Wrapf(*ended, "videogen/gemini: operation {} timed out: {}", name, ended->Text()));
    }
    zb::Result<std::string> polled = core::VideoRoundtrip(ctx, p, GeminiDialect(), "GET", poll_url, {});
    if (!polled) return zb::Fail(polled.error());
    zb::Result<json::object> state = core::DecodeObject(*polled);
    if (!state) return zb::Fail(zb::Wrapf(state.error(), "videogen/gemini: decode poll: {}", state.error().Text()));
    if (std::string message = Str(core::Obj(&*state, "error"), "message"); !message.empty()) {
      return zb::Fail(fmt::format("videogen/gemini: operation {} failed: {}", name, message));
    }
    if (core::Bool(&*state, "done")) return Resolve(ctx, p, *state);
  }
}

}  // namespace quillnest::media::gemini
