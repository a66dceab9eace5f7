// The media wing's handlers: the host of each image or video call, bound to
// the agent's clock, pool references, project roots, worktree and snapshot.
#include "pkg/actor/agent/media/media_wing.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/actor/agent/context/project_info.h"
#include "pkg/actor/agent/context/turn_start.h"
#include "pkg/actor/agent/core/agent_core.h"
#include "pkg/actor/agent/core/prompt_seam.h"
#include "pkg/actor/agent/media/image.h"
#include "pkg/actor/agent/media/video.h"
#include "wendrel/actor/handler.h"

namespace quillnest::agent {

namespace wa = wendrel::actor;

wa::Handler MediaWing::HandlerFor(std::string_view call_id) {
  if (wa::Handler image = ImageHandlerFor(call_id)) return image;
  return VideoHandlerFor(call_id);
}

namespace {

// One image call: the project's roots are asked once per call, the
// conversation is read from the published snapshot.
class ImageCall final : public ImageCallHost {
 public:
  ImageCall(AgentCore& core, const wa::PureContextPtr& call_ctx) : core_(core) {
    ctx = call_ctx;
    clock = core_.Clock();
    generator = CurrentImageGenerator();
  }

  wa::RefPtr Aggregator(std::string_view pool) const override {
    return core_.TurnPreparation().aggregators.CachedAggRef(ctx, *core_.Clock(), pool);
  }
  std::string ProjectRoot() const override {
    for (const domain::ProjectInfoRoot& r : Roots()) {
      if (!r.Path.empty()) return r.Path;
    }
    return std::string();
  }
  LocalImageRules LocalRules() const override {
    LocalImageRules rules;
    for (const domain::ProjectInfoRoot& r : Roots()) rules.roots.push_back(r.Path);
    if (std::string wt = core_.WorktreePath(); !wt.empty()) rules.roots.push_back(std::move(wt));
    return rules;
  }
  std::optional<domain::Step> FindStep(std::string_view id) const override {
    const std::shared_ptr<const session::SessionSnapshot> snap = core_.CurrentSnapshot();
    if (!snap) return std::nullopt;
    for (const domain::Step& s : snap->steps) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }

 private:
  const std::vector<domain::ProjectInfoRoot>& Roots() const {
    if (!roots_)
      roots_ = context::FetchProjectRoots(ctx, core_.Clock()).value_or(std::vector<domain::ProjectInfoRoot>{});
    return *roots_;
  }

  AgentCore& core_;
  // Asked at the first use; the call runs on one thread.
  mutable std::optional<std::vector<domain::ProjectInfoRoot>> roots_;
};

// The video call: the root is the one the prompt context caches.
class VideoCall final : public VideoCallHost {
 public:
  VideoCall(AgentCore& core, PromptSeam& prompt, const wa::PureContextPtr& call_ctx) : core_(core), prompt_(prompt) {
    ctx = call_ctx;
    clock = core_.Clock();
    generator = CurrentVideoGenerator();
  }

  wa::RefPtr Aggregator(std::string_view pool) const override {
    return core_.TurnPreparation().aggregators.CachedAggRef(ctx, *core_.Clock(), pool);
  }
  // The root shared with the prompt context: cached once the project has
  // answered, dropped by "agent_configure".
  std::string ProjectRoot() const override { return prompt_.ProjectRoot(ctx); }
  LocalImageRules LocalRules() const override {
    LocalImageRules rules;
    for (const domain::ProjectInfoRoot& r :
         context::FetchProjectRoots(ctx, core_.Clock()).value_or(std::vector<domain::ProjectInfoRoot>{})) {
      rules.roots.push_back(r.Path);
    }
    if (std::string wt = core_.WorktreePath(); !wt.empty()) rules.roots.push_back(std::move(wt));
    return rules;
  }

 private:
  AgentCore& core_;
  PromptSeam& prompt_;
};

}  // namespace

wa::Handler MediaWing::ImageHandlerFor(std::string_view call_id) {
  if (call_id == kCallImageGenerate) {
    return [this](wa::PureContextPtr ctx, domain::ImageGenerateReq req) {
      return HandleImageGenerate(ImageCall(core_, ctx), req);
    };
  }
  if (call_id == kCallImageRecognizeAgent) {
    return [this](wa::PureContextPtr ctx, domain::ImageRecognizeReq req) {
      return HandleImageRecognize(ImageCall(core_, ctx), req);
    };
  }
  return {};
}

std::unique_ptr<VideoCallHost> MediaWing::VideoHost(const wa::PureContextPtr& ctx) {
  return std::make_unique<VideoCall>(core_, prompt_, ctx);
}

wa::Handler MediaWing::VideoHandlerFor(std::string_view call_id) {
  if (call_id != kCallVideoGenerate) return {};
  return [this](wa::PureContextPtr ctx, domain::VideoGenerateReq req) {
    return HandleVideoGenerate(VideoCall(core_, prompt_, ctx), req);
  };
}

}  // namespace quillnest::agent
