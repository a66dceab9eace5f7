// Reference images and image downloads, shared by every image provider.
#include "pkg/actor/media/core/params.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "pkg/actor/media/core/exchange.h"
#include "zarvo/base/text.h"

namespace quillnest::media::core {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

// Duplicates stay: an `InputImage` that also stands in `ReferenceImages` comes back twice.
std::vector<std::string> ImageParams::referenceImages() const {
  if (InputImage.empty()) return ReferenceImages;
  std::vector<std::string> out;
  out.reserve(ReferenceImages.size() + 1);
  out.push_back(InputImage);
  out.insert(out.end(), ReferenceImages.begin(), ReferenceImages.end());
  return out;
}

std::string MimeFromDataURLPrefix(std::string_view header) {
  // The cut drops parameters: "image/webp;base64" gives "image/webp", while ";base64" leaves
  // nothing and falls back to PNG.
  if (std::size_t semi = header.find(';'); semi != std::string_view::npos) header = header.substr(0, semi);
  return header.empty() ? std::string("image/png") : std::string(header);
}

SplitImage SplitReferenceImage(std::string_view image) {
  if (image.starts_with("data:")) {
    // In "data:image/png;base64,QUJD" the comma is at 21, so the header is the 16 characters from
    // 5 and the payload is "QUJD". The prefix itself holds no comma, so `comma - 5` cannot wrap
    // below zero.
    const std::size_t comma = image.find(',');
    // An empty payload counts like a missing comma: the default SplitImage has `inlinable` false,
    // the same answer an http(s) URL gets.
    if (comma == std::string_view::npos || comma + 1 >= image.size()) return {};
    return SplitImage{.payload = std::string(image.substr(comma + 1)),
                      .mime = MimeFromDataURLPrefix(image.substr(5, comma - 5)),
                      .inlinable = true};
  }
  if (IsURL(image)) return {};
  return SplitImage{.payload = std::string(image), .mime = "image/png", .inlinable = true};
}

std::string AsImageURL(std::string_view image) {
  if (image.starts_with("data:") || IsURL(image)) return std::string(image);
  return "data:image/png;base64," + std::string(image);
}

zb::Result<ImageResult> DownloadImage(const wc::ContextPtr& ctx, const llmclient::HttpClient& client,
                                      std::string_view url, std::string_view endpoint, std::string_view label) {
  // Checked ahead of Send, so a malformed address gets the "build request" text and nothing goes
  // out.
  if (url.empty() || !boost::urls::parse_uri(url)) {
    return zb::Fail(fmt::format("download image: build request: parse {}: invalid URL", zb::Quote(url)));
  }
  Request req{.method = "GET", .url = std::string(url)};
  req.guarded = true;
  req.trusted = std::string(endpoint);
  zb::Result<Response> got = Send(ctx, client, std::move(req), kImageLimit, label);
  if (!got) {
    // Send has already put `label` in this text, so no "download image" prefix is added.
    if (IsTooLarge(got.error())) return zb::Fail(got.error());
    return zb::Fail(zb::Wrapf(got.error(), "download image: {}", got.error().Text()));
  }
  // Stricter than the video exchange, which takes any status below 400: here a 204 or 206 fails
  // too.
  if (got->status != 200) return zb::Fail(fmt::format("download image: http {}", got->status));
  std::string type = got->Header("Content-Type");
  if (!type.starts_with("image/")) type = "image/jpeg";
  return ImageResult{.Data = std::move(got->body), .MimeType = std::move(type)};
}

}  // namespace quillnest::media::core
