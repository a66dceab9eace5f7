// DashScope images: the shape chosen by the model, the submit, the task
// polls and the download of the answered URL.
#include <fmt/format.h>

#include "pkg/actor/media/core/exchange.h"
#include "pkg/actor/media/core/json_read.h"
#include "pkg/actor/media/dashscope/dashscope.h"
#include "zarvo/base/text.h"

namespace quillnest::media::dashscope {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;
namespace json = boost::json;
using core::Str;

namespace {

constexpr std::string_view kPathImageGeneration = "/api/v1/services/aigc/image-generation/generation";
constexpr std::string_view kPathText2Image = "/api/v1/services/aigc/text2image/image-synthesis";
constexpr std::string_view kPathMultimodal = "/api/v1/services/aigc/multimodal-generation/generation";

// The first image of the choices' content, else the first result URL.
std::string ImageURLOf(const json::object& resp) {
  // Choices are searched before results, so a reply holding both is answered from its choices.
  // Within each list the first non-empty text wins and entries without one are passed over.
  const json::object* output = core::Obj(&resp, "output");
  if (const json::array* choices = core::Arr(output, "choices")) {
    for (const json::value& choice : *choices) {
      const json::object* message = core::Obj(core::Obj(&choice), "message");
      if (const json::array* content = core::Arr(message, "content")) {
        for (const json::value& item : *content) {
          if (std::string image = Str(core::Obj(&item), "image"); !image.empty()) return image;
        }
      }
    }
  }
  if (const json::array* results = core::Arr(output, "results")) {
    for (const json::value& r : *results) {
      if (std::string url = Str(core::Obj(&r), "url"); !url.empty()) return url;
    }
  }
  // An empty string means no image was found. Poll reports that as an error, while GenerateImage
  // goes on to look for an error text or a task id.
  return {};
}

// Code "Busy" with message "try later" gives "[Busy] try later", and either one alone still gives
// a text. The result is empty only when there is nothing to report, which GenerateImage reads as
// "no API error".
std::string JoinCodeMessage(const std::string& code, const std::string& message) {
  if (!code.empty() && !message.empty()) return fmt::format("[{}] {}", code, core::Truncate(message));
  if (!code.empty()) return "[" + code + "]";
  if (!message.empty()) return core::Truncate(message);
  return {};
}

std::string APIErrorOf(const json::object& resp) {
  const json::object* output = core::Obj(&resp, "output");
  // The error of the task itself, under "output", comes before the one at the top level. A lone
  // code there is already enough to stop the second lookup, so a code and a message from different
  // levels are not mixed.
  std::string text = JoinCodeMessage(Str(output, "code"), Str(output, "message"));
  if (text.empty()) text = JoinCodeMessage(Str(&resp, "code"), Str(&resp, "message"));
  return text;
}

// One exchange; its errors come without the label, which the caller adds.
zb::Result<std::string> Do(const wc::ContextPtr& ctx, const llmclient::HttpClient& client, std::string method,
                           std::string url, bool async, std::string body, const core::ImageParams& p,
                           std::string_view label) {
  core::Request req{.method = std::move(method), .url = std::move(url)};
  // The test reads req.method because the method parameter was moved from one line earlier.
  if (req.method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Authorization", "Bearer " + p.APIKey);
  if (async) req.headers.emplace_back("X-DashScope-Async", "enable");
  req.headers.emplace_back("User-Agent", core::UserAgent(p.UserAgent));
  req.body = std::move(body);
  zb::Result<core::Response> got = core::Send(ctx, client, std::move(req), core::kJSONLimit, label);
  if (!got) return zb::Fail(got.error());
  // Anything other than 200 is an error here, other 2xx answers included, and the start of the
  // body is kept as the reason.
  if (got->status != 200) return zb::Fail(fmt::format("http {}: {}", got->status, core::Truncate(got->body)));
  return std::move(got->body);
}

zb::Result<core::ImageResult> Poll(const wc::ContextPtr& ctx, const llmclient::HttpClient& client,
                                   const std::string& base, const std::string& task_id, const std::string& label,
                                   const core::ImageParams& p, wc::Clock& clock) {
  const std::string url = base + "/api/v1/tasks/" + task_id;
  // The loop has no counter of its own. It ends when WaitPoll reports an error, when a request or
  // its decoding fails, or when the task reaches a status other than empty, PENDING or RUNNING. A
  // single failed poll is not retried.
  for (;;) {
    // Waiting comes first, so the first status request goes out one wait after the submit and each
    // "continue" below passes through a wait too.
    if (std::optional<zb::Error> ended = core::WaitPoll(ctx, clock)) {
      return zb::Fail(zb::Wrapf(*ended, "{}: task {} timed out: {}", label, task_id, ended->Text()));
    }
    zb::Result<std::string> body = Do(ctx, client, "GET", url, false, {}, p, label);
    if (!body) {
      // A too-large error goes up unchanged, while others gain the label and the task id.
      // GenerateImage makes the same distinction for its own requests.
      if (core::IsTooLarge(body.error())) return zb::Fail(body.error());
      return zb::Fail(zb::Wrapf(body.error(), "{}: poll task {}: {}", label, task_id, body.error().Text()));
    }
    zb::Result<json::object> resp = core::DecodeObject(*body);
    if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "{}: decode poll: {}", label, resp.error().Text()));
    const std::string status = Str(core::Obj(&*resp, "output"), "task_status");
    // Comparison uses the trimmed, upper-case form, so " succeeded " counts as SUCCEEDED. The raw
    // status is kept for the error texts.
    const std::string judged = core::Upper(core::TrimSpace(status));
    // A reply without a status is taken as a task still in progress, not as a failure.
    if (judged.empty() || judged == "PENDING" || judged == "RUNNING") continue;
    if (judged == "FAILED" || judged == "CANCELED" || judged == "UNKNOWN") {
      return zb::Fail(fmt::format("{}: task {} {}: {}", label, task_id, core::Lower(status), APIErrorOf(*resp)));
    }
    if (judged == "SUCCEEDED") {
      const std::string image = ImageURLOf(*resp);
      // A finished task without an image is an error, as polling again would not change a final
      // status. The raw body goes into the text because the parsed fields held nothing useful.
      if (image.empty()) {
        return zb::Fail(
            fmt::format("{}: task {} succeeded without an image url: {}", label, task_id, core::Truncate(*body)));
      }
      zb::Result<core::ImageResult> got = core::DownloadImage(ctx, client, image, base, label);
      if (!got) return zb::Fail(core::IsTooLarge(got.error()) ? got.error() : zb::Error::Prefix(label, got.error()));
      return got;
    }
    // An unlisted status ends the task at once, so a new final status cannot keep the loop going
    // until the wait runs out.
    return zb::Fail(fmt::format("{}: task {} unexpected status {}", label, task_id, zb::Quote(status)));
  }
}

}  // namespace

std::string NormalizeImageEndpoint(std::string_view base_url) {
  std::string s = core::TrimRightSlashes(core::TrimSpace(base_url));
  if (s.empty()) return std::string(kDefaultHost);
  // Longer suffixes must be tried before "/v1", which is the tail of both. With "/v1" first, a
  // base ending in "/api/v1" would keep "/api", and the request paths, which begin with "/api/v1",
  // would repeat it.
  for (std::string_view suffix :
       {std::string_view("/compatible-mode/v1"), std::string_view("/api/v1"), std::string_view("/v1")}) {
    if (core::EndsWithFold(s, suffix))
      return core::TrimRightSlashes(std::string_view(s).substr(0, s.size() - suffix.size()));
  }
  return s;
}

// The order of the tests decides. The families in the first test keep kImageGeneration even with
// references or an "-edit" ending, and references only move a model that no name rule has claimed.
// So "wan2.6-x" with an image stays kImageGeneration, while an unlisted name with an image becomes
// kMultimodal.
Shape SubmitShapeFor(std::string_view model, bool has_references) {
  const std::string m = core::Lower(core::TrimSpace(model));
  if (m.starts_with("qwen-image-3") || m.starts_with("wan2.6") || m.starts_with("wan2.7")) {
    return Shape::kImageGeneration;
  }
  if (m.starts_with("qwen-image-2") || m.find("qwen-image-max") != std::string::npos) return Shape::kMultimodal;
  if (m.ends_with("-edit") || has_references) return Shape::kMultimodal;
  return Shape::kText2Image;
}

std::string LegacySize(std::string_view aspect_ratio) {
  const std::string r = core::TrimSpace(aspect_ratio);
  if (r == "1:1") return "1328*1328";
  if (r == "3:4") return "1104*1472";
  if (r == "4:3") return "1472*1104";
  if (r == "9:16") return "928*1664";
  // The wide size serves "16:9" and also an empty or unlisted ratio, so the result is never empty.
  return "1664*928";
}

// The size names the longer edge and the ratio shortens the other one. "2K" with "3:4" gives 3 *
// 2048 / 4 = 1536, so "1536*2048", and an empty size with "16:9" gives "1024*576". An unlisted
// ratio yields a square.
std::string CustomSize(std::string_view size, std::string_view aspect_ratio) {
  const std::string s = core::Upper(core::TrimSpace(size));
  const int b = (s == "2K" || s == "4K") ? 2048 : 1024;
  const std::string r = core::TrimSpace(aspect_ratio);
  int w = b, h = b;
  if (r == "3:4") {
    // Multiplying before dividing matters in integer arithmetic, since 3 / 4 taken first would be
    // 0.
    w = 3 * b / 4;
  } else if (r == "4:3") {
    h = 3 * b / 4;
  } else if (r == "16:9") {
    h = 9 * b / 16;
  } else if (r == "9:16") {
    w = 9 * b / 16;
  }
  return fmt::format("{}*{}", w, h);
}

zb::Result<core::ImageResult> GenerateImage(const wc::ContextPtr& ctx, const core::ImageParams& p, wc::Clock& clock) {
  const std::string model = p.Model.empty() ? std::string(kDefaultImageModel) : p.Model;
  const std::string base = NormalizeImageEndpoint(p.BaseURL);
  // The label is built from the resolved model and base, so errors show the defaults actually used
  // and not the empty parameters.
  const std::string label = fmt::format("imagegen/qwen: model {} via {}", zb::Quote(model), base);
  zb::Result<llmclient::HttpClientPtr> client = core::ClientFor(p.Proxy);
  if (!client) return zb::Fail(zb::Error::Prefix(label, client.error()));

  const std::vector<std::string> images = p.referenceImages();
  // The references are collected first because having one can change the shape, and the shape then
  // settles the input layout, the size format, the path and the async header.
  const Shape shape = SubmitShapeFor(model, !images.empty());
  json::object input;
  if (shape == Shape::kText2Image) {
    if (!p.Prompt.empty()) input["prompt"] = p.Prompt;
  } else {
    json::array content;
    // Images come before the text in the one user message, in the order the caller gave them.
    for (const std::string& image : images) content.push_back(json::object{{"image", core::AsImageURL(image)}});
    json::object text;
    if (!p.Prompt.empty()) text["text"] = p.Prompt;
    content.push_back(std::move(text));
    input["messages"] = json::array{json::object{{"role", "user"}, {"content", std::move(content)}}};
  }
  json::object parameters;
  // Only kImageGeneration looks at p.Size. With "2K" and "9:16" it sends "1152*2048", while the
  // other two shapes send "928*1664" whatever the size says.
  parameters["size"] = shape == Shape::kImageGeneration ? CustomSize(p.Size, p.AspectRatio) : LegacySize(p.AspectRatio);
  parameters["n"] = 1;
  parameters["prompt_extend"] = true;
  parameters["watermark"] = false;
  const json::object body{{"model", model}, {"input", std::move(input)}, {"parameters", std::move(parameters)}};
  const std::string_view path = shape == Shape::kImageGeneration ? kPathImageGeneration
                                : shape == Shape::kText2Image    ? kPathText2Image
                                                                 : kPathMultimodal;
  // The multimodal request goes without the async header, and the other two ask for a task to
  // poll.
  const bool async = shape != Shape::kMultimodal;

  zb::Result<std::string> answer =
      Do(ctx, **client, "POST", base + std::string(path), async, core::JSONText(body), p, label);
  if (!answer)
    return zb::Fail(core::IsTooLarge(answer.error()) ? answer.error() : zb::Error::Prefix(label, answer.error()));
  zb::Result<json::object> resp = core::DecodeObject(*answer);
  if (!resp) return zb::Fail(zb::Wrapf(resp.error(), "{}: decode submit: {}", label, resp.error().Text()));
  // The reply is judged by its content and not by the shape: an image ends the call at once, then
  // an error text fails it, and only then is a task id followed. A reply with both an error and a
  // task id is therefore never polled.
  if (std::string image = ImageURLOf(*resp); !image.empty()) {
    zb::Result<core::ImageResult> got = core::DownloadImage(ctx, **client, image, base, label);
    if (!got) return zb::Fail(core::IsTooLarge(got.error()) ? got.error() : zb::Error::Prefix(label, got.error()));
    return got;
  }
  if (std::string api = APIErrorOf(*resp); !api.empty())
    return zb::Fail(fmt::format("{}: submit failed: {}", label, api));
  if (std::string task = Str(core::Obj(&*resp, "output"), "task_id"); !task.empty()) {
    return Poll(ctx, **client, base, task, label, p, clock);
  }
  return zb::Fail(fmt::format("{}: submit returned no task id: {}", label, core::Truncate(*answer)));
}

}  // namespace quillnest::media::dashscope
