// The agent's video call: "video_generate" has a video made from a prompt
// and optional reference images, videos and audio clips with the user's
// active video account, else with a video unit of the "system" pool's
// aggregator, and saves it in the project's generated folder (the same
// writer as generated images). Stateless; it blocks its caller for the
// whole generation, at most ten minutes.
//
// The generation itself belongs to the video clients, which the host
// installs once (`SetVideoGenerator`); this side only chooses the account
// or unit that pays, the back end and what reaches it. A local reference
// image is read under the rule of the agent's other media inputs
// (`ReadLocalImage`): a path that exists but that the rule refuses fails
// the call naming it; web addresses pass unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/actor/agent/media/image.h"
#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/media.h"
#include "pkg/domain/gen/provider.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallVideoGenerate = "video_generate";
inline constexpr std::string_view kCallAggregatorVideoResolve = "aiaggregator.video_resolve";
inline constexpr std::string_view kVideoPool = "system";
inline constexpr std::chrono::seconds kVideoResolveLimit{15};
inline constexpr std::chrono::seconds kVideoGenerateLimit{600};

inline constexpr std::string_view kErrVideoNoAggregator =
    "generate_video: no active video media account configured and aggregator not available";
inline constexpr std::string_view kErrVideoNoPlanner = "generate_video: planner not available";
inline constexpr std::string_view kFmtVideoResolve = "generate_video: resolve video unit: {}";
inline constexpr std::string_view kFmtVideoFailed = "generate_video: {}";
inline constexpr std::string_view kFmtDecodeVideoResolve = "decode video resolve result: {}";
inline constexpr std::string_view kErrVideoNoModel =
    "generate_video: no active video media account configured and no video-generation model available — add a "
    "media account or a provider with a video model (e.g. veo or seedance)";
inline constexpr std::string_view kErrVideoGeneratorMissing = "video generation not available";

// What a video back end is given.
struct VideoGenParams {
  std::string prompt, model, endpoint, api_key, protocol;
  std::int32_t duration_seconds = 0;  // 0: not given
  std::string aspect_ratio;
  std::vector<std::string> reference_images, reference_videos, reference_audios;
  bool generate_audio = false;
  bool watermark = false;
  std::string user_agent, proxy;
};

struct GeneratedVideo {
  std::string bytes;
  std::string mime;
};

// The video clients: `Generate` picks the back end by the protocol; the
// named back ends, and the generic media endpoint with kind "video".
class VideoGenerator {
 public:
  virtual ~VideoGenerator() = default;
  virtual zarvo::base::Result<GeneratedVideo> Generate(const wendrel::concurrency::ContextPtr& ctx,
                                                       const VideoGenParams& params) = 0;
  virtual zarvo::base::Result<GeneratedVideo> GenerateGemini(const wendrel::concurrency::ContextPtr& ctx,
                                                             const VideoGenParams& params) = 0;
  virtual zarvo::base::Result<GeneratedVideo> GenerateArk(const wendrel::concurrency::ContextPtr& ctx,
                                                          const VideoGenParams& params) = 0;
  virtual zarvo::base::Result<GeneratedVideo> GenerateQwen(const wendrel::concurrency::ContextPtr& ctx,
                                                           const VideoGenParams& params) = 0;
  virtual zarvo::base::Result<GeneratedVideo> GenerateMedia(const wendrel::concurrency::ContextPtr& ctx,
                                                            const GenericMediaRequest& req) = 0;
};
void SetVideoGenerator(std::shared_ptr<VideoGenerator> generator);
std::shared_ptr<VideoGenerator> CurrentVideoGenerator();

// What the video call reaches through the agent.
class VideoCallHost : public MediaCallHost {
 public:
  std::shared_ptr<VideoGenerator> generator;  // null: generation not available
};

// Provider families, named without regard to case or surrounding blanks.
bool IsGeminiProvider(std::string_view provider);
bool IsMiniMaxProvider(std::string_view provider);
bool IsQwenProvider(std::string_view provider);
bool IsArkProvider(std::string_view provider);
bool IsDoubaoImageProvider(std::string_view provider);

// Whole seconds of "5", "5s" or "5 s"; 0 for anything unusable or below 1.
std::int32_t ParseDurationSeconds(std::string_view text);

// A reference image as a back end takes it: a web address or an empty text
// unchanged, a local file the rule allows as plain base64, a text naming no
// file unchanged; a local file the rule refuses fails.
zarvo::base::Result<std::string> ResolveInputImage(std::string_view text, const LocalImageRules& rules);
zarvo::base::Result<std::vector<std::string>> VideoReferenceImages(const domain::VideoGenerateReq& req,
                                                                   const LocalImageRules& rules);

// The media service's active account of `kind`; none without the service
// or a planner, or when the call fails.
std::optional<domain::MediaActiveAccountResp> ActiveMediaAccount(const VideoCallHost& host, std::string_view kind);
zarvo::base::Result<domain::AIAggregatorVideoResolveResp> DecodeVideoResolve(const zarvo::schema::Any& reply);

// The video made with `account`, its provider choosing the back end.
zarvo::base::Result<GeneratedVideo> GenerateVideo(const VideoCallHost& host, const domain::MediaAccount& account,
                                                  const domain::VideoGenerateReq& req);
// "video_generate": the full path of the saved file.
zarvo::base::Result<std::string> HandleVideoGenerate(const VideoCallHost& host, const domain::VideoGenerateReq& req);

}  // namespace quillnest::agent
