// Media generation for plug-ins: "image.generate" and "video.generate".
// The host picks the generation unit (a pinned provider and model, else the
// active media account, else the aggregator's pick), hands the request to
// one media generator by the unit's family, and stores the result in the
// app's "media" folder; the plug-in gets the file's path relative to the
// app and never the provider's key.
//
// Stateless apart from the installed generator, which one mutex guards and
// which is copied out before it runs. Generation blocks the task serving
// the reverse call for at most the call's budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/pluginhost/services/services.h"
#include "wendrel/concurrency/context.h"
#include "zarvo/base/error.h"

namespace quillnest::pluginhost::services {

// A call id without a budget of its own gets this one.
inline constexpr std::chrono::seconds kMediaDefaultBudget{30};

// Which generator serves a request, by kind and the unit's family.
enum class MediaRoute {
  kImageGemini,
  kImageMiniMax,
  kImageQwen,
  kImageGeneric,
  kVideoGemini,
  kVideoArk,
  kVideoQwen,
  kVideoGeneric,
};

// What a generator gets: only the members its route passes are set.
struct MediaGenParams {
  std::string Kind;  // "image" or "video"
  std::string Prompt;
  std::string Model;
  std::string Endpoint;
  std::string APIKey;
  std::string UserAgent;
  std::string Proxy;
  std::string Quality;
  std::string Size;
  std::string AspectRatio;
  std::int32_t DurationSeconds = 0;  // 0: the generator's default
  std::vector<std::string> ReferenceImages;
  std::vector<std::string> ReferenceVideos;
  std::vector<std::string> ReferenceAudios;
  bool GenerateAudio = false;
  bool Watermark = true;
};

struct GeneratedMedia {
  std::string Bytes;
  std::string MimeType;
};

// The program's media clients, installed at its start; none installed:
// generation fails with "media generator unavailable".
using MediaGenerator = std::function<zarvo::base::Result<GeneratedMedia>(
    const wendrel::concurrency::ContextPtr& ctx, MediaRoute route, const MediaGenParams& params)>;
void SetMediaGenerator(MediaGenerator generator);
// One generation through the installed generator.
zarvo::base::Result<GeneratedMedia> GenerateMedia(const wendrel::concurrency::ContextPtr& ctx, MediaRoute route,
                                                  const MediaGenParams& params);

// The chosen generation unit; it lives for one call.
struct MediaUnit {
  std::string Endpoint;
  std::string Protocol;  // empty for a media account
  std::string APIKey;
  std::string UserAgent;
  std::string Proxy;
  std::string Model;
  std::string ProviderName;
};

// The families, by the unit's protocol when it names one, else by its
// provider name (trimmed, any letter case).
bool IsGeminiMediaUnit(const MediaUnit& u);
bool IsMiniMaxMediaUnit(const MediaUnit& u);
bool IsQwenMediaUnit(const MediaUnit& u, std::string_view kind);
bool IsArkMediaUnit(const MediaUnit& u);
MediaRoute RouteFor(std::string_view kind, const MediaUnit& u);

// Whole seconds of a "Duration": one trailing "s" dropped, blanks trimmed,
// a decimal integer; 0 when unreadable or below 1.
std::int32_t ParseMediaDuration(std::string_view text);
// An image reference as sent: empty, an http(s) URL, a data URI or
// standard base64; anything else (a local path) is refused.
zarvo::base::Result<std::string> NormalizeMediaRef(std::string_view ref);
// The generic endpoint's image size for an aspect ratio.
std::string GenericImageSize(std::string_view aspect_ratio);
// The file extension for a MIME type, without its dot: the first the
// platform's table lists, else "mp4" for a video and "png" otherwise.
std::string MediaExtFor(std::string_view mime, std::string_view kind);

// Where a plug-in's media goes: its on-load "staticDir" when set, else the
// app folder found from its artifact path.
struct MediaPlacement {
  std::string static_dir;  // trimmed "staticDir"; empty: none
  std::string artifact_path;
};
// The "staticDir" (any letter case, trimmed) of an on-load configuration.
std::string ParseOnLoadStaticDir(std::string_view config);
// Writes the bytes as <root>/media/<kind>-<ms>.<ext>, never over a file:
// a taken name moves to the next free millisecond. The path relative to
// the root.
zarvo::base::Result<std::string> WriteAppMedia(const std::string& root, std::string_view kind, std::string_view bytes,
                                               std::string_view mime, std::int64_t now_ms);
// The placement's root, then WriteAppMedia.
zarvo::base::Result<std::string> SaveAppMedia(const MediaPlacement& placement, std::string_view kind,
                                              std::string_view bytes, std::string_view mime, std::int64_t now_ms);

// One media call of `plugin_id` under the call's budget (120 s for images,
// 720 s for videos), on a context of its own below the host's life.
zarvo::base::Result<std::string> HandleMediaGenerate(const DispatchDeps& deps, std::string_view call_id,
                                                     std::string_view plugin_id, const MediaPlacement& placement,
                                                     std::string_view req);
// The budget of a media call id.
std::chrono::milliseconds MediaBudget(std::string_view call_id);

}  // namespace quillnest::pluginhost::services
