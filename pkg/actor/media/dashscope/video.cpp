// DashScope videos: the Wan video-synthesis task, its polls and the
// download of the finished clip.
#include <boost/url/parse.hpp>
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

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid for the submit, the polls and the download that share it.
const core::VideoDialect& QwenDialect() {
  static const core::VideoDialect d{
      .prefix = "videogen/qwen",
      .key_header = "Authorization",
      .bearer = true,
      .post_headers = {{"Content-Type", "application/json"}, {"X-DashScope-Async", "enable"}}};
  return d;
}

// A non-empty path once "/" is trimmed, or a text that is no URL at all.
bool HasURLPath(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  // Text that cannot be parsed counts as having a path, which makes NormalizeVideoEndpoint leave
  // it as the caller wrote it.
  if (!parsed) return true;
  std::string path = parsed->path();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return !path.empty();
}

std::string VideoErrMessage(const json::object& resp, std::string_view body) {
  const json::object* output = core::Obj(&resp, "output");
  std::string code = Str(output, "code");
  std::string message = Str(output, "message");
  // The top level is read only when "output" has neither a code nor a message, so the two halves
  // come from the same level.
  if (code.empty() && message.empty()) {
    code = Str(&resp, "code");
    message = Str(&resp, "message");
  }
  if (!code.empty() && !message.empty()) return fmt::format("[{}] {}", core::Truncate(code), core::Truncate(message));
  if (!message.empty()) return core::Truncate(message);
  if (!code.empty()) return "[" + core::Truncate(code) + "]";
  // With no code or message anywhere, the start of the body stands in as the reason.
  return core::Truncate(body);
}

}  // namespace

std::string NormalizeVideoEndpoint(std::string_view base_url) {
  std::string s = core::TrimRightSlashes(core::TrimSpace(base_url));
  if (s.empty()) return std::string(kDefaultHost) + "/api/v1";
  // The 19 is the length of "/compatible-mode/v1" and must change along with it. Once it is cut, a
  // base with no other path gets "/api/v1" from the last line.
  if (core::EndsWithFold(s, "/compatible-mode/v1"))
    s = core::TrimRightSlashes(std::string_view(s).substr(0, s.size() - 19));
  // A base that has a path of its own is kept as it is, so a gateway under a custom prefix is not
  // given a second one.
  if (core::EndsWithFold(s, "/api/v1") || HasURLPath(s)) return s;
  return s + "/api/v1";
}

std::string VideoSize(std::string_view aspect_ratio) {
  const std::string r = core::TrimSpace(aspect_ratio);
  if (r == "1:1") return "960*960";
  if (r == "3:4") return "832*1104";
  if (r == "4:3") return "1104*832";
  if (r == "16:9") return "1280*720";
  if (r == "9:16") return "720*1280";
  // Empty means the ratio is not listed, and GenerateVideo then leaves "size" out of the request.
  return {};
}

zb::Result<core::VideoResult> GenerateVideo(const wc::ContextPtr& ctx, const core::VideoParams& p, wc::Clock& clock) {
  const std::string model = p.Model.empty() ? std::string(kDefaultVideoModel) : p.Model;
  if (p.Prompt.empty() && p.ReferenceImages.empty()) {
    return zb::Fail("videogen/qwen: at least a prompt or one reference image is required");
  }
  // Reference videos are refused before anything is sent, so the caller learns of it and does not
  // get a clip that ignores them.
  if (!p.ReferenceVideos.empty()) {
    return zb::Fail(
        "videogen/qwen: reference videos are not supported by the Wan video API; supply a prompt, a first-frame "
        "image, or an audio track");
  }
  const std::string endpoint = NormalizeVideoEndpoint(p.BaseURL);
  json::object input;
  if (!p.Prompt.empty()) input["prompt"] = p.Prompt;
  // The request has room for one image and one audio track, so only the first of each list is sent
  // and later entries have no effect.
  if (!p.ReferenceImages.empty() && !p.ReferenceImages.front().empty()) input["img_url"] = p.ReferenceImages.front();
  if (!p.ReferenceAudios.empty() && !p.ReferenceAudios.front().empty()) input["audio_url"] = p.ReferenceAudios.front();
  json::object parameters;
  if (std::string size = VideoSize(p.AspectRatio); !size.empty()) parameters["size"] = size;
  // Zero means not set, and the field is left out. The watermark flag below is sent either way, so
  // false is stated explicitly.
  if (p.Duration != 0) parameters["duration"] = p.Duration;
  parameters["watermark"] = p.Watermark;
  const json::object body{{"model", model}, {"input", std::move(input)}, {"parameters", std::move(parameters)}};

  zb::Result<std::string> submitted =
      core::VideoRoundtrip(ctx, p, QwenDialect(), "POST", endpoint + "/services/aigc/video-generation/video-synthesis",
                           core::JSONText(body));
  if (!submitted) return zb::Fail(submitted.error());
  zb::Result<json::object> resp = core::DecodeObject(*submitted);
  if (!resp) {
    return zb::Fail(zb::Wrapf(resp.error(), "videogen/qwen: decode submit: {} (body: {})", resp.error().Text(),
                              core::Truncate(*submitted)));
  }
  const json::object* output = core::Obj(&*resp, "output");
  // A submit can be answered with a task that has already failed. Checking this before the task id
  // reports the failure directly and saves a poll.
  if (core::Upper(Str(output, "task_status")) == "FAILED") {
    return zb::Fail(fmt::format("videogen/qwen: submit failed: {}", VideoErrMessage(*resp, *submitted)));
  }
  const std::string task = Str(output, "task_id");
  if (task.empty()) {
    return zb::Fail(fmt::format("videogen/qwen: submit returned no task id: {}", VideoErrMessage(*resp, *submitted)));
  }

  const std::string poll_url = endpoint + "/tasks/" + task;
  for (;;) {
    // The wait precedes each request, the first one included, and its error is the only way out
    // for a task that stays pending.
    if (std::optional<zb::Error> ended = core::WaitPoll(ctx, clock)) {
      return zb::Fail(zb::Wrapf(*ended, "videogen/qwen: task {} timed out: {}", task, ended->Text()));
    }
    zb::Result<std::string> polled = core::VideoRoundtrip(ctx, p, QwenDialect(), "GET", poll_url, {});
    if (!polled) return zb::Fail(polled.error());
    zb::Result<json::object> status_resp = core::DecodeObject(*polled);
    if (!status_resp) {
      return zb::Fail(zb::Wrapf(status_resp.error(), "videogen/qwen: decode poll: {} (body: {})",
                                status_resp.error().Text(), core::Truncate(*polled)));
    }
    const json::object* out = core::Obj(&*status_resp, "output");
    const std::string status = Str(out, "task_status");
    const std::string judged = core::Upper(core::TrimSpace(status));
    // A missing status is treated like a running task, so the loop asks again.
    if (judged.empty() || judged == "PENDING" || judged == "RUNNING") continue;
    if (judged == "SUCCEEDED") {
      const std::string url = Str(out, "video_url");
      // SUCCEEDED is final, so a missing address is reported with the reply and not polled for
      // again.
      if (url.empty()) {
        return zb::Fail(
            fmt::format("videogen/qwen: task {} succeeded without video_url: {}", task, core::Truncate(*polled)));
      }
      return core::DownloadVideo(ctx, p, QwenDialect(), url, endpoint);
    }
    // Both spellings of the cancelled status are accepted and share the failure text.
    if (judged == "FAILED" || judged == "CANCELED" || judged == "CANCELLED") {
      return zb::Fail(fmt::format("videogen/qwen: task {} failed: {}", task, VideoErrMessage(*status_resp, *polled)));
    }
    // Unlisted statuses stop the loop and are quoted as received, untrimmed, so odd spacing shows
    // in the error.
    return zb::Fail(fmt::format("videogen/qwen: task {} unexpected status {}", task, zb::Quote(status)));
  }
}

}  // namespace quillnest::media::dashscope
