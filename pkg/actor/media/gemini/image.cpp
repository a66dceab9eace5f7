// Gemini images: one generateContent call, its inline image taken.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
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

std::string NormalizeEndpoint(std::string_view base_url) {
  std::string s = core::TrimRightSlashes(core::TrimSpace(base_url));
  if (s.empty()) return std::string(kDefaultHost);
  for (std::string_view suffix : {std::string_view("/v1"), std::string_view("/v1beta")}) {
    if (core::EndsWithFold(s, suffix))
      return core::TrimRightSlashes(std::string_view(s).substr(0, s.size() - suffix.size()));
  }
  return s;
}

std::string MapImageSize(std::string_view size) {
  if (size.empty()) return {};
  if (size == "2K" || size == "4K") return std::string(size);
  return "1K";
}

std::string PathSegment(std::string_view model) { return boost::urls::encode(model, boost::urls::pchars); }

zb::Result<core::ImageResult> GenerateImage(const wc::ContextPtr& ctx, const core::ImageParams& p) {
  if (core::TrimSpace(p.Model).empty()) {
    return zb::Fail(
        "imagegen/gemini: no image model configured \u2014 set the account default model (e.g. "
        "gemini-2.5-flash-image)");
  }
  const std::string base = NormalizeEndpoint(p.BaseURL);
  const std::string label = fmt::format("imagegen/gemini: model {} via {}", zb::Quote(p.Model), base);
  json::array parts;
  for (const std::string& image : p.referenceImages()) {
    const core::SplitImage s = core::SplitReferenceImage(image);
    if (!s.inlinable) continue;
    parts.push_back(json::object{{"inlineData", json::object{{"data", s.payload}, {"mimeType", s.mime}}}});
  }
  json::object text;
  if (!p.Prompt.empty()) text["text"] = p.Prompt;
  parts.push_back(std::move(text));
  json::object image_config;
  if (!p.AspectRatio.empty()) image_config["aspectRatio"] = p.AspectRatio;
  if (std::string size = MapImageSize(p.Size); !size.empty()) image_config["imageSize"] = size;
  const json::object body{{"contents", json::array{json::object{{"parts", std::move(parts)}}}},
                          {"generationConfig", json::object{{"responseModalities", json::array{"TEXT", "IMAGE"}},
                                                            {"imageConfig", std::move(image_config)}}}};

  zb::Result<llmclient::HttpClientPtr> client = core::ClientFor(p.Proxy);
  if (!client) return zb::Fail(zb::Error::Prefix(label, client.error()));
  core::Request req{.url = fmt::format("{}/v1beta/models/{}:generateContent", base, PathSegment(p.Model))};
  req.headers = {
      {"Content-Type", "application/json"}, {"x-goog-api-key", p.APIKey}, {"User-Agent", core::UserAgent(p.UserAgent)}};
  req.body = core::JSONText(body);
  zb::Result<core::Response> got = core::Send(ctx, **client, std::move(req), core::kJSONLimit, label);
  if (!got) return zb::Fail(core::IsTooLarge(got.error()) ? got.error() : zb::Error::Prefix(label, got.error()));
  if (got->status != 200)
    return zb::Fail(fmt::format("{}: http {}: {}", label, got->status, core::Truncate(got->body)));
  zb::Result<json::object> resp = core::DecodeObject(got->body);
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "{}: decode: {}", label, resp.error().Text()));
  // Thinking models show drafts first; the last final image is the answer.
  const json::object* chosen = nullptr;
  if (const json::array* candidates = core::Arr(&*resp, "candidates")) {
    for (const json::value& candidate : *candidates) {
      const json::array* answer_parts = core::Arr(core::Obj(core::Obj(&candidate), "content"), "parts");
      if (answer_parts == nullptr) continue;
      for (const json::value& part : *answer_parts) {
        const json::object* o = core::Obj(&part);
        const json::object* inline_data = core::Obj(o, "inlineData");
        if (core::Bool(o, "thought") || inline_data == nullptr || Str(inline_data, "data").empty()) continue;
        chosen = inline_data;
      }
    }
  }
  if (chosen == nullptr)
    return zb::Fail(fmt::format("{}: no image data in response: {}", label, core::Truncate(got->body)));
  std::optional<std::string> bytes = core::DecodeStdBase64(Str(chosen, "data"));
  if (!bytes) return zb::Fail(fmt::format("{}: decode base64: illegal base64 data", label));
  std::string type = Str(chosen, "mimeType");
  if (type.empty()) type = "image/png";
  return core::ImageResult{.Data = std::move(*bytes), .MimeType = std::move(type)};
}

}  // namespace quillnest::media::gemini
