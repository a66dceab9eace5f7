// The adapters of the agent's image and video generators, and of the plug-in
// host's media generator, over the media generation clients: each call runs
// the client on the caller's task under the caller's context, its polls on
// the real clock.
#include "pkg/runtime/actorset/media_generators.h"

#include <memory>

#include "pkg/actor/agent/generators.h"
#include "pkg/actor/media/generation.h"
#include "pkg/actor/pluginhost/generators.h"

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
  zb::Result<agent::GeneratedImage> GenerateMedia(const wc::ContextPtr& ctx,
                                                  const agent::GenericMediaRequest& req) override {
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
  zb::Result<agent::GeneratedVideo> GenerateMedia(const wc::ContextPtr& ctx,
                                                  const agent::GenericMediaRequest& req) override {
    zb::Result<media::endpoint::Result> out = media::endpoint::Generate(ctx, EndpointParamsOf(req), wc::RealClock());
    if (!out) return zb::Fail(out.error());
    return agent::GeneratedVideo{.bytes = std::move(out->Data), .mime = std::move(out->MimeType)};
  }
};

media::core::VideoParams PluginVideoParams(const pluginhost::MediaGenParams& in, std::string_view protocol) {
  media::core::VideoParams p;
  p.Prompt = in.Prompt;
  p.Model = in.Model;
  p.BaseURL = in.Endpoint;
  p.APIKey = in.APIKey;
  p.Protocol = std::string(protocol);
  p.Duration = in.DurationSeconds;
  p.AspectRatio = in.AspectRatio;
  p.ReferenceImages = in.ReferenceImages;
  p.ReferenceVideos = in.ReferenceVideos;
  p.ReferenceAudios = in.ReferenceAudios;
  p.GenerateAudio = in.GenerateAudio;
  p.Watermark = in.Watermark;
  p.UserAgent = in.UserAgent;
  p.Proxy = in.Proxy;
  return p;
}

template <class R>
zb::Result<pluginhost::GeneratedMedia> PluginMediaOf(zb::Result<R> out) {
  if (!out) return zb::Fail(out.error());
  return pluginhost::GeneratedMedia{std::move(out->Data), std::move(out->MimeType)};
}

// One plug-in request through the client its route names.
zb::Result<pluginhost::GeneratedMedia> GeneratePluginMedia(const wc::ContextPtr& ctx, pluginhost::MediaRoute route,
                                                           const pluginhost::MediaGenParams& in) {
  using pluginhost::MediaRoute;
  const auto image = [&](std::string_view protocol) {
    media::core::ImageParams p;
    p.Prompt = in.Prompt;
    p.Model = in.Model;
    p.BaseURL = in.Endpoint;
    p.Protocol = std::string(protocol);
    p.APIKey = in.APIKey;
    p.UserAgent = in.UserAgent;
    p.Proxy = in.Proxy;
    p.Quality = in.Quality;
    p.Size = in.Size;
    p.AspectRatio = in.AspectRatio;
    p.ReferenceImages = in.ReferenceImages;
    return PluginMediaOf(media::image::Generate(ctx, p));
  };
  switch (route) {
    case MediaRoute::kImageGemini: return image("gemini");
    case MediaRoute::kImageMiniMax: return image("minimax");
    case MediaRoute::kImageQwen: return image("qwen");
    case MediaRoute::kVideoGemini:
      return PluginMediaOf(media::gemini::GenerateVideo(ctx, PluginVideoParams(in, "gemini"), wc::RealClock()));
    case MediaRoute::kVideoArk:
      return PluginMediaOf(media::ark::GenerateVideo(ctx, PluginVideoParams(in, "ark"), wc::RealClock()));
    case MediaRoute::kVideoQwen:
      return PluginMediaOf(media::dashscope::GenerateVideo(ctx, PluginVideoParams(in, "qwen"), wc::RealClock()));
    case MediaRoute::kImageGeneric:
    case MediaRoute::kVideoGeneric: break;
  }
  media::endpoint::Params p;
  p.Kind = in.Kind;
  p.Prompt = in.Prompt;
  p.Model = in.Model;
  p.BaseURL = in.Endpoint;
  p.APIKey = in.APIKey;
  p.Duration = in.DurationSeconds;
  p.AspectRatio = in.AspectRatio;
  p.Size = in.Size;
  p.ReferenceImages = in.ReferenceImages;
  p.ReferenceAudios = in.ReferenceAudios;
  p.UserAgent = in.UserAgent;
  p.Proxy = in.Proxy;
  return PluginMediaOf(media::endpoint::Generate(ctx, p, wc::RealClock()));
}

}  // namespace

void InstallMediaGenerators() {
  agent::SetImageGenerator(std::make_shared<ImageAdapter>());
  agent::SetVideoGenerator(std::make_shared<VideoAdapter>());
  pluginhost::SetMediaGenerator(GeneratePluginMedia);
}

}  // namespace quillnest::actorset
