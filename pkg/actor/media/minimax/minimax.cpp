// MiniMax images.
#include "pkg/actor/media/minimax/minimax.h"

#include <fmt/format.h>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/json_read.h"
#include "zarvo/base/text.h"

namespace quillnest::media::minimax {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;
using core::Str;

// Trimming and upper-casing come first, so " 2k " gives 2048 by 2048. Any other text, "8K" or
// empty included, gives nullopt, and the request then carries no dimensions.
std::optional<std::pair<int, int>> Size(std::string_view size) {
  const std::string s = core::Upper(core::TrimSpace(size));
  if (s == "1K") return std::pair{1024, 1024};
  if (s == "2K" || s == "4K") return std::pair{2048, 2048};
  return std::nullopt;
}

zb::Result<core::ImageResult> GenerateImage(const wc::ContextPtr& ctx, const core::ImageParams& p) {
  const std::string model = p.Model.empty() ? std::string(kDefaultModel) : p.Model;
  json::object body{{"model", model}, {"prompt", p.Prompt}};
  // An aspect ratio wins over a size: "16:9" with "2K" sends aspect_ratio alone, never width and
  // height beside it.
  if (!p.AspectRatio.empty()) {
    body["aspect_ratio"] = p.AspectRatio;
  } else if (auto wh = Size(p.Size)) {
    body["width"] = wh->first;
    body["height"] = wh->second;
  }
  body["response_format"] = "url";
  json::array subjects;
  for (const std::string& image : p.referenceImages()) {
    const core::SplitImage s = core::SplitReferenceImage(image);
    std::string value;
    if (s.inlinable) {
      // Only the base64 payload goes out, without its data URL prefix:
      // "data:image/jpeg;base64,QUJD" is sent as "QUJD".
      value = s.payload;
    } else if (core::IsURL(image)) {
      value = image;
    } else {
      // A reference that is neither inlinable nor a URL, such as a bare "data:image/png", is
      // dropped without an error.
      continue;
    }
    subjects.push_back(json::object{{"type", "character"}, {"image_file", std::move(value)}});
  }
  if (!subjects.empty()) body["subject_reference"] = std::move(subjects);

  // Slashes must go before the suffix test, or "/v1/" would become "/v1//v1". The test is
  // case-sensitive, so "/V1" ends up as "/V1/v1".
  std::string base = core::TrimRightSlashes(p.BaseURL);
  if (base.empty()) base = std::string(kDefaultBase);
  if (!base.ends_with("/v1")) base += "/v1";
  const std::string label = fmt::format("imagegen/minimax: model {} via {}", zb::Quote(model), base);
  zb::Result<llmclient::HttpClientPtr> client = core::ClientFor(p.Proxy);
  if (!client) return zb::Fail(zb::Error::Prefix(label, client.error()));
  core::Request req{.url = base + "/image_generation"};
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + p.APIKey},
                 {"User-Agent", core::UserAgent(p.UserAgent)}};
  req.body = core::JSONText(body);
  zb::Result<core::Response> got = core::Send(ctx, **client, std::move(req), core::kJSONLimit, label);
  // A too-large error is passed on as it came; other errors get the label in front.
  if (!got) return zb::Fail(core::IsTooLarge(got.error()) ? got.error() : zb::Error::Prefix(label, got.error()));
  if (got->status != 200)
    return zb::Fail(fmt::format("{}: http {}: {}", label, got->status, core::Truncate(got->body)));
  zb::Result<json::object> resp = core::DecodeObject(got->body);
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "{}: decode: {}", label, resp.error().Text()));
  // A 200 answer can still report a failure here, so this check comes before the URLs are read. An
  // answer without base_resp goes on to the URL check.
  if (const json::object* base_resp = core::Obj(&*resp, "base_resp")) {
    if (const std::int64_t code = core::Int(base_resp, "status_code"); code != 0) {
      return zb::Fail(fmt::format("{}: api error {}: {}", label, code, Str(base_resp, "status_msg")));
    }
  }
  const json::array* urls = core::Arr(core::Obj(&*resp, "data"), "image_urls");
  if (urls == nullptr || urls->empty()) return zb::Fail(fmt::format("{}: no image urls in response", label));
  zb::Result<core::ImageResult> image = core::DownloadImage(ctx, **client, core::Str(urls->front()), base, label);
  if (!image)
    return zb::Fail(core::IsTooLarge(image.error()) ? image.error() : zb::Error::Prefix(label, image.error()));
  return image;
}

}  // namespace quillnest::media::minimax
