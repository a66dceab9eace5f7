// The adapters of the agent's image and video generators over the media
// generation clients: each call runs the client on the agent's task under
// the agent's context, its polls on the real clock.
#include "pkg/runtime/actorset/media_generators.h"

#include <memory>

#include "pkg/actor/agent/generators.h"
#include "pkg/actor/media/generation.h"

namespace quillnest::actorset {

namespace zb = zarvo::base;
namespace wc = wendrel::concurrency;

namespace {

media::core::VideoParams VideoParamsOf(const agent::VideoGenParams& in) {
  media::core::VideoParams p;
  p.Prompt = in.prompt;
  p.Model = in.model;
  p.BaseURL = in.endpoint;
  p.APIKey = in.api_key;
  p.Protocol = in.protocol;
  p.Duration = in.duration_seconds;
  p.AspectRatio = in.aspect_ratio;
  p.ReferenceImages = in.reference_images;
  p.ReferenceVideos = in.reference_videos;
  p.ReferenceAudios = in.reference_audios;
  p.GenerateAudio = in.generate_audio;
  p.Watermark = in.watermark;
  p.UserAgent = in.user_agent;
  p.Proxy = in.proxy;
  return p;
}

media::endpoint::Params EndpointParamsOf(const agent::GenericMediaRequest& in) {
  media::endpoint::Params p;
  p.Kind = in.kind;
  p.Prompt = in.prompt;
  p.Model = in.model;
  p.BaseURL = in.endpoint;
  p.APIKey = in.api_key;
  p.Duration = in.duration_seconds;
  p.AspectRatio = in.aspect_ratio;
  p.Size = in.size;
  p.Resolution = in.resolution;
  p.ReferenceImages = in.reference_images;
  p.ReferenceAudios = in.reference_audios;
  p.UserAgent = in.user_agent;
  p.Proxy = in.proxy;
  return p;
}

class ImageAdapter final : public agent::ImageGenerator {
 public:
  zb::Result<agent::GeneratedImage> Generate(const wc::ContextPtr& ctx, const agent::ImageGenParams& in) override {
    media::core::ImageParams p;
    p.Prompt = in.prompt;
    p.Model = in.model;
    p.BaseURL = in.endpoint;
    p.Protocol = in.protocol;
    p.APIKey = in.auth_token;
    p.UserAgent = in.user_agent;
    p.Proxy = in.proxy;
    p.Quality = in.quality;
    p.Size = in.size;
    p.AspectRatio = in.aspect_ratio;
    p.InputImage = in.input_image;
    p.ReferenceImages = in.reference_images;
    zb::Result<media::core::ImageResult> out = media::image::Generate(ctx, p);
    if (!out) return zb::Fail(out.error());
    return agent::GeneratedImage{.bytes = std::move(out->Data), .mime = std::move(out->MimeType)};
  }
  zb::Result<agent::GeneratedImage> GenerateMedia(const wc::ContextPtr& ctx, const agent::GenericMediaRequest& req) override {
    zb::Result<media::endpoint::Result> out = media::endpoint::Generate(ctx, EndpointParamsOf(req), wc::RealClock());
    if (!out) return zb::Fail(out.error());
    return agent::GeneratedImage{.bytes = std::move(out->Data), .mime = std::move(out->MimeType)};
  }
};

zb::Result<agent::GeneratedVideo> VideoOf(zb::Result<media::core::VideoResult> out) {
  if (!out) return zb::Fail(out.error());
  return agent::GeneratedVideo{.bytes = std::move(out->Data), .mime = std::move(out->MimeType)};
}

class VideoAdapter final : public agent::VideoGenerator {
 public:
  zb::Result<agent::GeneratedVideo> Generate(const wc::ContextPtr& ctx, const agent::VideoGenParams& p) override {
    return VideoOf(media::video::Generate(ctx, VideoParamsOf(p)));
  }
  zb::Result<agent::GeneratedVideo> GenerateGemini(const wc::ContextPtr& ctx, const agent::VideoGenParams& p) override {
    return VideoOf(media::gemini::GenerateVideo(ctx, VideoParamsOf(p), wc::RealClock()));
  }
  zb::Result<agent::GeneratedVideo> GenerateArk(const wc::ContextPtr& ctx, const agent::VideoGenParams& p) override {
    return VideoOf(media::ark::GenerateVideo(ctx, VideoParamsOf(p), wc::RealClock()));
  }
  zb::Result<agent::GeneratedVideo> GenerateQwen(const wc::ContextPtr& ctx, const agent::VideoGenParams& p) override {
    return VideoOf(media::dashscope::GenerateVideo(ctx, VideoParamsOf(p), wc::RealClock()));
  }
  zb::Result<agent::GeneratedVideo> GenerateMedia(const wc::ContextPtr& ctx, const agent::GenericMediaRequest& req) override {
    zb::Result<media::endpoint::Result> out = media::endpoint::Generate(ctx, EndpointParamsOf(req), wc::RealClock());
    if (!out) return zb::Fail(out.error());
    return agent::GeneratedVideo{.bytes = std::move(out->Data), .mime = std::move(out->MimeType)};
  }
};

}  // namespace

void InstallMediaGenerators() {
  agent::SetImageGenerator(std::make_shared<ImageAdapter>());
  agent::SetVideoGenerator(std::make_shared<VideoAdapter>());
}

}  // namespace quillnest::actorset
