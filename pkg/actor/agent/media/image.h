// The agent's image calls: "image_generate" makes an image with the user's
// active image account, else with an image model of the AI providers, and
// saves it in the project; "image_recognize" has a vision model describe an
// image given as a file, a URL, base64 data or a reference to an image of
// the conversation. Both are stateless and block their caller for the
// whole generation or recognition.
//
// A local file named in a request is read only under one rule, shared with
// the agent's other media inputs (`ReadLocalImage`): the real path lies
// inside the project's roots or the agent's worktree, it is a regular file
// whose bytes sniff as an image, within a size cap. Any other existing path
// fails the call naming it and is never passed on, since the aggregator
// reads paths too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/agent.h"
#include "pkg/domain/gen/agent_chat.h"
#include "pkg/domain/gen/provider.h"
#include "wendrel/actor/clock.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace quillnest::agent {

inline constexpr std::string_view kCallImageGenerate = "image_generate";
inline constexpr std::string_view kCallImageRecognizeAgent = "image_recognize";
inline constexpr std::string_view kCallMediaActiveAccount = "media.active_account";
inline constexpr std::string_view kCallAggregatorImageResolve = "aiaggregator.image_resolve";
inline constexpr std::string_view kCallAggregatorImageRecognize = "aiaggregator.image_recognize";
inline constexpr std::string_view kMediaService = "media";
inline constexpr std::string_view kImagePool = "system";
inline constexpr std::string_view kGeneratedDir = "assets/generated";
inline constexpr std::string_view kMsgRefPrefix = "msg:";

inline constexpr std::chrono::seconds kMediaAccountLimit{15};
inline constexpr std::chrono::seconds kImageResolveLimit{15};
inline constexpr std::chrono::seconds kImageGenerateLimit{600};
inline constexpr std::chrono::seconds kImageRecognizeLimit{300};
// The default cap on a local image file a request names.
inline constexpr std::uint64_t kDefaultMaxLocalImageBytes = 20ull << 20;

inline constexpr std::string_view kErrGenNoAggregator = "generate_image: aggregator not available";
inline constexpr std::string_view kErrGenNoPlanner = "generate_image: planner not available";
inline constexpr std::string_view kFmtGenResolve = "generate_image: resolve image unit: {}";
inline constexpr std::string_view kFmtGenDecode = "generate_image: {}";
inline constexpr std::string_view kFmtDecodeResolve = "decode image resolve result: {}";
inline constexpr std::string_view kErrGenNoModel =
    "generate_image: no image-generation model configured — add a provider with an image model (e.g. gpt-image-2 or "
    "gemini-3.1-flash-image-preview)";
inline constexpr std::string_view kFmtGenAccount = "generate_image: account provider {}: {}";
inline constexpr std::string_view kFmtGenProvider = "generate_image: provider {}: {}";
inline constexpr std::string_view kErrGeneratorMissing = "image generation not available";
inline constexpr std::string_view kFmtSaveNoRoot = "generate_{}: project root not available";
inline constexpr std::string_view kFmtSaveMkdir = "generate_{}: mkdir: {}";
inline constexpr std::string_view kFmtSaveWrite = "generate_{}: write file: {}";
inline constexpr std::string_view kErrRecImageRequired = "recognize_image: Image is required";
inline constexpr std::string_view kFmtRecNoRefImage = "recognize_image: no image found for reference {}";
inline constexpr std::string_view kFmtRecNoAggregator = "recognize_image: aggregator {} not available";
inline constexpr std::string_view kErrRecNoPlanner = "recognize_image: planner not available";
inline constexpr std::string_view kFmtRecFailed = "recognize_image: {}";
inline constexpr std::string_view kFmtLocalOutside = "image file {} is outside the project";
inline constexpr std::string_view kFmtLocalNotFile = "image file {} is not a regular file";
inline constexpr std::string_view kFmtLocalTooLarge = "image file {} is larger than {} bytes";
inline constexpr std::string_view kFmtLocalNotImage = "image file {} is not an image";
inline constexpr std::string_view kFmtLocalRead = "image file {}: {}";

// What image generation is given: a provider protocol's parameters, or the
// generic media endpoint's request.
struct ImageGenParams {
  std::string prompt, model, endpoint, protocol, auth_token, user_agent, proxy, quality, size, aspect_ratio;
  std::string input_image;
  std::vector<std::string> reference_images;
};
struct GenericMediaRequest {
  std::string kind, prompt, model, endpoint, api_key, aspect_ratio, size, resolution, proxy, user_agent;
  std::int32_t duration_seconds = 0;  // 0: not given
  std::vector<std::string> reference_images, reference_audios;
};
struct GeneratedImage {
  std::string bytes;
  std::string mime;
};

// Image generation proper (the provider clients and the generic media
// endpoint), installed by the host once at start; absent elsewhere.
class ImageGenerator {
 public:
  virtual ~ImageGenerator() = default;
  virtual zarvo::base::Result<GeneratedImage> Generate(const wendrel::concurrency::ContextPtr& ctx,
                                                       const ImageGenParams& params) = 0;
  virtual zarvo::base::Result<GeneratedImage> GenerateMedia(const wendrel::concurrency::ContextPtr& ctx,
                                                            const GenericMediaRequest& req) = 0;
};
void SetImageGenerator(std::shared_ptr<ImageGenerator> generator);
std::shared_ptr<ImageGenerator> CurrentImageGenerator();

// Where local files may come from and how large they may be.
struct LocalImageRules {
  std::vector<std::string> roots;  // the project's roots and the agent's worktree
  std::uint64_t max_bytes = kDefaultMaxLocalImageBytes;
};
// None when `text` names no existing file (it is then not a local path);
// else the file's bytes, or an error naming the path when the rule refuses
// it.
std::optional<zarvo::base::Result<std::string>> ReadLocalImage(std::string_view text, const LocalImageRules& rules);

// What one media call reaches through the agent, for the call `ctx`: the
// pools' references, the project's root, the rule for local files and the
// conversation's steps. The media wing implements it per call; each method
// answers "none" by default.
class MediaCallHost {
 public:
  virtual ~MediaCallHost() = default;
  // The pool's aggregator; null: none.
  virtual wendrel::actor::RefPtr Aggregator(std::string_view /*pool*/) const { return nullptr; }
  // Empty: none.
  virtual std::string ProjectRoot() const { return {}; }
  virtual LocalImageRules LocalRules() const { return {}; }
  // The conversation's step of the id; none when there is no such step.
  virtual std::optional<domain::Step> FindStep(std::string_view /*step_id*/) const { return std::nullopt; }

  wendrel::actor::PureContextPtr ctx;
  wendrel::actor::ClockPtr clock;
};

// What the image calls reach through the agent.
class ImageCallHost : public MediaCallHost {
 public:
  std::shared_ptr<ImageGenerator> generator;  // null: generation not available
};

// The pixel size the generic endpoint is asked for.
std::string GenericImageSize(std::string_view aspect_ratio);
// The protocol of an account's provider family; empty: the generic endpoint.
std::string_view ImageProtocolOf(std::string_view provider);
// The reference list: `InputImage` first, then `ReferenceImages`; readable
// local files as plain base64, everything else unchanged.
zarvo::base::Result<std::vector<std::string>> ReferenceImagesFor(const domain::ImageGenerateReq& req,
                                                                 const LocalImageRules& rules);
// "data:<sniffed type>;base64,<base64 of the bytes>".
std::string DataImageURL(std::string_view bytes);
// The image to recognise for a text that is not a "msg:" reference.
zarvo::base::Result<std::string> RecognizeImageRef(std::string_view image, const LocalImageRules& rules);
// The URL of the referenced image of the conversation; none when there is
// no such image. `ref` is without its "msg:" prefix.
std::optional<std::string> ImageFromMessage(
    std::string_view ref, const std::function<std::optional<domain::Step>(std::string_view)>& find_step);
zarvo::base::Result<domain::AIAggregatorImageResolveResp> DecodeImageResolve(const zarvo::schema::Any& reply);

// The file extension of `mime` (parameters ignored): the usual one of a
// common media type, else the first, in alphabetical order, of those the
// platform's MIME table registers for it; without one "mp4" for the kind
// "video" and "png" for any other.
std::string MediaExtension(std::string_view mime, std::string_view kind);

// Writes generated media of `kind` ("img", "video") under the project
// root's generated folder, named "<kind>_<unix ms>.<ext>". The file is
// created exclusively: when the name is taken the number is raised until
// one is free, so two results never overwrite each other. The file's full
// path.
zarvo::base::Result<std::string> SaveGeneratedMedia(std::string_view root, std::string_view kind,
                                                    std::string_view bytes, std::string_view mime,
                                                    std::int64_t unix_ms);

zarvo::base::Result<std::string> HandleImageGenerate(const ImageCallHost& host, const domain::ImageGenerateReq& req);
zarvo::base::Result<std::string> HandleImageRecognize(const ImageCallHost& host, const domain::ImageRecognizeReq& req);

}  // namespace quillnest::agent
