// Ark images: one request to the images API, answered with base64 data or
// a URL to fetch.
#include <fmt/format.h>

#include "pkg/actor/media/ark/ark.h"
#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/json_read.h"
#include "zarvo/base/text.h"

namespace quillnest::media::ark {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;
using core::Str;

namespace {

// Zero stands for an empty preset and an unknown one alike; ImageSize tells them from a real side
// by it.
int BaseSide(std::string_view size) {
  const std::string s = core::Upper(core::TrimSpace(size));
  if (s == "1K") return 1024;
  if (s == "2K") return 2048;
  if (s == "4K") return 4096;
  return 0;
}

}  // namespace

std::string ImageSize(std::string_view size, std::string_view aspect_ratio) {
  const int side = BaseSide(size);
  // An empty result makes GenerateImage leave "size" out of the request. An unknown preset such as
  // "8K" with no ratio ends here too.
  if (side == 0 && aspect_ratio.empty()) return {};
  const int b = side == 0 ? 1024 : side;
  int w = b, h = b;
  // The side is the longer edge and the ratio shrinks the other: 2K with 16:9 gives 2048 by 9 *
  // 2048 / 16 = 1152. The three possible sides divide evenly, so nothing is rounded. A ratio not
  // listed keeps the square.
  if (aspect_ratio == "3:4") {
    w = 3 * b / 4;
  } else if (aspect_ratio == "4:3") {
    h = 3 * b / 4;
  } else if (aspect_ratio == "16:9") {
    h = 9 * b / 16;
  } else if (aspect_ratio == "9:16") {
    w = 9 * b / 16;
  }
  return fmt::format("{}x{}", w, h);
}

zb::Result<core::ImageResult> GenerateImage(const wc::ContextPtr& ctx, const core::ImageParams& p) {
  const std::string model = p.Model.empty() ? std::string(kDefaultImageModel) : p.Model;
  const std::vector<std::string> images = p.referenceImages();
  // Whitespace alone does not count as a prompt, but one reference image is enough without any.
  // This check comes before a client is chosen, so a bad call costs no request.
  if (core::TrimSpace(p.Prompt).empty() && images.empty()) {
    return zb::Fail(fmt::format("imagegen/doubao: model {}: prompt is required", zb::Quote(model)));
  }
  std::string base = core::TrimRightSlashes(p.BaseURL);
  if (base.empty()) base = std::string(kDefaultBase);
  const std::string label = fmt::format("imagegen/doubao: model {} via {}", zb::Quote(model), base);
  json::object body{{"model", model}, {"prompt", p.Prompt}};
  // The key is added only when there is a size, and its place here fixes its place in the
  // serialized body.
  if (std::string size = ImageSize(p.Size, p.AspectRatio); !size.empty()) body["size"] = size;
  body["response_format"] = "url";
  body["watermark"] = false;
  // Only the first reference is sent. referenceImages puts InputImage ahead of the list, so an
  // input image wins over the others.
  if (!images.empty()) body["image"] = core::AsImageURL(images.front());

  zb::Result<llmclient::HttpClientPtr> client = core::ClientFor(p.Proxy);
  if (!client) return zb::Fail(zb::Error::Prefix(label, client.error()));
  core::Request req{.url = base + "/images/generations"};
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + p.APIKey},
                 {"User-Agent", core::UserAgent(p.UserAgent)}};
  req.body = core::JSONText(body);
  zb::Result<core::Response> got = core::Send(ctx, **client, std::move(req), core::kJSONLimit, label);
  // Send has already put the label into a too-large error; the other errors come back without it.
  // Prefixing both would print the label twice.
  if (!got) return zb::Fail(core::IsTooLarge(got.error()) ? got.error() : zb::Error::Prefix(label, got.error()));
  zb::Result<json::object> resp = core::DecodeObject(got->body);
  if (!resp) {
    // On a 200 the unreadable body is itself the failure. On another status the body may be plain
    // text, so the status and a cut of the body say more than a decode error.
    if (got->status == 200) return zb::Fail(zb::Wrapf(resp.error(), "{}: decode: {}", label, resp.error().Text()));
    return zb::Fail(fmt::format("{}: http {}: {}", label, got->status, core::Truncate(got->body)));
  }
  // Read before the status, so a 400 with an error object reports the provider's code and message,
  // and a 200 carrying one fails as well. An object with neither field filled falls through to the
  // checks below.
  if (const json::object* error = core::Obj(&*resp, "error")) {
    const std::string code = Str(error, "code");
    const std::string message = Str(error, "message");
    if (!code.empty() || !message.empty()) {
      return zb::Fail(fmt::format("{}: api error {}: {}", label, code, core::Truncate(message)));
    }
  }
  if (got->status != 200)
    return zb::Fail(fmt::format("{}: http {}: {}", label, got->status, core::Truncate(got->body)));
  const json::array* data = core::Arr(&*resp, "data");
  if (data == nullptr || data->empty()) {
    return zb::Fail(fmt::format("{}: no image data in response: {}", label, core::Truncate(got->body)));
  }
  const json::object* first = core::Obj(&data->front());
  if (std::string b64 = Str(first, "b64_json"); !b64.empty()) {
    std::optional<std::string> bytes = core::DecodeStdBase64(b64);
    if (!bytes) return zb::Fail(fmt::format("{}: decode base64: illegal base64 data", label));
    // The type is judged from the decoded bytes, as the base64 field comes with no header of its
    // own; an unknown signature is taken as JPEG.
    std::string type = core::SniffImageType(*bytes);
    if (type.empty()) type = "image/jpeg";
    return core::ImageResult{.Data = std::move(*bytes), .MimeType = std::move(type)};
  }
  if (std::string url = Str(first, "url"); !url.empty()) {
    // The base is passed along because a local address is reachable only on the provider's own
    // origin.
    zb::Result<core::ImageResult> image = core::DownloadImage(ctx, **client, url, base, label);
    if (!image)
      return zb::Fail(core::IsTooLarge(image.error()) ? image.error() : zb::Error::Prefix(label, image.error()));
    return image;
  }
  return zb::Fail(
      fmt::format("{}: image entry carries neither url nor b64_json: {}", label, core::Truncate(got->body)));
}

}  // namespace quillnest::media::ark
