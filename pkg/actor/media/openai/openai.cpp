// OpenAI-style images: generation or edits, and the chat fallback after a
// 404 from the images API.
#include "pkg/actor/media/openai/openai.h"

#include <random>

#include <fmt/format.h>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/json_read.h"
#include "zarvo/base/text.h"

namespace quillnest::media::openai {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;
using core::Str;

namespace {

// The boundary named in content_type must be the one that separates the parts in body, so the two
// are built and returned together.
struct Form {
  std::string content_type;
  std::string body;
};

// Returns 32 random hex digits. The length makes it very unlikely that image bytes contain the
// boundary, which would cut a part short.
std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 32; ++i) out.push_back(kHex[rd() % 16]);
  return out;
}

// Writes the image parts first, then the text fields, then the closing boundary. The first payload
// that fails to decode ends the whole call, before any request is sent.
zb::Result<Form> EditsBody(const std::vector<std::string>& payloads, const std::string& size,
                           const std::string& quality, const core::ImageParams& p) {
  const std::string boundary = Boundary();
  std::string body;
  // A single image is named "image"; two or more all share the name "image[]".
  const std::string part_name = payloads.size() == 1 ? "image" : "image[]";
  for (const std::string& payload : payloads) {
    // The part carries raw bytes under application/octet-stream, so the base64 has to be undone
    // first.
    std::optional<std::string> bytes = core::DecodeStdBase64(payload);
    if (!bytes) return zb::Fail("edits: decode input image: illegal base64 data");
    body += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"input.png\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, part_name);
    body += *bytes;
    body += "\r\n";
  }
  // The value is passed as a format argument, so braces in a prompt are copied as they are and not
  // read as placeholders.
  auto field = [&](std::string_view name, const std::string& value) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
  };
  if (!p.Model.empty()) field("model", p.Model);
  if (!p.Prompt.empty()) field("prompt", p.Prompt);
  field("n", "1");
  // MapSize returns an empty size for some models, and the part is then left out instead of being
  // sent blank.
  if (!size.empty()) field("size", size);
  if (!quality.empty()) field("quality", quality);
  field("response_format", "png");
  // The two dashes after the boundary mark the end of the form; without them a multipart reader
  // would expect another part.
  body += fmt::format("--{}--\r\n", boundary);
  return Form{.content_type = "multipart/form-data; boundary=" + boundary, .body = std::move(body)};
}

// Shared by image generation and the chat fallback. The body must already be serialized JSON.
core::Request JSONPost(std::string url, const core::ImageParams& p, std::string body) {
  core::Request req{.url = std::move(url)};
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + p.APIKey},
                 {"User-Agent", core::UserAgent(p.UserAgent)}};
  req.body = std::move(body);
  return req;
}

// The first choice's image: its "images" list, else image parts of its
// content when that is a list.
std::string FirstChatImageURL(const json::object& resp) {
  // Later choices are ignored, even when the first has no image and the second does.
  const json::array* choices = core::Arr(&resp, "choices");
  if (choices == nullptr || choices->empty()) return {};
  const json::object* message = core::Obj(core::Obj(&choices->front()), "message");
  if (const json::array* images = core::Arr(message, "images")) {
    for (const json::value& image : *images) {
      // An entry without a URL is skipped and the next one tried. If the whole list gives none,
      // the search goes on to the content parts below.
      if (std::string url = Str(core::Obj(core::Obj(&image), "image_url"), "url"); !url.empty()) return url;
    }
  }
  if (const json::array* parts = core::Arr(message, "content")) {
    for (const json::value& part : *parts) {
      const json::object* o = core::Obj(&part);
      if (Str(o, "type") != "image_url") continue;
      if (std::string url = Str(core::Obj(o, "image_url"), "url"); !url.empty()) return url;
    }
  }
  return {};
}

// Runs after the images endpoint answered 404, with the client, base and label that GenerateImage
// already prepared. It sends the prompt with every reference, including remote URLs that the
// images request left out. The picture comes back either inline in the answer or through a second
// download.
zb::Result<core::ImageResult> Chat(const wc::ContextPtr& ctx, const llmclient::HttpClient& client,
                                   const std::string& base, const std::string& label, const core::ImageParams& p) {
  json::array content{json::object{{"type", "text"}, {"text", p.Prompt}}};
  for (const std::string& image : p.referenceImages()) {
    content.push_back(
        json::object{{"type", "image_url"}, {"image_url", json::object{{"url", core::AsImageURL(image)}}}});
  }
  const json::object body{{"model", p.Model},
                          {"messages", json::array{json::object{{"role", "user"}, {"content", std::move(content)}}}}};
  zb::Result<core::Response> got =
      core::Send(ctx, client, JSONPost(base + "/chat/completions", p, core::JSONText(body)), core::kJSONLimit, label);
  if (!got) {
    if (core::IsTooLarge(got.error())) return zb::Fail(got.error());
    return zb::Fail(zb::Wrapf(got.error(), "{}: chat fallback: {}", label, got.error().Text()));
  }
  if (got->status != 200) {
    return zb::Fail(fmt::format("{}: http {} (images endpoint 404, chat/completions fallback): {}", label, got->status,
                                core::Truncate(got->body)));
  }
  zb::Result<json::object> resp = core::DecodeObject(got->body);
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "{}: chat fallback decode: {}", label, resp.error().Text()));
  // A 200 answer may still hold an error object, so its message is reported before looking for an
  // image.
  if (std::string message = Str(core::Obj(&*resp, "error"), "message"); !message.empty()) {
    return zb::Fail(fmt::format("{}: chat fallback: {}", label, core::Truncate(message)));
  }
  const std::string url = FirstChatImageURL(*resp);
  if (url.empty())
    return zb::Fail(fmt::format("{}: chat fallback returned no image: {}", label, core::Truncate(got->body)));
  // An inline answer is decoded here without another request and keeps the type from its data URL:
  // "data:image/webp;base64,..." gives "image/webp". Anything else is treated as an address to
  // download.
  const core::SplitImage split = core::SplitReferenceImage(url);
  if (split.inlinable) {
    std::optional<std::string> bytes = core::DecodeStdBase64(split.payload);
    if (!bytes) return zb::Fail(fmt::format("{}: chat fallback decode base64: illegal base64 data", label));
    return core::ImageResult{.Data = std::move(*bytes), .MimeType = split.mime};
  }
  zb::Result<core::ImageResult> image = core::DownloadImage(ctx, client, url, base, label);
  if (!image)
    return zb::Fail(core::IsTooLarge(image.error()) ? image.error() : zb::Error::Prefix(label, image.error()));
  return image;
}

}  // namespace

// The match is exact and case-sensitive, so "Quality" and an empty string both give "low". The
// result is never empty.
std::string MapQuality(std::string_view quality) {
  if (quality == "quality") return "high";
  if (quality == "balanced") return "medium";
  return "low";
}

// The model is matched by substring, so "gpt-image-2-mini" also gets no size, whatever the ratio.
// For other models an unlisted ratio such as "4:3" falls back to the square size.
std::string MapSize(std::string_view model, std::string_view aspect_ratio) {
  if (model.find("gpt-image-2") != std::string_view::npos) return {};
  if (aspect_ratio == "16:9") return "1536x1024";
  if (aspect_ratio == "9:16") return "1024x1536";
  return "1024x1024";
}

zb::Result<core::ImageResult> GenerateImage(const wc::ContextPtr& ctx, const core::ImageParams& p) {
  const std::string quality = MapQuality(p.Quality);
  const std::string size = MapSize(p.Model, p.AspectRatio);
  // Trimming keeps the paths appended below from getting a double slash. No "/v1" is added here,
  // so a base that needs it must already include it.
  const std::string base = core::TrimRightSlashes(p.BaseURL);
  const std::string label = fmt::format("imagegen/openai: model {} via {}", zb::Quote(p.Model), base);
  std::vector<std::string> payloads;
  for (const std::string& image : p.referenceImages()) {
    // Remote URLs are not collected. With only remote references the list stays empty and the
    // request goes to the generations endpoint with the prompt alone; those references are sent
    // only if the chat fallback runs.
    if (core::SplitImage s = core::SplitReferenceImage(image); s.inlinable) payloads.push_back(std::move(s.payload));
  }
  core::Request req;
  if (!payloads.empty()) {
    zb::Result<Form> form = EditsBody(payloads, size, quality, p);
    if (!form) return zb::Fail(zb::Error::Prefix(label, form.error()));
    req.url = base + "/images/edits";
    req.headers = {{"Content-Type", form->content_type},
                   {"Authorization", "Bearer " + p.APIKey},
                   {"User-Agent", core::UserAgent(p.UserAgent)}};
    req.body = std::move(form->body);
  } else {
    json::object body{{"model", p.Model}, {"prompt", p.Prompt}, {"n", 1}};
    if (!size.empty()) body["size"] = size;
    if (!quality.empty()) body["quality"] = quality;
    body["output_format"] = "png";
    req = JSONPost(base + "/images/generations", p, core::JSONText(body));
  }
  // The same client serves the images request, the chat fallback and the download, so the proxy
  // setting applies to all of them.
  zb::Result<llmclient::HttpClientPtr> client = core::ClientFor(p.Proxy);
  if (!client) return zb::Fail(zb::Error::Prefix(label, client.error()));
  zb::Result<core::Response> got = core::Send(ctx, **client, std::move(req), core::kJSONLimit, label);
  if (!got) return zb::Fail(core::IsTooLarge(got.error()) ? got.error() : zb::Error::Prefix(label, got.error()));
  // Only a 404 leads to the chat fallback, and its result is returned directly, so it runs at most
  // once. Other statuses, such as 500, become errors below.
  if (got->status == 404) return Chat(ctx, **client, base, label, p);
  if (got->status != 200)
    return zb::Fail(fmt::format("{}: http {}: {}", label, got->status, core::Truncate(got->body)));
  zb::Result<json::object> resp = core::DecodeObject(got->body);
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "{}: decode: {}", label, resp.error().Text()));
  if (const json::array* data = core::Arr(&*resp, "data")) {
    // The first entry with data decides the result. Entries with neither field are skipped, but
    // bad base64 or a failed download ends the call without trying the next entry.
    for (const json::value& entry : *data) {
      const json::object* o = core::Obj(&entry);
      // Inline data is preferred to a URL in the same entry, which saves a download.
      if (std::string b64 = Str(o, "b64_json"); !b64.empty()) {
        std::optional<std::string> bytes = core::DecodeStdBase64(b64);
        if (!bytes) return zb::Fail(fmt::format("{}: decode base64: illegal base64 data", label));
        // The type is fixed and not read from the bytes: JPEG data in b64_json is still returned
        // as "image/png".
        return core::ImageResult{.Data = std::move(*bytes), .MimeType = "image/png"};
      }
      if (std::string url = Str(o, "url"); !url.empty()) {
        zb::Result<core::ImageResult> image = core::DownloadImage(ctx, **client, url, base, label);
        if (!image)
          return zb::Fail(core::IsTooLarge(image.error()) ? image.error() : zb::Error::Prefix(label, image.error()));
        return image;
      }
    }
  }
  // Reached when "data" is missing, is not a list, is empty, or has no entry with either field.
  return zb::Fail(fmt::format("{}: no image data in response: {}", label, core::Truncate(got->body)));
}

}  // namespace quillnest::media::openai
