// Ark videos: the content-generation task, its polls and the download of
// the finished clip.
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

// Built on the first call and shared by the submit, the polls and the download; initializing a
// function-local static is thread-safe.
const core::VideoDialect& ArkDialect() {
  static const core::VideoDialect d{.prefix = "videogen/ark",
                                    .key_header = "Authorization",
                                    .bearer = true,
                                    .post_headers = {{"Content-Type", "application/json"}}};
  return d;
}

// The message decides. With code "E1" and message "blocked" the result is "[E1] blocked"; without
// a message it is "unknown error", even when a code is present.
std::string ArkErrMessage(const json::object& resp) {
  const json::object* error = core::Obj(&resp, "error");
  const std::string message = Str(error, "message");
  if (error == nullptr || message.empty()) return "unknown error";
  if (std::string code = Str(error, "code"); !code.empty())
    return fmt::format("[{}] {}", code, core::Truncate(message));
  return core::Truncate(message);
}

json::object MediaPart(std::string_view type, const std::string& url, std::string_view role) {
  json::object part{{"type", type}};
  // The type doubles as the key of the nested object: "audio_url" gives
  // {"type":"audio_url","audio_url":{"url":...},"role":...}.
  part[type] = json::object{{"url", url}};
  part["role"] = role;
  return part;
}

}  // namespace

// Submits the task, polls its URL until a final status, then downloads the clip. Each step needs
// the one before: the submit yields the id, the id makes the poll URL, and the last poll yields
// the video URL.
zb::Result<core::VideoResult> GenerateVideo(const wc::ContextPtr& ctx, const core::VideoParams& p, wc::Clock& clock) {
  const std::string endpoint = core::TrimRightSlashes(p.BaseURL.empty() ? std::string(kDefaultBase) : p.BaseURL);
  if (p.Model.empty()) return zb::Fail("videogen/ark: model is required");
  if (p.Prompt.empty() && p.ReferenceImages.empty() && p.ReferenceVideos.empty() && p.ReferenceAudios.empty()) {
    return zb::Fail("videogen/ark: at least a prompt or one reference is required");
  }
  // Parts go in a fixed order: the prompt, then images, videos and audios, each group in the
  // caller's order.
  json::array content;
  if (!p.Prompt.empty()) content.push_back(json::object{{"type", "text"}, {"text", p.Prompt}});
  for (const std::string& u : p.ReferenceImages) content.push_back(MediaPart("image_url", u, "reference_image"));
  for (const std::string& u : p.ReferenceVideos) content.push_back(MediaPart("video_url", u, "reference_video"));
  for (const std::string& u : p.ReferenceAudios) content.push_back(MediaPart("audio_url", u, "reference_audio"));
  json::object body{{"model", p.Model}, {"generate_audio", p.GenerateAudio}};
  // An empty ratio and a zero duration mean "not given" and are left out, while generate_audio and
  // watermark are sent even when false.
  if (!p.AspectRatio.empty()) body["ratio"] = p.AspectRatio;
  if (p.Duration != 0) body["duration"] = p.Duration;
  body["watermark"] = p.Watermark;
  body["content"] = std::move(content);

  const std::string tasks = endpoint + "/contents/generations/tasks";
  zb::Result<std::string> submitted = core::VideoRoundtrip(ctx, p, ArkDialect(), "POST", tasks, core::JSONText(body));
  // Passed on without a prefix, since the round trip's own errors already start with the dialect's
  // "videogen/ark".
  if (!submitted) return zb::Fail(submitted.error());
  zb::Result<json::object> id_resp = core::DecodeObject(*submitted);
  if (!id_resp) {
    return zb::Fail(zb::Wrapf(id_resp.error(), "videogen/ark: decode submit: {} (body: {})", id_resp.error().Text(),
                              core::Truncate(*submitted)));
  }
  // The id goes into the poll URL and the later messages, so an answer without one cannot be
  // followed up and ends the job.
  const std::string task = Str(&*id_resp, "id");
  if (task.empty())
    return zb::Fail(fmt::format("videogen/ark: submit returned no task id: {}", core::Truncate(*submitted)));

  const std::string poll_url = fmt::format("{}/{}", tasks, task);
  // There is no cap on the number of polls. The loop ends with the context, a failed poll, or a
  // status other than queued, running or empty, so the caller's deadline is what bounds a stuck
  // task.
  for (;;) {
    // Waiting first puts the first poll one interval after the submit, and `continue` below comes
    // back here, so two polls never follow each other without a pause. A cancelled context is also
    // reported as "timed out", followed by its own error.
    if (std::optional<zb::Error> ended = core::WaitPoll(ctx, clock)) {
      return zb::Fail(zb::Wrapf(*ended, "videogen/ark: task {} timed out: {}", task, ended->Text()));
    }
    zb::Result<std::string> polled = core::VideoRoundtrip(ctx, p, ArkDialect(), "GET", poll_url, {});
    // One failed poll ends the job; a 429, for example, is not retried.
    if (!polled) return zb::Fail(polled.error());
    zb::Result<json::object> status_resp = core::DecodeObject(*polled);
    if (!status_resp) {
      return zb::Fail(zb::Wrapf(status_resp.error(), "videogen/ark: decode poll: {} (body: {})",
                                status_resp.error().Text(), core::Truncate(*polled)));
    }
    const std::string status = Str(&*status_resp, "status");
    // A missing status is treated as still in progress.
    if (status.empty() || status == "queued" || status == "running") continue;
    if (status == "succeeded") {
      const std::string url = Str(core::Obj(&*status_resp, "content"), "video_url");
      if (url.empty()) {
        return zb::Fail(
            fmt::format("videogen/ark: task {} succeeded without video_url: {}", task, core::Truncate(*polled)));
      }
      // The endpoint goes along so that the key is sent only if the clip is on the endpoint's
      // host, and so that the endpoint's own origin may be a local address.
      return core::DownloadVideo(ctx, p, ArkDialect(), url, endpoint);
    }
    if (status == "failed")
      return zb::Fail(fmt::format("videogen/ark: task {} failed: {}", task, ArkErrMessage(*status_resp)));
    return zb::Fail(fmt::format("videogen/ark: task {} unexpected status {}", task, zb::Quote(status)));
  }
}

}  // namespace quillnest::media::ark
